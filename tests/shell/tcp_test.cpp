// End-to-end tests of the consoles over TCP: velmor listens on a loopback
// port, the tests connect with plain sockets (and once with veltalk on a
// pseudo-terminal).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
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
