// The TCP device on loopback, with the peer in the test: look-ups, socket
// set-up, the blocking, timed and non-blocking forms of connect, accept and
// receive, send and close, buffers outside the host block, high descriptor
// numbers, the unknown-op and bad-DCB paths, and several devices at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "tests/devices/devtest.h"

namespace {

// Word addresses in the host block. The several-device test puts its own DCBs at 1100 to 1160 and
// its packets at 2200 to 2260, so these areas must stay clear of each other.
constexpr word D = 1000;
constexpr word P = 2000;
constexpr word STR = 4000;
constexpr word BUF = 5000;
constexpr word id = 7;
constexpr word loopback = 2130706433;  // 127.0.0.1 in host order

// A machine string at word address at.
void mstring(word at, const std::string& s) {
  // Machine addresses count four-byte words, so word 4000 is byte 16000. The length takes the
  // first byte and the text follows without a terminator, which limits a name to 255 characters.
  uint8_t* b = mem_bytes() + 4 * (size_t)at;
  b[0] = (uint8_t)s.size();
  std::memcpy(b + 1, s.data(), s.size());
}

// Peer side, plain sockets.
int listener(int* port, int backlog = 8) {
  // The port is left 0 so that the kernel picks a free one, and getsockname reads it back. On
  // failure the result is -1 and *port is not set.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, backlog) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(s, (sockaddr*)&a, &len);
  *port = ntohs(a.sin_port);
  return s;
}
int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr*)&a, sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}
// A port on which nothing listens.
int closed_port() {
  // Binding without listening yields a real port number that refuses connections once the socket
  // is closed.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, (sockaddr*)&a, sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, (sockaddr*)&a, &len);
  close(s);
  return ntohs(a.sin_port);
}
// The device runs in the test's own process, so a descriptor number means the same socket to both,
// and the test can see the flags the device leaves behind.
bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
// On a listener this means that a connection is waiting to be accepted. On a connected socket the
// end of the stream also counts as readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}
// TCP may deliver a message in pieces, so this gathers until n bytes have come. A timeout, an
// error or the end of the stream gives a shorter string, which the caller's comparison then
// reports.
std::string recv_all(int fd, size_t n) {
  std::string r;
  char b[256];
  while (r.size() < n) {
    if (!readable(fd, wait_bound_ms)) break;
    ssize_t k = recv(fd, b, std::min(sizeof b, n - r.size()), 0);
    if (k <= 0) break;
    r.append(b, (size_t)k);
  }
  return r;
}

// Each test gets a running TCP device with its DCB at D. A test hands it packets with run, or with
// start and finish when the peer must act while the device is blocked. A test that closes a kept
// descriptor itself must take it out of fds, or TearDown would close that number again, perhaps
// after it has been reused.
struct Tcp : DevTest {
  std::vector<int> fds;  // closed at the end
  // True while the device at D still has to be destroyed. It stays false if SetUp fails before the
  // create succeeds, and tests that destroy the device themselves reset it.
  bool live = false;

