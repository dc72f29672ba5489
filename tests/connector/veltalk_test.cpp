// veltalk end to end on loopback: the program runs on a pseudo-terminal
// (keys are written to the master, the screen is read from it) and talks to
// a socket of the test or to a second veltalk.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "tests/connector/harness.h"

using th::Proc;

namespace {

const std::string kVeltalk = VELTALK_PATH;
const std::string kUsage =
    "usage: veltalk [-h host] [-p port]\n";

std::string errline(int e) { return "Error " + std::to_string(e) + ": " + strerror(e) + "\n"; }

std::vector<std::string> client_args(int port) {
  return {kVeltalk, "-h", "127.0.0.1", "-p", std::to_string(port)};
}
std::vector<std::string> server_args(int port) { return {kVeltalk, "-p", std::to_string(port)}; }

// Raw mode as veltalk sets it: no line editing, no echo, one byte per read,
// carriage return passed as it is, the interrupt character still a signal.
::testing::AssertionResult in_raw_mode(const th::Pty& pty) {
  termios t = pty.attrs();
  if ((t.c_lflag & (ICANON | ECHO)) || !(t.c_lflag & ISIG) || (t.c_iflag & ICRNL) ||
      t.c_cc[VMIN] != 1 || t.c_cc[VTIME] != 0)
    return ::testing::AssertionFailure() << "terminal not in raw mode, lflag=" << std::hex
                                         << t.c_lflag << " iflag=" << t.c_iflag;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult restored(const th::Pty& pty) {
  if (th::same_modes(pty.attrs(), pty.before)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "terminal modes not restored";
}

// A veltalk client connected to a listening socket of the test.
struct ClientSession {
  Proc vt;
  int ls = -1;
  int peer = -1;
  int port = 0;

  void start() {
    ls = th::listen_any(&port);
    ASSERT_GE(ls, 0);
    ASSERT_TRUE(vt.start_pty(client_args(port)));
    ASSERT_TRUE(vt.wait_for("name2ipaddr: 127.0.0.1\n"));
    ASSERT_TRUE(vt.wait_for("Client connection established via socket ")) << vt.output();
    ASSERT_TRUE(vt.wait_for("\n\r"));
    peer = th::accept_within(ls);
    ASSERT_GE(peer, 0);
  }
  ~ClientSession() {
    if (peer >= 0) close(peer);
    if (ls >= 0) close(ls);
  }
};

// A veltalk server on a free port, listening.
struct ServerSession {
  Proc vt;
  int port = 0;

  void start() {
    port = th::free_port();
    ASSERT_TRUE(vt.start_pty(server_args(port)));
    ASSERT_TRUE(vt.wait_for("Waiting for a connection request\n\r")) << vt.output();
    ASSERT_TRUE(th::wait_listening(port));
  }
  // Connects and waits until veltalk reports the connection; returns the
  // socket and the descriptor number veltalk printed.
  int connect(std::string* fdtext = nullptr) {
    int s = th::connect_once(port);
    EXPECT_GE(s, 0) << strerror(errno);
    EXPECT_TRUE(vt.wait_for("Server accepted connection via socket ")) << vt.output();
    size_t from = vt.mark();
    EXPECT_TRUE(vt.wait_for("\n\r"));
    if (fdtext) *fdtext = vt.output().substr(from, vt.mark() - 2 - from);
    return s;
  }
};

// ---- command line ----

class UsageTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageTest, PrintsUsageLineAndExitsZero) {
  std::vector<std::string> args{kVeltalk};
  for (const auto& a : GetParam()) args.push_back(a);
  Proc vt;
  ASSERT_TRUE(vt.start_pipe(args));
  ASSERT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0)) << vt.status();
  EXPECT_EQ(vt.output(), kUsage);  // and no message of the option parser
}

INSTANTIATE_TEST_SUITE_P(BadOptions, UsageTest,
                         ::testing::Values(std::vector<std::string>{"-x"},
                                           std::vector<std::string>{"-p"},
                                           std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"-p", "9", "-x"}));

TEST(VeltalkStart, NoOptionsListensOnPort9000OnEveryAddress) {
  if (th::listening_on(9000)) GTEST_SKIP() << "port 9000 is in use on this machine";
  Proc vt;
  ASSERT_TRUE(vt.start_pty({kVeltalk}));
  ASSERT_TRUE(vt.wait_for("\n"));
  if (vt.output() == errline(EADDRINUSE)) GTEST_SKIP() << "port 9000 was taken meanwhile";
  ASSERT_TRUE(vt.wait_for("\r"));
  EXPECT_EQ(vt.output(), "Waiting for a connection request\n\r");
  ASSERT_TRUE(th::wait_listening(9000));
  EXPECT_TRUE(th::listening_on(9000, true));
  vt.type("\x03");
  ASSERT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0));
}

