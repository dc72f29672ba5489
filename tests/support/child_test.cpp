// The child-process harness itself: what the end-to-end tests rely on.
// The children are /bin/sh, cat and functions of this program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace {

using testsupport::Child;
using testsupport::Input;
using testsupport::Spawn;

Spawn shell(const std::string& script, Input in = Input::Null) {
  Spawn s;
  s.argv = {"/bin/sh", "-c", script};
  s.input = in;
  return s;
}

// The last bytes before the end are collected and the status read, on a
// terminal as on pipes, however the child ends.
TEST(ChildHarness, LastOutputAndTheEndAreCollected) {
  const struct {
    const char* script;
    int code;
    const char* out;
  } cases[] = {
      {"printf 'a\\nlast words'; exit 3", 3, "last words"},
      {"printf 'gone'; kill -TERM $$", -1000 - SIGTERM, "gone"},
      {"exec >&-; sleep 0; exit 0", 0, ""},
  };
  for (Input in : {Input::Null, Input::Pipe, Input::Pty}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (in == Input::Pty ? " (terminal)" : " (pipes)"));
      Child ch(shell(c.script, in));
      ASSERT_TRUE(ch.started()) << ch.error();
      EXPECT_EQ(ch.finish(), c.code);
      EXPECT_NE(ch.out().find(c.out), std::string::npos) << ch.out();
    }
  }
}

// Input larger than any pipe buffer, to a child that writes it all back
// before it has read it all: writing and reading go side by side.
TEST(ChildHarness, LargeInputAndOutputDoNotStall) {
  Spawn s;
  s.argv = {"/bin/cat"};
  s.input = Input::Pipe;
  Child ch(s);
  std::string data;
  for (int i = 0; data.size() < (4u << 20); i++) data += std::to_string(i) + "\n";
  ch.send(data);
  EXPECT_EQ(ch.finish(), 0);
  EXPECT_TRUE(ch.out() == data) << ch.out().size() << " bytes of " << data.size();
}

// Keys on the terminal reach the child; a wait for text that never comes
// ends at its bound; the position of a match is told.
TEST(ChildHarness, WaitsForTextAfterAPosition) {
  Child ch(shell("read a; echo \"got $a\"; read b; echo \"got $b\"", Input::Pty));
  ch.send("one\r");
  size_t at = 0;
  ASSERT_TRUE(ch.wait_for("got one", 0, testsupport::kBoundMs, &at)) << ch.out();
  EXPECT_EQ(ch.out().compare(at, 7, "got one"), 0);
  EXPECT_FALSE(ch.wait_for("got one", at + 1, 50));
  ch.send("two\r");
  EXPECT_TRUE(ch.wait_until([](const std::string& o) { return o.find("got two") != std::string::npos; }));
  EXPECT_EQ(ch.finish(), 0);
}

// Nothing of the test but 0 to 2 is open in the child, also descriptors
// the test opened without close-on-exec.
TEST(ChildHarness, OnlyTheStandardDescriptorsReachTheChild) {
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Spawn s;
  s.body = [] {
    int open_fds = 0;
    for (int fd = 0; fd < 256; fd++) open_fds += fcntl(fd, F_GETFD) >= 0;
    return open_fds;
  };
  for (Input in : {Input::Null, Input::Pty}) {
    s.input = in;
    Child ch(s);
    EXPECT_EQ(ch.finish(), 3);
  }
  close(leaky);
}

// A child the test lets go of is killed and reaped.
TEST(ChildHarness, ADroppedChildIsKilledAndReaped) {
  pid_t pid;
  {
    Spawn s;
    s.argv = {"/bin/cat"};
    s.input = Input::Pipe;
    Child ch(s);
    ASSERT_TRUE(ch.started());
    pid = ch.pid();
    EXPECT_FALSE(ch.wait_exit(50));
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
