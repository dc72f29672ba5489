#include "services/signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/kblib.h"
#include "services/dump.h"
#include "vm/interp.h"
#include "vm/machine.h"

struct sigaction old_inthandler;
struct sigaction old_segvhandler;

static int sigpipe[2] = {-1, -1};

static void say(const char* s) {
  ssize_t r = write(1, s, strlen(s));
  (void)r;
}

static void set_last_pg() {
  rootword(rtn_lastg) = word_address(lastWg);
  rootword(rtn_lastp) = word_address(lastWp);
}

// Ends the process the way normal exit would for the user: output flushed,
// terminal modes restored, status 0. _exit keeps other threads' static
// objects out of the way of the interpreter thread, which is still running.
static void leave() {
  fflush(stdout);
  restore_terminal_signal_safe();
  _exit(0);
}

void inthandler(int) {
  printf("\nSIGINT received\n");
  icount.store(0, std::memory_order_relaxed);
  kcount.store(0, std::memory_order_relaxed);
  std::atomic_ref<word> flag(W[rootnode + rtn_sigint]);
  if (flag.load() == 0) {
    flag.store(-1);
    fflush(stdout);
    return;
  }
  printf("\nSecond SIGINT received\n");
  close_keyb();
  printf("\nLeaving Velmor\n");
  if (rootword(rtn_dumpflag)) {
    set_last_pg();
    dumpmem(W, memupb, 1);
    printf("\nMemory dumped to DUMP.mem, context=1\n");
  }
  leave();
}

void segvhandler(int) {
  printf("\nSIGSEGV received\n");
  close_keyb();
  printf("\nLeaving Velmor\n");
  if (rootword(rtn_dumpflag)) {
    set_last_pg();
    dumpmem(W, memupb, 2);
    printf("\nMemory dumped to DUMP.mem, context=2\n");
  }
  leave();
}

static void on_sigint(int) {
  int e = errno;
  char c = 'I';
  ssize_t r = write(sigpipe[1], &c, 1);
  (void)r;
  errno = e;
}

static void on_sigsegv(int, siginfo_t* si, void*) {
  int e = errno;
  if (si && si->si_code <= 0) {
    // Sent by a process (kill, sigqueue, tgkill): hand it to the thread.
    char c = 'S';
    ssize_t r = write(sigpipe[1], &c, 1);
    (void)r;
    errno = e;
    return;
  }
  // A real fault in this process: only async-signal-safe calls from here.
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
    ssize_t n = read(sigpipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    if (c == 'I') inthandler(SIGINT);
    else segvhandler(SIGSEGV);
  }
}

void install_signal_handlers() {
  if (pipe(sigpipe) != 0) return;
  pthread_t t;
  pthread_create(&t, nullptr, signal_thread, nullptr);
  pthread_detach(t);

  // An alternate stack lets the fault path run even when the fault is a
  // stack overflow.
  static char altstack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof altstack;
  sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &old_inthandler);

  struct sigaction sv{};
  sv.sa_sigaction = on_sigsegv;
  sigemptyset(&sv.sa_mask);
  sv.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigaction(SIGSEGV, &sv, &old_segvhandler);
}
