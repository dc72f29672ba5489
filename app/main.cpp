// velmor's entry point: the command line, the memory image, the boot of the
// five resident segments, the run of the interpreter and the exit status
// that the resident system leaves in global 137.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/kblib.h"
#include "debugger/hostdebug.h"
#include "devices/devices.h"
#include "runtime/alloc.h"
#include "runtime/filenames.h"
#include "runtime/image.h"
#include "runtime/segload.h"
#include "runtime/stdintext.h"
#include "services/dump.h"
#include "services/signals.h"
#include "services/syscalls.h"
#include "vm/interp.h"
#include "vm/irq.h"
#include "vm/machine.h"
#include "vm/jit/jit.h"

static const char* pathvar = "VELPATH";
static const char* const rootvar = "VELROOT";
static const char* const hdrsvar = "VELHDRS";
static const char* const scriptsvar = "VELSCRIPTS";
static int dumpflag = 0;

static void help() {
  printf("\nValid arguments:\n");
  puts("-h            Output this help information");
  puts("-m n          Set Ombra memory size to n words");
  puts("-t n          Set Tally vector size to n words");
  puts("-c args       Pass args to interpreter as standard input (executable bytecode)");
  puts("-- args       Pass args to interpreter standard input, then re-attach stdin");
  puts("-s file args  Invoke command interpreter on file with args (executable scripts)");
  puts("-omb name     Set the pathvar environment variable name");
  puts("-f            Trace the use of environment variables in pathinput");
  puts("-v            Trace the bootstrapping process");
  puts("-v -v         As -v, but also include some Ombra level tracing");
  puts("-d            Cause a dump of the Ombra memory to DUMP.mem");
  puts("              if a fault/error is encountered");
  puts("-slow         Force the slow interpreter to always be selected");
}

static void bad_size() {
  puts("Bad -m or -t size");
  exit(10);
}

// Decimal number as the options take it: leading blanks and a sign, digits
// up to the first other character; no number at all gives 0. A number
// beyond the word range is held at its end rather than cut to its low bits
// (4294967296 + 60000 must not pass for 60000).
static word decimal(const char* s) {
  long long v = strtoll(s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return (word)v;
}

static void parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (!strcmp(a, "-m") || !strcmp(a, "-t") || !strcmp(a, "-omb")) {
      // A value option as the last argument has no value: refuse it.
      if (i + 1 >= argc) bad_size();
      const char* v = argv[++i];
      if (!strcmp(a, "-m")) memupb = decimal(v);
      else if (!strcmp(a, "-t")) tallyupb = decimal(v);
      else {
        if (strlen(v) > 63) {
          printf("The name given with -omb is too long (at most 63 characters): %s\n", v);
          exit(10);
        }
        pathvar = v;
      }
    } else if (!strcmp(a, "-f")) {
      filetracing = 1;
    } else if (!strcmp(a, "-d")) {
      dumpflag = 1;
    } else if (!strcmp(a, "-slow")) {
      slowflag = 1;
    } else if (!strcmp(a, "-jit")) {
      jitflag = 1;
      if (!jit_supported()) {
        puts("-jit: no compiling engine for this host's processor; running the interpreter");
        jitflag = 0;
      }
    } else if (!strcmp(a, "-s")) {
      if (i + 1 >= argc) {
        fputs("missing parameter for -s\n", stderr);
        exit(255);
      }
      prepend_stdin("c", argc, argv, i);
      return;
    } else if (!strcmp(a, "--")) {
      reattach_stdin = 1;
      prepend_stdin(nullptr, argc, argv, i);
      return;
    } else if (!strcmp(a, "-c")) {
      prepend_stdin(nullptr, argc, argv, i);
      return;
    } else if (!strcmp(a, "-v")) {
      boottrace = 1;  // also after -vv: the later option wins
    } else if (!strcmp(a, "-vv")) {
      boottrace = 2;
    } else if (!strcmp(a, "-h")) {
      if (vdb::debug_help_wanted()) vdb::debug_help();
      else help();
      exit(0);
    } else if (int n = vdb::debug_option(argc, argv, i)) {
      i += n - 1;
    } else {
      printf("Unknown command option: %s\n", a);
      help();
      exit(0);
    }
  }
}

