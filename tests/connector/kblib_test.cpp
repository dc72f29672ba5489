// The console keyboard module with different things on standard input: an
// empty file, a pipe, a closed descriptor, a directory and a terminal. Each
// case runs in a child process, which owns its descriptor 0 and its exit
// handlers; the child's exit status is 0 or the line of the failed check.
#include <gtest/gtest.h>

#include "base/kblib.h"
#include "tests/connector/harness.h"
#include "tests/support/tempdir.h"

using th::Proc;

#define CHECK(cond) \
  do {              \
    if (!(cond)) return __LINE__; \
  } while (0)

namespace {

// Runs body in a child with in_fd (or /dev/null) as standard input.
void expect_child_ok(const std::function<int()>& body, int in_fd = -1) {
  Proc p;
  ASSERT_TRUE(p.start_pipe(body, in_fd));
  ASSERT_TRUE(p.wait_exit());
  EXPECT_TRUE(p.exited_with(0)) << "failed check at line " << WEXITSTATUS(p.status())
                                << ", output: " << p.output();
}

int opened(const char* path, int flags) { return open(path, flags | O_CLOEXEC); }

// A child's view of descriptor 0 at the moment the body runs.
TEST(KblibReads, EmptyFileReadsAs255Always) {
  testsupport::TempDir dir("kblib");
  std::string path = dir.file("empty");
  int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  expect_child_ok(
      [] {
        CHECK(init_keyb() == 0);  // not a terminal: nothing changes
        CHECK(keyb_at_end() == 0);
        CHECK(Readch() == 255);
        CHECK(keyb_at_end() == 1);
        CHECK(Readch() == 255);
        CHECK(pollReadch() == 255);  // end of input counts as readable
        CHECK(pollReadch() == 255);
        return 0;
      },
      fd);
  close(fd);
}

TEST(KblibReads, PipeGivesBytesThenNothingReadyThenEnd) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(write(p[1], "\xc8" "a", 2), 2);
  // The test keeps the writing end open: after the two bytes nothing is
  // ready, and pollReadch must say so at once.
  expect_child_ok(
      [] {
        CHECK(Readch() == 200);
        CHECK(pollReadch() == 'a');
        auto t0 = th::Clock::now();
        CHECK(pollReadch() == -3);
        CHECK(pollReadch() == -3);
        CHECK(th::Clock::now() - t0 < std::chrono::seconds(2));
        CHECK(keyb_at_end() == 0);
        return 0;
      },
      p[0]);
  close(p[1]);
  // Writer closed: the remaining byte, then end of input.
  int q[2];
  ASSERT_EQ(pipe2(q, O_CLOEXEC), 0);
  ASSERT_EQ(write(q[1], "\xff", 1), 1);
  close(q[1]);
  expect_child_ok(
      [] {
        CHECK(pollReadch() == 255);
        CHECK(keyb_at_end() == 0);  // a real byte 255
        CHECK(pollReadch() == 255);
        CHECK(keyb_at_end() == 1);  // now the end
        CHECK(Readch() == 255);
        return 0;
      },
      q[0]);
  close(p[0]);
  close(q[0]);
}

TEST(KblibReads, FailuresOfTheDescriptor) {
  // Closed descriptor 0: the readiness test fails (-1); a blocking read
  // fails and gives 255 like end of input.
  expect_child_ok([] {
    close(0);
    CHECK(pollReadch() == -1);
    CHECK(Readch() == 255);
    CHECK(keyb_at_end() == 1);
    return 0;
  });
  // A directory is always readable, but reading it fails.
  int d = opened("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  expect_child_ok(
      [] {
        CHECK(pollReadch() == 255);
        CHECK(keyb_at_end() == 1);
        CHECK(Readch() == 255);
        return 0;
      },
      d);
  close(d);
}

TEST(KblibReads, NonBlockingPipeDoesNotSpin) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(write(p[1], "z", 1), 1);
  Proc child;
  ASSERT_TRUE(child.start_pipe(
      [] {
        CHECK(pollReadch() == 'z');
        CHECK(pollReadch() == -3);
        printf("waiting\n");
        fflush(stdout);
        CHECK(Readch() == 'q');  // waits for the byte instead of failing
        return 0;
      },
      p[0]));
  ASSERT_TRUE(child.wait_for("waiting\n"));
  ASSERT_EQ(write(p[1], "q", 1), 1);
  ASSERT_TRUE(child.wait_exit());
  EXPECT_TRUE(child.exited_with(0)) << WEXITSTATUS(child.status());
  close(p[0]);
  close(p[1]);
}

// ---- on a terminal ----

// The terminal of the child is the pty of the Proc; the test reads its
// modes from the slave it keeps open.
class KblibTerminal : public ::testing::Test {
 protected:
  Proc child;
  void run(const std::function<int()>& body) { ASSERT_TRUE(child.start_pty(body)); }
  void finish(int code = 0) {
    ASSERT_TRUE(child.wait_exit());
    EXPECT_TRUE(child.exited_with(code)) << "status " << child.status() << " output "
                                         << child.output();
  }
  termios now() const { return child.pty().attrs(); }
  const termios& before() const { return child.pty().before; }
};

