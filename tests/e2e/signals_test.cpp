// The interrupt key and memory faults: two SIGINTs before the interpreter
// takes the first, one SIGINT during a compute loop, SIGSEGV sent by
// another process, a real memory fault, and the terminal put back in each
// case.
#include <signal.h>
#include <termios.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

using namespace e2e;

namespace {

using Args = std::vector<std::string>;

// The sleepy boot prints "ready" and then sits in a 30-second system call
// in which the interpreter never polls: a first key stays pending, so a
// second one meets it. The test waits until the interpreter thread is
// blocked in that call before the first key.
void two_keys(Child& c) {
  ASSERT_TRUE(c.wait_out("ready\n")) << c.out();
  ASSERT_TRUE(c.wait_main_thread_sleeping());
  c.signal(SIGINT);
  ASSERT_TRUE(c.wait_out("\nSIGINT received\n")) << c.out();
  c.signal(SIGINT);
}

TEST(Sigint, SecondKeyBeforeThePollLeavesWithStatus0) {
  TempDir dir;
  dir.resident("sleepy");
  Child c({"-m", "50000"}, dir.path());
  two_keys(c);
  // Global 137 is 9: the status comes from the handler, not the machine.
  EXPECT_EQ(c.finish(), 0);
  EXPECT_EQ(c.out(),
            "ready\n"
            "\nSIGINT received\n"
            "\nSIGINT received\n"
            "\nSecond SIGINT received\n"
            "\nLeaving Velmor\n");
  EXPECT_FALSE(dir.exists("DUMP.mem"));
}

TEST(Sigint, SecondKeyWithDumpFlagDumpsWithContext1) {
  TempDir dir;
  dir.resident("sleepy");
  Child c({"-m", "50000", "-d"}, dir.path());
  two_keys(c);
  EXPECT_EQ(c.finish(), 0);
  EXPECT_EQ(c.out(),
            "ready\n"
            "\nSIGINT received\n"
            "\nSIGINT received\n"
            "\nSecond SIGINT received\n"
            "\nLeaving Velmor\n"
            "\nMemory dumped to DUMP.mem, context=1\n");
  auto mem = read_dump(dir.at("DUMP.mem"));
  ASSERT_TRUE(mem);
  EXPECT_EQ((*mem)[kRootnode + 28], 1);
  EXPECT_EQ((*mem)[kRootnode + 24], -1);  // the first key, never taken
  EXPECT_EQ((*mem)[kRootnode + 29], kStackbase);
  EXPECT_EQ((*mem)[kRootnode + 30], kGlobbase);
  EXPECT_EQ((*mem)[kGlobbase + 137], 9);
}

// Also with the loop compiled (-jit): the compiled code polls as often.
TEST(Sigint, OneKeyStopsAComputeLoopWithCode13) {
  for (int run = 0; run < 4; run++) {
    const bool dump = run & 1, jit = run & 2;
    SCOPED_TRACE(std::string(dump ? "with -d" : "without -d") + (jit ? ", -jit" : ""));
    TempDir dir;
    dir.resident("spin");
    Args args = {"-m", "50000"};
    if (dump) args.push_back("-d");
    if (jit) args.push_back("-jit");
    Child c(args, dir.path());
    ASSERT_TRUE(c.wait_out("ready\n")) << c.out();
    c.signal(SIGINT);
    // The status is global 137 (4).
    EXPECT_EQ(c.finish(), 4);
    std::string want =
        "ready\n"
        "\nSIGINT received\n"
        "ominterp: SIGINT received\n"
        "\nExecution finished, return code 13\n";
    if (dump) want += "\nVelmor memory dumped to DUMP.mem, context=3\n";
    EXPECT_EQ(c.out(), want + "\n");
    EXPECT_EQ(dir.exists("DUMP.mem"), dump);
    if (dump) {
      auto mem = read_dump(dir.at("DUMP.mem"));
      ASSERT_TRUE(mem);
      EXPECT_EQ((*mem)[kRootnode + 28], 3);
      EXPECT_EQ((*mem)[kRootnode + 24], 0);  // the interpreter took the key
    }
  }
}

TEST(Sigint, KeysAreTakenUnderBootTraceOnOneProcessor) {
  // -v may give the interpreter thread real-time scheduling (as root); the
  // keys must still be taken while it computes, also when it shares its
  // only processor with the thread that takes them.
  TempDir dir;
  dir.resident("spin");
  Options o;
  o.one_cpu = true;
  Child c({"-v", "-m", "50000"}, dir.path(), o);
  ASSERT_TRUE(c.wait_out("ready\n")) << c.out();
  c.signal(SIGINT);
  EXPECT_EQ(c.finish(), 4);
  const std::string tail =
      "\nSIGINT received\n"
      "ominterp: SIGINT received\n"
      "interpreter returned control to tarnhost, res=13\n"
      "\nExecution finished, return code 13\n\n";
  ASSERT_GE(c.out().size(), tail.size());
  EXPECT_EQ(c.out().substr(c.out().size() - tail.size()), tail) << c.out();
}

struct SegvCase {
  const char* name;
  const char* boot;
  bool dump;
};

class SigsegvByKill : public ::testing::TestWithParam<SegvCase> {};

TEST_P(SigsegvByKill, LeavesWithStatus0) {
  const SegvCase& k = GetParam();
  TempDir dir;
  dir.resident(k.boot);
  Args args = {"-m", "50000"};
  if (k.dump) args.push_back("-d");
  Child c(args, dir.path());
  ASSERT_TRUE(c.wait_out("ready\n")) << c.out();
  // The dump must show the frame of the long system call: wait until the
  // machine is in it (it prints "ready" through a routine of its own).
  if (std::string(k.boot) == "sleepy") {
    ASSERT_TRUE(c.wait_main_thread_sleeping());
  }
  c.signal(SIGSEGV);
  EXPECT_EQ(c.finish(), 0);
  std::string want = "ready\n\nSIGSEGV received\n\nLeaving Velmor\n";
  if (k.dump) want += "\nMemory dumped to DUMP.mem, context=2\n";
  EXPECT_EQ(c.out(), want);
  EXPECT_EQ(dir.exists("DUMP.mem"), k.dump);
  if (k.dump) {
    auto mem = read_dump(dir.at("DUMP.mem"));
    ASSERT_TRUE(mem);
    EXPECT_EQ((*mem)[kRootnode + 28], 2);
    EXPECT_EQ((*mem)[kRootnode + 29], kStackbase);
    EXPECT_EQ((*mem)[kRootnode + 30], kGlobbase);
  }
}

INSTANTIATE_TEST_SUITE_P(Boots, SigsegvByKill,
                         ::testing::Values(SegvCase{"InASystemCall", "sleepy", false},
                                           SegvCase{"InASystemCallWithDump", "sleepy", true},
                                           SegvCase{"InAComputeLoop", "spin", false},
                                           SegvCase{"InAComputeLoopWithDump", "spin", true}),
                         [](const auto& info) { return std::string(info.param.name); });

#if defined(__x86_64__)
constexpr bool kNativeFault = true;
#else
constexpr bool kNativeFault = false;
#endif

// The native boot runs host code that reads address 0 (x86-64 code).
TEST(RealFault, TakesTheSafePathAndLeavesWithStatus0) {
  if (!kNativeFault) GTEST_SKIP() << "the fault fixture holds x86-64 code";
  for (bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "with -d" : "without -d");
    TempDir dir;
    dir.resident("native");
    Args args = {"-m", "50000"};
    if (dump) args.push_back("-d");
    Child c(args, dir.path());
    EXPECT_EQ(c.finish(), 0);
    std::string want = "\nSIGSEGV received\n\nLeaving Velmor\n";
    if (dump) want += "\nMemory dumped to DUMP.mem, context=2\n";
    EXPECT_EQ(c.out(), want);
    EXPECT_EQ(dir.exists("DUMP.mem"), dump);
    if (dump) {
      auto mem = read_dump(dir.at("DUMP.mem"));
      ASSERT_TRUE(mem);
      EXPECT_EQ((*mem)[kRootnode + 28], 2);
      EXPECT_EQ((*mem)[kGlobbase + 137], 6);
    }
  }
}

