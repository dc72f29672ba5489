// Loopback sockets for the tests: free ports, listening and connecting on
// 127.0.0.1, bounded reads and writes. Every descriptor is close-on-exec.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/child.h"

namespace testsupport {

inline sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

inline int port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr*)&sa, &len);
  return ntohs(sa.sin_port);
}

// A port that nothing uses now: the kernel picks it, the socket is closed.
// -1 when no socket can be had.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in sa = loopback(0);
  int p = bind(s, (sockaddr*)&sa, sizeof sa) == 0 ? port_of(s) : -1;
  close(s);
  return p;
}

// A listening socket on a port of the kernel's choice.
inline int listen_any(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  if (bind(s, (sockaddr*)&sa, sizeof sa) != 0 || listen(s, 5) != 0) {
    close(s);
    return -1;
  }
  *port = port_of(s);
  return s;
}

inline int accept_within(int ls, int ms = kBoundMs) {
  pollfd p{ls, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

// True when some socket listens on the port (with any_address, only one
// bound to every local address counts).
inline bool listening_on(int port, bool any_address = false) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[16];
  snprintf(want, sizeof want, ":%04X", port);
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    if (st != "0A" || local.size() <= 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
    if (!any_address || local.compare(0, local.size() - 5, "00000000") == 0) return true;
  }
  return false;
}

inline bool wait_listening(int port, int ms = kBoundMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!listening_on(port)) {
    if (ms_left(deadline) == 0) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

// One connect attempt; the descriptor, or -1 with errno set.
inline int connect_once(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  if (connect(s, (sockaddr*)&sa, sizeof sa) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

// Receives exactly n bytes, or fewer if the time runs out or the peer closes.
inline std::string recv_n(int s, size_t n, int ms = kBoundMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string got;
  while (got.size() < n) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) break;
    char buf[256];
    ssize_t r = recv(s, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, (size_t)r);
  }
  return got;
}

// True when the peer has closed the connection (end of stream) in time.
inline bool sees_end(int s, int ms = kBoundMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
    char buf[256];
    ssize_t r = recv(s, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

inline void send_all(int s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += (size_t)n;
  }
}

// Bytes that are waiting on s right now (without blocking).
inline std::string pending(int s) {
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t r = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    got.append(buf, (size_t)r);
  }
  return got;
}

}  // namespace testsupport
