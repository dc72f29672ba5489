// End-to-end tests of the consoles over TCP: velmor listens on a loopback
// port, the tests connect with plain sockets (and once with veltalk on a
// pseudo-terminal).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client.h"
#include "machine.h"
#include "tests/support/loopback.h"

namespace {

using shelltest::Machine;
const std::string kBanner = "velmor resident system. Type help for the commands.\n";

using testsupport::free_port;

using shelltest::Client;

// Each connection's answers, in order and complete, on its own connection;
// one beyond MAX is told so and closed; quit ends only its connection.
TEST(TcpConsoles, ThirtyTwoAtOnce) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port), "32"});
  std::vector<std::unique_ptr<Client>> c;
  for (int i = 0; i < 32; i++) {
    c.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(c.back()->ok()) << i;
    ASSERT_TRUE(c.back()->wait_for(kBanner + "> ")) << i << ": " << c.back()->got();
  }
  Client extra(port);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.wait_end());
  EXPECT_EQ(extra.got(), "too many connections (32)\n");

  const long fact[] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800, 39916800, 479001600};
  std::vector<std::thread> th;
  std::atomic<int> good{0};
  for (int i = 0; i < 32; i++) {
    th.emplace_back([&, i] {
      Client& k = *c[i];
      std::string expect = kBanner + "> ";
      for (int round = 0; round < 3; round++) {
        int n = (i + round) % 13;
        std::string id = std::to_string(i) + "." + std::to_string(round);
        k.send("echo client " + id + "\r\nrun examples/fact " + std::to_string(n) + "\necho done " + id + "\r");
        expect += "client " + id + "\n> " + std::to_string(n) + "! = " + std::to_string(fact[n]) + "\n> done " + id +
                  "\n> ";
        if (!k.wait_for("done " + id + "\n> ")) return;
      }
      k.send("quit\n");
      if (k.wait_end() && k.got() == expect) good++;
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(good.load(), 32);
  for (int i = 0; i < 32 && i < 3; i++) EXPECT_NE(c[i]->got().find("done"), std::string::npos) << c[i]->got();
  m.send("echo keyboard\n");
  ASSERT_TRUE(m.wait_for("keyboard\n> ")) << m.output();
  m.send("quit 3\n");
  EXPECT_EQ(m.finish(), 3);
}

// Byte 3, or Control-X, from a client interrupts the program running on its
// own console only; at the prompt byte 3 drops the line.
TEST(TcpConsoles, InterruptOneConsole) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port)});
  Client a(port), b(port), c(port);
  for (Client* k : {&a, &b, &c}) ASSERT_TRUE(k->ok() && k->wait_for(kBanner + "> ")) << k->got();
  a.send("run fixtures/spin 2000000000\n");
  b.send("run fixtures/spin 2000000000\n");
  ASSERT_TRUE(a.wait_for("spinning\n")) << a.got();
  ASSERT_TRUE(b.wait_for("spinning\n")) << b.got();
  a.send("\x03");
  ASSERT_TRUE(a.wait_for("ended: interrupted\n> ")) << a.got();
  c.send("echo c goes on\n");
  ASSERT_TRUE(c.wait_for("c goes on\n> ")) << c.got();
  EXPECT_EQ(b.got().find("interrupted"), std::string::npos) << b.got();
  b.send("\x18");
  ASSERT_TRUE(b.wait_for("ended: interrupted\n> ")) << b.got();
  a.send("echo ab\x03" "echo a again\n");
  ASSERT_TRUE(a.wait_for("^C\r\n> a again\n> ")) << a.got();
  EXPECT_EQ(c.got().find("interrupted"), std::string::npos) << c.got();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// A round trip on a console that must still answer: echo a line, wait for
// it and the prompt after it.
bool answers(Client& k, const std::string& word) {
  size_t from = k.got().size();
  k.send("echo " + word + "\n");
  return k.wait_for(word + "\n> ", from);
}
bool answers(Machine& m, const std::string& word) {
  size_t from = m.size();
  m.send("echo " + word + "\n");
  return m.wait_for(word + "\n> ", from);
}

