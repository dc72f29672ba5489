// Benchmark driver: runs one benchmark program on one build and prints the
// answer, the wall time and (with --count) the number of VM instructions.
//
//   vmbench fib|loop|sieve fast|sup [n] [--count]
//
// --count runs the supervised build with a budget of 2^31-1 and reports how
// much of it was used, i.e. the exact number of VM instructions executed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/programs.h"
#include "vm/irq.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vmbench fib|loop|sieve fast|sup [n] [--count]\n");
    return 2;
  }
  std::string prog = argv[1], build = argv[2];
  bool count = false;
  long n = -1;
  for (int i = 3; i < argc; i++) {
    if (!strcmp(argv[i], "--count")) count = true;
    else n = atol(argv[i]);
  }
  if (n < 0) n = prog == "fib" ? 32 : prog == "loop" ? 100000000 : 10000000;
  word mupb = prog == "sieve" ? (word)n + 200000 : 200000;
  if (!alloc_memory(mupb, 0)) return 1;
  initdevices();
  for (int f = 0; f <= 50; f++) W[rootnode + f] = 0;
  const uint32_t origin = 4 * 4000;
  Code code = prog == "fib" ? fib_program(origin) : prog == "loop" ? loop_program(origin) : sieve_program(origin);
  code.place();
  const word glob = 3000, frame = 10000;
  W[glob] = 1000;
  W[glob + g_fib] = (word)code.at("fib" == prog ? "fib" : "start");
  W[frame + 3] = (word)n;
  if (prog == "sieve") W[frame + 4] = 100000;
  const word regs = 11;
  word budget = count ? 2147483647 : -1;
  word blk[9] = {0, 0, 0, frame * 4, glob * 4, 0, (word)code.at("start"), budget, 0};
  for (int i = 0; i < 9; i++) W[regs + i] = blk[i];
  auto t0 = std::chrono::steady_clock::now();
  int32_t rc = (build == "fast" && !count) ? omfast(regs, W) : interpret(regs, W);
  auto t1 = std::chrono::steady_clock::now();
  double secs = std::chrono::duration<double>(t1 - t0).count();
  if (rc != 0) {
    fprintf(stderr, "stopped with code %d at pc %d\n", rc, W[regs + r_pc]);
    return 1;
  }
  printf("%d\n", W[glob + g_result]);
  if (count) printf("vm instructions: %lld\n", (long long)2147483647 - W[regs + r_count]);
  fprintf(stderr, "%s %s: %.3f s\n", prog.c_str(), build.c_str(), secs);
  return 0;
}
