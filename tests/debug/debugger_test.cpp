// The debugger through -debug-script, compared with golden transcripts
// (golden/NAME.vdb is the script, golden/NAME.out what velmor prints), the
// interrupt key through a pseudo-terminal, and the second help page.
// VELMOR_UPDATE_GOLDEN=1 writes the transcripts afresh instead of comparing;
// the addresses in the scripts move as those of the transcripts did before
// the first command that names one, over the cases in order (run it twice,
// then read the diff).
#include <sys/wait.h>

#include <regex>
#include <sstream>

#include "harness.h"
#include "renumber.h"

using namespace dbgtest;

namespace {

std::string mask_count(const std::string& s) {
  return std::regex_replace(s, std::regex("Count=-?[0-9]+"), "Count=*");
}

const std::string velmor = VELMOR_BIN;
const std::string golden = std::string(SOURCE_DIR) + "/tests/debug/golden/";
const std::string resident_syms = std::string(SOURCE_DIR) + "/sysomb/include/resident.oms";
const std::string crash_syms = std::string(SOURCE_DIR) + "/sysomb/examples/crash.oms";

struct Case {
  const char* name;
  std::vector<std::string> args;  // after -debug-script
  int status;
  const char* dumped;             // a file the run must leave, or null
};

TEST(Debugger, GoldenTranscripts) {
  const std::vector<std::string> syms = {"-syms", resident_syms, "-syms", crash_syms};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> v = syms;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  // The program runs from a script: the console's output before it (the
  // banner and the prompt) is written out before a program starts, so the
  // stops reported after it never cut it.
  const std::vector<std::string> run_crash = {"-s", "crash.vs"};
  const Case cases[] = {
      // break on a name, step, next over nothing, finish into the recursion's breakpoint
      {"break_step", with(run_crash), 0, nullptr},
      // next over calls, then the fault with the whole recursion in bt
      {"recursion", with(run_crash), 0, nullptr},
      // the watchpoint reports old and new value and the writing instruction
      {"watch", with(run_crash), 0, nullptr},
      // finish runs to the return of the function entered
      {"finish", with(run_crash), 0, nullptr},
      // a fault resumed after the registers were changed: the program then ends well
      {"fault_resume", with(run_crash), 0, nullptr},
      // the trace from here on, memory and segments, quit with global 137
      {"trace_set", with(run_crash), 0, "here.mem"},
      // a fatal stop of the boot run: continue gives the message, the dump and global 137
      {"boot_fault", {"-d"}, 3, "DUMP.mem"},
      {"quit_status", {}, 4, nullptr},
      {"errors", {}, 0, nullptr},
  };
  bool update = getenv("VELMOR_UPDATE_GOLDEN") != nullptr;
  Moves moves;  // learnt over the cases in order: the first pairing holds
  for (const Case& c : cases) {
    Workdir d;
    spit(d.at("crash.vs"), "run examples/crash\n");
    if (std::string(c.name) == "boot_fault") fs::copy_file(std::string(FIXTURE_OUT) + "/boot5", d.at("sysomb/boot"),
                                                         fs::copy_options::overwrite_existing);
    std::vector<std::string> args = {"-debug-script", golden + c.name + ".vdb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = d.run(velmor, args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    if (c.dumped) {
      EXPECT_TRUE(fs::exists(d.at(c.dumped))) << c.name;
    }
    std::string want = golden + c.name + ".out";
    if (update) {
      // What the old transcript says up to the first command with an
      // address, against the new output: how the addresses moved.
      auto split = [](const std::string& t) {
        std::vector<std::string> v;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
      };
      std::vector<std::string> was = split(slurp(want)), now = split(r.out);
      size_t n = 0;
      while (n < was.size() && !(was[n].rfind("(vdb) ", 0) == 0 && !big_numbers(was[n]).empty())) n++;
      was.resize(n);
      learn(moves, was, refreshed(was, now));
      std::string script = golden + c.name + ".vdb";
      std::string moved = moved_page(moves, slurp(script));
      if (moved != slurp(script)) spit(script, moved);
      spit(want, r.out);
      continue;
    }
    // A task's instruction budget (Count) depends on where the kernel's time
    // slices fell, so it is compared as a placeholder.
    EXPECT_EQ(mask_count(r.out), mask_count(slurp(want))) << c.name << ": the transcript differs from " << want;
  }
}

// A machine string is shown with its bytes escaped: a NUL inside it does
// not end it, and an escape sequence in memory does not reach the terminal.
TEST(Debugger, StrShowsEveryByteEscaped) {
  Workdir d;
  // Length 6, then 'a' NUL ESC '[' '2' 'J'.
  spit(d.at("s.vdb"), "set 3000000 453009670\nset 3000001 4862555\nstr 3000000\nquit 0\n");
  Result r = d.run(velmor, {"-debug-script", "s.vdb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(vdb) str 3000000\n\"a\\0\\x1b[2J\"\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(Debugger, SecondHelpPageAndOptionErrors) {
  Workdir d;
  Result h = d.run(velmor, {"-debug", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("\nvelmor's own arguments (besides the ones above):\n-jit ", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("\nbt [N] "), std::string::npos);
  // The page lists every option of velmor's own, and the commands by line.
  for (const char* o : {"\n-jit ", "\n-debug ", "\n-debug-script FILE", "\n-syms FILE", "\n-prof FILE",
                        "\nbreak FILE:LINE", "\nstep line", "\nnext line"})
    EXPECT_NE(h.out.find(o), std::string::npos) << o;
  // -h alone keeps the specified page; a missing file is an error.
  Result plain = d.run(velmor, {"-h"});
  EXPECT_EQ(plain.out.rfind("\nValid arguments:\n-h ", 0), 0u);
  EXPECT_EQ(plain.out.find("debug"), std::string::npos);
  for (const char* o : {"-debug-script", "-syms", "-prof"}) {
    Result r = d.run(velmor, {o});
    EXPECT_EQ(r.status, 10) << o;
    EXPECT_EQ(r.err, std::string("velmor: ") + o + " needs a file name\n");
  }
  Result s = d.run(velmor, {"-debug-script", "nothere.vdb"});
  EXPECT_EQ(s.status, 10);
  EXPECT_EQ(s.err, "velmor: -debug-script: cannot open nothere.vdb\n");
}

TEST(Debugger, ControlCThroughATerminalStopsTheRunAndPrompts) {
  Workdir d;
  fs::copy_file(std::string(FIXTURE_OUT) + "/spin", d.at("spin"));
  testsupport::Spawn spawn;
  spawn.argv = {velmor, "-debug", "-syms", resident_syms, "-c", "run", "spin"};
  spawn.cwd = d.path();
  spawn.inherit_env = false;
  spawn.env = testsupport::environment([](const std::string& name) { return name == "VELPATH"; });
  spawn.input = testsupport::Input::Pty;
  testsupport::Child v;
  ASSERT_TRUE(v.start(spawn)) << v.error();
  const std::string& all = v.out();  // everything the terminal showed
  // Reads until want has come after position from (20 s at most).
  auto read_until = [&](const std::string& want, size_t from) { v.wait_for(want, from, 20000); };
  read_until("(vdb) ", 0);
  ASSERT_NE(all.find("Before the first instruction"), std::string::npos) << all;
  // The line is echoed as it is typed, and backspace takes a character back.
  size_t mark = all.size();
  v.send("contx\x7finue\r");
  read_until("> ", mark);
  // The interrupt character raises SIGINT in velmor. A key that comes while
  // the resident system is still loading the program, or while the kernel
  // runs between the program's time slices, stops the boot run or the
  // kernel's: continue, and press it again until the program itself (its
  // task's nested run, in start) is stopped.
  std::string stop;
  for (int tries = 0; tries < 50; tries++) {
    // What comes after the key, read up to its own prompt (the earlier
    // prompts do not count: what is typed before the debugger asks goes
    // to the resident system's console).
    mark = all.size();
    v.send("\x03");
    read_until("(Control-C)", mark);
    read_until("(vdb) ", mark);
    stop = all.substr(mark);
    ASSERT_NE(stop.find("(Control-C)"), std::string::npos) << "after the key: " << stop << "\nall: " << all;
    if (stop.find("in the nested run") != std::string::npos && stop.find("(start") != std::string::npos) break;
    // Wait for the echo: the interrupt character would flush the line from
    // the terminal's input before the debugger has read it.
    mark = all.size();
    v.send("continue\r");
    read_until("continue\r\n", mark);
  }
  EXPECT_NE(stop.find("SIGINT received"), std::string::npos) << stop;
  EXPECT_NE(stop.find("Stopped with code 13 (Control-C) in the nested run"), std::string::npos) << stop;
  EXPECT_NE(all.find("contx\b \binue\r\n"), std::string::npos) << all;
  // A command's answer: what comes up to the prompt after its echo.
  auto command = [&](const std::string& c) {
    size_t at = all.size();
    v.send(c + "\r");
    read_until(c + "\r\n", at);
    size_t from = all.find(c + "\r\n", at);
    if (from == std::string::npos) return all.substr(at);
    read_until("(vdb) ", from);
    return all.substr(from);
  };
  EXPECT_NE(command("bt").find(" start "), std::string::npos);
  // Global 200, the counter, in the task's own global vector.
  std::string regs = command("regs");
  std::string g = grab(regs, " G=(\\d+) ");
  ASSERT_FALSE(g.empty()) << regs;
  std::string at = std::to_string(std::stol(g) + 200);
  std::string x = command("x " + at);
  std::string n = grab(x, at + ": +(-?\\d+) ");
  ASSERT_FALSE(n.empty()) << x;
  EXPECT_GT(std::stol(n), 0) << x;
  v.send("quit 9\r");
  if (!v.wait_exit(20000)) FAIL() << "velmor did not quit";
  ASSERT_TRUE(WIFEXITED(v.wait_status()));
  EXPECT_EQ(v.exit_code(), 9);
}

}  // namespace