// Tries to run the interpreter thread under FIFO scheduling at the lowest
// FIFO priority and reports what it got. Failures are reported and ignored.
static void posix_report() {
  puts("\nThe following constants are defined:");
  puts("  _POSIX_THREADS");
  puts("  _POSIX_THREAD_PRIORITY_SCHEDULING");
  pthread_attr_t attr;
  bool have_attr = pthread_attr_init(&attr) == 0;
  if (!have_attr) puts("attr_init failed");
  int pmin = sched_get_priority_min(SCHED_FIFO);
  if (pmin == -1) puts("failed to get priority min");
  struct sched_param sp{};
  sp.sched_priority = pmin;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (rc != 0) {
    puts("setschedparam failed");
    printf("status=%d\n", rc);
    printf("ENOSYS=%d, ESRCH=%d, EINVAL=%d, ENOTSUP=%d, EPERM=%d\n", ENOSYS, ESRCH, EINVAL, ENOTSUP, EPERM);
  }
  int policy = SCHED_OTHER;
  struct sched_param got{};
  struct sched_param attrparam{};
  if (pthread_getschedparam(pthread_self(), &policy, &got) != 0 || !have_attr ||
      pthread_attr_getschedparam(&attr, &attrparam) != 0)
    puts("getschedparam failed");
  const char* name = policy == SCHED_FIFO ? "FIFO" : policy == SCHED_RR ? "RR" : policy == SCHED_OTHER ? "OTHER" : "Unknown";
  printf("Interpreter thread policy is: %s\n", name);
  printf("Interpreter priority is: %d\n", got.sched_priority);
  if (have_attr) pthread_attr_destroy(&attr);
}

static void boot_banner() {
  puts("\nvelmor 25 Jan 2012  11:09");
  const char* bytestr = "ABCD1234";
  word w0;
  memcpy(&w0, bytestr, 4);
  printf("bytestr=%s word 0 = %8X\n", bytestr, (unsigned)w0);
  puts("BIGENDER is not defined");
  printf("sizeof(int)        = %d\n", 4);
  printf("sizeof(long)       = %d\n", 4);
  printf("sizeof(TESLWORD)   = %d\n", 4);
  printf("sizeof(TESLWORD *) = %d\n", 4);
  printf("FormD is \"%s\"\n", "d");
  printf("FormX is \"%s\"\n", "X");
}

static void fail(const char* line) {
  puts(line);
  exit(20);
}

static void boot_resident() {
  word boot = loadseg("sysomb/boot");
  if (!boot) fail("Trouble with boot");
  rootword(rtn_bootseg) = globin(boot, globbase);
  if (!rootword(rtn_bootseg)) fail("Can't globin boot");
  if (boottrace > 0) puts("sysomb/boot loaded successfully");

  word klib = loadseg("sysomb/klib");
  if (!klib) fail("Trouble with klib");
  if (boottrace > 0) puts("sysomb/klib loaded successfully");
  rootword(rtn_klibseg) = globin(klib, globbase);
  if (!rootword(rtn_klibseg)) fail("Can't globin klib");

  word blib = loadseg("sysomb/blib");
  if (!blib) fail("Can't load sysomb/blib");
  if (boottrace > 0) puts("sysomb/blib loaded successfully");
  word syslib = loadseg("sysomb/syslib");
  if (!syslib) fail("Can't load sysomb/syslib");
  concatsegs(blib, syslib);
  if (boottrace > 0) puts("sysomb/syslib loaded successfully");
  word dlib = loadseg("sysomb/dlib");
  if (!dlib) fail("Can't load sysomb/dlib");
  concatsegs(blib, dlib);
  if (boottrace > 0) puts("sysomb/dlib loaded successfully");
  rootword(rtn_blibseg) = globin(blib, globbase);
  if (!rootword(rtn_blibseg)) fail("Can't globin {blib,syslib,dlib}");
}

