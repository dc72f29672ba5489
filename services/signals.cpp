#include "services/signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/kblib.h"
#include "services/dump.h"
#include "vm/hostwrite.h"
#include "vm/interp.h"
#include "vm/irq.h"
#include "vm/machine.h"

#if defined(__SANITIZE_THREAD__)
#define VELMOR_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMOR_TSAN_BUILD 1
#endif
#endif
#ifdef VELMOR_TSAN_BUILD
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

struct sigaction old_inthandler;
struct sigaction old_segvhandler;

// The handlers' only link to the signal thread. -1 while there is no thread
// to read it (not installed, or the pipe or the thread could not be made).
static volatile int sigpipe_wr = -1;
static int sigpipe_rd = -1;

static void say(const char* s) {
  size_t left = strlen(s);
  while (left > 0) {
    ssize_t r = write(1, s, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    s += r;
    left -= (size_t)r;
  }
}

static void set_last_pg() {
  host_put_word(rootnode + rtn_lastg, word_address(lastWg));
  host_put_word(rootnode + rtn_lastp, word_address(lastWp));
}

// The resident system may change the dump flag at any time.
static bool dumpflag_set() {
  return std::atomic_ref<word>(rootword(rtn_dumpflag)).load(std::memory_order_relaxed) != 0;
}

// The dump of the signal thread: a snapshot of a machine that is still
// running, so words may change while they are written out. That is the
// nature of this dump (the interpreter may be anywhere, even inside a
// system call that never returns); the race detector is told so.
static void snapshot_dump(word context) {
#ifdef VELMOR_TSAN_BUILD
  __tsan_ignore_thread_begin();
#endif
  set_last_pg();
  dumpmem(W, memupb, context);
#ifdef VELMOR_TSAN_BUILD
  __tsan_ignore_thread_end();
#endif
}

// Puts back the disposition kept in *old for sig and keeps the one it
// replaces there instead.
static void swap_disposition(int sig, struct sigaction* old) {
  struct sigaction was;
  if (sigaction(sig, old, &was) == 0) *old = was;
}

// Ends the process for the handlers: standard output flushed, terminal modes
// restored, status 0. The interpreter and the device threads are still
// running, so the process must not run static destructors under them: _exit
// instead of exit, with by hand what exit would do that matters here. The
// machine's own files need nothing: every write to them is flushed at once.
[[noreturn]] static void leave() {
  fflush(stdout);
  restore_terminal_signal_safe();
  _exit(0);
}

// The messages of one handler go out under the lock of standard output, so
// that no line of the machine's comes between them; the process ends without
// giving the lock back.

// The common end of both handlers, standard output locked: terminal back,
// the leaving message, the dump of the given context when the dump flag is
// set, and the exit.
[[noreturn]] static void leave_with_dump(word context) {
  close_keyb();
  fflush(stdout);
  restore_terminal_signal_safe();
  printf("\nLeaving Velmor\n");
  if (dumpflag_set()) {
    fflush(stdout);
    snapshot_dump(context);
    printf("\nMemory dumped to DUMP.mem, context=%d\n", context);
  }
  leave();
}

// Ends the interpreter's idle wait (sys_waitirq) at once, so that the key is
// taken at the next poll instead of when the wait runs out. The signal goes
// out under irq_mutex, which closes the gap between the wait's look at the
// flag and its sleep. The machine program may hold the mutex (sys_lockirq),
// even for ever if it stopped so: the lock is tried for a bounded time and
// the signal sent without it then, so a further key is never held up.
static void wake_idle_wait() {
  struct timespec dl;
  clock_gettime(CLOCK_REALTIME, &dl);
  dl.tv_nsec += 50 * 1000000L;
  if (dl.tv_nsec >= 1000000000L) {
    dl.tv_sec++;
    dl.tv_nsec -= 1000000000L;
  }
  bool locked = pthread_mutex_timedlock(&irq_mutex, &dl) == 0;
  pthread_cond_broadcast(&irq_cv);
  if (locked) pthread_mutex_unlock(&irq_mutex);
}

void inthandler(int) {
  flockfile(stdout);
  printf("\nSIGINT received\n");
  icount.store(0, std::memory_order_relaxed);
  kcount.store(0, std::memory_order_relaxed);
  std::atomic_ref<word> flag(W[rootnode + rtn_sigint]);
  if (flag.load() == 0) {
    // First key: the handler stays in place (putting back the old
    // disposition and installing this one again would leave a moment in
    // which a key gets the old one). The interpreter takes the flag at its
    // next poll and stops.
    fflush(stdout);
    funlockfile(stdout);
    flag.store(-1);
    wake_idle_wait();
    return;
  }
  // Second key before the interpreter took the first: a further key now
  // gets the disposition from before velmor, as does one during the dump.
  swap_disposition(SIGINT, &old_inthandler);
  printf("\nSecond SIGINT received\n");
  leave_with_dump(1);
}

void segvhandler(int) {
  flockfile(stdout);
  printf("\nSIGSEGV received\n");
  swap_disposition(SIGSEGV, &old_segvhandler);
  leave_with_dump(2);
}

// Hands the signal to the signal thread; false when there is none.
static bool hand_on(char c) {
  int fd = sigpipe_wr;
  if (fd < 0) return false;
  ssize_t r;
  do {
    r = write(fd, &c, 1);
  } while (r < 0 && errno == EINTR);
  // A full pipe (EAGAIN) means the thread has a backlog of keys already.
  return true;
}

static void on_sigint(int) {
  int e = errno;
  hand_on('I');
  errno = e;
}

static void on_sigsegv(int, siginfo_t* si, void*) {
  int e = errno;
  // Sent by a process (kill, sigqueue, tgkill): hand it to the thread.
  if (si && si->si_code <= 0 && hand_on('S')) {
    errno = e;
    return;
  }
  // A real fault in this process: returning would run the faulting
  // instruction again, and the faulting thread may hold any lock. Only
  // async-signal-safe calls from here: write, sigaction, tcsetattr, open,
  // write and close in dumpmem, _exit. Output still in the buffer of
  // standard output is lost.
  say("\nSIGSEGV received\n");
  sigaction(SIGSEGV, &old_segvhandler, nullptr);
  restore_terminal_signal_safe();
  say("\nLeaving Velmor\n");
  if (W && W[rootnode + rtn_dumpflag]) {
    set_last_pg();
    dumpmem(W, memupb, 2);
    say("\nMemory dumped to DUMP.mem, context=2\n");
  }
  _exit(0);
}

static void* signal_thread(void*) {
  for (;;) {
    char c;
    ssize_t n = read(sigpipe_rd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    if (c == 'I') inthandler(SIGINT);
    else segvhandler(SIGSEGV);
  }
}

// The pipe and the thread that reads it; false (and nothing left behind)
// when either cannot be made.
static bool start_signal_thread() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // The handlers must never block on a full pipe.
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  sigpipe_rd = fds[0];
  pthread_t t;
  if (pthread_create(&t, nullptr, signal_thread, nullptr) != 0) {
    close(fds[0]);
    close(fds[1]);
    sigpipe_rd = -1;
    return false;
  }
  // Under -v the interpreter thread may run with real-time scheduling; a
  // machine in a loop would then keep a signal thread of equal priority
  // off a single processor for ever. One step above it, when allowed.
  int policy;
  struct sched_param sp;
  if (pthread_getschedparam(pthread_self(), &policy, &sp) == 0 &&
      (policy == SCHED_FIFO || policy == SCHED_RR)) {
    if (sp.sched_priority < sched_get_priority_max(policy)) sp.sched_priority++;
    pthread_setschedparam(t, policy, &sp);
  }
  pthread_detach(t);
  sigpipe_wr = fds[1];
  return true;
}

void svc::install_signal_handlers() {
  bool thread = start_signal_thread();

  // An alternate stack for the interpreter thread (this one) lets the fault
  // path run even when the fault is a stack overflow.
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);

  // Without the signal thread SIGINT keeps its disposition (a key that
  // nothing would take must not be swallowed) and every SIGSEGV takes the
  // fault path.
  if (thread) {
    struct sigaction sa{};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_inthandler);
  }

  struct sigaction sv{};
  sv.sa_sigaction = on_sigsegv;
  sigemptyset(&sv.sa_mask);
  sv.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigaction(SIGSEGV, &sv, &old_segvhandler);
}
