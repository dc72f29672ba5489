// Start-up and boot: the failure line of every boot step, the boot traces
// (-v, -vv) and the file traces (-f) in their order.
#include <sched.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

using namespace e2e;

namespace {

using Lines = std::vector<std::string>;

// The lines that follow `from` in out (from itself excluded).
Lines lines_after(const std::string& out, const std::string& from) {
  // Only the first line equal to the marker counts. When there is none, the result is one line
  // naming the marker, so a failed comparison shows what was missing instead of an empty list.
  Lines all = lines_of(out);
  for (size_t i = 0; i < all.size(); i++)
    if (all[i] == from) return Lines(all.begin() + (long)i + 1, all.end());
  return {"<no line '" + from + "'>"};
}

// A file to lay out: a fixture segment, or (with text set) literal text,
// or a FIFO that nobody writes.
struct File {
  // The test looks at fifo first, then at fixture. With both unset, text is written as it stands,
  // so an empty text lays out an empty file.
  std::string fixture;
  std::string text;
  bool fifo = false;
};

// One way for the boot to fail. The last line of tail is also the whole output expected without
// -v, so it must be the failure line itself. The name becomes part of the test's name and may hold
// only letters, digits and underscores.
struct BootFailure {
  const char* name;
  std::map<std::string, File> files;  // under sysomb/
  Lines tail;                         // -v lines after "Loading all ..."
};

const File lib{"lib", ""};
const File fifo{"", "", true};
// Run to its end, this boot exits with 7. The cases expect 20, so they also show that its program
// did not get to finish.
const File good_boot{"exit7", ""};
const File too_many_globals{"bigglobal", ""};

const Lines boot_ok = {"sysomb/boot loaded successfully"};

// The first list is taken by value, so shared lists such as boot_ok and upto_klib stay unchanged
// when a case extends them.
Lines with(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<BootFailure>& boot_failures() {
  static const Lines upto_klib = {"sysomb/boot loaded successfully", "sysomb/klib loaded successfully"};
  static const Lines upto_dlib = with(upto_klib, {"sysomb/blib loaded successfully",
                                                   "sysomb/syslib loaded successfully",
                                                   "sysomb/dlib loaded successfully"});
  // The cases record where each check falls. A boot whose globals do not fit gives no "loaded
  // successfully" line, while klib gives that line first. The globals of blib, syslib and dlib are
  // checked after all three have loaded, and one message serves them all, so upto_dlib comes
  // before it whichever library is at fault.
  static const std::vector<BootFailure> v = {
      {"NoBoot", {}, {"Trouble with boot"}},
      {"BrokenBoot", {{"boot", {"", "this is not a segment file\n"}}}, {"Trouble with boot"}},
      {"EmptyBoot", {{"boot", {"", ""}}}, {"Trouble with boot"}},
      // A FIFO is no segment file: the boot fails at once, as for one that
      // cannot be read, rather than waiting for a writer.
      {"FifoBoot", {{"boot", fifo}}, {"Trouble with boot"}},
      {"FifoKlib", {{"boot", good_boot}, {"klib", fifo}}, with(boot_ok, {"Trouble with klib"})},
      {"FifoDlib",
       {{"boot", good_boot}, {"klib", lib}, {"blib", lib}, {"syslib", lib}, {"dlib", fifo}},
       with(upto_klib, {"sysomb/blib loaded successfully", "sysomb/syslib loaded successfully",
                        "Can't load sysomb/dlib"})},
      {"BootGlobalsBeyondTheVector", {{"boot", too_many_globals}}, {"Can't globin boot"}},
      {"NoKlib", {{"boot", good_boot}}, with(boot_ok, {"Trouble with klib"})},
      {"KlibGlobalsBeyondTheVector",
       {{"boot", good_boot}, {"klib", too_many_globals}},
       with(upto_klib, {"Can't globin klib"})},
      {"NoBlib", {{"boot", good_boot}, {"klib", lib}}, with(upto_klib, {"Can't load sysomb/blib"})},
      {"NoSyslib",
       {{"boot", good_boot}, {"klib", lib}, {"blib", lib}},
       with(upto_klib, {"sysomb/blib loaded successfully", "Can't load sysomb/syslib"})},
      {"NoDlib",
       {{"boot", good_boot}, {"klib", lib}, {"blib", lib}, {"syslib", lib}},
       with(upto_klib, {"sysomb/blib loaded successfully", "sysomb/syslib loaded successfully",
                        "Can't load sysomb/dlib"})},
      {"BlibGlobalsBeyondTheVector",
       {{"boot", good_boot}, {"klib", lib}, {"blib", too_many_globals}, {"syslib", lib}, {"dlib", lib}},
       with(upto_dlib, {"Can't globin {blib,syslib,dlib}"})},
      {"DlibGlobalsBeyondTheVector",
       {{"boot", good_boot}, {"klib", lib}, {"blib", lib}, {"syslib", lib}, {"dlib", too_many_globals}},
       with(upto_dlib, {"Can't globin {blib,syslib,dlib}"})},
  };
  return v;
}

class BootFailures : public ::testing::TestWithParam<BootFailure> {};

TEST_P(BootFailures, PrintTheirLineAndExitWith20) {
  const BootFailure& c = GetParam();
  TempDir dir;
  for (auto& [name, f] : c.files) {
    if (f.fifo) {
      // mkfifo does not create parent directories. Writing a small file first makes sysomb/, which
      // is otherwise created by put or put_text.
      dir.put_text("sysomb/.keep", "");
      ASSERT_EQ(mkfifo(dir.at("sysomb/" + name).c_str(), 0666), 0);
    } else if (f.fixture.empty()) {
      dir.put_text("sysomb/" + name, f.text);
    } else {
      dir.put("sysomb/" + name, f.fixture);
    }
  }
  Result quiet = run({"-m", "50000"}, dir);
  EXPECT_EQ(quiet.status, 20);
  // Without -v the failure line is the only output, so the successful loads before it must stay
  // silent.
  EXPECT_EQ(quiet.out, c.tail.back() + "\n");

  Result traced = run({"-v", "-m", "50000"}, dir);
  EXPECT_EQ(traced.status, 20);
  // Comparing everything after the marker also shows that nothing is printed after the failure
  // line.
  EXPECT_EQ(lines_after(traced.out, "Loading all resident programs and libraries"), c.tail);
}

INSTANTIATE_TEST_SUITE_P(Steps, BootFailures, ::testing::ValuesIn(boot_failures()),
                         [](const auto& info) { return std::string(info.param.name); });

// The scheduling report's lines after the first five: either the failure
// lines or none, then the policy and the priority. Returns the lines that
// follow it.
Lines check_scheduling_report(const Lines& lines) {
  // A function that returns a value cannot use the fatal ASSERT forms, so a short report is
  // recorded as a failure and then left before any line is indexed.
  EXPECT_GE(lines.size(), 8u);
  if (lines.size() < 8) return {};
  const Lines head = {"Boot tracing level is set to 1", "", "The following constants are defined:",
                      "  _POSIX_THREADS", "  _POSIX_THREAD_PRIORITY_SCHEDULING"};
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 5), head);
  size_t i = 5;
  // Real-time scheduling usually needs a privilege, so whether the request succeeds depends on the
  // host. Both outcomes are accepted, but the later lines must agree with the one that was
  // reported.
  bool failed = lines[i] == "setschedparam failed";
  if (failed) {
    // "status=" has seven characters, so a size above 7 asks for at least one digit after it. The
    // number itself is left open.
    const std::string& st = lines[i + 1];
    EXPECT_TRUE(st.rfind("status=", 0) == 0 && st.size() > 7 &&
                st.find_first_not_of("0123456789", 7) == std::string::npos)
        << st;
    // These are the Linux values of the error numbers.
    EXPECT_EQ(lines[i + 2], "ENOSYS=38, ESRCH=3, EINVAL=22, ENOTSUP=95, EPERM=1");
    i += 3;
  }
  EXPECT_NE(lines[i], "getschedparam failed");
  if (failed) {
    EXPECT_EQ(lines[i], "Interpreter thread policy is: OTHER");
    EXPECT_EQ(lines[i + 1], "Interpreter priority is: 0");
  } else {
    // The thread got FIFO scheduling at the lowest FIFO priority.
    EXPECT_EQ(lines[i], "Interpreter thread policy is: FIFO");
    EXPECT_EQ(lines[i + 1], "Interpreter priority is: " + std::to_string(sched_get_priority_min(SCHED_FIFO)));
  }
  // Skips the policy and priority lines. Without a failure i is 5 and the rest starts at index 7;
  // with the three failure lines i is 8 and it starts at index 10.
  return Lines(lines.begin() + (long)i + 2, lines.end());
}