// A client that sends one endless line (no line feed) and never reads holds
// back its own connection only: the keyboard and another client go on
// answering, and new clients still connect. Each key past the longest line
// makes the line editor redraw, so the hog's output backs up while its input
// ring is full. It went wrong in most runs, so it is tried a few times.
TEST(TcpConsoles, LongLineClientHoldsBackOnlyItself) {
  for (int run = 0; run < 4; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    int port = free_port();
    Machine m(false, {"--", "listen", std::to_string(port)});
    Client hog(port);
    ASSERT_TRUE(hog.ok());
    int small = 4096;
    setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(hog.wait_for(kBanner + "> ")) << hog.got();
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      std::string chunk(512, 'x');
      while (!stop) {
        pollfd p{hog.fd(), POLLOUT, 0};
        if (poll(&p, 1, 20) > 0 && ::send(hog.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN)
          break;
      }
    });
    Client other(port);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.wait_for(kBanner + "> ")) << other.got();
    bool good = true;
    for (int i = 0; i < 20 && good; i++) {
      std::string w = "r" + std::to_string(run) + "n" + std::to_string(i);
      good = answers(other, "tcp" + w) && answers(m, "kbd" + w);
      // a new client still gets its own shell
      if (good && i % 5 == 0) {
        Client late(port);
        good = late.ok() && late.wait_for(kBanner + "> ") && answers(late, "late" + w);
      }
    }
    stop = true;
    flood.join();
    EXPECT_TRUE(good) << "keyboard:\n" << m.output() << "\nother:\n" << other.got();
    if (!good) return;
    EXPECT_EQ(m.output().find("kernel:"), std::string::npos) << m.output();
    m.send("quit\n");
    EXPECT_EQ(m.finish(), 0);
  }
}

// Asks the keyboard's shell for status until its report passes the test
// (true), or 100 reports have not (false). report is the last one.
template <class Pass>
bool status_until(Machine& m, Pass pass, std::string* report) {
  for (int tries = 0; tries < 100; tries++) {
    size_t mark = m.size();
    m.send("status\n");
    if (!m.wait_for("  id name", mark)) return false;
    size_t at = m.output().find("  id name", mark);
    if (!m.wait_for("\n> ", at)) return false;
    *report = m.output().substr(at, m.output().find("\n> ", at) - at);
    if (pass(*report)) return true;
    m.send("delay 50\n");
  }
  return false;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

// The id of the first task whose name starts with prefix in a status report.
int task_id(const std::string& report, const std::string& prefix) {
  std::smatch mt;
  if (!std::regex_search(report, mt, std::regex("(\\d+) " + prefix + "\\.\\d+"))) return 0;
  return std::stoi(mt[1]);
}

// A client that goes away while its programs write without end hangs its
// console up: its shell, the program in the foreground and the one in the
// background all end, soon, and the other consoles go on.
TEST(TcpConsoles, HangUpEndsTheConsolesTasks) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port)});
  Client stays(port);
  ASSERT_TRUE(stays.ok() && stays.wait_for(kBanner + "> ")) << stays.got();
  {
    Client k(port);
    ASSERT_TRUE(k.ok() && k.wait_for(kBanner + "> ")) << k.got();
    k.send("run fixtures/later 600000 0 &\n");
    ASSERT_TRUE(k.wait_for("task ")) << k.got();
    k.send("run fixtures/chatter b 1000000000 &\n");
    ASSERT_TRUE(k.wait_for("b 1\n")) << k.got();
    k.send("run fixtures/chatter f 1000000000\n");
    ASSERT_TRUE(k.wait_for("f 1\n")) << k.got();
    std::string report;
    ASSERT_TRUE(status_until(m, [](const std::string& r) { return has(r, "chatter") && has(r, "later"); }, &report))
        << report;
  }  // the client closes its socket
  std::string report;
  EXPECT_TRUE(status_until(m,
                           [](const std::string& r) {
                             // Their end codes are kept (shown as ended) until collected.
                             std::istringstream in(r);
                             for (std::string l; std::getline(in, l);)
                               if ((has(l, "chatter") || has(l, "later")) && !has(l, " ended ")) return false;
                             return count(r, "tshell") == 1;
                           },
                           &report))
      << report;
  EXPECT_TRUE(answers(stays, "still here")) << stays.got();
  EXPECT_TRUE(answers(m, "keyboard too")) << m.output();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// A connection's slot is free again when it ends, by quit or by the client