  void SetUp() override {
    DevTest::SetUp();
    dcb(D, Devt_tcp, id);
    W[D + dcb_intson] = 1;
    ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
    live = true;
    // Running: it has taken the create command.
    ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; }));
  }
  void TearDown() override {
    if (live) {
      EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
    }
    for (int fd : fds) close(fd);
    DevTest::TearDown();
  }
  // Passes the descriptor through so that it can wrap a call. A negative result is returned but
  // not recorded.
  int keep(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }

  // Hands a packet to the device without waiting for it.
  static void start(word type, word a1 = 0, word a2 = 0, word a3 = 0, word a4 = 0, word dcbw = D, word p = P) {
    // The packet is filled and linked into the DCB under the interrupt mutex, which is released
    // before the command is issued.
    pthread_mutex_lock(&irq_mutex);
    // Presetting the words to unset lets a test tell a result the device wrote from one it left
    // alone.
    for (int i = 0; i < pkt_dump_words; i++) W[p + i] = unset;
    W[p + pkt_type] = type;
    W[p + pkt_arg1] = a1;
    W[p + pkt_arg2] = a2;
    W[p + pkt_arg3] = a3;
    W[p + pkt_arg4] = a4;
    W[dcbw + dcb_pkt] = p;
    pthread_mutex_unlock(&irq_mutex);
    EXPECT_EQ(devcommand(dcbw, Devc_start, 0), 1);
  }
  // Serves one packet and waits for its interrupt; the packet's results.
  static std::pair<word, word> run(word type, word a1 = 0, word a2 = 0, word a3 = 0, word a4 = 0) {
    start(type, a1, a2, a3, a4);
    return finish();
  }
  // Waits for the interrupt before reading the results. It looks only at the packet at P and the
  // value id, so tests with other packets or devices read their results themselves.
  static std::pair<word, word> finish() {
    expect_post(id);
    return {W[P + pkt_res1], W[P + pkt_res2]};
  }
  // For packet types that answer in pkt_res1 alone; it also checks that pkt_res2 was left
  // untouched.
  static word res1(word type, word a1 = 0, word a2 = 0, word a3 = 0) {
    auto r = run(type, a1, a2, a3);
    EXPECT_EQ(r.second, unset) << "pkt_res2 written by type " << type;
    return r.first;
  }

  int dev_socket() { return keep(res1(Tcp_socket)); }
  // A device socket connected to a peer accepted from a fresh listener; the
  // peer's descriptor goes to *peer.
  int dev_connected(int* peer) {
    // The blocking connect can finish before accept is called, because the kernel completes the
    // handshake and queues the connection in the listener's backlog.
    int port = 0;
    int l = keep(listener(&port));
    int s = dev_socket();
    EXPECT_EQ(run(Tcp_connect, s, loopback, port, 0), std::make_pair(0, 1));
    *peer = keep(accept(l, nullptr, nullptr));
    return s;
  }
  static std::string buf(size_t n) { return std::string((const char*)mem_bytes() + 4 * BUF, n); }
};

// Marks a table entry to skip; none of the expected addresses has this value.
constexpr word not_asked = INT32_MIN;

struct Lookup {
  std::string name;
  word addr;  // name2ipaddr, or not_asked for names whose resolution would ask a name server
  word port;  // name2port
};

TEST_F(Tcp, NameLookupsAsFunctionsAndPackets) {
  // 9 characters and 118 blanks make 127, the longest name accepted.
  const std::string pad127 = "127.0.0.1" + std::string(127 - 9, ' ');  // trailing blanks are allowed
  // 125 zeros and two digits also make 127. The leading zero selects octal, so the value is 1 * 8
  // + 7 = 15.
  const std::string num127 = std::string(125, '0') + "17";             // octal 17
  // A port comes back as a signed 16-bit number: 40000 gives 40000 - 65536 = -25536, and 65535
  // gives -1, the same value as a failed look-up. As an address, a plain number keeps its full
  // value.
  const std::vector<Lookup> cases = {
      {"127.0.0.1", loopback, -1},
      {"localhost", loopback, -1},
      {"10.1.2.3", 0x0A010203, -1},
      {"no..such..host", -1, -1},  // not a valid host name: fails without a query
      {"9000", 9000, 9000},
      {"0x10", 16, 16},
      {"040", 32, 32},
      {"40000", 40000, -25536},
      {"65535", 65535, -1},
      {"telnet", not_asked, 23},
      {"no-such-service", not_asked, -1},
      {"12ab", not_asked, -1},
      {"", -1, 0},
      {pad127, loopback, -1},  // 127 characters are used
      {num127, 15, 15},
      {pad127 + " ", -1, -1},  // 128 characters are refused, not cut
      {num127 + "0", -1, -1},
  };
  for (const Lookup& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    mstring(STR, c.name);
    // Each name is looked up by direct call and by packet, and both ways must agree.
    EXPECT_EQ(name2port(STR), c.port);
    EXPECT_EQ(res1(Tcp_name2port, STR), c.port);
    if (c.addr != not_asked) {
      EXPECT_EQ(name2ipaddr(STR), c.addr);
      EXPECT_EQ(res1(Tcp_name2ipaddr, STR), c.addr);
    }
  }
  // Word 0 stands for no name at all: the address look-up answers 0, while the port look-up
  // answers -1.
  EXPECT_EQ(name2ipaddr(0), 0);
  EXPECT_EQ(name2port(0), -1);
  EXPECT_EQ(res1(Tcp_name2ipaddr, 0), 0);
  EXPECT_EQ(res1(Tcp_name2port, 0), -1);
  // Strings that do not lie inside the host block.
  for (word a : {-1, blockupb + 1}) {
    EXPECT_EQ(name2ipaddr(a), -1);
    EXPECT_EQ(name2port(a), -1);
  }
  uint8_t* top = mem_bytes() + 4 * (size_t)blockupb;
  // Only three bytes follow the length byte in the last word of the block, so a length of 200
  // cannot fit.
  top[0] = 200;  // a length running past the end
  EXPECT_EQ(name2port(blockupb), -1);
  EXPECT_EQ(name2ipaddr(blockupb), -1);
  // A zero byte inside the name would cut it.
  mstring(STR, std::string("90\0" "1", 4));
  // The literal is split because "\01" would be read as a single octal escape, and the length 4 is
  // given because a plain C string would end at the zero byte. Cut there, the name would read as
  // port 90, so -1 shows that it was refused whole.
  EXPECT_EQ(name2port(STR), -1);
}

