// End-to-end tests of the resident system: velmor runs as a subprocess in a
// temporary directory, finding the assembled sysomb segments, the example
// programs and the fixture programs through VELPATH; commands reach it on
// the command line (-c, -s, --) and through a pipe on standard input.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/special_files.h"
#include "tests/support/tempdir.h"
#include "tests/support/velmor_session.h"

namespace {

const std::string kBanner = "velmor resident system. Type help for the commands.\n";

// How the system reports a program that failed: one line naming its task
// (the shell is task 1, so the first program is task 2) and the reason.
std::string failed(const std::string& prog, const std::string& reason) {
  std::string base = prog.substr(prog.rfind('/') + 1);
  return "task 2 (" + base + ".2) ended: " + reason + "\n";
}
const std::string kPrompt = "> ";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A running velmor with pipes on its standard input and output (standard
// error is merged into the output), in the directory given.
struct Velmor : testsupport::VelmorSession {
  Velmor(const std::string& cwd, const std::vector<std::string>& args,
         const std::vector<std::string>& env_extra)
      : VelmorSession(options(cwd, args, env_extra)) {}
  static testsupport::SessionOptions options(const std::string& cwd, const std::vector<std::string>& args,
                                             const std::vector<std::string>& env_extra) {
    testsupport::SessionOptions o;
    o.exe = VELMOR_EXE;
    o.velpath = std::string(VELMOR_BUILD_DIR) + ":" + RESIDENT_FIXTURE_DIR;
    o.args = args;
    o.cwd = cwd;
    o.env = env_extra;
    if (const char* path = getenv("PATH")) o.env.push_back(std::string("PATH=") + path);
    return o;
  }
};

struct Result {
  int status;
  std::string out;
};

class Resident : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path; }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void file(const std::string& name, const std::string& text) const { write_file(path(name), text); }

  Result run(const std::vector<std::string>& args, const std::string& input = "",
             const std::vector<std::string>& env = {}) const {
    Velmor v(dir_, args, env);
    v.send(input);
    int st = v.finish();
    return {st, v.output()};
  }

  testsupport::TempDir tmp_{"resident_test"};
  std::string dir_;
};

// What the session prints around the output of commands: the banner, a
// prompt before each console line, the typed line echoed (piped input only),
// and the line feed velmor writes when the machine stops.
std::string session(const std::string& body) { return kBanner + kPrompt + body + kPrompt + "\n"; }

// The three ways a command line reaches the machine.
enum class Way { dash_c, pipe, script };

const char* way_name(Way w) { return w == Way::dash_c ? "-c" : w == Way::pipe ? "pipe" : "-s"; }

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

struct CommandCase {
  const char* line;    // the command line, words separated by single blanks
  const char* output;  // what the command writes
};

class Commands : public Resident {
 protected:
  // Runs one command line in the given way and returns the result together
  // with the whole output expected when the command writes out.
  Result run_way(Way way, const std::string& line, std::string* expect, const std::string& out) {
    if (way == Way::dash_c) {
      std::vector<std::string> args = {"-c"};
      for (auto& w : words(line)) args.push_back(w);
      *expect = session(out);
      return run(args);
    }
    if (way == Way::pipe) {
      *expect = session(line + "\n" + out);
      return run({}, line + "\n");
    }
    file("script", line + "\n");
    *expect = session(out);
    return run({"-s", "script"});
  }
};

TEST_F(Commands, EachCommandThroughEachWayOfInput) {
  file("notes.txt", "line one\nline two");
  file("cmds", "echo from the script\necho $1 and $2\n");
  const CommandCase cases[] = {
      {"echo hello world", "hello world\n"},
      {"echo", "\n"},
      {"type notes.txt", "line one\nline two\n"},
      {"type nofile", "type: can't open nofile\n"},
      {"type", "type: file name needed\n"},
      {"run examples/hello one two", "Hello from examples/hello, with the arguments \"one two\".\n"},
      {"run examples/fact 10", "10! = 3628800\n"},
      {"run examples/vel/hello one two", "Hello from examples/vel/hello, with the arguments \"one two\".\n"},
      {"run examples/vel/fact 12", "12! = 479001600\n"},
      {"run nothere", "run: can't load nothere\n"},
      {"run", "run: segment name needed\n"},
      {"c cmds A B", "from the script\nA and B\n"},
      {"c nofile", "c: can't open nofile\n"},
      {"c", "c: file name needed\n"},
      {"frobnicate now", "Unknown command: frobnicate\n"},
      {"quit x", "quit: bad number x\n"},
      {"# a comment", ""},
  };
  for (Way way : {Way::dash_c, Way::pipe, Way::script}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way_name(way)) + ": " + c.line);
      std::string expect;
      Result r = run_way(way, c.line, &expect, c.output);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, expect);
    }
  }
}

