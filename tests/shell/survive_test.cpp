// The resident system survives what a console, a program or a client does:
// no program starves a shell, nobody ends a shell or a system task from
// outside, the end code of a finished task waits to be collected, and a
// task's end gives back its memory, its devices and its host streams.
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client.h"
#include "machine.h"
#include "tests/support/loopback.h"

namespace {

using shelltest::Client;
using shelltest::Machine;
using shelltest::ask;
using testsupport::free_port;
const std::string kBanner = "velmor resident system. Type help for the commands.\n";

// A spinner raised above the default priority at the keyboard: the
// keyboard's shell still echoes and answers, a TCP console still works,
// and Control-C still ends the keyboard's foreground program even when
// that program is raised as high as a program may go.
TEST(ShellTty, NoProgramPriorityStarvesAConsole) {
  int port = free_port();
  Machine m(true, {"--", "listen", std::to_string(port)});
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  // task 2 is the listener
  m.send("run fixtures/spin 2000000000 &\r");
  ASSERT_TRUE(m.wait_for("task 3\r\n")) << m.output();
  ASSERT_TRUE(m.wait_for("spinning")) << m.output();
  size_t mark = m.size();
  m.send("prio 3 15\r");
  ASSERT_TRUE(m.wait_for("prio 3 15\r\n> ", mark)) << m.output().substr(mark);
  mark = m.size();
  m.send("echo alive\r");
  ASSERT_TRUE(m.wait_for("echo alive\r\nalive\r\n> ", mark)) << m.output().substr(mark);

  Client c(port);  // tasks 4 (its connection) and 5 (its shell)
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.wait_for(kBanner + "> ")) << c.got();
  c.send("echo over tcp\n");
  ASSERT_TRUE(c.wait_for("over tcp\n> ")) << c.got();

  // The keyboard's foreground program (task 6), starved by the spinner
  // until it is raised as high from the TCP console.
  mark = m.size();
  m.send("run fixtures/spin 2000000000\r");
  ASSERT_TRUE(m.wait_for("run fixtures/spin 2000000000\r\n", mark)) << m.output().substr(mark);
  size_t at = c.got().size();
  c.send("prio 6 15\n");
  ASSERT_TRUE(c.wait_for("> ", at)) << c.got();
  ASSERT_TRUE(m.wait_for("spinning", mark)) << m.output().substr(mark);
  m.send("\x03");
  ASSERT_TRUE(m.wait_for("task 6 (spin.6) ended: interrupted\r\n> ", mark)) << m.output().substr(mark);
  mark = m.size();
  m.send("kill 3\r");
  ASSERT_TRUE(m.wait_for("task 3 (spin.3) ended: killed\r\n> ", mark)) << m.output().substr(mark);
  m.send("quit 2\r");
  EXPECT_EQ(m.finish(), 2);
}

// The keyboard's shell, a console's shell, a listener and a connection's
// task cannot be ended or lowered, by kill or prio at any console nor by a
// program; each answer says why, and the machine goes on.
TEST(ShellPipe, ShellsAndSystemTasksCannotBeEnded) {
  int port = free_port();
  std::string p = std::to_string(port);
  Machine m(false, {"--", "listen", p});
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  Client c(port);  // task 3 serves it, task 4 is its shell
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.wait_for(kBanner + "> ")) << c.got();
  c.send("kill 1\nprio 1 3\nkill 4\n");
  ASSERT_TRUE(c.wait_for("kill: task 1 is the keyboard's shell (quit ends the session)\n> ")) << c.got();
  ASSERT_TRUE(c.wait_for("prio: task 1 is a shell, which runs above every program\n> ")) << c.got();
  ASSERT_TRUE(c.wait_for("kill: task 4 is this shell\n> ")) << c.got();

  const struct {
    const char* line;
    std::string says;
  } cases[] = {
      {"kill 1", "kill: task 1 is this shell\n"},
      {"kill 2", "kill: task 2 is the listener of port " + p + " (unlisten " + p + " ends it)\n"},
      {"kill 3", "kill: task 3 is a system task (it ends with its connection)\n"},
      {"kill 4", "kill: task 4 is the shell of tcp 1 (quit there ends it)\n"},
      {"prio 2 3", "prio: task 2 is a system task, which runs above every program\n"},
      {"prio 4 15", "prio: task 4 is a shell, which runs above every program\n"},
      // (a wait would let Control-C end it)
      {"wait 2", "wait: task 2 is a system task\n"},
      {"wait 4", "wait: task 4 is a shell\n"},
      {"run fixtures/taskops delete 1", "task_delete 1: 0, result2 1\n"},
      {"run fixtures/taskops delete 2", "task_delete 2: 0, result2 1\n"},
      {"run fixtures/taskops delete 4", "task_delete 4: 0, result2 1\n"},
      {"run fixtures/taskops prio 1 15", "task_setprio 1 15: 0\n"},
      {"run fixtures/taskops prio 3 0", "task_setprio 3 0: 0\n"},
  };
  for (const auto& k : cases) {
    size_t mark = m.size();
    m.send(std::string(k.line) + "\n");
    ASSERT_TRUE(m.wait_for(k.says + "> ", mark)) << k.line << "\n" << m.output().substr(mark);
  }
  m.send("status\n");
  ASSERT_TRUE(m.wait_for("tshell.4")) << m.output();
  std::string out = m.output();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n   1 shell\.1 +16 )"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n   2 listen\.2 +16 )"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n   3 tcpcon\.3 +16 )"))) << out;

  // Everything still answers, and the listener still takes connections.
  size_t at = c.got().size();
  c.send("echo still here\n");
  ASSERT_TRUE(c.wait_for("still here\n> ", at)) << c.got();
  Client d(port);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d.wait_for(kBanner + "> ")) << d.got();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// A task that ended with nobody waiting keeps its end code until wait or