TEST_F(Tcp, SocketOptionsBindListen) {
  int s = dev_socket();
  EXPECT_GE(s, 0);
  EXPECT_EQ(res1(Tcp_reuseaddr, s, 1), 0);
  EXPECT_EQ(res1(Tcp_sndbufsz, s, 65536), 0);
  EXPECT_EQ(res1(Tcp_rcvbufsz, s, 65536), 0);
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  EXPECT_NE(v, 0);
  // Port 0 leaves the choice to the kernel; the test asks the socket for the number further down.
  EXPECT_EQ(res1(Tcp_bind, s, loopback, 0), 0);
  EXPECT_EQ(res1(Tcp_bind, s, loopback, 0), -1);  // already bound
  EXPECT_EQ(res1(Tcp_listen, s, 5), 0);
  sockaddr_in a{};
  len = sizeof a;
  getsockname(s, (sockaddr*)&a, &len);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), (uint32_t)loopback);
  // A peer getting through proves that the device's bind and listen took effect on the real
  // socket.
  int peer = keep(connect_to(ntohs(a.sin_port)));
  EXPECT_GE(peer, 0);
  for (word type : {Tcp_reuseaddr, Tcp_sndbufsz, Tcp_rcvbufsz, Tcp_bind, Tcp_listen, Tcp_close})
    EXPECT_EQ(res1(type, -1, 1, 0), -1) << type;
}

TEST_F(Tcp, PortFortyThousandFromItsSignedForm) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(40000);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Without this, old connections still lingering on the port could make the probe's bind fail and
  // skip the test needlessly.
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool free_port = bind(probe, (sockaddr*)&a, sizeof a) == 0;
  close(probe);
  if (!free_port) GTEST_SKIP() << "port 40000 is in use on this host";

  mstring(STR, "40000");
  word port = res1(Tcp_name2port, STR);
  // The low 16 bits of -25536 are those of 40000, so the device can pass this form back to bind
  // and connect unchanged.
  ASSERT_EQ(port, -25536);
  int s = dev_socket();
  EXPECT_EQ(res1(Tcp_reuseaddr, s, 1), 0);
  EXPECT_EQ(res1(Tcp_bind, s, loopback, port), 0);
  EXPECT_EQ(res1(Tcp_listen, s, 5), 0);
  int peer = keep(connect_to(40000));
  EXPECT_GE(peer, 0);
  // And a connect with the signed form reaches port 40000 too.
  int c = dev_socket();
  EXPECT_EQ(run(Tcp_connect, c, loopback, port, 0), std::make_pair(0, 1));
}

TEST_F(Tcp, ConnectForms) {
  int port;
  int l = keep(listener(&port));
  int refused = closed_port();

  int s = dev_socket();
  // The last argument selects the form: 0 blocks, a positive number is a time limit in
  // milliseconds and -1 does not wait. In pkt_res2 the blocking form answers 1 and the other two
  // answer 0, whether or not the connect succeeds.
  EXPECT_EQ(run(Tcp_connect, s, loopback, port, 0), std::make_pair(0, 1));
  s = dev_socket();
  EXPECT_EQ(run(Tcp_connect, s, loopback, refused, 0), std::make_pair(-1, 1));

  s = dev_socket();
  EXPECT_EQ(run(Tcp_connect, s, loopback, port, 1000), std::make_pair(0, 0));
  EXPECT_FALSE(nonblocking(s)) << "flags not restored";
  s = dev_socket();
  EXPECT_EQ(run(Tcp_connect, s, loopback, refused, 1000), std::make_pair(-1, 0));
  EXPECT_EQ(run(Tcp_connect, -1, loopback, port, 1000), std::make_pair(-1, 0));

  // Two connections reached the listener; the non-blocking form does not
  // try at all.
  for (int i = 0; i < 2; i++) keep(accept(l, nullptr, nullptr));
  s = dev_socket();
  EXPECT_EQ(run(Tcp_connect, s, loopback, port, -1), std::make_pair(-1, 0));
  // With the two earlier connections accepted, anything readable here would come from the -1 form.
  EXPECT_FALSE(readable(l, 50));
}

