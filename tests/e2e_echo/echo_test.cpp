// The echo server example end to end: velmor runs `run examples/echo PORT
// [CONNECTIONS]` from the resident system (found through VELPATH, from a
// temporary directory), and the tests are its clients on 127.0.0.1: their
// own sockets, and veltalk. Every wait has a generous bound; nothing is
// timed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/loopback.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::Clock;
using testsupport::connect_once;
using testsupport::free_port;
using testsupport::kBoundMs;
using testsupport::loopback;
using testsupport::ms_left;

// A child process: standard output and error go into one pipe that the test
// reads; standard input is /dev/null or a pipe the test writes. It runs in a
// temporary directory of its own, with VELPATH at the build folder.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool input_pipe = false) {
    testsupport::Spawn s;
    s.argv = argv;
    s.cwd = tmp_.path;
    s.env = {std::string("VELPATH=") + VELMOR_BUILD_DIR};
    s.input = input_pipe ? testsupport::Input::Pipe : testsupport::Input::Null;
    child_.start(s);
  }

  bool started() const { return child_.started(); }
  void send(const std::string& s) { child_.send(s); }
  void signal_child(int sig) { child_.signal(sig); }
  // Reads output until pred holds; false when the output ends or time is up.
  bool wait_until(const std::function<bool(const std::string&)>& pred) { return child_.wait_until(pred); }
  bool wait_for(const std::string& text) { return child_.wait_for(text); }
  // Reads all output and waits for the exit (the input stays open): the
  // exit status, -1 when the child did not end in time (it is then
  // killed), -1000 - signal.
  int finish() {
    if (child_.wait_exit()) return child_.exit_code();
    child_.stop();
    return -1;
  }
  const std::string& output() const { return child_.out(); }

 private:
  testsupport::TempDir tmp_{"e2e_echo"};  // outlives the child
  testsupport::Child child_;
};

// Sends data and reads until as many bytes have come back (or the peer
// closes, or time is up), sending and receiving side by side so that
// neither direction's buffers can fill up and stall the other.
std::string exchange(int s, const std::string& data) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  int fl = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, fl | O_NONBLOCK);
  std::string got;
  size_t sent = 0;
  while (got.size() < data.size() && ms_left(deadline) > 0) {
    struct pollfd p = {s, (short)(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) break;
    if ((p.revents & POLLOUT) && sent < data.size()) {
      ssize_t n = ::send(s, data.data() + sent, std::min<size_t>(data.size() - sent, 65536), MSG_NOSIGNAL);
      if (n > 0) sent += (size_t)n;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) got.append(buf, (size_t)n);
    }
  }
  fcntl(s, F_SETFL, fl);
  return got;
}

// Everything the peer sends until it closes (or time is up).
std::string read_to_end(int s) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  std::string got;
  while (ms_left(deadline) > 0) {
    struct pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) break;
    char buf[4096];
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
  }
  return got;
}

std::vector<std::string> echo_argv(const std::string& prog, const std::vector<std::string>& args) {
  std::vector<std::string> v = {VELMOR_EXE, "-c", "run", prog};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::string listening(int port) { return "echo: listening on port " + std::to_string(port) + "\n"; }

size_t count_of(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t i = s.find(part); i != std::string::npos; i = s.find(part, i + 1)) n++;
  return n;
}

// Bytes of every value, in an order that is not a simple repetition, more
// than the server's buffer holds many times over.
std::string binary_payload(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = (char)(x >> 24);
  }
  return s;
}

// The program in assembler and its Vel twin behave the same.
class EchoServer : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Programs, EchoServer, ::testing::Values("examples/echo", "examples/vel/echo"),
                         [](const auto& info) { return info.param == "examples/echo" ? "Asm" : "Vel"; });

TEST_P(EchoServer, EchoesOneConnectionThenEnds) {
  int port = free_port();
  ASSERT_GT(port, 0);
  Child v(echo_argv(GetParam(), {std::to_string(port), "1"}));
  ASSERT_TRUE(v.started());
  ASSERT_TRUE(v.wait_for(listening(port))) << v.output();

  int s = connect_once(port);
  ASSERT_GE(s, 0);
  EXPECT_EQ(exchange(s, "hello, echo\n"), "hello, echo\n");
  EXPECT_EQ(exchange(s, "x"), "x");
  const std::string big = binary_payload(300000);
  EXPECT_TRUE(exchange(s, big) == big) << "the large payload did not come back unchanged";
  close(s);

  EXPECT_EQ(v.finish(), 0) << v.output();
  EXPECT_NE(v.output().find(listening(port) + "echo: connection from 127.0.0.1\necho: connection closed\n"),
            std::string::npos)
      << v.output();
  EXPECT_EQ(v.output().find("ended with code"), std::string::npos) << v.output();
}

