// The block console devices: console input (type 7) and console output
// (type 8). Each packet names a byte range of machine memory, so a whole
// buffer moves per packet and per interrupt, where the terminal devices move
// one character.
//
// Choices made here:
//  - Both devices take work as the file-operation device does: Devc_start
//    with a packet in dcb_pkt, dcb_op taken and reset; the completion posts
//    when dcb_intson is on. Other commands are ignored.
//  - A range is a buffer word address, a byte offset from it and a count;
//    all of its bytes must lie inside the machine memory (negative offsets
//    and counts are refused). A bad range completes with pkt_res1 = -1 and
//    nothing read or written.
//  - Console input reads the start-up text first, a block never mixing it
//    with standard input (pkt_res2 says which it came from), then standard
//    input: what is there, at least one byte. The blocking read happens in
//    the device thread, never in the interpreter. It waits for input with
//    poll beside a pipe of its own, so Devc_destroy ends it at once even
//    when no byte ever comes.
//  - Console output writes the range with write(2) on descriptor 1 after
//    standard output's own buffer (host messages) has gone, so the order of
//    lines stays; nothing is held in the host, so nothing is left to lose
//    when the process ends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "base/kblib.h"
#include "devices/devices.h"
#include "vm/irq.h"
#include "vm/hostwrite.h"

ConsoleTextBlockSource conin_text = nullptr;

namespace {

// The wake pipes of the console-input devices, by DCB. Guarded by
// irq_mutex.
struct WakePipe {
  word dcb = 0;
  int rd = -1, wr = -1;
};
WakePipe wakes[devtabsize];

WakePipe* wake_of(word dcb) {
  for (WakePipe& w : wakes)
    if (w.rd >= 0 && w.dcb == dcb) return &w;
  return nullptr;
}

// Byte address of a range, or -1 when the range is not wholly inside the
// memory.
int64_t range_start(word buf, word off, word n) {
  if (buf < 0 || off < 0 || n < 0) return -1;
  int64_t ba = 4 * (int64_t)buf + off;
  if (ba + n > ((int64_t)blockupb + 1) * 4) return -1;
  return ba;
}

// Waits until descriptor 0 is readable or the wake pipe has a byte; false
// for the wake.
bool wait_input(int wakefd) {
  for (;;) {
    struct pollfd f[2] = {{0, POLLIN, 0}, {wakefd, POLLIN, 0}};
    int r = poll(f, wakefd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let the read report what is wrong
    if (wakefd >= 0 && (f[1].revents & POLLIN)) return false;
    if (f[0].revents) return true;
  }
}

}  // namespace

word console_write_range(word buf, word off, word n) {
  int64_t ba = range_start(buf, off, n);
  if (ba < 0) return -1;
  const uint8_t* b = mem_bytes() + ba;
  flockfile(stdout);
  fflush(stdout);
  word done = 0;
  while (done < n) {
    ssize_t r = write(1, b + done, (size_t)(n - done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += (word)r;
  }
  funlockfile(stdout);
  return done;
}

word console_read_range(word buf, word off, word n, word* from_text, int wakefd) {
  *from_text = 0;
  int64_t ba = range_start(buf, off, n);
  if (ba < 0 || n == 0) return -1;
  uint8_t* b = mem_bytes() + ba;
  int got = conin_text ? conin_text(b, n) : kbd_next;
  if (got == -1) {
    *from_text = 1;
    return 0;
  }
  if (got > 0) {
    *from_text = 1;
  } else {
    if (!wait_input(wakefd)) return -2;
    got = Readblock(b, n);
  }
  note_machine_write_bytes(ba, got);
  return got;
}

void console_input_interrupt(word dcb) {
  if (WakePipe* w = wake_of(dcb)) {
    char c = 1;
    (void)!write(w->wr, &c, 1);
  }
}

// The common loop of both devices: serve(p, wakefd) does one packet and
// returns false when the device is to end without posting.
template <class Serve>
static int condev_loop(word* d, word dcb, int wakefd, Serve serve) {
  pthread_mutex_lock(&irq_mutex);
  for (;;) {
    word op = d[dcb_op];
    d[dcb_op] = 0;
    if (op == Devc_destroy) break;
    if (op == Devc_start) {
      word p = d[dcb_pkt];
      if (pkt_ok(p)) {
        pthread_mutex_unlock(&irq_mutex);
        bool post = serve(p, wakefd);
        pthread_mutex_lock(&irq_mutex);
        if (!post) break;
        if (d[dcb_intson] != 0) postirq(d);
      }
    }
    while (d[dcb_op] == 0) devwait();
  }
  WakePipe* w = wake_of(dcb);
  if (w) {
    close(w->rd);
    close(w->wr);
    *w = WakePipe{};
  }
  pthread_mutex_unlock(&irq_mutex);
  return 0;
}

int conincode(word* d) {
  const word dcb = word_address(d);
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    pthread_mutex_lock(&irq_mutex);
    WakePipe* w = nullptr;
    for (WakePipe& x : wakes)
      if (x.rd < 0) {
        w = &x;
        break;
      }
    if (w) *w = {dcb, fds[0], fds[1]};
    pthread_mutex_unlock(&irq_mutex);
    if (!w) {
      close(fds[0]);
      close(fds[1]);
      fds[0] = -1;
    }
  }
  return condev_loop(d, dcb, fds[0], [](word p, int wakefd) {
    word src = 0;
    word r = console_read_range(W[p + pkt_arg1], W[p + pkt_arg2], W[p + pkt_arg3], &src, wakefd);
    if (r == -2) return false;  // woken by Devc_destroy
    W[p + pkt_res1] = r;
    W[p + pkt_res2] = src;
    note_machine_write(p, pkt_words);
    return true;
  });
}

int conoutcode(word* d) {
  return condev_loop(d, word_address(d), -1, [](word p, int) {
    W[p + pkt_res1] = console_write_range(W[p + pkt_arg1], W[p + pkt_arg2], W[p + pkt_arg3]);
    W[p + pkt_res2] = 0;
    note_machine_write(p, pkt_words);
    return true;
  });
}