TEST_F(Tcp, TimedConnectToAListenerThatDoesNotAnswer) {
  // A listener with a full backlog that never accepts drops further
  // connection requests: fill it until one does not complete.
  int port;
  int l = keep(listener(&port, 0));
  bool full = false;
  for (int i = 0; i < 64 && !full; i++) {
    int c = keep(socket(AF_INET, SOCK_STREAM, 0));
    // Non-blocking, so that connect returns at once and poll can decide: a socket that is not
    // writable after a second has not connected, which means the backlog is full.
    fcntl(c, F_SETFL, O_NONBLOCK);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(c, (sockaddr*)&a, sizeof a);
    pollfd p{c, POLLOUT, 0};
    full = poll(&p, 1, 1000) == 0;
  }
  ASSERT_TRUE(full) << "could not fill the listener's backlog";
  (void)l;

  int s = dev_socket();
  int64_t t0 = mono_ms();
  // -2 tells a timeout apart from the -1 of a refused connection.
  EXPECT_EQ(run(Tcp_connect, s, loopback, port, 100), std::make_pair(-2, 0));
  int64_t dt = mono_ms() - t0;
  // The lower bound leaves some slack below the 100 ms asked for; the upper one shows that the
  // device did not wait for the kernel's own, much longer connect timeout.
  EXPECT_GE(dt, 90);
  EXPECT_LT(dt, 5000);
  EXPECT_TRUE(nonblocking(s)) << "a timed-out connect leaves the socket non-blocking";
}

TEST_F(Tcp, AcceptForms) {
  int port;
  int l = keep(listener(&port));

  // Blocking: the device waits until the peer connects.
  start(Tcp_accept, l, 0, 0, 0);
  int peer = keep(connect_to(port));
  auto r = finish();
  keep(r.first);
  EXPECT_GE(r.first, 0);
  EXPECT_EQ(r.second, loopback);
  ASSERT_EQ(send(peer, "hi", 2, 0), 2);
  EXPECT_EQ(run(Tcp_recv, r.first, BUF, 10, 0), std::make_pair(2, -1));
  EXPECT_EQ(buf(2), "hi");

  int64_t t0 = mono_ms();
  // With no descriptor to return, pkt_res1 is 0 and pkt_res2 gives the reason: -2 for a timeout,
  // -3 when nothing is waiting in the non-blocking form, 1 for an error.
  EXPECT_EQ(run(Tcp_accept, l, 0, 0, 50), std::make_pair(0, -2));
  EXPECT_GE(mono_ms() - t0, 45);
  EXPECT_EQ(run(Tcp_accept, -1, 0, 0, 50), std::make_pair(0, 1));

  keep(connect_to(port));
  r = run(Tcp_accept, l, 0, 0, 1000);
  keep(r.first);
  EXPECT_GE(r.first, 0);
  EXPECT_EQ(r.second, loopback);

  EXPECT_EQ(run(Tcp_accept, l, 0, 0, -1), std::make_pair(0, -3));
  EXPECT_FALSE(nonblocking(l)) << "the listener must be blocking again";
  keep(connect_to(port));
  // The non-blocking accept does not wait, so the connection must already be queued when the
  // packet starts.
  ASSERT_TRUE(readable(l, wait_bound_ms));
  r = run(Tcp_accept, l, 0, 0, -1);
  keep(r.first);
  EXPECT_GE(r.first, 0);
  // The non-blocking form answers -1 here, where the other two give the peer's address.
  EXPECT_EQ(r.second, -1);
  EXPECT_FALSE(nonblocking(l));
  EXPECT_EQ(run(Tcp_accept, -1, 0, 0, -1), std::make_pair(0, 1));
}