// task_waitend collects it, once; status shows it meanwhile; kill and prio
// find no such task. The last 64 are kept, and their ids are not given out.
TEST(ShellPipe, EndCodesAreKeptUntilCollected) {
  Machine m(false);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  EXPECT_EQ(ask(m, "run fixtures/stopper 7 &"), "task 2\n");
  // Programs run round robin: the stopper has ended once this one has.
  EXPECT_EQ(ask(m, "run examples/fact 1"), "1! = 1\n");
  EXPECT_TRUE(std::regex_search(ask(m, "status"), std::regex(R"(\n   2 stopper\.2 +5 ended +keyboard +code 7\n)")));
  EXPECT_EQ(ask(m, "kill 2"), "kill: no task 2\n");
  EXPECT_EQ(ask(m, "prio 2 3"), "prio: no task 2\n");
  EXPECT_EQ(ask(m, "run fixtures/taskops waitend 2"), "task_waitend 2: 7, result2 0\ntask_waitend 2 again: -1\n");
  EXPECT_EQ(ask(m, "wait 2"), "wait: no task 2\n");
  EXPECT_EQ(ask(m, "run fixtures/stopper 9 &"), "task 5\n");
  EXPECT_EQ(ask(m, "run examples/fact 1"), "1! = 1\n");
  EXPECT_EQ(ask(m, "wait 5"), "task 5 ended with code 9\n");
  EXPECT_EQ(ask(m, "wait 5"), "wait: no task 5\n");
  EXPECT_EQ(ask(m, "status").find("ended"), std::string::npos);

  // 70 more (tasks 7 to 76): the six oldest codes go.
  {
    std::ofstream f(m.dir() + "/many");
    for (int i = 0; i < 70; i++) f << "run fixtures/stopper 3 &\n";
  }
  ask(m, "c many");
  EXPECT_EQ(ask(m, "run examples/fact 1"), "1! = 1\n");
  std::string st = ask(m, "status");
  size_t ended = 0;
  for (size_t at = st.find(" ended "); at != std::string::npos; at = st.find(" ended ", at + 1)) ended++;
  EXPECT_EQ(ended, 64u) << st;
  // Which six went depends on the order the tasks ended in, which the
  // time slices decide: count them.
  int kept = 0, gone = 0;
  for (int id = 7; id <= 76; id++) {
    std::string a = ask(m, "wait " + std::to_string(id));
    if (a == "task " + std::to_string(id) + " ended with code 3\n") kept++;
    else if (a == "wait: no task " + std::to_string(id) + "\n") gone++;
    else ADD_FAILURE() << a;
  }
  EXPECT_EQ(kept, 64);
  EXPECT_EQ(gone, 6);
  EXPECT_EQ(ask(m, "run fixtures/stopper 1 &"), "task 78\n");
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// The mem report (from "free:" up to the prompt).
std::string mem(Machine& m) { return ask(m, "mem"); }

// A hundred programs that each make a TCP device and open three host
// streams and end without giving them back: afterwards the memory is as
// before, files still open (type) and a listener still gets its device.
TEST(ShellPipe, DevicesAndStreamsGoWithTheirTask) {
  Machine m(false);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  {
    std::ofstream(m.dir() + "/data.txt") << "some data\n";
    std::ofstream f(m.dir() + "/loop");
    for (int i = 0; i < 100; i++) f << "run fixtures/hold 1 3 data.txt\n";
  }
  std::string before = mem(m);
  EXPECT_EQ(ask(m, "c loop"), "");
  EXPECT_EQ(ask(m, "type data.txt"), "some data\n");
  EXPECT_EQ(mem(m), before);
  int port = free_port();
  EXPECT_EQ(ask(m, "listen " + std::to_string(port)), "");
  Client c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c.wait_for(kBanner + "> ")) << c.got();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// A hundred programs ended while a device serves their packet: each one's
// memory and device come back once the device has completed the packet.
TEST(ShellPipe, MemoryOfATaskEndedInADeviceCallComesBack) {
  Machine m(false);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  std::string before = mem(m);
  std::string out = ask(m, "run fixtures/churn 100 fixtures/acceptor");
  EXPECT_NE(out.find("churned 100, 100 caught waiting\n"), std::string::npos) << out;
  // The last device completes its accept within 20 ms.
  std::string after;
  for (int i = 0; i < 100 && after != before; i++) {
    ask(m, "delay 20");
    after = mem(m);
  }
  EXPECT_EQ(after, before);
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
