// The connection side of veltalk: name and port look-up, client, server,
// the copy loop and the interrupt handler.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "base/kblib.h"
#include "connector/veltalk.h"

volatile sig_atomic_t connsock = 0;
struct sigaction old_inthandler;
int local_echo = 1;
const char echo_request[] = "\x1b[12h";

// Bytes taken from the socket in one round at most (then the keys' turn).
constexpr size_t drain_bound = 1 << 20;

static void errline(int e) { printf("Error %d: %s\n", e, strerror(e)); }

int name2ipaddr(const char* name) {
  if (!name) return 0;
  printf("name2ipaddr: %s\n", name);

  struct in_addr a;
  if (inet_aton(name, &a)) return (int)ntohl(a.s_addr);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
  uint32_t addr = ntohl(((struct sockaddr_in*)res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return (int)addr;
}

int name2port(const char* s) {
  if (!s) return -1;
  char* end = nullptr;
  long v = strtol(s, &end, 0);
  // Ports above 32767 come back negative: 40000 gives -25536. sockaddr_of casts to uint16_t before
  // htons, which restores 40000, so a negative result must not be taken for failure.
  if (*end == '\0') return (int16_t)(uint16_t)((unsigned long)v & 0xffff);
  struct servent* se = getservbyname(s, "tcp");
  if (!se) return -1;
  return ntohs((uint16_t)se->s_port);
}

static struct sockaddr_in sockaddr_of(int ipaddr, int port) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl((uint32_t)ipaddr);
  return sa;
}

// On a signal nanosleep stores the remaining time in ts, so the retry sleeps only what is left.
static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void inthandler(int) {
  // Only async-signal-safe calls from here on.
  sigaction(SIGINT, &old_inthandler, nullptr);
  // 0 means no connection, so descriptor 0 is never closed here.
  int s = connsock;
  if (s > 0) close(s);
  close_keyb();
  restore_terminal_signal_safe();
  // _exit runs no exit handlers and flushes no stdio buffers, neither being allowed in a signal
  // handler. That is why the terminal is restored explicitly just before.
  _exit(0);
}

void install_inthandler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = inthandler;
  sigfillset(&sa.sa_mask);  // no second signal runs the handler again
  sigaction(SIGINT, &sa, &old_inthandler);
}

void keep_carriage_return() {
  if (!isatty(0)) return;
  struct termios t;
  if (tcgetattr(0, &t) != 0) return;
  // ICRNL turns a typed 13 into 10 and IGNCR drops it; copydata tests for 13. The other modes stay
  // as tcgetattr found them, so this has to follow whatever sets raw mode.
  t.c_iflag &= ~(tcflag_t)(ICRNL | IGNCR);
  tcsetattr(0, TCSANOW, &t);
}

// Standard output gone (a closed pipe, a hung-up terminal): nobody can see
// the connection any more, so the program ends, with the terminal modes put
// back by the exit handler. A write that would only have had to wait is no
// failure.
static void screen_check(int s) {
  if (!ferror(stdout)) return;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    clearerr(stdout);
    return;
  }
  connsock = 0;
  close(s);
  close_keyb();
  exit(0);
}