TEST_F(Tcp, ReceiveForms) {
  int peer;
  int s = dev_connected(&peer);

  // Blocking: waits for the peer's data.
  start(Tcp_recv, s, BUF, 100, 0);
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  // A receive returns what has arrived, 5 bytes of the 100 asked for. The -1 in pkt_res2 marks a
  // completed receive, as against -2 for a timeout and -3 for no data.
  EXPECT_EQ(finish(), std::make_pair(5, -1));
  EXPECT_EQ(buf(5), "hello");

  int64_t t0 = mono_ms();
  EXPECT_EQ(run(Tcp_recv, s, BUF, 100, 50), std::make_pair(0, -2));
  EXPECT_GE(mono_ms() - t0, 45);
  EXPECT_EQ(run(Tcp_recv, s, BUF, 100, -1), std::make_pair(0, -3));
  EXPECT_FALSE(nonblocking(s));

  ASSERT_EQ(send(peer, "abc", 3, 0), 3);
  ASSERT_TRUE(readable(s, wait_bound_ms));
  // Taking two of the three bytes leaves "c" queued for the timed receive below.
  EXPECT_EQ(run(Tcp_recv, s, BUF, 2, -1), std::make_pair(2, -1));
  EXPECT_EQ(buf(2), "ab");
  EXPECT_FALSE(nonblocking(s));
  EXPECT_EQ(run(Tcp_recv, s, BUF, 100, 1000), std::make_pair(1, -1));
  EXPECT_EQ(buf(1), "c");

  // On a bad descriptor the blocking form answers -1 and -1, the other two 0 and 0.
  EXPECT_EQ(run(Tcp_recv, -1, BUF, 100, 0), std::make_pair(-1, -1));
  EXPECT_EQ(run(Tcp_recv, -1, BUF, 100, 50), std::make_pair(0, 0));
  EXPECT_EQ(run(Tcp_recv, -1, BUF, 100, -1), std::make_pair(0, 0));

  close(peer);
  fds.erase(std::find(fds.begin(), fds.end(), peer));
  // A closed peer gives a count of 0 with -1 in pkt_res2, which keeps the end of the stream
  // distinct from a timeout (0, -2) and from no data yet (0, -3).
  EXPECT_EQ(run(Tcp_recv, s, BUF, 100, 0), std::make_pair(0, -1));
  EXPECT_EQ(run(Tcp_recv, s, BUF, 100, 1000), std::make_pair(0, -1));
  EXPECT_EQ(run(Tcp_recv, s, BUF, 100, -1), std::make_pair(0, -1));
}

// b is a word address, n a length in bytes.
struct BadBuffer {
  const char* name;
  word b, n;
};

TEST_F(Tcp, BuffersOutsideTheHostBlockAreRefused) {
  int peer;
  int s = dev_connected(&peer);
  ASSERT_EQ(send(peer, "data", 4, 0), 4);
  ASSERT_TRUE(readable(s, wait_bound_ms));
  const word top = blockupb;  // its four bytes are the last of the block
  uint8_t* topb = mem_bytes() + 4 * (size_t)top;
  std::memcpy(topb, "TOPW", 4);
  // The first case is one byte too long: the last word holds four bytes and five are asked for.
  // The last one starts inside the block but has a length far beyond its end.
  for (BadBuffer bb : {BadBuffer{"past the end", top, 5}, BadBuffer{"beyond", top + 1, 1},
                       BadBuffer{"negative address", -2, 4}, BadBuffer{"negative length", BUF, -1},
                       BadBuffer{"huge", BUF, 0x7FFFFFFF}}) {
    SCOPED_TRACE(bb.name);
    // The refusal must not depend on the form of waiting, and it must come before any data is
    // read.
    for (word ms : {0, 50, -1}) EXPECT_EQ(run(Tcp_recv, s, bb.b, bb.n, ms), std::make_pair(-1, 0));
    EXPECT_EQ(run(Tcp_send, s, bb.b, bb.n), std::make_pair(-1, unset));
  }
  EXPECT_EQ(std::string((const char*)topb, 4), "TOPW");
  // Nothing was taken from the connection and nothing sent.
  EXPECT_EQ(run(Tcp_recv, s, top, 4, 0), std::make_pair(4, -1));
  // A buffer that ends exactly at the end of the block is accepted, and all four bytes were still
  // queued after the refused receives.
  EXPECT_EQ(std::string((const char*)topb, 4), "data");
  EXPECT_FALSE(readable(peer, 20));
}

