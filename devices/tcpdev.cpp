// The TCP device: IPv4 stream sockets of the host, one socket operation per
// packet, served on the device's own thread.
//
// Choices and mended faults:
//  - Timed waits use poll on the one descriptor instead of select, so a
//    descriptor of 1024 or more is as safe as any other; the time-outs and
//    results are those of the select form (a descriptor that is not open
//    counts as a failed wait). A wait interrupted by a signal goes on for
//    the rest of its time.
//  - A receive or send buffer whose bytes are not all inside the host block:
//    pkt_res1 = -1, nothing is read or written; receive sets pkt_res2 = 0
//    (its error status), send leaves pkt_res2 alone.
//  - A name of more than 127 characters (or not inside the host block, or
//    with a zero byte in it) is refused: both look-ups give -1.
//  - Send never raises SIGPIPE when the peer has gone: the call fails with
//    -1 instead of ending the host process.
//  - A connection accepted in the non-blocking form whose listener's flags
//    cannot be restored is closed (the result reports no descriptor).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/devices.h"
#include "vm/hostwrite.h"
#include "vm/irq.h"

namespace {

constexpr int namebufsize = 128;

// Copies the machine string at word address a into buf; false when it
// cannot be used as a name.
bool getname(word a, char* buf) {
  MachineString s;
  if (!read_machine_string(a, &s) || s.len > namebufsize - 1) return false;
  std::memcpy(buf, s.chars, (size_t)s.len);
  buf[s.len] = 0;
  return std::memchr(buf, 0, (size_t)s.len) == nullptr;
}

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Waits until s is ready for ev or ms (> 0) milliseconds have passed:
// 1 ready, 0 time-out, -1 failure.
int waitfd(int s, short ev, word ms) {
  if (s < 0) return -1;
  const int64_t end = now_ms() + ms;
  int64_t left = ms;
  for (;;) {
    struct pollfd pf;
    pf.fd = s;
    pf.events = ev;
    pf.revents = 0;
    int r = poll(&pf, 1, (int)left);
    if (r > 0) return (pf.revents & POLLNVAL) ? -1 : 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    left = end - now_ms();
    if (left <= 0) return 0;
  }
}

sockaddr_in inaddr(word a, word port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)(port & 0xFFFF));
  sa.sin_addr.s_addr = htonl((uint32_t)a);
  return sa;
}

word setopt(int s, int opt, word v) {
  int x = v;
  return setsockopt(s, SOL_SOCKET, opt, &x, sizeof x) == 0 ? 0 : -1;
}

// Restores the flags saved before a non-blocking call; true on success.
bool restore_flags(int s, int flags) { return fcntl(s, F_SETFL, flags) != -1; }

// Sets non-blocking mode; the previous flags go to *flags. False on failure.
bool set_nonblocking(int s, int* flags) {
  *flags = fcntl(s, F_GETFL);
  if (*flags == -1) return false;
  return fcntl(s, F_SETFL, *flags | O_NONBLOCK) != -1;
}

word connect_timed(int s, const sockaddr_in& sa, word ms) {
  int flags;
  if (!set_nonblocking(s, &flags)) return -1;
  if (connect(s, (const sockaddr*)&sa, sizeof sa) == 0) return restore_flags(s, flags) ? 0 : -1;
  if (errno != EINPROGRESS) return -1;
  int r = waitfd(s, POLLOUT, ms);
  if (r < 0) return -1;
  if (r == 0) return -2;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  return restore_flags(s, flags) ? 0 : -1;
}

void do_connect(word* pk) {
  int s = pk[pkt_arg1];
  sockaddr_in sa = inaddr(pk[pkt_arg2], pk[pkt_arg3]);
  word ms = pk[pkt_arg4];
  if (ms == 0) {
    pk[pkt_res1] = connect(s, (const sockaddr*)&sa, sizeof sa) == 0 ? 0 : -1;
    pk[pkt_res2] = 1;
  } else if (ms < 0) {
    pk[pkt_res1] = -1;
    pk[pkt_res2] = 0;
  } else {
    pk[pkt_res1] = connect_timed(s, sa, ms);
    pk[pkt_res2] = 0;
  }
}