// The interpreter has returned, but device threads may still write DCBs
// and packets (under irq_mutex), and the signal thread sets the interrupt
// flag: the dump takes the flag's last write in and holds the lock, so that
// no device changes the memory while it is written out. The machine program
// may have stopped while holding the lock itself (sys_lockirq); this thread
// then owns it already.
static void closing_dump() {
  std::atomic_ref<word>(rootword(rtn_sigint)).load(std::memory_order_acquire);
  bool lock = !machine_holds_irq();
  if (lock) pthread_mutex_lock(&irq_mutex);
  dumpmem(W, memupb, 3);
  if (lock) pthread_mutex_unlock(&irq_mutex);
}

int main(int argc, char** argv) {
  // The services the machine reaches: the system calls, and the start-up
  // text as the terminal-input device's first input.
  set_syscall_handler(dosys);
  ttyin_text = stdintext_take;
  conin_text = stdintext_take_block;
  taskname[0] = taskname[1] = taskname[2] = taskname[3] = 0;
  parse_args(argc, argv);
  vdb::debug_configure();

  if (boottrace > 0) {
    printf("Boot tracing level is set to %d\n", boottrace);
    posix_report();
  }
  if (memupb <= 49999 || tallyupb < 0) bad_size();
  if (boottrace) boot_banner();

  ImageConfig cfg;
  cfg.memupb = memupb;
  cfg.tallyupb = tallyupb;
  cfg.rootvar = rootvar;
  cfg.pathvar = pathvar;
  cfg.hdrsvar = hdrsvar;
  cfg.scriptsvar = scriptsvar;
  cfg.boottrace = boottrace;
  cfg.filetracing = filetracing;
  cfg.dumpflag = dumpflag;
  if (!build_image(cfg)) {
    puts("Insufficient memory for memvec");
    exit(0);
  }
  if (boottrace > 0) {
    printf("Rootnode allocated at %d\n", rootnode);
    puts("Loading all resident programs and libraries");
  }
  boot_resident();
  svc::install_signal_handlers();
  install_terminal_signals();  // the terminal comes back on TERM, HUP, QUIT; PIPE is harmless

  word* G = W + globbase;
  rootword(rtn_glob3) = G[gl_glob3];
  G[gl_currco] = 0;
  G[gl_global8] = 0;
  word* R = W + boot_regs;
  R[r_a] = 0;
  R[r_b] = 0;
  R[r_c] = 0;
  R[r_p] = stackbase * 4;
  R[r_g] = globbase * 4;
  R[r_st] = 2;
  R[r_pc] = G[gl_start];
  R[r_count] = -1;
  R[r_mw] = 0;

  initdevices();
  init_keyb();
  if (boottrace > 0) puts("Calling the interpreter");
  if (boottrace > 1) {
    puts("Turning instruction tracing on");
    tracing = 1;
  }
  // With -jit the boot run (no -slow, no tracing, no debugger) runs in the
  // compiling engine, which stands in for `interpret`.
  const bool jit = jitflag && !slowflag && !tracing && !vdb::debug_active();
  int32_t res = vdb::debug_active() ? vdb::debug_run(boot_regs)
                : jit                 ? jit_run(boot_regs, W, true)
                                      : interpret(boot_regs, W);
  if (boottrace > 0) printf("interpreter returned control to tarnhost, res=%d\n", res);
  close_keyb();
  if (res != 0) {
    printf("\nExecution finished, return code %d\n", res);
    if (rootword(rtn_dumpflag)) {
      closing_dump();
      puts("\nVelmor memory dumped to DUMP.mem, context=3");
    }
  }
  printf("\n");
  fflush(stdout);
  exit(G[gl_exitcode]);
}
