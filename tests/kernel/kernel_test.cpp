// End-to-end tests of the multitasking resident system:
// velmor runs as a subprocess on a pseudo-terminal (keys typed, Control-C
// through the terminal's interrupt character) or on pipes, in a temporary
// directory, with VELPATH leading to the resident segments, the example
// programs and the fixture programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/velmor_session.h"

namespace {

const std::string kBanner = "velmor resident system. Type help for the commands.\n";

std::string velpath() {
  return std::string(VELMOR_BUILD_DIR) + ":" + KERNEL_FIXTURE_DIR + ":" + RESIDENT_FIXTURE_DIR;
}

// A velmor on a terminal (tty) or on pipes, in a fresh directory.
struct Machine : testsupport::VelmorSession {
  explicit Machine(bool tty, const std::vector<std::string>& args = {})
      : VelmorSession(VELMOR_EXE, velpath(), tty, args, "kernel_test") {}
};

// The "vectors: N" lines that fixtures/vecs writes, in order.
std::vector<std::string> vector_counts(const std::string& out) {
  std::vector<std::string> v;
  for (size_t at = out.find("vectors: "); at != std::string::npos; at = out.find("vectors: ", at + 1))
    v.push_back(out.substr(at, out.find('\n', at) - at));
  return v;
}

// On the terminal a typed key comes back once, from the terminal devices:
// the terminal's own echo is off, and the line feed goes out as CR LF.
TEST(KernelTty, KeysAreEchoedThroughTheTerminalDevices) {
  Machine m(true);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  size_t mark = m.size();
  m.send("echo typed\r");
  ASSERT_TRUE(m.wait_for("typed\r\n> ", mark)) << m.output();
  EXPECT_EQ(m.output().substr(mark), "echo typed\r\ntyped\r\n> ");
  // Backspace (127) erases on the screen, and the line that runs is the
  // one shown.
  mark = m.size();
  m.send("echo ab\x7f" "c\r");
  ASSERT_TRUE(m.wait_for("ac\r\n> ", mark)) << m.output();
  EXPECT_EQ(m.output().substr(mark), "echo ab\b \bc\r\nac\r\n> ");
  m.send("quit 4\r");
  EXPECT_EQ(m.finish(), 4);
}

// Control-C interrupts the program in the foreground and nothing else; at
// an empty prompt it drops the line and the session goes on. Whatever the
// program held is given back.
TEST(KernelTty, ControlCInterruptsTheForegroundProgramOnly) {
  Machine m(true);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  m.send("run fixtures/vecs\r");
  ASSERT_TRUE(m.wait_for("vectors: ")) << m.output();
  ASSERT_TRUE(m.wait_for("\r\n> ", m.output().find("vectors: "))) << m.output();
  size_t mark = m.size();
  m.send("\x03");
  ASSERT_TRUE(m.wait_for("SIGINT received", mark)) << m.output();
  ASSERT_TRUE(m.wait_for("> ", m.output().find("SIGINT received", mark))) << m.output();
  mark = m.size();
  m.send("run fixtures/spin 2000000000\r");
  ASSERT_TRUE(m.wait_for("spinning", mark)) << m.output();
  m.send("\x03");
  ASSERT_TRUE(m.wait_for("ended: interrupted\r\n> ", mark)) << m.output();
  mark = m.size();
  m.send("run fixtures/vecs\r");
  ASSERT_TRUE(m.wait_for("vectors: ", mark)) << m.output();
  ASSERT_TRUE(m.wait_for("\r\n> ", m.output().find("vectors: ", mark))) << m.output();
  std::vector<std::string> counts = vector_counts(m.output());
  ASSERT_EQ(counts.size(), 2u) << m.output();
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(m.output().find("spun"), std::string::npos);
  m.send("quit\r");
  EXPECT_EQ(m.finish(), 0);
}

// A fault or a stack overrun (found by the guard word of an assembler
// program, or by a Vel program's compiled check) ends only the task it happens in, with one
// line saying so, and the vector statistics come back to where they were,
// also after tasks that sent each other packets.
TEST(KernelPipe, FailingTasksEndAlone) {
  Machine m(false);
  m.send("run fixtures/vecs\nrun fixtures/brk\nrun fixtures/overrun\nrun examples/fact 5\n"
         "run fixtures/pingpong 1000\nrun fixtures/recurse\nrun fixtures/vecs\n");
  EXPECT_EQ(m.finish(), 0);
  const std::string& out = m.output();
  EXPECT_NE(out.find("task 3 (brk.3) ended: breakpoint (code 2)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("task 4 (overrun.4) ended: stack overrun\n"), std::string::npos) << out;
  EXPECT_NE(out.find("5! = 120\n"), std::string::npos) << out;
  // Packets between two tasks, and a task deleted while it waits for one.
  EXPECT_NE(out.find("pingpong done\n"), std::string::npos) << out;
  // Frames too large for the guard word are caught by the compiled check.
  EXPECT_NE(out.find("task 8 (recurse.8) ended: stack overrun\n"), std::string::npos) << out;
  std::vector<std::string> counts = vector_counts(out);
  ASSERT_EQ(counts.size(), 2u) << out;
  EXPECT_EQ(counts[0], counts[1]);
}

// A runaway recursion in a Vel program built with velc's defaults (as the
// tutorial builds one) ends its own task with "stack overrun"; the machine
// goes on answering, and the task's memory comes back.
TEST(KernelPipe, RunawayRecursionOfADefaultBuildEndsOnlyItsTask) {
  Machine m(false);
  m.send("run fixtures/vecs\nrun fixtures/runaway\n");
  ASSERT_TRUE(m.wait_for("ended: stack overrun\n")) << m.output();
  size_t mark = m.size();
  m.send("echo still answering\nrun fixtures/vecs\n");
  ASSERT_TRUE(m.wait_for("still answering\n", mark)) << m.output();
  ASSERT_TRUE(m.wait_for("vectors: ", mark)) << m.output();
  m.send("quit 3\n");
  EXPECT_EQ(m.finish(), 3);
  const std::string& out = m.output();
  EXPECT_NE(out.find("task 3 (runaway.3) ended: stack overrun\n"), std::string::npos) << out;
  std::vector<std::string> counts = vector_counts(out);
  ASSERT_EQ(counts.size(), 2u) << out;
  EXPECT_EQ(counts[0], counts[1]);
}

// A packet sent again while it is still queued is refused, with one line
// from the kernel naming it; the queue stays sound, the packet behind it
// arrives, and the machine goes on.
TEST(KernelPipe, APacketIsNeverQueuedTwice) {
  Machine m(false);
  m.send("run fixtures/twice\necho after\n");
  EXPECT_EQ(m.finish(), 0);
  const std::string& out = m.output();
  EXPECT_NE(out.find("sent -1 0 -1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("outside 0 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("got -1 -1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("again -1 -1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("after\n"), std::string::npos) << out;
  // one line for the one refusal that was a queued packet
  size_t at = out.find("kernel: packet ");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_NE(out.find(" of task 2 is queued already; refused\n", at), std::string::npos) << out;
  EXPECT_EQ(out.find("kernel: packet ", at + 1), std::string::npos) << out;
}

// Each kind of fault is named by the line that ends its task; a program
// that stops itself with the same code is not taken for a fault.
TEST(KernelPipe, FaultsAreToldFromAProgramsOwnStop) {
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"run fixtures/faults div", "task 2 (faults.2) ended: division by zero (code 5)\n"},
      {"run fixtures/faults addr", "task 3 (faults.3) ended: bad address (code 12)\n"},
      {"run fixtures/faults op", "task 4 (faults.4) ended: undefined instruction (code 1)\n"},
      {"run fixtures/faults flt", "task 5 (faults.5) ended: undefined floating-point operation (code 13)\n"},
      {"run fixtures/stopper 13", "run: fixtures/stopper ended with code 13\n"},
      {"run fixtures/stopper 5", "run: fixtures/stopper ended with code 5\n"},
      {"run fixtures/stopper 2", "run: fixtures/stopper ended with code 2\n"},
      {"run fixtures/faults none", ""},
  };
  std::string input, expect = kBanner;
  for (const auto& c : cases) {
    input += std::string(c.line) + "\n";
    expect += "> " + std::string(c.line) + "\n" + c.says;
  }
  Machine m(false);
  m.send(input);
  EXPECT_EQ(m.finish(), 0);
  EXPECT_EQ(m.output(), expect + "> \n");
}

// Two tasks started in the background print while the console goes on
// reading and running commands, and go on printing after it has answered:
// tasks that wait between their lines, and tasks that never wait, which
// share the machine only because the kernel preempts them.
TEST(KernelPipe, BackgroundTasksPrintWhileTheConsoleRuns) {
  for (const char* prog : {"ticker", "busy"}) {
    SCOPED_TRACE(prog);
    Machine m(false);
    m.send("run fixtures/bg fixtures/" + std::string(prog) + "\n");
    std::string a = std::string(prog == std::string("ticker") ? "tick" : "busy") + " A ";
    std::string b = a.substr(0, a.size() - 2) + "B ";
    ASSERT_TRUE(m.wait_for(a + "1\n")) << m.output();
    ASSERT_TRUE(m.wait_for(b + "1\n")) << m.output();
    m.send("echo meanwhile\n");
    ASSERT_TRUE(m.wait_for("meanwhile\n")) << m.output();
    size_t answered = m.output().find("meanwhile\n");
    ASSERT_TRUE(m.wait_for(a, answered)) << m.output();
    ASSERT_TRUE(m.wait_for(b, answered)) << m.output();
    // The session's end ends the machine, background tasks and all.
    m.send("quit 6\n");
    EXPECT_EQ(m.finish(), 6);
  }
}

using testsupport::free_port;

// A program interrupted while a device serves its packet (the echo server
// waiting in accept) ends; the device's late answer reaches nobody, and the
// system and its devices go on working.
TEST(KernelPipe, AProgramWaitingForADeviceIsInterrupted) {
  int port = free_port();
  ASSERT_GT(port, 0);
  Machine m(false);
  m.send("run examples/echo " + std::to_string(port) + "\n");
  ASSERT_TRUE(m.wait_for("echo: listening on port")) << m.output();
  m.interrupt();
  ASSERT_TRUE(m.wait_for("ended: interrupted\n")) << m.output();
  // The abandoned device is still in accept: a client makes it complete.
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, (sockaddr*)&a, sizeof a), 0);
  close(c);
  int port2 = free_port();
  m.send("run examples/echo " + std::to_string(port2) + " 1\n");
  ASSERT_TRUE(m.wait_for("echo: listening on port " + std::to_string(port2))) << m.output();
  c = socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = htons((uint16_t)port2);
  ASSERT_EQ(connect(c, (sockaddr*)&a, sizeof a), 0);
  close(c);
  ASSERT_TRUE(m.wait_for("echo: connection closed\n")) << m.output();
  m.send("echo alive\n");
  EXPECT_EQ(m.finish(), 0);
  EXPECT_NE(m.output().find("alive\n"), std::string::npos) << m.output();
}

// The start-up text is not echoed, the keyboard after it is.
TEST(KernelPipe, StartupTextThenTheKeyboard) {
  Machine m(false, {"--", "echo", "first"});
  m.send("echo second\nquit 2\n");
  EXPECT_EQ(m.finish(), 2);
  EXPECT_EQ(m.output(), kBanner + "> first\n> echo second\nsecond\n> quit 2\n\n");
}

// An idle system waits in the host: over five seconds at its prompt it
// uses almost no processor time.
TEST(KernelTty, AnIdleSystemUsesNoHostCpu) {
  Machine m(true);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  long before = m.cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  long used = m.cpu_ms() - before;
  EXPECT_GE(before, 0);
  EXPECT_LT(used, 250) << "ms of processor time in 5 s";
  m.send("quit\r");
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