// One blocking accept: the new descriptor (or -1) and the peer's address.
void accept_blocking(word* pk, int s) {
  sockaddr_in peer;
  std::memset(&peer, 0, sizeof peer);
  socklen_t len = sizeof peer;
  int fd = accept(s, (sockaddr*)&peer, &len);
  pk[pkt_res1] = fd;
  pk[pkt_res2] = (word)ntohl(peer.sin_addr.s_addr);
}

void do_accept(word* pk) {
  int s = pk[pkt_arg1];
  word ms = pk[pkt_arg4];
  if (ms == 0) {
    accept_blocking(pk, s);
  } else if (ms > 0) {
    int r = waitfd(s, POLLIN, ms);
    if (r < 0) {
      pk[pkt_res1] = 0;
      pk[pkt_res2] = 1;
    } else if (r == 0) {
      pk[pkt_res1] = 0;
      pk[pkt_res2] = -2;
    } else {
      accept_blocking(pk, s);
    }
  } else {
    int flags;
    if (!set_nonblocking(s, &flags)) {
      pk[pkt_res1] = 0;
      pk[pkt_res2] = 1;
      return;
    }
    int fd = accept(s, nullptr, nullptr);
    int err = errno;
    if (fd >= 0) {
      pk[pkt_res1] = fd;
      pk[pkt_res2] = -1;
    } else {
      pk[pkt_res1] = 0;
      pk[pkt_res2] = (err == EAGAIN || err == EWOULDBLOCK) ? -3 : 0;
    }
    if (!restore_flags(s, flags)) {
      if (fd >= 0) close(fd);
      pk[pkt_res1] = 0;
      pk[pkt_res2] = 0;
    }
  }
}

void do_recv(word* pk) {
  int s = pk[pkt_arg1];
  word b = pk[pkt_arg2], n = pk[pkt_arg3], ms = pk[pkt_arg4];
  if (!bytes_in_block(b, n)) {
    pk[pkt_res1] = -1;
    pk[pkt_res2] = 0;
    return;
  }
  uint8_t* buf = mem_bytes() + (size_t)b * 4;
  if (ms > 0) {
    int r = waitfd(s, POLLIN, ms);
    if (r <= 0) {
      pk[pkt_res1] = 0;
      pk[pkt_res2] = r == 0 ? -2 : 0;
      return;
    }
  }
  if (ms >= 0) {
    pk[pkt_res1] = (word)recv(s, buf, (size_t)n, 0);
    note_machine_write_bytes(4 * (int64_t)b, pk[pkt_res1]);
    pk[pkt_res2] = -1;
    return;
  }
  int flags;
  if (!set_nonblocking(s, &flags)) {
    pk[pkt_res1] = 0;
    pk[pkt_res2] = 0;
    return;
  }
  ssize_t r = recv(s, buf, (size_t)n, 0);
  int err = errno;
  note_machine_write_bytes(4 * (int64_t)b, r);
  if (r != -1) {
    pk[pkt_res1] = (word)r;
    pk[pkt_res2] = -1;
  } else {
    pk[pkt_res1] = 0;
    pk[pkt_res2] = (err == EAGAIN || err == EWOULDBLOCK) ? -3 : 0;
  }
  if (!restore_flags(s, flags)) {
    pk[pkt_res1] = 0;
    pk[pkt_res2] = 0;
  }
}

void do_send(word* pk) {
  int s = pk[pkt_arg1];
  word b = pk[pkt_arg2], n = pk[pkt_arg3];
  if (!bytes_in_block(b, n)) {
    pk[pkt_res1] = -1;
    return;
  }
  pk[pkt_res1] = (word)send(s, mem_bytes() + (size_t)b * 4, (size_t)n, MSG_NOSIGNAL);
}