// The value 44434241 is what a little-endian machine reads from the bytes of "ABCD", 41 42 43 44
// in hexadecimal, as one 32-bit word.
const Lines banner = {"",
                      "velmor 25 Jan 2012  11:09",
                      "bytestr=ABCD1234 word 0 = 44434241",
                      "BIGENDER is not defined",
                      "sizeof(int)        = 4",
                      "sizeof(long)       = 4",
                      "sizeof(TESLWORD)   = 4",
                      "sizeof(TESLWORD *) = 4",
                      "FormD is \"d\"",
                      "FormX is \"X\""};

const Lines resident_loaded = {"Rootnode allocated at 100",
                               "Loading all resident programs and libraries",
                               "sysomb/boot loaded successfully",
                               "sysomb/klib loaded successfully",
                               "sysomb/blib loaded successfully",
                               "sysomb/syslib loaded successfully",
                               "sysomb/dlib loaded successfully",
                               "Calling the interpreter"};

TEST(BootTrace, VerboseLinesInOrder) {
  TempDir dir;
  dir.resident("exit7");
  Result r = run({"-v"}, dir);
  EXPECT_EQ(r.status, 7);
  // The part that depends on the host is checked and cut off here, so the rest can be compared
  // exactly, line by line.
  Lines rest = check_scheduling_report(lines_of(r.out));
  // No -m is given, so this is the default memory size. The addresses 299 and 815 are those of
  // kStackbase and kGlobbase.
  Lines want = with(banner, {"Ombra memory (upb=4000000) allocated", "Boot's stack allocated at 299",
                             "Boot's global vector allocated at 815"});
  want = with(want, resident_loaded);
  want = with(want, {"interpreter returned control to tarnhost, res=0", ""});
  EXPECT_EQ(rest, want);
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(BootTrace, VerboseReportsTheResultAndTheMemorySize) {
  TempDir dir;
  dir.resident("fail5");
  Result r = run({"-v", "-m", "50000"}, dir);
  EXPECT_EQ(r.status, 3);
  Lines lines = lines_of(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Ombra memory (upb=50000) allocated"), lines.end());
  // A non-zero result adds the "Execution finished" lines. The program's return code 5 is only
  // printed; the process itself exits with 3.
  EXPECT_EQ(lines_after(r.out, "Calling the interpreter"),
            (Lines{"interpreter returned control to tarnhost, res=5", "", "Execution finished, return code 5", ""}));
}

TEST(BootTrace, RepeatedVStaysAtLevelOne) {
  TempDir dir;
  dir.resident("exit7");
  // In the second pair -v follows -vv and brings the level back to 1, so the option sets the level
  // and does not add to it.
  for (auto args : {std::vector<std::string>{"-v", "-v"}, {"-vv", "-v"}}) {
    Result r = run(args, dir);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(lines_of(r.out).front(), "Boot tracing level is set to 1");
    EXPECT_EQ(lines_after(r.out, "Calling the interpreter"),
              (Lines{"interpreter returned control to tarnhost, res=0", ""}));
  }
}

// The mnemonic of an instruction trace line "A=... B=... P=  299   pc:  OP ..."
// whose frame is the boot stack; false for any other line.
bool trace_op(const std::string& line, std::string* op) {
  // Any mismatch returns false, which is how the caller finds the end of the trace. The word after
  // the colon may already be stored in op by then, so op counts only when the result is true.
  if (line.rfind("A=", 0) != 0 || line.find(" B=") == std::string::npos) return false;
  size_t p = line.find(" P=");
  if (p == std::string::npos) return false;
  std::istringstream in(line.substr(p + 3));
  long frame = 0, pc = 0;
  char colon = 0;
  // Extraction skips the padding: "  299   40:  L7" gives frame 299, pc 40, the colon and "L7". A
  // line from another frame is rejected here.
  if (!(in >> frame >> pc >> colon >> *op) || frame != kStackbase || colon != ':') return false;
  return op->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$") == std::string::npos;
}

TEST(BootTrace, DoubleVTurnsInstructionTracingOn) {
  TempDir dir;
  dir.resident("exit7");
  Result r = run({"-vv"}, dir);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(lines_of(r.out).front(), "Boot tracing level is set to 2");
  Lines after = lines_after(r.out, "Calling the interpreter");
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(after.front(), "Turning instruction tracing on");
  // One line per instruction of the boot, each with the boot frame.
  Lines ops;
  // Index 0 is the "Turning instruction tracing on" line. The loop leaves i at the first line that
  // is not a trace line, and the last check compares everything from there on.
  size_t i = 1;
  for (std::string op; i < after.size() && trace_op(after[i], &op); i++) ops.push_back(op);
  // This is the exact instruction sequence of the exit7 fixture, so a change to that segment has
  // to be followed here.
  EXPECT_EQ(ops, (Lines{"L7", "SG", "L0", "SP4", "L0", "SP3", "L0", "SYS"}));
  EXPECT_EQ(Lines(after.begin() + (long)i, after.end()),
            (Lines{"interpreter returned control to tarnhost, res=0", ""}));
}

Lines found_here(const std::string& seg) {
  return {"osfname: sysomb/" + seg + " => sysomb/" + seg,
          "Trying: sysomb/" + seg + " in the current directory - found"};
}

TEST(FileTrace, EnvironmentThenEverySegmentFromTheCurrentDirectory) {
  TempDir dir;
  dir.resident("exit7");
  // VELROOT is set, yet each segment is found by its plain name in the current directory.
  // VELSCRIPTS is set but empty and prints as nothing, while an unset variable prints as (null).
  Result r = run({"-f", "-m", "50000"}, dir, {{"VELROOT", "/the/root"}, {"VELSCRIPTS", ""}});
  EXPECT_EQ(r.status, 7);
  Lines want = {"Environment variable VELROOT = /the/root", "Environment variable VELPATH = (null)",
                "Environment variable VELHDRS = (null)", "Environment variable VELSCRIPTS = "};
  for (const char* s : {"boot", "klib", "blib", "syslib", "dlib"}) want = with(want, found_here(s));
  // A run ends with an empty line even when nothing else is printed, as the last test of this file
  // shows.
  want.push_back("");
  EXPECT_EQ(lines_of(r.out), want);
}

// The lines for a segment that the current directory lacks: that directory is tried first, then
// the variable is shown with its raw value, then the path built from its entry. For dir "lib" and
// seg "boot" that path is lib/sysomb/boot.
Lines found_along(const std::string& var, const std::string& value, const std::string& dir,
                  const std::string& seg) {
  std::string name = "sysomb/" + seg, path = dir + "/" + name;
  return {"osfname: " + name + " => " + name,
          "Trying: " + name + " in the current directory - not found",
          "pathinput: attempting to open " + name + " using",
          "  " + var + " = " + value,
          "osfname: " + path + " => " + path,
          "Trying: " + path + " - found"};
}

TEST(FileTrace, SegmentsFoundAlongTheSearchPath) {
  TempDir dir;
  dir.resident("exit7", "lib");
  // The value mixes both separators and has empty entries at each end. The expected lines hold no
  // attempt for an empty entry, only the one for lib.
  Result r = run({"-f", "-m", "50000"}, dir, {{"VELPATH", "::lib;;"}});
  EXPECT_EQ(r.status, 7);
  Lines want = {"Environment variable VELROOT = (null)", "Environment variable VELPATH = ::lib;;",
                "Environment variable VELHDRS = (null)", "Environment variable VELSCRIPTS = (null)"};
  for (const char* s : {"boot", "klib", "blib", "syslib", "dlib"})
    want = with(want, found_along("VELPATH", "::lib;;", "lib", s));
  want.push_back("");
  EXPECT_EQ(lines_of(r.out), want);
}

TEST(FileTrace, OmbNamesTheSearchPathVariable) {
  TempDir dir;
  dir.resident("fail5", "there");
  // VELPATH names a directory that was not laid out. The expected trace shows neither that
  // variable nor its value, so only MYPATH takes part in the search.
  std::map<std::string, std::string> env = {{"MYPATH", "there"}, {"VELPATH", "nowhere"}};
  Result r = run({"-f", "-d", "-m", "50000", "-omb", "MYPATH"}, dir, env);
  EXPECT_EQ(r.status, 3);
  Lines want = {"Environment variable VELROOT = (null)", "Environment variable MYPATH = there",
                "Environment variable VELHDRS = (null)", "Environment variable VELSCRIPTS = (null)"};
  for (const char* s : {"boot", "klib", "blib", "syslib", "dlib"})
    want = with(want, found_along("MYPATH", "there", "there", s));
  want = with(want, {"", "Execution finished, return code 5", "", "Velmor memory dumped to DUMP.mem, context=3", ""});
  EXPECT_EQ(lines_of(r.out), want);
  auto mem = read_dump(dir.at("DUMP.mem"));
  // The dump must have decoded before it is indexed. Words 35 to 38 of the root node, at addresses
  // 135 to 138, hold the addresses of the variable names, and word 36 shows the name given with
  // -omb.
  ASSERT_TRUE(mem);
  EXPECT_EQ(machine_string(*mem, (*mem)[kRootnode + 35]), "VELROOT");
  EXPECT_EQ(machine_string(*mem, (*mem)[kRootnode + 36]), "MYPATH");
  EXPECT_EQ(machine_string(*mem, (*mem)[kRootnode + 37]), "VELHDRS");
  EXPECT_EQ(machine_string(*mem, (*mem)[kRootnode + 38]), "VELSCRIPTS");
}

TEST(FileTrace, WithoutTheOptionNothingIsTraced) {
  TempDir dir;
  dir.resident("exit7", "lib");
  // The segments lie under lib, so the search path is really used here, and still only the closing
  // newline is printed.
  Result r = run({"-m", "50000"}, dir, {{"VELPATH", "lib"}});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "\n");
}

}  // namespace