// Every spelling of the port reaches the same port: decimal, hexadecimal,
// octal, and a number that only its low 16 bits make right.
class PortSpellingTest : public ::testing::TestWithParam<int> {};

TEST_P(PortSpellingTest, ClientConnectsToThePortMeant) {
  int port = 0;
  int ls = th::listen_any(&port);
  ASSERT_GE(ls, 0);
  char text[32];
  switch (GetParam()) {
    case 0: snprintf(text, sizeof text, "%d", port); break;
    case 1: snprintf(text, sizeof text, "0x%x", port); break;
    case 2: snprintf(text, sizeof text, "0%o", port); break;
    default: snprintf(text, sizeof text, "%d", port + 65536); break;
  }
  Proc vt;
  ASSERT_TRUE(vt.start_pty({kVeltalk, "-h", "127.0.0.1", "-p", text}));
  EXPECT_TRUE(vt.wait_for("Client connection established via socket ")) << vt.output();
  int peer = th::accept_within(ls);
  EXPECT_GE(peer, 0);
  if (peer >= 0) close(peer);
  close(ls);
  EXPECT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0));
}

INSTANTIATE_TEST_SUITE_P(Spellings, PortSpellingTest, ::testing::Values(0, 1, 2, 3));

// ---- client ----

struct KeyCase {
  const char* name;
  std::string typed;
  std::string sent;
  std::string echoed;
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
};

class ClientKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ClientKeyTest, KeyIsEchoedAndSentAsOneByte) {
  const KeyCase& c = GetParam();
  ClientSession cs;
  ASSERT_NO_FATAL_FAILURE(cs.start());
  ASSERT_TRUE(in_raw_mode(cs.vt.pty()));
  cs.vt.type(c.typed);
  EXPECT_EQ(th::recv_n(cs.peer, c.sent.size()), c.sent);
  EXPECT_TRUE(cs.vt.wait_for(c.echoed)) << cs.vt.output();
  // Something sent afterwards from the peer follows the echo directly:
  // nothing else was shown, and nothing else was sent.
  th::send_all(cs.peer, "#");
  EXPECT_TRUE(cs.vt.wait_for("#"));
  EXPECT_EQ(cs.vt.output().substr(cs.vt.output().size() - 1 - c.echoed.size()), c.echoed + "#");
  EXPECT_EQ(th::pending(cs.peer), "");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ClientKeyTest,
    ::testing::Values(KeyCase{"Letter", "a", "a", "a"},
                      // Return: the single byte 13, and a new line on the screen.
                      KeyCase{"Return", "\r", "\r", "\n\r"},
                      KeyCase{"LineFeed", "\n", "\n", "\n"},
                      KeyCase{"Byte200", "\xc8", "\xc8", "\xc8"},
                      KeyCase{"Delete", "\x7f", "\x7f", "\x7f"},
                      KeyCase{"Word", "hello", "hello", "hello"}),
    [](const ::testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(VeltalkClient, ShowsReceivedBytesUnchanged) {
  ClientSession cs;
  ASSERT_NO_FATAL_FAILURE(cs.start());
  // More than one receive call's worth, with every byte value.
  std::string data;
  for (int i = 0; i < 600; i++) data.push_back((char)(i % 256));
  data += "<end>";
  th::send_all(cs.peer, data);
  ASSERT_TRUE(cs.vt.wait_for("<end>"));
  std::string out = cs.vt.output();
  ASSERT_GE(out.size(), data.size());
  EXPECT_EQ(out.substr(out.size() - data.size()), data);
}

TEST(VeltalkClient, PeerClosingEndsTheProgram) {
  ClientSession cs;
  ASSERT_NO_FATAL_FAILURE(cs.start());
  close(cs.peer);
  cs.peer = -1;
  ASSERT_TRUE(cs.vt.wait_exit());
  EXPECT_TRUE(cs.vt.exited_with(0));
  EXPECT_EQ(cs.vt.rest(), "\nremote host disconnected\n\r\nconnection closed\n");
  EXPECT_TRUE(restored(cs.vt.pty()));
}

TEST(VeltalkClient, RefusedConnectionIsReported) {
  int port = th::free_port();
  Proc vt;
  ASSERT_TRUE(vt.start_pty(client_args(port)));
  ASSERT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0));
  EXPECT_EQ(vt.output(), "name2ipaddr: 127.0.0.1\n" + errline(ECONNREFUSED) +
                             "\nconnect failed\nconnection closed\n");
  EXPECT_TRUE(restored(vt.pty()));
}