// going: a listener for one connection takes one after another. After
// unlisten the port is closed, and it can be listened on again.
TEST(TcpConsoles, SlotsAndPortsComeBack) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port), "1"});
  for (int i = 0; i < 4; i++) {
    {
      Client k(port);
      ASSERT_TRUE(k.ok() && k.wait_for(kBanner + "> ")) << i << ": " << k.got();
      ASSERT_TRUE(answers(k, "conn" + std::to_string(i))) << k.got();
      if (i % 2) {
        k.send("quit\n");
        ASSERT_TRUE(k.wait_end()) << k.got();
      }
    }  // else the client just goes
    std::string list;
    for (int tries = 0; tries < 100; tries++) {
      size_t mark = m.size();
      m.send("delay 20\nlisten\n");
      ASSERT_TRUE(m.wait_for(" connections, task", mark)) << m.output();
      list = m.output().substr(mark);
      if (has(list, ": 0 of 1 connections")) break;
    }
    EXPECT_TRUE(has(list, ": 0 of 1 connections")) << list;
  }
  for (int round = 0; round < 2; round++) {
    size_t mark = m.size();
    m.send("unlisten " + std::to_string(port) + "\nlisten\n");
    ASSERT_TRUE(m.wait_for("no listeners\n> ", mark)) << m.output();
    EXPECT_FALSE(testsupport::listening_on(port));
    mark = m.size();
    m.send("listen " + std::to_string(port) + " 1\necho listening\n");
    ASSERT_TRUE(m.wait_for("listening\n> ", mark)) << m.output();
    EXPECT_FALSE(has(m.output().substr(mark), "can't listen")) << m.output();
    Client k(port);
    ASSERT_TRUE(k.ok() && k.wait_for(kBanner + "> ")) << k.got();
    k.send("quit\n");
    EXPECT_TRUE(k.wait_end());
  }
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// A client that cannot have a console is told the true cause: this
// listener's own limit, or memory that another program has taken.
TEST(TcpConsoles, RefusalSaysWhy) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port), "2"});
  Client a(port);
  ASSERT_TRUE(a.ok() && a.wait_for(kBanner + "> ")) << a.got();
  size_t mark = m.size();
  m.send("run fixtures/hog &\n");
  ASSERT_TRUE(m.wait_for("hogging\n", mark)) << m.output();
  {
    Client b(port);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b.wait_end());
    EXPECT_EQ(b.got(), "not enough memory\n");
  }
  std::string report;
  ASSERT_TRUE(status_until(m, [](const std::string& r) { return has(r, "hog."); }, &report)) << report;
  mark = m.size();
  m.send("kill " + std::to_string(task_id(report, "hog")) + "\n");
  ASSERT_TRUE(m.wait_for("ended: killed\n", mark)) << m.output();
  Client c(port);
  ASSERT_TRUE(c.ok() && c.wait_for(kBanner + "> ")) << c.got();
  Client d(port);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d.wait_end());
  EXPECT_EQ(d.got(), "too many connections (2)\n");
  EXPECT_TRUE(answers(a, "a answers")) << a.got();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// A connection task and a listener are the system's own: kill refuses to
// end them, saying why, and both go on serving (unlisten ends a listener;
// its socket coming back is SlotsAndPortsComeBack's).
TEST(TcpConsoles, KillOfAConnectionOrAListenerIsRefused) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port), "1"});
  Client k(port);
  ASSERT_TRUE(k.ok() && k.wait_for(kBanner + "> ")) << k.got();
  k.send("run fixtures/later 600000 0 &\n");
  std::string report;
  ASSERT_TRUE(status_until(m, [](const std::string& r) { return has(r, "later."); }, &report)) << report;
  for (const char* kind : {"tcpcon", "listen"}) {
    std::string id = std::to_string(task_id(report, kind));
    size_t mark = m.output().size();
    m.send("kill " + id + "\necho after " + id + "\n");
    ASSERT_TRUE(m.wait_for("after " + id + "\n", mark)) << m.output();
    EXPECT_TRUE(has(m.output().substr(mark), "kill: task " + id + " is ")) << m.output().substr(mark);
    EXPECT_FALSE(has(m.output().substr(mark), "ended: killed")) << m.output().substr(mark);
  }
  EXPECT_TRUE(answers(k, "still served")) << k.got();
  k.send("quit\n");
  EXPECT_TRUE(k.wait_end());
  Client again(port);
  ASSERT_TRUE(again.ok() && again.wait_for(kBanner + "> ")) << again.got();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// The last mem report, from "free:" to the prompt after it, without the