// Serves the packet at word address p (no lock held).
void serve(word p, word devid) {
  word* pk = W + p;
  word type = pk[pkt_type];
  int s = pk[pkt_arg1];
  switch (type) {
    case Tcp_name2ipaddr: pk[pkt_res1] = name2ipaddr(pk[pkt_arg1]); break;
    case Tcp_name2port: pk[pkt_res1] = name2port(pk[pkt_arg1]); break;
    case Tcp_socket: pk[pkt_res1] = socket(AF_INET, SOCK_STREAM, 0); break;
    case Tcp_reuseaddr: pk[pkt_res1] = setopt(s, SO_REUSEADDR, pk[pkt_arg2]); break;
    case Tcp_sndbufsz: pk[pkt_res1] = setopt(s, SO_SNDBUF, pk[pkt_arg2]); break;
    case Tcp_rcvbufsz: pk[pkt_res1] = setopt(s, SO_RCVBUF, pk[pkt_arg2]); break;
    case Tcp_bind: {
      sockaddr_in sa = inaddr(pk[pkt_arg2], pk[pkt_arg3]);
      pk[pkt_res1] = bind(s, (const sockaddr*)&sa, sizeof sa) == 0 ? 0 : -1;
      break;
    }
    case Tcp_connect: do_connect(pk); break;
    case Tcp_listen: pk[pkt_res1] = listen(s, pk[pkt_arg2]) == 0 ? 0 : -1; break;
    case Tcp_accept: do_accept(pk); break;
    case Tcp_recv: do_recv(pk); break;
    case Tcp_send: do_send(pk); break;
    case Tcp_close: pk[pkt_res1] = close(s) == 0 ? 0 : -1; break;
    default:
      printf("tcpdev: Unknown pkt type %d in Devc_start dev %d\n", type, devid);
      break;
  }
  note_machine_write(p, pkt_words);
}

}  // namespace

word name2ipaddr(word a) {
  if (a == 0) return 0;
  char name[namebufsize];
  if (!getname(a, name)) return -1;
  struct in_addr in;
  if (inet_aton(name, &in)) return (word)ntohl(in.s_addr);
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
  word r = -1;
  if (res->ai_addr && res->ai_family == AF_INET)
    r = (word)ntohl(reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return r;
}

word name2port(word a) {
  if (a == 0) return -1;
  char name[namebufsize];
  if (!getname(a, name)) return -1;
  char* end = nullptr;
  long long v = strtoll(name, &end, 0);
  if (*end == 0) return (word)(int16_t)(uint16_t)(v & 0xFFFF);
  struct servent se, *res = nullptr;
  char tmp[1024];
  if (getservbyname_r(name, "tcp", &se, tmp, sizeof tmp, &res) != 0 || !res) return -1;
  return (word)ntohs((uint16_t)res->s_port);
}

int tcpdevcode(word* d) {
  const word dcbaddr = word_address(d);
  pthread_mutex_lock(&irq_mutex);
  const word d0 = d[dcb_devid];
  word op = d[dcb_op], arg = d[dcb_arg];
  d[dcb_op] = 0;
  d[dcb_arg] = 0;
  for (;;) {
    if (d[dcb_devid] != d0) {
      printf("tcpdevcode: bad DCB=%d devid=%d/%d op=%d arg=%d\n", dcbaddr, d0, d[dcb_devid], op, arg);
      pthread_mutex_unlock(&irq_mutex);
      return 0;
    }
    switch (op) {
      case 0:
      case Devc_create:
        break;
      case Devc_destroy:
        d[dcb_devid] = 0;
        pthread_mutex_unlock(&irq_mutex);
        return 0;
      case Devc_start: {
        word p = d[dcb_pkt];
        if (pkt_ok(p)) {
          pthread_mutex_unlock(&irq_mutex);
          serve(p, d0);
          pthread_mutex_lock(&irq_mutex);
          if (d[dcb_intson] != 0) postirq(d);
        }
        break;
      }
      default:
        printf("tcpdev: Unknown op %d\n", op);
        printf("tcpdevcode: devid=%d op=%d arg=%d\n", d0, op, arg);
        break;
    }
    while (d[dcb_op] == 0) devwait();
    op = d[dcb_op];
    arg = d[dcb_arg];
    d[dcb_op] = 0;
    d[dcb_arg] = 0;
  }
}