// With standard input at its end (not a terminal), the keyboard gives
// nothing: no flood of 255 bytes, and the connection is still served.
TEST(VeltalkClient, StandardInputAtEndSendsNothing) {
  int port = 0;
  int ls = th::listen_any(&port);
  ASSERT_GE(ls, 0);
  Proc vt;
  ASSERT_TRUE(vt.start_pipe(client_args(port)));  // standard input: /dev/null
  int peer = th::accept_within(ls);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(vt.wait_for("Client connection established via socket "));
  th::send_all(peer, "ping");
  EXPECT_TRUE(vt.wait_for("ping")) << vt.output();
  th::send_all(peer, "pong");
  EXPECT_TRUE(vt.wait_for("pong")) << vt.output();
  EXPECT_EQ(th::pending(peer), "");
  close(peer);
  EXPECT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0));
  EXPECT_EQ(vt.rest(), "\nremote host disconnected\n\r\nconnection closed\n");
  close(ls);
}

// With -n nothing typed is shown: the connection starts with the echo
// request, then carries the keys unchanged, Return as 13; only what the
// peer sends reaches the screen.
TEST(VeltalkNoEcho, KeysAreSentNotShown) {
  int port = 0;
  int ls = th::listen_any(&port);
  ASSERT_GE(ls, 0);
  Proc vt;
  ASSERT_TRUE(vt.start_pty({kVeltalk, "-n", "-h", "127.0.0.1", "-p", std::to_string(port)}));
  ASSERT_TRUE(vt.wait_for("Client connection established via socket ")) << vt.output();
  ASSERT_TRUE(vt.wait_for("\n\r"));
  int peer = th::accept_within(ls);
  ASSERT_GE(peer, 0);
  const std::string request = "\x1b[12h";
  EXPECT_EQ(th::recv_n(peer, request.size()), request);
  const std::string keys = "ab\x1b[D\x7f\r\n";
  vt.type(keys);
  EXPECT_EQ(th::recv_n(peer, keys.size()), keys);
  th::send_all(peer, "#");
  EXPECT_TRUE(vt.wait_for("#"));
  EXPECT_EQ(vt.rest(), "");
  EXPECT_EQ(vt.output().substr(vt.output().size() - 3), "\n\r#");
  EXPECT_EQ(th::pending(peer), "");
  close(peer);
  ASSERT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0));
  EXPECT_TRUE(restored(vt.pty()));
  close(ls);
}

// As a server, -n asks every connection's peer to echo, the next one too.
TEST(VeltalkNoEcho, ServerAsksEachConnection) {
  int port = th::free_port();
  Proc vt;
  ASSERT_TRUE(vt.start_pty({kVeltalk, "-n", "-p", std::to_string(port)}));
  ASSERT_TRUE(vt.wait_for("Waiting for a connection request\n\r")) << vt.output();
  for (int round = 0; round < 2; round++) {
    ASSERT_TRUE(th::wait_listening(port));
    int c = th::connect_once(port);
    ASSERT_GE(c, 0);
    EXPECT_EQ(th::recv_n(c, 5), "\x1b[12h");
    ASSERT_TRUE(vt.wait_for("Server accepted connection via socket ")) << vt.output();
    vt.type("z");
    EXPECT_EQ(th::recv_n(c, 1), "z");
    close(c);
    ASSERT_TRUE(vt.wait_for("Waiting for a connection request\n\r")) << vt.output();
  }
  EXPECT_EQ(vt.output().find('z'), std::string::npos);
  vt.type("\x03");
  ASSERT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0));
}

// ---- server ----

TEST(VeltalkServer, PeerClosingGoesBackToWaiting) {
  ServerSession ss;
  ASSERT_NO_FATAL_FAILURE(ss.start());
  std::string fd;
  int c = ss.connect(&fd);
  ASSERT_GE(c, 0);
  th::send_all(c, "first");
  ASSERT_TRUE(ss.vt.wait_for("first"));
  close(c);
  ASSERT_TRUE(ss.vt.wait_for("Waiting for a connection request\n\r")) << ss.vt.output();
  std::string out = ss.vt.output();
  std::string tail = "first\nremote host disconnected\n\rserver: return from copydata -- closing socket " +
                     fd + "\n\rconnection closed\nWaiting for a connection request\n\r";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  // The next connection is served like the first.
  ASSERT_TRUE(th::wait_listening(ss.port));
  int c2 = ss.connect();
  ASSERT_GE(c2, 0);
  ss.vt.type("k");
  EXPECT_EQ(th::recv_n(c2, 1), "k");
  close(c2);
  ss.vt.type("\x03");
  ASSERT_TRUE(ss.vt.wait_exit());
  EXPECT_TRUE(ss.vt.exited_with(0));
}