// number of free blocks and the largest (the free memory may end up in more
// pieces than it was).
std::string last_mem(const std::string& out) {
  size_t at = out.rfind("free: ");
  if (at == std::string::npos) return "";
  std::string r = out.substr(at, out.find("> ", at) - at);
  return std::regex_replace(r, std::regex(" in \\d+ blocks, the largest \\d+ words"), "");
}

// 100 connections come and go, one after another and with a program each;
// the memory is then as it was.
TEST(TcpConsoles, MemoryBackAfterAHundredConnections) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port)});
  m.send("mem\n");
  ASSERT_TRUE(m.wait_for("free: ")) << m.output();
  ASSERT_TRUE(m.wait_for("> ", m.output().find("free: "))) << m.output();
  std::string before = last_mem(m.output());
  for (int i = 0; i < 100; i++) {
    Client k(port);
    ASSERT_TRUE(k.ok()) << i;
    k.send(i % 2 ? "run examples/hello\nquit\n" : "echo x\n");
    if (i % 2) {
      ASSERT_TRUE(k.wait_end()) << i << k.got();
      EXPECT_NE(k.got().find("Hello"), std::string::npos) << k.got();
    } else {
      ASSERT_TRUE(k.wait_for("x\n> ")) << k.got();  // then closed by the client
    }
  }
  // The last connections' tasks may still be ending: ask again a while.
  std::string after;
  for (int tries = 0; tries < 50 && after != before; tries++) {
    size_t mark = m.size();
    m.send("delay 100\nmem\n");
    ASSERT_TRUE(m.wait_for("free: ", mark)) << m.output();
    ASSERT_TRUE(m.wait_for("> ", m.output().find("free: ", mark))) << m.output();
    after = last_mem(m.output());
  }
  EXPECT_EQ(before, after);
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace

namespace {

// veltalk on a pseudo-terminal, talking to a listener: it echoes the keys
// itself, the shell answers; the line editor puts right what the echo of an
// arrow key got wrong; Control-X interrupts a program; quit ends the
// connection and veltalk with it.
TEST(TcpConsoles, VeltalkThroughAPty) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port)});
  { Client probe(port); ASSERT_TRUE(probe.ok() && probe.wait_for("> ")); }
  testsupport::Child vt;
  testsupport::Spawn spawn;
  spawn.argv = {VELTALK_EXE, "-h", "127.0.0.1", "-p", std::to_string(port)};
  spawn.input = testsupport::Input::Pty;
  ASSERT_TRUE(vt.start(spawn)) << vt.error();
  const std::string& out = vt.out();
  auto wait_for = [&](const std::string& text, size_t from) { return vt.wait_for(text, from); };
  auto type = [&](const std::string& keys) { vt.send(keys); };
  ASSERT_TRUE(wait_for("Type help", 0)) << out;
  ASSERT_TRUE(wait_for("> ", out.find("Type help"))) << out;
  size_t mark = out.size();
  type("echo via veltalk\r");
  ASSERT_TRUE(wait_for("via veltalk\r\n> ", mark + 10)) << out;
  mark = out.size();
  type("echo ab\x1b[Dc\r");
  ASSERT_TRUE(wait_for("acb\r\n> ", mark)) << out;
  mark = out.size();
  type("run fixtures/spin 2000000000\r");
  ASSERT_TRUE(wait_for("spinning", mark)) << out;
  type("\x18");
  ASSERT_TRUE(wait_for("ended: interrupted\r\n> ", mark)) << out;
  mark = out.size();
  type("quit\r");
  EXPECT_TRUE(wait_for("connection closed", mark)) << out;
  EXPECT_TRUE(vt.wait_exit() && vt.exited_with(0)) << vt.wait_status();
  vt.stop();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace

