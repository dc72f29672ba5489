// End-to-end tests of the multitasking resident system:
// velmor runs as a subprocess on a pseudo-terminal (keys typed, Control-C
// through the terminal's interrupt character) or on pipes, in a temporary
// directory, with VELPATH leading to the resident segments, the example
// programs and the fixture programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kTimeoutMs = 60000;
const std::string kBanner = "velmor resident system. Type help for the commands.\n";

std::string velpath() {
  return std::string(VELMOR_BUILD_DIR) + ":" + KERNEL_FIXTURE_DIR + ":" + RESIDENT_FIXTURE_DIR;
}

// A velmor whose standard input and output are a pseudo-terminal (tty) or
// two pipes; it is the session leader of the terminal, so the interrupt
// character typed there reaches it as SIGINT.
class Machine {
 public:
  Machine(bool tty, const std::vector<std::string>& args = {}) {
    char tmpl[] = "/tmp/kernel_test.XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    std::string slave;
    if (tty) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
      slave = ptsname(master_);
    } else if (pipe(in) != 0 || pipe(out) != 0) {
      return;
    }
    std::string vp = "VELPATH=" + velpath();
    pid_ = fork();
    if (pid_ == 0) {
      if (tty) {
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        if (s < 0) _exit(126);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        close(s);
        close(master_);
      } else {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
      }
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>(VELMOR_EXE)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      char* envp[] = {const_cast<char*>(vp.c_str()), nullptr};
      execve(VELMOR_EXE, argv.data(), envp);
      _exit(127);
    }
    if (tty) {
      to_ = from_ = master_;
    } else {
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
    fcntl(from_, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    start_ = std::chrono::steady_clock::now();
  }

  ~Machine() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0 && to_ != from_) close(to_);
    if (from_ >= 0) close(from_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }

  void send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(to_, s.data() + done, s.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      done += (size_t)n;
    }
  }

  // Reads output until it holds text after position from; false when the
  // time runs out or the output ends first.
  bool wait_for(const std::string& text, size_t from = 0) {
    while (output_.find(text, from) == std::string::npos) {
      if (!pump()) return false;
    }
    return true;
  }

  // Closes the input (pipes only), reads to the end and returns the exit
  // status, or -1 if velmor did not end in time.
  int finish() {
    if (to_ != from_) {
      close(to_);
      to_ = -1;
    }
    while (pump()) {
    }
    if (timed_out_) return -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1000 - WTERMSIG(st);
  }

  // Host processor time the process has used so far, in milliseconds.
  long cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream rest(all.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
  }

  const std::string& output() const { return output_; }
  size_t size() const { return output_.size(); }
  void interrupt() { kill(pid_, SIGINT); }

 private:
  bool pump() {
    auto left = kTimeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start_).count();
    if (left <= 0) {
      timed_out_ = true;
      return false;
    }
    struct pollfd p = {from_, POLLIN, 0};
    int r = poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) {
      timed_out_ = true;
      return false;
    }
    char buf[4096];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, (size_t)n);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // end of output (EIO on a terminal whose slave is closed)
  }

  std::string dir_;
  pid_t pid_ = -1;
  int master_ = -1, to_ = -1, from_ = -1;
  bool reaped_ = false, timed_out_ = false;
  std::string output_;
  std::chrono::steady_clock::time_point start_;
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

// A port nobody listens on (the kernel picks it; it is free again at once).
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, (sockaddr*)&a, sizeof a) != 0 || getsockname(s, (sockaddr*)&a, &len) != 0) return -1;
  close(s);
  return ntohs(a.sin_port);
}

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