TEST(VeltalkServer, SecondClientIsNotAcceptedWhileOneIsCopied) {
  ServerSession ss;
  ASSERT_NO_FATAL_FAILURE(ss.start());
  int c1 = ss.connect();
  ASSERT_GE(c1, 0);
  // The listening socket is closed before veltalk reports the connection.
  int c2 = th::connect_once(ss.port);
  EXPECT_EQ(c2, -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  if (c2 >= 0) close(c2);
  // The first connection goes on.
  th::send_all(c1, "still here");
  EXPECT_TRUE(ss.vt.wait_for("still here"));
  ss.vt.type("y");
  EXPECT_EQ(th::recv_n(c1, 1), "y");
  EXPECT_FALSE(th::listening_on(ss.port));
  close(c1);
  ASSERT_TRUE(ss.vt.wait_for("Waiting for a connection request\n\r"));
  ASSERT_TRUE(th::wait_listening(ss.port));
  int c3 = ss.connect();
  EXPECT_GE(c3, 0);
  if (c3 >= 0) close(c3);
  ss.vt.type("\x03");
  ASSERT_TRUE(ss.vt.wait_exit());
}

TEST(VeltalkServer, BusyPortIsReported) {
  int port = 0;
  int ls = th::listen_any(&port);
  ASSERT_GE(ls, 0);
  Proc vt;
  ASSERT_TRUE(vt.start_pty(server_args(port)));
  ASSERT_TRUE(vt.wait_exit());
  EXPECT_TRUE(vt.exited_with(0));
  std::string out = vt.output();
  EXPECT_EQ(out.find(errline(EADDRINUSE) + "bind failed, sock="), 0u) << out;
  std::string tail = " ipaddr=00000000 port=" + std::to_string((int16_t)port) + "\n\nconnection closed\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_TRUE(restored(vt.pty()));
  close(ls);
}

// Two veltalks: keys typed on each one's terminal show on the other's.
TEST(VeltalkPair, BytesPassBothWays) {
  ServerSession ss;
  ASSERT_NO_FATAL_FAILURE(ss.start());
  Proc cl;
  ASSERT_TRUE(cl.start_pty(client_args(ss.port)));
  ASSERT_TRUE(cl.wait_for("Client connection established via socket ")) << cl.output();
  ASSERT_TRUE(ss.vt.wait_for("Server accepted connection via socket ")) << ss.vt.output();
  ASSERT_TRUE(ss.vt.wait_for("\n\r"));
  ASSERT_TRUE(cl.wait_for("\n\r"));

  cl.type("from client\r");
  EXPECT_TRUE(ss.vt.wait_for("from client\r")) << ss.vt.output();
  EXPECT_TRUE(cl.wait_for("from client\n\r"));  // local echo
  ss.vt.type("from server\r");
  EXPECT_TRUE(cl.wait_for("from server\r")) << cl.output();
  EXPECT_TRUE(ss.vt.wait_for("from server\n\r"));

  // The client's interrupt ends it; the server waits for the next one.
  cl.type("\x03");
  ASSERT_TRUE(cl.wait_exit());
  EXPECT_TRUE(cl.exited_with(0));
  EXPECT_TRUE(restored(cl.pty()));
  EXPECT_TRUE(ss.vt.wait_for("\nremote host disconnected\n\r"));
  EXPECT_TRUE(ss.vt.wait_for("Waiting for a connection request\n\r"));
  ss.vt.type("\x03");
  ASSERT_TRUE(ss.vt.wait_exit());
  EXPECT_TRUE(ss.vt.exited_with(0));
  EXPECT_TRUE(restored(ss.vt.pty()));
}

// ---- interrupt ----

struct StopCase {
  const char* name;
  bool server;
  bool connected;
  int sig;  // 0: the interrupt character typed on the terminal
  friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

class InterruptTest : public ::testing::TestWithParam<StopCase> {};

// The interrupt character ends veltalk with status 0; SIGTERM, SIGHUP and
// SIGQUIT end it by the signal itself (the parent sees it), and in every
// case the terminal modes come back first and the connection is closed.
TEST_P(InterruptTest, RestoresTerminalAndEnds) {
  const StopCase& c = GetParam();
  struct rlimit nocore{0, 0};
  getrlimit(RLIMIT_CORE, &nocore);
  nocore.rlim_cur = 0;  // SIGQUIT's default action must leave no core file
  setrlimit(RLIMIT_CORE, &nocore);
  ClientSession cs;
  ServerSession ss;
  Proc* vt;
  int peer = -1;
  if (c.server) {
    ASSERT_NO_FATAL_FAILURE(ss.start());
    vt = &ss.vt;
    if (c.connected) peer = ss.connect();
  } else {
    ASSERT_NO_FATAL_FAILURE(cs.start());
    vt = &cs.vt;
    peer = cs.peer;
  }
  ASSERT_TRUE(in_raw_mode(vt->pty()));
  if (c.sig) vt->signal(c.sig);
  else vt->type("\x03");
  ASSERT_TRUE(vt->wait_exit());
  if (c.sig) {
    EXPECT_TRUE(WIFSIGNALED(vt->status()) && WTERMSIG(vt->status()) == c.sig) << vt->status();
  } else {
    EXPECT_TRUE(vt->exited_with(0)) << vt->status();
  }
  EXPECT_TRUE(restored(vt->pty()));
  if (peer >= 0) {
    EXPECT_TRUE(th::sees_end(peer));
  }
  if (c.server && peer >= 0) close(peer);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, InterruptTest,
    ::testing::Values(StopCase{"ClientCopying", false, true, 0},
                      StopCase{"ServerCopying", true, true, 0},
                      StopCase{"ServerWaiting", true, false, 0},
                      StopCase{"ClientTerminated", false, true, SIGTERM},
                      StopCase{"ServerHungUp", true, true, SIGHUP},
                      StopCase{"ServerWaitingTerminated", true, false, SIGTERM},
                      StopCase{"ClientQuit", false, true, SIGQUIT}),
    [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Standard output a pipe whose reader goes away while the terminal (the
// keyboard) stays: the next bytes from the peer cannot be shown, and veltalk
// ends cleanly (status 0, terminal back) instead of dying of SIGPIPE in raw
// mode.
TEST(VeltalkScreen, ClosedStandardOutputEndsCleanly) {
  int port = 0;
  int ls = th::listen_any(&port);
  ASSERT_GE(ls, 0);
  th::Child vt;
  th::Spawn spawn;
  spawn.argv = client_args(port);
  spawn.input = th::Input::Pty;
  spawn.pty_raw_output = true;
  spawn.stdout_pipe = true;
  ASSERT_TRUE(vt.start(spawn)) << vt.error();
  int peer = th::accept_within(ls);
  ASSERT_GE(peer, 0);
  // Read what it says until the connection is reported, then go away.
  ASSERT_TRUE(vt.wait_for("Client connection established", 0, th::kLongMs)) << vt.out();
  vt.close_output();
  termios during = vt.pty().attrs();
  EXPECT_FALSE(during.c_lflag & ECHO);
  th::send_all(peer, "nobody sees this");
  auto deadline = th::Clock::now() + std::chrono::milliseconds(th::kLongMs);
  while (!vt.wait_exit(5)) {
    if (th::ms_left(deadline) == 0) FAIL() << "veltalk did not end";
    // More data keeps the writes failing, whatever the pipe buffer took.
    th::send_all(peer, "x");
  }
  EXPECT_TRUE(vt.exited_with(0)) << vt.wait_status();
  EXPECT_TRUE(th::same_modes(vt.pty().attrs(), vt.pty().before));
  EXPECT_TRUE(th::sees_end(peer));
  close(peer);
  close(ls);
}

}  // namespace

namespace {

// A flood from the peer arrives whole and in order: every round takes what
// the socket holds, not one small read.
TEST(VeltalkClient, FiftyMegabyteFloodArrivesWhole) {
  int port = 0;
  int ls = th::listen_any(&port);
  ASSERT_GE(ls, 0);
  Proc vt;
  ASSERT_TRUE(vt.start_pipe(client_args(port)));
  int peer = th::accept_within(ls);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(vt.wait_for("Client connection established via socket "));
  ASSERT_TRUE(vt.wait_for("\n\r"));
  size_t header = vt.mark();
  std::string payload(50u << 20, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i % 251);
  std::thread sender([&] {
    th::send_all(peer, payload);
    close(peer);
  });
  bool ended = vt.wait_exit(120000);
  sender.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(vt.exited_with(0));
  const std::string tail = "\nremote host disconnected\n\r\nconnection closed\n";
  const std::string& out = vt.output();
  ASSERT_EQ(out.size(), header + payload.size() + tail.size());
  EXPECT_TRUE(out.compare(header, payload.size(), payload) == 0);
  EXPECT_EQ(out.substr(header + payload.size()), tail);
  close(ls);
}

}  // namespace