namespace {

// What a terminal shows after the bytes out: printable bytes overwrite the
// cell under the cursor, 8 moves left, CR to the start of the row, LF to
// the next row, ESC [ n A/B/C/D move the cursor (rows above the first are
// not kept: the cursor stays on the top row, as on a screen). Any other
// byte is kept as "<N>". Trailing blanks are dropped.
std::vector<std::string> screen(const std::string& out) {
  std::vector<std::string> rows{""};
  size_t row = 0, col = 0;
  for (size_t i = 0; i < out.size(); i++) {
    unsigned char c = (unsigned char)out[i];
    if (c == 27 && i + 1 < out.size() && out[i + 1] == '[') {
      size_t j = i + 2;
      int n = 0;
      while (j < out.size() && isdigit((unsigned char)out[j])) n = n * 10 + (out[j++] - '0');
      if (j < out.size()) {
        if (n == 0) n = 1;
        switch (out[j]) {
          case 'A': row = row >= (size_t)n ? row - n : 0; break;
          case 'B': row += n; break;
          case 'C': col += n; break;
          case 'D': col = col >= (size_t)n ? col - n : 0; break;
          default: break;
        }
        while (rows.size() <= row) rows.emplace_back();
        i = j;
        continue;
      }
    }
    if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else if (c == '\r') {
      col = 0;
    } else if (c == 8) {
      if (col > 0) col--;
    } else {
      std::string cell = (c >= 32 && c < 127) ? std::string(1, (char)c) : "<" + std::to_string(c) + ">";
      std::string& l = rows[row];
      if (col >= l.size()) l.resize(col, ' ');
      l.replace(col, cell.size() == 1 && col < l.size() ? 1 : 0, cell);
      col += cell.size();
    }
  }
  for (std::string& l : rows) l.erase(l.find_last_not_of(' ') + 1);
  return rows;
}

// veltalk on a pseudo-terminal joined to a velmor that listens, with the
// options given; ready once the first prompt has come.
struct TalkSession {
  Machine m;
  testsupport::Child vt;
  explicit TalkSession(int port, std::vector<std::string> opts)
      : m(false, {"--", "listen", std::to_string(port)}) {
    { Client probe(port); EXPECT_TRUE(probe.ok() && probe.wait_for("> ")); }
    testsupport::Spawn spawn;
    spawn.argv = {VELTALK_EXE};
    for (auto& o : opts) spawn.argv.push_back(o);
    for (const char* a : {"-h", "127.0.0.1", "-p"}) spawn.argv.push_back(a);
    spawn.argv.push_back(std::to_string(port));
    spawn.input = testsupport::Input::Pty;
    EXPECT_TRUE(vt.start(spawn)) << vt.error();
  }
  bool ready() { return vt.wait_for("Type help") && vt.wait_for("> ", vt.out().find("Type help")); }
  // Types keys (all in one write) and waits for the prompt after what the
  // line wrote; the screen's rows from the prompt the keys were typed at.
  std::vector<std::string> run(const std::string& keys, const std::string& wrote) {
    size_t mark = vt.out().rfind("\n> ");
    size_t from = vt.out().size();
    vt.send(keys);
    EXPECT_TRUE(vt.wait_for(wrote + "\r\n> ", from)) << vt.out().substr(from);
    return screen(vt.out().substr(mark + 1));
  }
  ~TalkSession() {
    vt.stop();
    m.send("quit\n");
    m.finish();
  }
};

// Editing keys that come all at once, faster than a round trip: with
// veltalk -n the console echoes and the screen shows exactly the line that
// ran, then its output, then the prompt.
TEST(TcpConsoles, FastEditingKeysWithoutLocalEcho) {
  const struct {
    const char* keys;
    const char* shown;  // the line as the screen shows it
  } cases[] = {
      {"echo abc\x1b[D\x1b[DX\r", "echo aXbc"},                 // left, insert
      {"cho 1\x01" "e\x05 2\r", "echo 1 2"},                     // ^A, ^E
      {"echo one two\x17three\r", "echo one three"},             // ^W
      {"garbage\x15" "echo fresh\r", "echo fresh"},              // ^U
      {"\x1b[A\x1b[A\x1b[D\x1b[D\x7fX\r", "echo one thXee"},      // history, edited
  };
  int port = free_port();
  TalkSession t(port, {"-n"});
  ASSERT_TRUE(t.ready()) << t.vt.out();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    std::string ran = std::string(c.shown).substr(5);
    std::vector<std::string> s = t.run(c.keys, ran);
    ASSERT_EQ(s.size(), 3u) << t.vt.out();
    EXPECT_EQ(s[0], "> " + std::string(c.shown));
    EXPECT_EQ(s[1], ran);
    EXPECT_EQ(s[2], ">");
  }
}