// Connections are served one after the other: a client that connects while
// another is being served waits in the listen queue, and what it sent in
// the meantime is echoed once its turn comes. A client that closes its
// sending side gets everything back and then the end of the stream; one
// that sends nothing is simply closed.
TEST_P(EchoServer, ServesConnectionsInTurn) {
  int port = free_port();
  ASSERT_GT(port, 0);
  Child v(echo_argv(GetParam(), {std::to_string(port), "3"}));
  ASSERT_TRUE(v.wait_for(listening(port))) << v.output();

  int first = connect_once(port);
  int second = connect_once(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(send(second, "queued", 6, MSG_NOSIGNAL), 6);
  EXPECT_EQ(exchange(first, "first one"), "first one");
  close(first);
  ASSERT_TRUE(v.wait_for("echo: connection closed\n")) << v.output();

  ASSERT_EQ(shutdown(second, SHUT_WR), 0);
  EXPECT_EQ(read_to_end(second), "queued");  // then the server closed it
  close(second);

  int third = connect_once(port);
  ASSERT_GE(third, 0);
  close(third);

  EXPECT_EQ(v.finish(), 0) << v.output();
  EXPECT_EQ(count_of(v.output(), "echo: connection from 127.0.0.1\n"), 3u) << v.output();
  EXPECT_EQ(count_of(v.output(), "echo: connection closed\n"), 3u) << v.output();
  EXPECT_EQ(v.output().find("ended with code"), std::string::npos) << v.output();
}

// veltalk as the client: it shows what is typed and what comes back, so
// every character appears twice. When veltalk ends (here by SIGTERM, which
// it passes on after putting the terminal back) the connection closes and
// the server ends.
TEST_P(EchoServer, TalksToVeltalk) {
  int port = free_port();
  ASSERT_GT(port, 0);
  Child v(echo_argv(GetParam(), {std::to_string(port), "1"}));
  ASSERT_TRUE(v.wait_for(listening(port))) << v.output();

  Child t({VELTALK_EXE, "-h", "127.0.0.1", "-p", std::to_string(port)}, true);
  ASSERT_TRUE(t.wait_for("Client connection established via socket")) << t.output();
  t.send("qjz");
  auto both = [](const std::string& o) {
    size_t from = o.find("via socket");
    from = o.find('\n', from);
    if (from == std::string::npos) return false;
    std::string typed = o.substr(from + 1);
    return std::count(typed.begin(), typed.end(), 'q') == 2 && std::count(typed.begin(), typed.end(), 'j') == 2 &&
           std::count(typed.begin(), typed.end(), 'z') == 2;
  };
  EXPECT_TRUE(t.wait_until(both)) << t.output();
  t.signal_child(SIGTERM);
  EXPECT_EQ(t.finish(), -1000 - SIGTERM) << t.output();

  EXPECT_EQ(v.finish(), 0) << v.output();
  EXPECT_NE(v.output().find("echo: connection closed\n"), std::string::npos) << v.output();
}

// Bad arguments end the program with code 1 and a usage line; the session
// goes on and ends normally.
TEST_P(EchoServer, RefusesBadArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"x"}, {"0"}, {"65536"}, {"-5"}, {"9000", "0"}, {"9000", "-1"}, {"9000", "y"}, {"9000", "1", "2"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (auto& a : args) shown += " " + a;
    SCOPED_TRACE("run " + GetParam() + shown);
    Child v(echo_argv(GetParam(), args));
    EXPECT_EQ(v.finish(), 0);
    EXPECT_NE(v.output().find("usage: run " + GetParam() + " PORT [CONNECTIONS]\n"
                              "run: " + GetParam() + " ended with code 1\n"),
              std::string::npos)
        << v.output();
    EXPECT_EQ(v.output().find("listening"), std::string::npos) << v.output();
  }
}

// A port that another socket listens on cannot be bound: the program says
// so, releases its device and ends with code 1; the session goes on.
TEST_P(EchoServer, ReportsAPortInUse) {
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(busy, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  ASSERT_EQ(getsockname(busy, (sockaddr*)&a, &len), 0);
  int port = ntohs(a.sin_port);

  Child v(echo_argv(GetParam(), {std::to_string(port), "1"}));
  EXPECT_EQ(v.finish(), 0) << v.output();
  EXPECT_NE(v.output().find("echo: can't bind to port " + std::to_string(port) +
                            "\nrun: " + GetParam() + " ended with code 1\n"),
            std::string::npos)
      << v.output();
  close(busy);
}

// docs/devices.md quotes parts of the program; they must be the program's
// own lines.
TEST(EchoServerDocs, ExcerptsAreFromTheProgram) {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string doc = read(std::string(VELMOR_SOURCE_DIR) + "/docs/devices.md");
  const std::string src = read(std::string(VELMOR_SOURCE_DIR) + "/sysomb/examples/echo.oms");
  ASSERT_FALSE(src.empty());
  const std::string marker = "<!-- excerpt: sysomb/examples/echo.oms -->\n```\n";
  int seen = 0;
  for (size_t at = doc.find(marker); at != std::string::npos; at = doc.find(marker, at)) {
    at += marker.size();
    size_t end = doc.find("```\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string part = doc.substr(at, end - at);
    EXPECT_NE(src.find(part), std::string::npos) << part;
    seen++;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