void say(const char* s) {
  (void)!write(1, s, strlen(s));
}

TEST_F(KblibTerminal, RawModeChangesOnlyEchoAndLineEditing) {
  run([] {
    CHECK(init_keyb() == 0);
    say("R");
    CHECK(Readch() == 'x');  // delivered without Return
    say("[x]");
    CHECK(Readch() == 200);
    CHECK(pollReadch() == -3);
    say("[200]");
    exit(0);  // the exit handler restores the modes
  });
  ASSERT_TRUE(child.wait_for("R"));
  termios raw = now();
  EXPECT_EQ(raw.c_lflag, before().c_lflag & ~(tcflag_t)(ICANON | ECHO));
  EXPECT_TRUE(raw.c_lflag & ISIG);
  EXPECT_EQ(raw.c_iflag, before().c_iflag);
  EXPECT_EQ(raw.c_oflag, before().c_oflag);
  EXPECT_EQ(raw.c_cflag, before().c_cflag);
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  child.type("x");
  ASSERT_TRUE(child.wait_for("[x]"));
  child.type("\xc8");
  ASSERT_TRUE(child.wait_for("[200]"));
  EXPECT_EQ(child.output(), "R[x][200]");  // nothing echoed
  finish();
  EXPECT_TRUE(th::same_modes(now(), before()));
}

// A debugger line on the terminal: the caller's step at the line's end
// comes before the end is echoed, so what the typist sees as entered has
// been taken.
TEST_F(KblibTerminal, DebuggerLineEndStepComesBeforeTheEcho) {
  run([] {
    CHECK(init_keyb() == 0);
    say("R");
    std::string line;
    CHECK(debugger_readline(line, [] { say("|"); }));
    say(("[" + line + "]").c_str());
    exit(0);
  });
  ASSERT_TRUE(child.wait_for("R"));
  child.type("ab\r");
  ASSERT_TRUE(child.wait_for("]"));
  EXPECT_EQ(child.output(), "Rab|\n[ab]");
  finish();
}

TEST_F(KblibTerminal, SecondInitKeepsTheFirstSavedModes) {
  run([] {
    CHECK(init_keyb() == 0);
    CHECK(set_input_mode() == 0);
    CHECK(init_keyb() == 0);
    exit(0);
  });
  finish();
  EXPECT_TRUE(th::same_modes(now(), before()));
}

TEST_F(KblibTerminal, ResetInputModeRestoresAtOnce) {
  run([] {
    CHECK(init_keyb() == 0);
    CHECK(reset_input_mode() == 0);
    say("D");
    CHECK(Readch() == 'a');  // cooked again: the line comes after Return
    CHECK(Readch() == '\n');
    return 0;
  });
  ASSERT_TRUE(child.wait_for("D"));
  EXPECT_TRUE(th::same_modes(now(), before()));
  child.type("a\r");
  finish();
}

TEST_F(KblibTerminal, InterruptCharacterStillSignalsAndExitRestores) {
  run([] {
    signal(SIGINT, [](int) { exit(7); });
    CHECK(init_keyb() == 0);
    say("R");
    for (;;) pause();
  });
  ASSERT_TRUE(child.wait_for("R"));
  child.type("\x03");
  finish(7);
  EXPECT_TRUE(th::same_modes(now(), before()));
}

TEST_F(KblibTerminal, SignalSafeRestoreWorksWithoutExitHandlers) {
  run([] {
    signal(SIGINT, [](int) {
      restore_terminal_signal_safe();
      _exit(5);
    });
    CHECK(init_keyb() == 0);
    say("R");
    for (;;) pause();
  });
  ASSERT_TRUE(child.wait_for("R"));
  EXPECT_FALSE(th::same_modes(now(), before()));
  child.type("\x03");
  finish(5);
  EXPECT_TRUE(th::same_modes(now(), before()));
}

// Standard input not a terminal: nothing is saved or registered, so
// nothing is written to the terminal at exit, even if descriptor 0 is a
// terminal by then.
TEST_F(KblibTerminal, NothingRegisteredWhenInputIsNotATerminal) {
  run([] {
    int tty = dup(0);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    CHECK(init_keyb() == 0);
    CHECK(set_input_mode() == 0);
    dup2(tty, 0);
    CHECK(reset_input_mode() == 0);
    CHECK(restore_terminal_signal_safe() == 0);
    say("R");
    CHECK(Readch() == 'b');  // still cooked: reads the line
    exit(0);
  });
  ASSERT_TRUE(child.wait_for("R"));
  EXPECT_TRUE(th::same_modes(now(), before()));
  child.type("b\r");
  finish();
  EXPECT_TRUE(th::same_modes(now(), before()));
}

TEST(KblibMisc, IntflagAndCloseKeybDoNothing) {
  EXPECT_EQ(intflag(), 0);
  EXPECT_EQ(close_keyb(), 0);
}

}  // namespace
