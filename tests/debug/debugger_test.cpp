// The debugger through -debug-script, compared with golden transcripts
// (golden/NAME.vdb is the script, golden/NAME.out what velmor prints), the
// interrupt key through a pseudo-terminal, and the second help page.
// VELMOR_UPDATE_GOLDEN=1 writes the transcripts afresh instead of comparing.
#include <pty.h>
#include <regex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "harness.h"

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
  const Case cases[] = {
      // break on a name, step, next over nothing, finish into the recursion's breakpoint
      {"break_step", with({"-c", "run", "examples/crash"}), 0, nullptr},
      // next over calls, then the fault with the whole recursion in bt
      {"recursion", with({"-c", "run", "examples/crash"}), 0, nullptr},
      // the watchpoint reports old and new value and the writing instruction
      {"watch", with({"-c", "run", "examples/crash"}), 0, nullptr},
      // finish runs to the return of the function entered
      {"finish", with({"-c", "run", "examples/crash"}), 0, nullptr},
      // a fault resumed after the registers were changed: the program then ends well
      {"fault_resume", with({"-c", "run", "examples/crash"}), 0, nullptr},
      // the trace from here on, memory and segments, quit with global 137
      {"trace_set", with({"-c", "run", "examples/crash"}), 0, "here.mem"},
      // a fatal stop of the boot run: continue gives the message, the dump and global 137
      {"boot_fault", {"-d"}, 3, "DUMP.mem"},
      {"quit_status", {}, 4, nullptr},
      {"errors", {}, 0, nullptr},
  };
  bool update = getenv("VELMOR_UPDATE_GOLDEN") != nullptr;
  for (const Case& c : cases) {
    Workdir d;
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
      spit(want, r.out);
      continue;
    }
    // A task's instruction budget (Count) depends on where the kernel's time
    // slices fell, so it is compared as a placeholder.
    EXPECT_EQ(mask_count(r.out), mask_count(slurp(want))) << c.name << ": the transcript differs from " << want;
  }
}

TEST(Debugger, SecondHelpPageAndOptionErrors) {
  Workdir d;
  Result h = d.run(velmor, {"-debug", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("\nDebugging arguments:\n-debug ", 0), 0u) << h.out;
  EXPECT_NE(h.out.find("\nbt [N] "), std::string::npos);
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

// Reads the pty until want appears (or the bound passes); returns all read.
std::string read_until(int fd, std::string& all, const std::string& want, int ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (all.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char b[4096];
      ssize_t n = read(fd, b, sizeof b);
      if (n <= 0) break;
      all.append(b, (size_t)n);
    }
  }
  return all;
}

TEST(Debugger, ControlCThroughATerminalStopsTheRunAndPrompts) {
  Workdir d;
  fs::copy_file(std::string(FIXTURE_OUT) + "/spin", d.at("spin"));
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(d.path().c_str()) != 0) _exit(121);
    signal(SIGINT, SIG_DFL);
    unsetenv("VELPATH");
    execl(velmor.c_str(), velmor.c_str(), "-debug", "-syms", resident_syms.c_str(), "-c", "run", "spin", (char*)nullptr);
    _exit(122);
  }
  std::string all;
  read_until(master, all, "(vdb) ");
  ASSERT_NE(all.find("Before the first instruction"), std::string::npos) << all;
  // The line is echoed as it is typed, and backspace takes a character back.
  ASSERT_EQ(write(master, "contx\x7finue\r", 11), 11);
  read_until(master, all, "> ");
  // The interrupt character raises SIGINT in velmor. A key that comes while
  // the resident system is still loading the program, or while the kernel
  // runs between the program's time slices, stops the boot run or the
  // kernel's: continue, and press it again until the program itself (its
  // task's nested run, in start) is stopped.
  std::string stop;
  for (int tries = 0; tries < 50; tries++) {
    // What comes after the key, read up to its own prompt (the earlier
    // prompts in all do not count: what is typed before the debugger asks
    // goes to the resident system's console).
    stop.clear();
    ASSERT_EQ(write(master, "\x03", 1), 1);
    read_until(master, stop, "(Control-C)");
    read_until(master, stop, "(vdb) ");
    all += stop;
    ASSERT_NE(stop.find("(Control-C)"), std::string::npos) << "after the key: " << stop << "\nall: " << all;
    if (stop.find("in the nested run") != std::string::npos && stop.find("(start") != std::string::npos) break;
    // Wait for the echo: the interrupt character would flush the line from
    // the terminal's input before the debugger has read it.
    std::string echo;
    ASSERT_EQ(write(master, "continue\r", 9), 9);
    read_until(master, echo, "continue\r\n");
    all += echo;
  }
  EXPECT_NE(stop.find("SIGINT received"), std::string::npos) << stop;
  EXPECT_NE(stop.find("Stopped with code 13 (Control-C) in the nested run"), std::string::npos) << stop;
  EXPECT_NE(all.find("contx\b \binue\r\n"), std::string::npos) << all;
  // A command's answer: what comes up to the prompt after its echo.
  auto command = [&](const std::string& c) {
    std::string got;
    EXPECT_EQ(write(master, (c + "\r").data(), c.size() + 1), (ssize_t)c.size() + 1);
    read_until(master, got, c + "\r\n");
    size_t from = got.find(c + "\r\n");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((from == std::string::npos || got.find("(vdb) ", from) == std::string::npos) &&
           std::chrono::steady_clock::now() < deadline) {
      read_until(master, got, got + "\x01", 100);  // whatever comes next
      from = got.find(c + "\r\n");
    }
    return from == std::string::npos ? got : got.substr(from);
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
  ASSERT_EQ(write(master, "quit 9\r", 7), 7);
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    char b[256];
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0 && read(master, b, sizeof b) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (waitpid(pid, &st, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    FAIL() << "velmor did not quit";
  }
  close(master);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 9);
}

}  // namespace