// On a terminal: raw mode while the machine runs, and the modes from
// before velmor back after each way of leaving.
enum class Leave { TwoKeys, SegvByKill, RealFault };

struct TtyCase {
  const char* name;
  const char* boot;
  Leave how;
};

class TerminalRestored : public ::testing::TestWithParam<TtyCase> {};

TEST_P(TerminalRestored, AfterLeaving) {
  const TtyCase& k = GetParam();
  if (k.how == Leave::RealFault && !kNativeFault) GTEST_SKIP() << "the fault fixture holds x86-64 code";
  TempDir dir;
  dir.resident(k.boot);
  Options o;
  o.input = Input::Pty;
  Child c({"-m", "50000"}, dir.path(), o);
  ASSERT_TRUE(c.has_tty());
  const termios& before = c.tty_before();
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);

  if (k.how != Leave::RealFault) {
    ASSERT_TRUE(c.wait_out("ready")) << c.out();
    termios during;
    ASSERT_EQ(c.tty_modes(&during), 0);
    EXPECT_FALSE(during.c_lflag & ICANON);
    EXPECT_FALSE(during.c_lflag & ECHO);
    EXPECT_TRUE(during.c_lflag & ISIG);
  }
  if (k.how == Leave::TwoKeys) {
    ASSERT_TRUE(c.wait_main_thread_sleeping());
    c.write_input("\x03");  // the interrupt character of the terminal
    ASSERT_TRUE(c.wait_out("SIGINT received")) << c.out();
    c.write_input("\x03");
  } else if (k.how == Leave::SegvByKill) {
    c.signal(SIGSEGV);
  }
  EXPECT_EQ(c.finish(), 0);
  EXPECT_NE(c.out().find("Leaving Velmor"), std::string::npos) << c.out();
  termios after;
  ASSERT_EQ(c.tty_modes(&after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

INSTANTIATE_TEST_SUITE_P(Ways, TerminalRestored,
                         ::testing::Values(TtyCase{"TwoInterruptKeys", "sleepy", Leave::TwoKeys},
                                           TtyCase{"SigsegvByKill", "sleepy", Leave::SegvByKill},
                                           TtyCase{"RealFault", "native", Leave::RealFault}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalRestoredToo, AfterANormalEnd) {
  TempDir dir;
  dir.resident("exit7");
  Options o;
  o.input = Input::Pty;
  Child c({"-m", "50000"}, dir.path(), o);
  const termios& before = c.tty_before();
  termios after;
  EXPECT_EQ(c.finish(), 7);
  ASSERT_EQ(c.tty_modes(&after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

}  // namespace