// With -jit the resident system runs in the compiling engine: the same
// sessions, the same statuses.
TEST_F(Commands, CompilingEngineGivesTheSameSessions) {
  file("notes.txt", "line one\nline two");
  file("cmds", "echo from the script\necho $1 and $2\n");
  for (const char* line : {"echo hello world", "type notes.txt", "run examples/hello one two",
                           "run examples/fact 10", "c cmds A B", "frobnicate now", "quit 3", "help"}) {
    SCOPED_TRACE(line);
    std::vector<std::string> args = {"-c"};
    for (auto& w : words(line)) args.push_back(w);
    Result plain = run(args);
    args.insert(args.begin(), "-jit");
    Result jit = run(args);
    EXPECT_EQ(jit.status, plain.status);
    EXPECT_EQ(jit.out, plain.out);
  }
}

TEST_F(Commands, HelpNamesEveryCommand) {
  for (Way way : {Way::dash_c, Way::pipe, Way::script}) {
    SCOPED_TRACE(way_name(way));
    std::string expect;
    Result r = run_way(way, "help", &expect, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Commands:\n"), std::string::npos) << r.out;
    for (const char* cmd : {"help", "echo TEXT", "type FILE", "run SEGMENT [ARGS]", "time",
                            "c FILE [ARGS]", "quit [N]"})
      EXPECT_NE(r.out.find("\n  " + std::string(cmd)), std::string::npos) << cmd;
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\n> \n");
  }
}

TEST_F(Commands, QuitEndsWithItsStatus) {
  const struct {
    const char* line;
    int status;
  } cases[] = {{"quit 3", 3}, {"quit", 0}, {"quit 0", 0}, {"quit -1", 255}, {"quit 258", 2}};
  for (Way way : {Way::dash_c, Way::pipe, Way::script}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way_name(way)) + ": " + c.line);
      std::string unused;
      Result r = run_way(way, c.line, &unused, "");
      EXPECT_EQ(r.status, c.status);
      std::string typed = way == Way::pipe ? std::string(c.line) + "\n" : "";
      EXPECT_EQ(r.out, kBanner + kPrompt + typed + "\n");
    }
  }
}

TEST_F(Commands, TimeIsTheCurrentUtcDateAndTime) {
  for (Way way : {Way::dash_c, Way::pipe, Way::script}) {
    SCOPED_TRACE(way_name(way));
    time_t before = time(nullptr);
    std::string unused;
    Result r = run_way(way, "time", &unused, "");
    time_t after = time(nullptr);
    EXPECT_EQ(r.status, 0);
    std::string typed = way == Way::pipe ? "time\n" : "";
    std::string head = kBanner + kPrompt + typed;
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    std::string line = r.out.substr(head.size());
    ASSERT_EQ(line.size(), 19 + 1 + 3u) << line;  // the time, its line feed, "> \n"
    EXPECT_EQ(line.substr(19), "\n> \n");
    struct tm tm = {};
    ASSERT_NE(strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << line;
    time_t t = timegm(&tm);
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, after + 1);
  }
}

TEST_F(Resident, EndOfInputEndsTheSessionCleanly) {
  Result r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + kPrompt + "\n");
  r = run({}, "echo a\necho b\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, session("echo a\na\n> echo b\nb\n"));
  // A last line without its line feed still runs.
  r = run({}, "echo last");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, session("echo last\nlast\n"));
}

