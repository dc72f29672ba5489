// The console keyboard: character-at-a-time mode for standard input and
// single-byte reads from descriptor 0, blocking or without waiting.
//
// Choices made here:
//  - The attributes to restore are saved only once per process: a second
//    call of init_keyb (or set_input_mode) switches to raw mode again but
//    keeps the attributes from before the first call, and the restore at
//    exit is registered only once.
//  - If the attributes cannot be read, standard input is left as it is
//    (raw mode without a way back would leave a broken terminal).
//  - A one-byte read that fails (as opposed to end of input) returns 255,
//    like end of input, so that the read functions stay within 0 to 255.
//    A read interrupted by a signal is retried. If descriptor 0 has been
//    put into non-blocking mode by someone else, Readch waits for a byte
//    and pollReadch reports that none is ready.
//  - keyb_at_end() tells a caller whether a 255 was end of input (or a
//    failed read) rather than a byte 255.
#include "base/kblib.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

static struct termios saved_attributes;
// Set once saved_attributes holds the attributes from before raw mode. Both
// flags are read by signal handlers and by several threads (velmor's device
// thread and interpreter both read the console), hence lock-free atomics.
static_assert(std::atomic<int>::is_always_lock_free);
static std::atomic<int> attributes_saved{0};
static std::atomic<int> input_ended{0};

static void restore_at_exit() { reset_input_mode(); }

int set_input_mode() {
  if (!isatty(0)) return 0;

  if (!attributes_saved) {
    if (tcgetattr(0, &saved_attributes) != 0) return -1;
    attributes_saved = 1;
    atexit(restore_at_exit);
  }

  struct termios t;
  if (tcgetattr(0, &t) != 0) return -1;
  // Keep ISIG and every other flag: the interrupt character must still
  // raise the interrupt signal.
  t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return tcsetattr(0, TCSAFLUSH, &t);
}

int init_keyb() {
  set_input_mode();
  return 0;
}

int reset_input_mode() {
  // Nothing was saved: the terminal was never changed, so there is nothing
  // to put back (and writing an empty record would wreck it).
  if (!attributes_saved) return 0;
  return tcsetattr(0, TCSANOW, &saved_attributes);
}

int restore_terminal_signal_safe() {
  // Only tcsetattr, which may be called from a signal handler.
  if (!attributes_saved) return 0;
  int saved_errno = errno;
  int r = tcsetattr(0, TCSANOW, &saved_attributes);
  errno = saved_errno;
  return r;
}

int close_keyb() { return 0; }

int intflag() { return 0; }

int keyb_at_end() { return input_ended ? 1 : 0; }

// The one reader of descriptor 0 and the debugger's line being typed.
// Device threads go on reading while the process exits (its end stops
// them), so the reader's lock and condition are never destroyed: a static
// object's destructor would run under a thread still using it.
static std::mutex& rd_mutex = *new std::mutex;
static std::condition_variable& rd_cv = *new std::condition_variable;
static bool rd_busy = false;    // a thread is inside read(0)
static bool dbg_wants = false;  // the debugger waits for a line
static std::string dbg_typed;   // bytes for the debugger, up to a line feed
static bool dbg_ended = false;

// read(0) by one thread at a time. A byte read by the debugger, or by
// another thread while the debugger wants a line, is added to the line
// (and -4 returned, so that another thread's caller reads again).
static ssize_t read_byte(unsigned char* ch, bool for_debugger) {
  std::unique_lock<std::mutex> l(rd_mutex);
  rd_cv.wait(l, [] { return !rd_busy; });
  if (for_debugger && (!dbg_typed.empty() || dbg_ended)) return -5;  // handed over meanwhile
  if (!for_debugger && dbg_wants && (dbg_ended || dbg_typed.find('\n') != std::string::npos)) {
    // The debugger has its line already: let it take it first.
    rd_cv.wait(l, [] { return !dbg_wants; });
  }
  rd_busy = true;
  l.unlock();
  ssize_t n = read(0, ch, 1);
  int e = errno;
  l.lock();
  rd_busy = false;
  // Bytes for the debugger join its line while the lock is held, so that
  // they stay in the order they were read whichever thread read them.
  bool route = for_debugger || dbg_wants;
  if (route) {
    if (n == 1) dbg_typed += (char)*ch;
    else if (n == 0) dbg_ended = true;
  }
  rd_cv.notify_all();
  errno = e;
  return route && n >= 0 ? -4 : n;
}

