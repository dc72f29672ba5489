// The signals that end velmor without its exit path: SIGTERM, SIGHUP and
// SIGQUIT put the terminal modes back and then end velmor by the same
// signal, so the parent sees it. SIGPIPE does nothing: velmor goes on (and
// its terminal output ignores the failed write).
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>

#include <string>

#include "tests/e2e/e2e.h"

using namespace e2e;

namespace {

struct SigCase {
  const char* name;
  int sig;
  bool pipe_first;  // a SIGPIPE before it, which must change nothing
  friend void PrintTo(const SigCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalSignal : public ::testing::TestWithParam<SigCase> {};

TEST_P(TerminalSignal, RestoresTheTerminalAndEndsByTheSignal) {
  const SigCase& k = GetParam();
  struct rlimit nocore{0, 0};
  getrlimit(RLIMIT_CORE, &nocore);
  nocore.rlim_cur = 0;  // SIGQUIT's default action must leave no core file
  setrlimit(RLIMIT_CORE, &nocore);
  TempDir dir;
  dir.resident("sleepy");
  Options o;
  o.input = Input::Pty;
  Child c({"-m", "50000"}, dir.path(), o);
  ASSERT_TRUE(c.has_tty());
  const termios before = c.tty_before();
  ASSERT_TRUE(c.wait_out("ready")) << c.out();
  termios during;
  ASSERT_EQ(c.tty_modes(&during), 0);
  ASSERT_FALSE(during.c_lflag & (ICANON | ECHO));
  // Signals of lower number are delivered first: a SIGPIPE that killed
  // velmor would show in the status instead of the second signal.
  if (k.pipe_first) c.signal(SIGPIPE);
  c.signal(k.sig);
  EXPECT_EQ(c.finish(), -1000 - k.sig) << c.out();
  termios after;
  ASSERT_EQ(c.tty_modes(&after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalSignal,
                         ::testing::Values(SigCase{"Term", SIGTERM, false}, SigCase{"Hup", SIGHUP, false},
                                           SigCase{"Quit", SIGQUIT, false},
                                           SigCase{"PipeIsHarmless", SIGTERM, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