TEST_F(Resident, StatusOfTheLastQuitAndTheRestIsNotRead) {
  Result r = run({}, "echo a\nquit 7\necho never\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, kBanner + kPrompt + "echo a\na\n> quit 7\n\n");
}

TEST_F(Resident, LineEditing) {
  // Backspace (8 or 127) drops the last character and erases it; on an
  // empty line it does nothing. A carriage return from the console ends the
  // line (echoed with a line feed).
  Result r = run({}, "ecx\x7fho ab\bc\r\b\x7f" "echo ok\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, session("ecx\b \bho ab\b \bc\r\n" "ac\n> echo ok\nok\n"));
  // In a file a carriage return is ignored, so CR LF lines work.
  file("crlf", "echo a\r\necho b\r\n");
  r = run({"-s", "crlf"});
  EXPECT_EQ(r.out, session("a\nb\n"));
}

TEST_F(Resident, ControlDOnAnEmptyLineEndsTheInput) {
  Result r = run({}, "echo a\n\x04" "echo never\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kBanner + kPrompt + "echo a\na\n> \n");
  // Elsewhere in a line it is ignored, and not echoed.
  r = run({}, "ec\x04ho b\n");
  EXPECT_EQ(r.out, session("echo b\nb\n"));
}

TEST_F(Resident, OverlongLineIsRefusedAndTheSessionGoesOn) {
  std::string longline = "echo " + std::string(300, 'x');
  Result r = run({}, longline + "\necho fine\n");
  EXPECT_EQ(r.status, 0);
  // The keys beyond the 255th are not taken, nor shown.
  EXPECT_EQ(r.out, session(longline.substr(0, 255) + "\nLine too long (at most 255 characters)\n> echo fine\nfine\n"));
  std::string fits = "echo " + std::string(250, 'y');  // 255 characters in all
  r = run({}, fits + "\n");
  EXPECT_EQ(r.out, session(fits + "\n" + std::string(250, 'y') + "\n"));
}

TEST_F(Resident, BlanksAroundWords) {
  // A tab typed at the console becomes a space.
  Result r = run({}, "   echo \t  spaced   out  \n\t\n");
  EXPECT_EQ(r.out, session("   echo    spaced   out  \nspaced   out  \n>  \n"));
}

TEST_F(Resident, StartupTextThenTheKeyboard) {
  Result r = run({"--", "echo", "first"}, "echo second\nquit 2\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kBanner + kPrompt + "first\n> echo second\nsecond\n> quit 2\n\n");
}

TEST_F(Resident, TypeCopiesEveryByte) {
  std::string all;
  for (int i = 0; i < 256; i++) all += (char)i;
  all += '\n';
  file("bytes", all);
  Result r = run({"-c", "type", "bytes"});
  EXPECT_EQ(r.out, session(all));
  // An empty file writes nothing; several files are written one after another.
  file("empty", "");
  file("two", "2\n");
  r = run({"-c", "type", "empty", "two", "missing", "two"});
  EXPECT_EQ(r.out, session("2\ntype: can't open missing\n2\n"));
  // A file longer than the input buffer.
  std::string big;
  for (int i = 0; i < 2000; i++) big += "line " + std::to_string(i) + "\n";
  file("big", big);
  r = run({"-c", "type", "big"});
  EXPECT_EQ(r.out, session(big));
}

// A FIFO, a socket or a directory is no file to type, run or read commands
// from: each command says it cannot open (or load) it, at once, and the
// machine goes on answering; opening the FIFO would otherwise wait for a
// writer with every console stopped. A character device still reads.
TEST_F(Resident, WhatIsNoFileIsRefusedAndTheMachineAnswers) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
  testsupport::BoundSocket sock(path("sock"));
  ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
  for (const char* n : {"fifo", "sock", "dir"}) {
    SCOPED_TRACE(n);
    std::string name = n;
    std::string in = "type " + name + "\nrun " + name + "\nc " + name + "\ntype /dev/null\necho alive\n";
    Result r = run({}, in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, session("type " + name + "\ntype: can't open " + name + "\n> run " + name +
                             "\nrun: can't load " + name + "\n> c " + name + "\nc: can't open " + name +
                             "\n> type /dev/null\n> echo alive\nalive\n"));
  }
}

TEST_F(Resident, RunReportsWhatBecameOfTheProgram) {
  const struct {
    const char* line;
    std::string output;
  } cases[] = {
      {"run fixtures/brk", failed("fixtures/brk", "breakpoint (code 2)")},
      {"run fixtures/stopper 7", "run: fixtures/stopper ended with code 7\n"},
      // Code 3 from stop(3) is the program's, not a used-up budget.
      {"run fixtures/stopper 3", "run: fixtures/stopper ended with code 3\n"},
      {"run fixtures/stopper 0", ""},
      {"run examples/fact x", "fact: give a number from 0 to 12\nrun: examples/fact ended with code 1\n"},
      {"run examples/vel/fact 13", "fact: give a number from 0 to 12\nrun: examples/vel/fact ended with code 1\n"},
      {"run fixtures/toobig", "run: can't link fixtures/toobig\n"},
      {"run fixtures/nostart", "run: fixtures/nostart has no start entry\n"},
      {"run notes.txt", "run: can't load notes.txt\n"},
      // 5000 nested calls need far more than the boot stack.
      {"run fixtures/deep", "5000\n"},
      // More instructions than one budget: the program is resumed.
      {"run fixtures/spin 5000000", "spinning\nspun\n"},
  };
  file("notes.txt", "not a segment\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Result r = run({}, std::string(c.line) + "\necho alive\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, session(std::string(c.line) + "\n" + c.output + "> echo alive\nalive\n"));
  }
}

TEST_F(Resident, RunGivesTheGlobalsBack) {
  // The fixture zeroes wrch, sets the current input to garbage and links its
  // own writes over the system's; all of it is undone when it ends.
  Result r = run({}, "run fixtures/clobber\necho still here\nrun examples/hello x\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, session("run fixtures/clobber\nclobbering\n> echo still here\nstill here\n"
                           "> run examples/hello x\n"
                           "Hello from examples/hello, with the arguments \"x\".\n"));
}

TEST_F(Resident, CommandsLeaveNoVectorsBehind) {
  file("s", "echo in s\nrun nothere\n");
  file("t", "text\n");
  Result r = run({}, "run fixtures/vecs\nrun examples/hello a\nrun fixtures/brk\nrun fixtures/toobig\n"
                     "run fixtures/nostart\nrun nothere\ntype t\ntype none\nc s x\nc none\ntime\n"
                     "frob\nquit bad\necho x\n" + std::string(300, 'z') + "\nrun fixtures/vecs\n");
  EXPECT_EQ(r.status, 0);
  size_t first = r.out.find("vectors: ");
  size_t last = r.out.rfind("vectors: ");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(first, last) << r.out;
  std::string a = r.out.substr(first, r.out.find('\n', first) - first);
  std::string b = r.out.substr(last, r.out.find('\n', last) - last);
  EXPECT_EQ(a, b) << r.out;
}

TEST_F(Resident, ProgramsReadTheCurrentInput) {
  // At the console the program reads the next typed line...
  Result r = run({}, "run fixtures/ask\nan answer\necho after\n");
  EXPECT_EQ(r.out, session("run fixtures/ask\nan answer\nask got [an answer]\n> echo after\nafter\n"));
  // ...in a script, the script's next line, which the script then skips.
  file("s", "run fixtures/ask\nread by ask\necho after\n");
  r = run({"-s", "s"});
  EXPECT_EQ(r.out, session("ask got [read by ask]\nafter\n"));
  // And at the end of the start-up text, the end of input.
  r = run({"-c", "run", "fixtures/ask"});
  EXPECT_EQ(r.out, session("ask: end of input\n"));
}

// ---- The console in blocks ----

// Two programs writing lines at once to a pipe: every line arrives whole,
// each program's lines in their order, none split by the other's bytes.
TEST_F(Resident, LinesOfTasksWritingAtOnceArriveWholeAndInOrder) {
  const int n = 3000;
  std::string cmds = "run fixtures/lines A " + std::to_string(n) + " &\nrun fixtures/lines B " +
                     std::to_string(n) + " &\nwait 2\nwait 3\n";
  Result r = run({}, cmds);
  EXPECT_EQ(r.status, 0);
  auto expect_line = [](char tag, int i) {
    std::string l = std::string(1, tag) + " " + std::to_string(i) + " ";
    l += std::string(99 - l.size(), tag);
    return l;
  };
  int next[2] = {0, 0};
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    // A line of a program may follow a prompt on the same line; the
    // command lines echoed are not the programs'.
    if (l.find("run fixtures/lines") != std::string::npos) continue;
    size_t at = l.find_first_of("AB");
    if (at == std::string::npos || (l.compare(at, 2, "A ") != 0 && l.compare(at, 2, "B ") != 0)) continue;
    std::string body = l.substr(at);
    int k = body[0] - 'A';
    ASSERT_LT(next[k], n) << body;
    ASSERT_EQ(body, expect_line(body[0], next[k])) << "line " << next[k] << " of " << body[0];
    next[k]++;
  }
  EXPECT_EQ(next[0], n);
  EXPECT_EQ(next[1], n);
}