// One read of one byte. Returns the byte, 255 at end of input or on a failed
// read, or -3 when the descriptor is non-blocking and has nothing (only when
// wait is false; with wait true it waits for readiness and tries again).
static int read_one(bool wait) {
  for (;;) {
    unsigned char ch = 0xff;
    ssize_t n = read_byte(&ch, false);
    if (n == -4) continue;
    if (n == 1) return ch;
    if (n == 0) {
      input_ended = 1;
      return 255;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait) return -3;
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(0, &rd);
      if (select(1, &rd, nullptr, nullptr, nullptr) >= 0 || errno == EINTR) continue;
    }
    input_ended = 1;
    return 255;
  }
}

int Readch() { return read_one(true); }

int Readblock(unsigned char* buf, int n) {
  for (;;) {
    std::unique_lock<std::mutex> l(rd_mutex);
    rd_cv.wait(l, [] { return !rd_busy; });
    if (dbg_wants) {
      // The debugger's routing works a byte at a time.
      l.unlock();
      int c = read_one(true);
      if (c == 255 && input_ended) return 0;
      buf[0] = (unsigned char)c;
      return 1;
    }
    rd_busy = true;
    l.unlock();
    ssize_t r = read(0, buf, (size_t)n);
    int e = errno;
    l.lock();
    rd_busy = false;
    rd_cv.notify_all();
    l.unlock();
    if (r > 0) return (int)r;
    if (r < 0 && e == EINTR) continue;
    if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(0, &rd);
      if (select(1, &rd, nullptr, nullptr, nullptr) >= 0 || errno == EINTR) continue;
    }
    input_ended = 1;
    return 0;
  }
}

int pollReadch() {
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(0, &rd);
  struct timeval tv;
  tv.tv_sec = 0;
  tv.tv_usec = 0;
  int r = select(1, &rd, nullptr, nullptr, &tv);
  if (r == 0) return -3;
  if (r < 0 || !FD_ISSET(0, &rd)) return -1;
  return read_one(false);
}

// Only async-signal-safe calls: tcsetattr, sigaction, sigprocmask, raise.
static void restore_and_reraise(int sig) {
  restore_terminal_signal_safe();
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);  // pending while blocked in this handler; delivered at the unblock
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

static void no_action(int) {}

void install_terminal_signals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = restore_and_reraise;
  sigfillset(&sa.sa_mask);  // nothing else runs while the terminal is put back
  for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal the program was started with ignored stays ignored.
    struct sigaction was;
    if (sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  struct sigaction pipe;
  memset(&pipe, 0, sizeof pipe);
  pipe.sa_handler = no_action;
  sigemptyset(&pipe.sa_mask);
  pipe.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &pipe, nullptr);
}

bool debugger_readline(std::string& line, void (*at_line_end)()) {
  line.clear();
  std::unique_lock<std::mutex> l(rd_mutex);
  dbg_wants = true;
  bool echo = isatty(0);
  for (;;) {
    // Take what the other reader handed over, then read for ourselves.
    while (!dbg_typed.empty()) {
      char c = dbg_typed[0];
      dbg_typed.erase(0, 1);
      if (c == '\r' || c == '\n') {
        if (at_line_end) at_line_end();
        if (echo) (void)!write(1, "\n", 1);
        dbg_wants = false;
        rd_cv.notify_all();
        return true;
      }
      if (c == 8 || c == 127) {
        if (!line.empty()) {
          line.pop_back();
          if (echo) (void)!write(1, "\b \b", 3);
        }
        continue;
      }
      line += c;
      if (echo) (void)!write(1, &c, 1);
    }
    if (dbg_ended) {
      dbg_wants = false;
      rd_cv.notify_all();
      return !line.empty();
    }
    if (rd_busy) {
      rd_cv.wait(l);
      continue;
    }
    l.unlock();
    unsigned char ch;
    ssize_t n = read_byte(&ch, true);
    l.lock();
    if (n == -4 || n == -5) {
      // the byte, or the end of input, is in dbg_typed and dbg_ended now
    } else if (n == -1 && errno == EAGAIN) {
      l.unlock();
      fd_set rd;
      FD_ZERO(&rd);
      FD_SET(0, &rd);
      select(1, &rd, nullptr, nullptr, nullptr);
      l.lock();
    } else if (n == 0 || (n == -1 && errno != EINTR)) {
      dbg_ended = true;
    }
  }
}

bool debugger_waiting() {
  std::lock_guard<std::mutex> l(rd_mutex);
  return dbg_wants;
}