// The same keys with veltalk's own echo: veltalk's echo and the console's
// redraws cross, so the typed row may show either, but the command's output
// stands on a row of its own, not over a redrawn line.
TEST(TcpConsoles, FastEditingKeysWithLocalEchoKeepTheOutputApart) {
  int port = free_port();
  TalkSession t(port, {});
  ASSERT_TRUE(t.ready()) << t.vt.out();
  for (int round = 0; round < 3; round++) {
    std::vector<std::string> s = t.run("echo abc\x1b[D\x1b[DX\r", "aXbc");
    ASSERT_EQ(s.size(), 3u) << t.vt.out();
    EXPECT_EQ(s[0].substr(0, 8), "> echo a");
    EXPECT_EQ(s[1], "aXbc");
    EXPECT_EQ(s[2], ">");
  }
}

// Without the echo request the console writes, for each editing key, its
// line again along the row only: carriage returns, backspaces, blanks and
// text; the only move up or down undoes the client's echo of an arrow.
TEST(TcpConsoles, RedrawsMoveOnlyAlongTheRow) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port)});
  Client k(port);
  ASSERT_TRUE(k.ok() && k.wait_for(kBanner + "> ")) << k.got();
  k.send("echo one\r");
  ASSERT_TRUE(k.wait_for("one\n> ")) << k.got();
  for (const char* keys : {"\x1b[A", "\x1b[A\x1b[B", "\x10", "\x1b[D", "\x1b[H", "\x7f", "\x1b[3~", "\x15", "\x17"}) {
    SCOPED_TRACE(keys);
    size_t mark = k.got().size();
    k.send(std::string("echo two") + keys + "\x15" "echo done\r");
    ASSERT_TRUE(k.wait_for("done\n> ", mark)) << k.got().substr(mark);
    std::string drawn = k.got().substr(mark, k.got().find("done\n> ", mark) - mark);
    // The one vertical move allowed: the undoing of the client's own echo
    // of an up or down arrow, one for each arrow sent.
    std::string sent = keys;
    size_t arrows = 0, undone = 0;
    for (size_t i = 0; (i = sent.find("\x1b[", i)) != std::string::npos; i += 3)
      if (sent[i + 2] == 'A' || sent[i + 2] == 'B') arrows++;
    for (size_t i; (i = drawn.find("\x1b[")) != std::string::npos && i + 2 < drawn.size() &&
                   (drawn[i + 2] == 'A' || drawn[i + 2] == 'B');) {
      drawn.erase(i, 3);
      undone++;
    }
    EXPECT_EQ(undone, arrows) << keys;
    for (unsigned char c : drawn) {
      EXPECT_TRUE(c == 13 || c == 8 || (c >= 32 && c < 127)) << "byte " << (int)c << " in " << drawn;
    }
  }
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// The echo request is a setting of one console, made and taken back by the
// client; another console and the keyboard's are not touched.
TEST(TcpConsoles, EchoRequestIsPerConsole) {
  int port = free_port();
  Machine m(false, {"--", "listen", std::to_string(port)});
  Client a(port), b(port);
  for (Client* k : {&a, &b}) ASSERT_TRUE(k->ok() && k->wait_for(kBanner + "> ")) << k->got();
  a.send("\x1b[12h" "echo hi\r");
  ASSERT_TRUE(a.wait_for("echo hi\r\nhi\n> ")) << a.got();
  b.send("echo quiet\r");
  ASSERT_TRUE(b.wait_for("> quiet\n> ")) << b.got();
  size_t mark = a.got().size();
  a.send("echo again\r");
  ASSERT_TRUE(a.wait_for("echo again\r\nagain\n> ", mark)) << a.got();
  mark = a.got().size();
  a.send("\x1b[12l" "echo back\r");
  ASSERT_TRUE(a.wait_for("back\n> ", mark)) << a.got();
  EXPECT_EQ(a.got().find("echo back", mark), std::string::npos) << a.got().substr(mark);
  m.send("\x1b[12hecho kb\n");
  ASSERT_TRUE(m.wait_for("kb\n> ")) << m.output();
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