// A program reading piped input with rdch gets every byte as it is, the
// interrupt byte 3, carriage returns and 255 among them.
TEST_F(Resident, PipedInputReachesRdchByteForByte) {
  std::string all;
  for (int rep = 0; rep < 40; rep++)
    for (int b = 0; b < 256; b++) all += (char)b;
  long sum = 0;
  for (unsigned char c : all) sum += c;
  Result r = run({"--", "run", "examples/vel/count"}, all);
  EXPECT_EQ(r.status, 0);
  std::string want = std::to_string(all.size()) + " bytes, 40 lines, sum " + std::to_string(sum) + "\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
}

// Standard output that is a closed pipe ends the console's output; the
// machine goes on and ends its session as usual.
TEST_F(Resident, ClosedOutputPipeEndsTheOutputNotTheMachine) {
  std::string big;
  for (int i = 0; i < 20000; i++) big += "line " + std::to_string(i) + " of text to fill the pipe\n";
  file("big", big);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[1]);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    std::string vp = std::string("VELPATH=") + VELMOR_BUILD_DIR;
    putenv(vp.data());
    execl(VELMOR_EXE, "velmor", "-c", "type big big big", (char*)nullptr);
    _exit(127);
  }
  close(out[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// What a program writes reaches the output within a time slice (20 ms)
// while programs keep the machine busy, however short their runs are: here
// every run ends within microseconds at a request the kernel answers at
// once. The bound is 10 s; without the timed flush the line would wait until
// the program waits or ends, which this one never does.
TEST_F(Resident, OutputOfABusyProgramIsWrittenWithinATimeSlice) {
  Velmor v(dir_, {}, {});
  v.send("run fixtures/asker\n");
  ASSERT_TRUE(v.wait_for("asking\n", 0, 10000)) << v.output();
  v.interrupt();
  ASSERT_TRUE(v.wait_for(failed("fixtures/asker", "interrupted"))) << v.output();
  EXPECT_EQ(v.finish(), 0);
}

TEST_F(Resident, InterruptKeyStopsAProgramNotTheSession) {
  Velmor v(dir_, {}, {});
  v.send("run fixtures/spin 2000000000\n");
  ASSERT_TRUE(v.wait_for("spinning\n")) << v.output();
  v.interrupt();
  std::string ended = failed("fixtures/spin", "interrupted");
  ASSERT_TRUE(v.wait_for(ended)) << v.output();
  v.send("echo after\n");
  EXPECT_EQ(v.finish(), 0);
  EXPECT_NE(v.output().find(ended + "> echo after\nafter\n> \n"),
            std::string::npos)
      << v.output();
  EXPECT_EQ(v.output().find("spun"), std::string::npos);
}

TEST_F(Resident, ScriptArguments) {
  file("s", "echo [$1] [$2] [$3] [$*] $$ $x $ end$\n");
  Result r = run({"-s", "s", "one", "two"});
  EXPECT_EQ(r.out, session("[one] [two] [] [one two] $ $x $ end$\n"));
  // At the console $ means nothing special.
  r = run({"-c", "echo", "$1", "$$"});
  EXPECT_EQ(r.out, session("$1 $$\n"));
  // A substitution that would make the line too long is cut at 255.
  file("long", "echo $1$1$1$1$1$1\n");
  std::string arg(50, 'a');
  r = run({"-s", "long", arg});
  EXPECT_EQ(r.out, session(std::string(250, 'a') + "\n"));
}

TEST_F(Resident, ScriptsNest) {
  file("outer", "echo outer $1\nc inner $1-x\necho outer again\n");
  file("inner", "echo inner $1\n");
  Result r = run({"-s", "outer", "arg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, session("outer arg\ninner arg-x\nouter again\n"));
  // A script that calls itself stops at the nesting limit, and the session
  // goes on.
  file("self", "c self\n");
  r = run({}, "c self\necho back\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, session("c self\nc: scripts nested too deeply\n> echo back\nback\n"));
}

TEST_F(Resident, QuitInsideAScriptEndsTheSession) {
  file("s", "echo before\nquit 5\necho never\n");
  Result r = run({"-s", "s"}, "echo never either\n");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, kBanner + kPrompt + "before\n\n");
}

TEST_F(Resident, ScriptsAreFoundThroughVelscripts) {
  ASSERT_EQ(mkdir(path("scripts").c_str(), 0755), 0);
  file("scripts/hi", "echo found\n");
  Result r = run({"-s", "hi"}, "", {"VELSCRIPTS=" + path("scripts")});
  EXPECT_EQ(r.out, session("found\n"));
  r = run({"-s", "hi"});
  EXPECT_EQ(r.out, session("c: can't open hi\n"));
}

// docs/resident.md shows examples/hello.oms in full; it must be the file
// that is built and tested here.
TEST(ResidentDocs, ExampleProgramIsTheBuiltOne) {
  std::string doc = read_file(std::string(VELMOR_SOURCE_DIR) + "/docs/resident.md");
  std::string src = read_file(std::string(VELMOR_SOURCE_DIR) + "/sysomb/examples/hello.oms");
  ASSERT_FALSE(src.empty());
  const std::string marker = "<!-- example: sysomb/examples/hello.oms -->\n```\n";
  size_t at = doc.find(marker);
  ASSERT_NE(at, std::string::npos);
  at += marker.size();
  size_t end = doc.find("```\n", at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(doc.substr(at, end - at), src);
}

}  // namespace
