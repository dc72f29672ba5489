// Benchmark driver: loads the assembled benchmark programs, runs one of them
// on one build and prints the answer; the wall time goes to standard error.
//
//   vmbench fib|loop|sieve fast|sup|task|jit|jittask [n] [--count] [--vel|--vel-checked]
//
// task runs the supervised build as the resident system runs a task: a
// watchpoint on the word past the frame stack and a budget of 2^31-1;
// jittask runs the compiling engine as that supervised build.
//
// --vel runs the programs compiled from bench.vel instead of bench.oms;
// --vel-checked the same compiled with the frame check at each entry.
// --count runs the supervised build with a budget of 2^31-1 and reports how
// much of it was used, i.e. the exact number of VM instructions executed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/alloc.h"
#include "runtime/image.h"
#include "runtime/segload.h"
#include "services/syscalls.h"
#include "vm/interp.h"
#include "vm/irq.h"
#include "vm/jit/jit.h"

// Global numbers of bench.oms.
constexpr int g_result = 201, g_fibmain = 210, g_loopmain = 211, g_sievemain = 212;

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vmbench fib|loop|sieve fast|sup|task|jit|jittask [n] [--count] [--vel|--vel-checked]\n");
    return 2;
  }
  std::string prog = argv[1], build = argv[2];
  bool count = false;
  const char* segment = BENCH_SEGMENT;
  long n = -1;
  for (int i = 3; i < argc; i++) {
    if (!strcmp(argv[i], "--count")) count = true;
    else if (!strcmp(argv[i], "--vel")) segment = BENCH_VEL_SEGMENT;
    else if (!strcmp(argv[i], "--vel-checked")) segment = BENCH_VEL_CHECKED_SEGMENT;
    else n = atol(argv[i]);
  }
  if (n < 0) n = prog == "fib" ? 32 : prog == "loop" ? 100000000 : 10000000;
  ImageConfig cfg;
  cfg.memupb = prog == "sieve" ? (word)n + 200000 : 200000;
  cfg.tallyupb = 0;
  if (!build_image(cfg)) return 1;
  initdevices();
  word seg = loadseg(segment);
  if (!seg || !globin(seg, globbase)) {
    fprintf(stderr, "cannot load %s\n", segment);
    return 1;
  }
  word* G = W + globbase;
  int entry = prog == "fib" ? g_fibmain : prog == "loop" ? g_loopmain : g_sievemain;
  word frame = getvec(1000);
  G[220] = frame + 1000;  // the frame check's limit (programs compiled with it)
  W[frame + 3] = (word)n;
  if (prog == "sieve") W[frame + 4] = getvec((word)n);
  const word regs = boot_regs;
  const bool task = build == "task" || build == "jittask";
  word budget = count || task ? 2147483647 : -1;
  if (task) {
    // The watched word lies just past the frame stack, as a task's stack
    // guard does; the program never writes it.
    watchaddr = W + frame + 1000;
    watchval = *watchaddr;
  }
  // A holds the first argument too, as after a call.
  word blk[9] = {(word)n, 0, 0, frame * 4, globbase * 4, 0, G[entry], budget, 0};
  for (int i = 0; i < 9; i++) W[regs + i] = blk[i];
  set_syscall_handler(dosys);
  auto t0 = std::chrono::steady_clock::now();
  int32_t rc = count                ? interpret(regs, W)
               : build == "fast"    ? omfast(regs, W)
               : build == "jit"     ? jit_run(regs, W, false)
               : build == "jittask" ? jit_run(regs, W, true)
                                    : interpret(regs, W);
  auto t1 = std::chrono::steady_clock::now();
  if (rc != 0) {
    fprintf(stderr, "stopped with code %d at pc %d\n", rc, W[regs + r_pc]);
    return 1;
  }
  printf("%d\n", G[g_result]);
  if (count) printf("vm instructions: %lld\n", (long long)2147483647 - W[regs + r_count]);
  fprintf(stderr, "%s %s: %.6f s\n", prog.c_str(), build.c_str(), std::chrono::duration<double>(t1 - t0).count());
  if (build == "jit" && getenv("VMBENCH_JITDUMP")) jit_dump_code(getenv("VMBENCH_JITDUMP"));
  if (build == "jit" && getenv("VMBENCH_JITSTATS"))
    fprintf(stderr, "jit: %llu blocks, %llu bytes compiled in %.1f us, %llu single steps, %llu flushes\n",
            (unsigned long long)jitstats.blocks, (unsigned long long)jitstats.bytes, jitstats.compile_ns / 1000.0,
            (unsigned long long)jitstats.steps, (unsigned long long)jitstats.flushes);
  return 0;
}