int copydata(int s) {
  connsock = s;
  install_inthandler();
  bool keys = true;  // cleared when standard input has ended

  if (!local_echo) {
    // The peer is to echo. A failure shows in the first receive or send.
    (void)!send(s, echo_request, sizeof echo_request - 1, MSG_NOSIGNAL);
  }

  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    int r;
    if (s < 0 || s >= FD_SETSIZE) {
      // Out of range for a descriptor set: report it as a failed select.
      errno = EBADF;
      r = -1;
    } else {
      FD_SET(s, &rd);
      struct timeval tv;
      tv.tv_sec = 0;
      tv.tv_usec = 5000;
      r = select(s + 1, &rd, nullptr, nullptr, &tv);
      if (r < 0 && errno == EINTR) continue;  // not a failure: look again
    }
    if (r < 0) {
      errline(errno);
      printf("\nError: select(%d ...) returned %d\n", s, r);
      fflush(stdout);
      return 0;
    }

    if (r > 0 && FD_ISSET(s, &rd)) {
      // Everything the socket holds now, 127 bytes per receive call, up to
      // a bound per round so that keys are still read during a flood. The
      // first call is the one select promised; the others do not wait.
      size_t got = 0;
      for (;;) {
        unsigned char buf[127];
        ssize_t n = recv(s, buf, sizeof buf, got == 0 ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && got > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n == 0) {
          printf("\nremote host disconnected\n\r");
          fflush(stdout);
          return 0;
        }
        if (n < 0) {
          int e = errno;
          errline(e);
          printf("\nError: recv(%d ...) returned %d\n\r", s, (int)n);
          fflush(stdout);
          return 0;
        }
        fwrite(buf, 1, (size_t)n, stdout);
        got += (size_t)n;
        if (got >= drain_bound) break;
      }
      fflush(stdout);
      screen_check(s);
    }

    while (keys) {
      int k = pollReadch();
      if (k == -3) break;
      // A failed readiness test, or standard input at its end, would give a
      // byte on every call: stop this round (and, at the end, all rounds).
      if (k < 0) break;
      if (k == 255 && keyb_at_end()) {
        keys = false;
        break;
      }
      unsigned char b;
      if (k == 13) {
        if (local_echo) {
          putchar('\n');
          putchar('\r');
        }
        b = 13;
      } else {
        if (local_echo) putchar(k);
        b = (unsigned char)(k & 0xff);
      }
      // MSG_NOSIGNAL: a peer that has gone makes the send fail, it does not
      // kill veltalk with the terminal still in raw mode.
      ssize_t sent = send(s, &b, 1, MSG_NOSIGNAL);
      int e = errno;
      fflush(nullptr);
      screen_check(s);
      if (sent < 0) {
        errline(e);
        printf("\nerror: send(%d ...) failure\n", s);
        fflush(stdout);
        break;
      }
    }

    sleep_ms(2);
  }
}

int client(int ipaddr, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    errline(errno);
    printf("\nsocket call failed");
  }

  int one = 1;
  // A failed socket call ends here too: with s = -1 setsockopt fails, and the test below keeps
  // close away from -1.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
    errline(errno);
    printf("\nreuseaddr failed");
    if (s >= 0) close(s);
    return 0;
  }

  struct sockaddr_in sa = sockaddr_of(ipaddr, port);
  if (connect(s, (struct sockaddr*)&sa, sizeof sa) < 0) {
    errline(errno);
    printf("\nconnect failed");
    close(s);
    return 0;
  }

  printf("Client connection established via socket %d\n\r", s);
  fflush(stdout);
  copydata(s);
  // Cleared before close, so that an interrupt in between cannot make inthandler close a number
  // that is already released.
  connsock = 0;
  close(s);
  return 0;
}

// Serves one connection after another, with a new listening socket for each, and returns 0 only
// when a socket call fails.
int server(int ipaddr, int port) {
  for (;;) {
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) {
      errline(errno);
      printf("socket call failed\n");
    }

    int one = 1;
    // Without this, bind on the next pass could fail while the previous connection's port is still
    // in TIME_WAIT.
    if (setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
      errline(errno);
      printf("reuseaddr failed\n");
      if (ls >= 0) close(ls);
      return 0;
    }

    struct sockaddr_in sa = sockaddr_of(ipaddr, port);
    if (bind(ls, (struct sockaddr*)&sa, sizeof sa) < 0) {
      errline(errno);
      printf("bind failed, sock=%d ipaddr=%08x port=%d\n", ls, (unsigned)ipaddr, port);
      close(ls);
      return 0;
    }

    printf("Waiting for a connection request\n\r");
    fflush(stdout);

    if (listen(ls, 5) < 0) {
      errline(errno);
      printf("listen failed\n");
      close(ls);
      return 0;
    }

    int cs = accept(ls, nullptr, nullptr);
    if (cs < 0) {
      errline(errno);
      printf("accept failed\n");
      close(ls);
      return 0;
    }

    // No further connection is accepted while this one is copied.
    close(ls);

    printf("Server accepted connection via socket %d\n\r", cs);
    fflush(stdout);
    copydata(cs);
    printf("server: return from copydata -- closing socket %d\n\r", cs);
    connsock = 0;
    close(cs);
    printf("connection closed\n");
    fflush(stdout);
  }
}