TEST_F(Tcp, SendAndClose) {
  int peer;
  int s = dev_connected(&peer);
  std::memcpy(mem_bytes() + 4 * BUF, "abcdef", 6);
  EXPECT_EQ(res1(Tcp_send, s, BUF, 6), 6);
  EXPECT_EQ(recv_all(peer, 6), "abcdef");
  EXPECT_EQ(res1(Tcp_send, s, BUF, 0), 0);
  EXPECT_EQ(res1(Tcp_send, -1, BUF, 6), -1);

  // A peer that has gone: the send fails, the host lives on.
  close(peer);
  fds.erase(std::find(fds.begin(), fds.end(), peer));
  word r = 0;
  // The first sends after the close may still succeed, since the kernel accepts the bytes before
  // the peer's reset arrives. The loop allows about half a second for the failure to show.
  for (int i = 0; i < 50 && r != -1; i++) {
    r = res1(Tcp_send, s, BUF, 6);
    if (r != -1) sleep_ms(10);
  }
  EXPECT_EQ(r, -1);

  EXPECT_EQ(res1(Tcp_close, s), 0);
  // Taken out before the second close, so that TearDown does not close a number that may by then
  // belong to another socket.
  fds.erase(std::find(fds.begin(), fds.end(), s));
  EXPECT_EQ(res1(Tcp_close, s), -1);
}

TEST_F(Tcp, HighDescriptorNumbers) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1600) GTEST_SKIP() << "descriptor limit too low";
  struct rlimit want = rl;
  // Only the soft limit is raised, which needs no privilege as long as it stays within the hard
  // limit.
  if (want.rlim_cur < 1600) want.rlim_cur = 1600;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &want), 0);

  int port;
  int l = listener(&port);
  // 1500 lies above the 1024 descriptors that a standard fd_set for select can hold, so the timed
  // waits must work without that bound.
  ASSERT_EQ(dup2(l, 1500), 1500);
  close(l);
  keep(1500);
  EXPECT_EQ(run(Tcp_accept, 1500, 0, 0, 50), std::make_pair(0, -2));
  int peer = keep(connect_to(port));
  auto r = run(Tcp_accept, 1500, 0, 0, 1000);
  ASSERT_GE(r.first, 0);
  ASSERT_EQ(dup2(r.first, 1501), 1501);
  close(r.first);
  keep(1501);
  EXPECT_EQ(run(Tcp_recv, 1501, BUF, 10, 50), std::make_pair(0, -2));
  ASSERT_EQ(send(peer, "x", 1, 0), 1);
  EXPECT_EQ(run(Tcp_recv, 1501, BUF, 10, 1000), std::make_pair(1, -1));

  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(dup2(c, 1502), 1502);
  close(c);
  keep(1502);
  EXPECT_EQ(run(Tcp_connect, 1502, loopback, port, 1000), std::make_pair(0, 0));
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(Tcp, UnknownPacketTypeIsReportedAndPosted) {
  cap->clear();
  // Both results stay unset, yet run returns only after the interrupt has arrived, so an unknown
  // type still completes its packet.
  EXPECT_EQ(run(99, 1, 2, 3, 4), std::make_pair(unset, unset));
  EXPECT_EQ(out(), "tcpdev: Unknown pkt type 99 in Devc_start dev 7\n");
  start(0);
  finish();
  EXPECT_EQ(out(), "tcpdev: Unknown pkt type 99 in Devc_start dev 7\n"
                   "tcpdev: Unknown pkt type 0 in Devc_start dev 7\n");
}

TEST_F(Tcp, StartWithoutAPacketPostsNothing) {
  set(D + dcb_pkt, 0);
  EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; }));
  // A normal packet afterwards shows that the thread still serves. Had the empty start posted as
  // well, a second interrupt would be left in pending.
  EXPECT_EQ(run(Tcp_name2ipaddr, 0), std::make_pair(0, unset));
  EXPECT_TRUE(pending().empty());
}

TEST_F(Tcp, InterruptsOffServeWithoutPosting) {
  set(D + dcb_intson, 0);
  mstring(STR, "127.0.0.1");
  start(Tcp_name2ipaddr, STR);
  // The device reports a Devc_stop only after it has finished the packet.
  ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; }));
  EXPECT_EQ(devcommand(D, Devc_stop, 0), 1);
  ASSERT_TRUE(wait_output("tcpdevcode: devid=7 op=4 arg=0\n"));
  ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; }));
  set(D + dcb_intson, 1);
  constexpr word P2 = 2100;
  // A second packet is used because start overwrites the one it is given, and the result at P is
  // still to be checked.
  start(Tcp_name2port, 0, 0, 0, 0, D, P2);
  expect_post(id);
  EXPECT_EQ(W[P2 + pkt_res1], -1);
  EXPECT_EQ(W[P + pkt_res1], loopback);
  EXPECT_TRUE(pending().empty());
}

TEST_F(Tcp, ChangedDevidEndsTheThread) {
  set(D + dcb_devid, 8);
  cap->clear();
  // The stop makes the thread look at its DCB, where it finds 8 instead of the 7 it was created
  // with.
  EXPECT_EQ(devcommand(D, Devc_stop, 0), 1);
  ASSERT_TRUE(wait_output("tcpdevcode: bad DCB=1000 devid=7/8 op=4 arg=0\n"));
  // Destroy finds the thread ended (and leaves the id as it is).
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  live = false;
  EXPECT_EQ(out(), "Devc_stop: dev=8\ntcpdevcode: bad DCB=1000 devid=7/8 op=4 arg=0\n");
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(W[D + dcb_devid], 8);
  EXPECT_EQ(W[D + dcb_cv], 0);
}

TEST_F(Tcp, DestroyClearsTheDevid) {
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  live = false;
  EXPECT_EQ(W[D + dcb_devid], 0);
  EXPECT_EQ(W[D + dcb_thread], 0);
  EXPECT_EQ(W[D + dcb_cv], 0);
}

TEST_F(Tcp, SeveralDevicesServeAtOnce) {
  // These run beside the fixture's own device, which stays idle at D.
  constexpr int n = 4;
  const word dcbs[n] = {1100, 1120, 1140, 1160};
  const word pkts[n] = {2200, 2220, 2240, 2260};
  int ports[n], ls[n], peers[n];
  std::map<word, int> index;
  for (int i = 0; i < n; i++) {
    dcb(dcbs[i], Devt_tcp, 20 + i);
    W[dcbs[i] + dcb_intson] = 1;
    ASSERT_EQ(devcommand(dcbs[i], Devc_create, 0), 1);
    ls[i] = keep(listener(&ports[i]));
    index[20 + i] = i;
  }
  // All four block in accept at the same time.
  for (int i = 0; i < n; i++) start(Tcp_accept, ls[i], 0, 0, 0, dcbs[i], pkts[i]);
  // Connecting in reverse order means that the devices cannot depend on being answered in the
  // order they were started.
  for (int i = n - 1; i >= 0; i--) peers[i] = keep(connect_to(ports[i]));
  int conn[n];
  for (int k = 0; k < n; k++) {
    word v = 0;
    ASSERT_TRUE(take_post(&v));
    // Checked first because operator[] would quietly insert an unknown value as device 0.
    ASSERT_TRUE(index.count(v));
    int i = index[v];
    conn[i] = keep(W[pkts[i] + pkt_res1]);
    EXPECT_EQ(W[pkts[i] + pkt_res2], loopback);
  }
  // Then all four block in receive; each buffer gets its own peer's bytes.
  for (int i = 0; i < n; i++) start(Tcp_recv, conn[i], BUF + 100 * i, 50, 0, dcbs[i], pkts[i]);
  // The buffers are 100 words, or 400 bytes, apart, and each message is 5 bytes long, so bytes
  // that reach the wrong device show up as a wrong digit.
  for (int i = 0; i < n; i++) {
    std::string m = "peer" + std::to_string(i);
    ASSERT_EQ(send(peers[i], m.data(), m.size(), 0), (ssize_t)m.size());
  }
  for (int k = 0; k < n; k++) {
    word v = 0;
    ASSERT_TRUE(take_post(&v));
    int i = index[v];
    EXPECT_EQ(W[pkts[i] + pkt_res1], 5);
    EXPECT_EQ(std::string((const char*)mem_bytes() + 4 * (BUF + 100 * i), 5), "peer" + std::to_string(i));
  }
  for (int i = 0; i < n; i++) {
    EXPECT_EQ(devcommand(dcbs[i], Devc_destroy, 0), 1);
    EXPECT_EQ(W[dcbs[i] + dcb_devid], 0);
  }
}

}  // namespace
