// libFuzzer harness for the compiling engine: the input becomes the code and
// data of a small machine and its registers; omfast and the compiling engine
// run the same image, and their result codes, registers and whole host
// blocks must be identical. When bit 0 of the input's Count is set, the run
// is supervised instead: `interpret` against the engine standing in for it,
// with a budget (or none) and perhaps a watched word, both taken from the
// input's Count.
//
// Runs are bounded as in the random-program tests: the host clock is
// replaced, its first reading asks for the next date stamp two polls later
// and its second sets the SIGINT flag, so every run stops within about 3000
// instructions. The real system-call handler is installed, with the stubs
// of fuzz/sysstubs.h for what acts outside the machine and no device
// threads, so that the services' writes into memory are compared too; the
// host state the services keep (streams, the second result, the task name,
// the prefix, the trace vector) is put back before each run.
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/tracevec.h"
#include "devices/devices.h"
#include "fuzz/sysstubs.h"
#include "services/syscalls.h"
#include "vm/interp.h"
#include "vm/irq.h"
#include "vm/jit/jit.h"
#include "vm/machine.h"


namespace {

int clock_reads = 0;
void fuzz_clock(int64_t* sec, int64_t* usec) {
  if (++clock_reads == 1) kcount = 2;
  else rootword(rtn_sigint) = -1;
  *sec = (int64_t)20000 * 86400;
  *usec = 0;
}

constexpr word mupb = 4000;
// Two host blocks: a small one, where compiled code tests every global's
// address, and one with a tally vector large enough for the globals to
// need no test (as in velmor), where calls through globals go straight to
// their entries and short callees are laid out inline. Bit 0 of the input's
// G picks one; in the large one, G is folded into the memory like P when
// bit 1 is set too (else nearly every G lies beyond where compiled code
// runs).
constexpr word small_tally = 1000, large_tally = 70000;

// How the image runs: unsupervised (omfast's semantics), or supervised
// with the watched word `watch` (-1: none).
struct Mode {
  bool sup = false;
  word watch = -1;
};

// Input layout: 9 register words (P and G folded into the memory), then the
// bytes of the memory proper from word 0 up; the rest stays 0xDEADC0DE.
void build(const uint8_t* data, size_t size, std::vector<word>& image, Mode& mode) {
  image.assign((size_t)blockupb + 1, (word)0xDEADC0DE);
  for (size_t w = (size_t)mupb + 1; w < image.size(); w++) image[w] = 0;
  image[tallyvec] = tallyupb;
  word regs[9] = {};
  size_t at = 0;
  for (int i = 0; i < 9 && at + 4 <= size; i++, at += 4) std::memcpy(&regs[i], data + at, 4);
  size_t n = std::min(size - at, (size_t)(mupb + 1) * 4);
  std::memcpy(image.data(), data + at, n);
  for (int f = 0; f <= 50; f++) image[rootnode + f] = 0;
  regs[r_p] = (word)(((uword)regs[r_p] % (uword)(mupb + 64)) * 4);
  if ((regs[r_g] & 3) == 3) regs[r_g] = (word)(((uword)regs[r_g] >> 2) % (uword)(mupb + 64) * 4);
  regs[r_pc] = (word)((uword)regs[r_pc] % (uword)(4 * mupb + 64));
  const uword raw = (uword)regs[r_count];
  mode.sup = raw & 1;
  mode.watch = -1;
  regs[r_count] = -1;
  if (mode.sup) {
    // Budgets across the first polls and system calls; words near P, in the
    // low cells the poll and the services write, or anywhere.
    if (!(raw & 2)) regs[r_count] = (word)((raw >> 2 & 0x3FFF) % 3000);
    const uword w = raw >> 16 & 0x1FFF;
    if (w < 4096) mode.watch = (word)(w % (uword)(mupb + 1));
    else if (w < 6144) mode.watch = (regs[r_p] >> 2) + (word)(w & 31) - 4;
    if (mode.watch > mupb) mode.watch = -1;
  }
  image[44] = regs[r_p];
  image[45] = regs[r_g];
  image[47] = regs[r_pc];
  for (int i = 0; i < 9; i++) image[11 + i] = regs[i];
}

int no_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// The services' host state as at the start of a run.
void reset_services() {
  svc::reset_services();  // every stream closed, no names, no user's folders
  machine_unlockirq();
  result2 = 0;
  for (word& t : taskname) t = 0;
  prefixstr = 0;
  tallylim = 0;
  std::memset(trvec, 0, sizeof trvec);
  trcount = -1;
}

int32_t run(const std::vector<word>& image, const Mode& mode, bool jit, std::vector<word>& after) {
  reset_services();
  std::copy(image.begin(), image.end(), W);
  clock_reads = 0;
  watchaddr = mode.watch >= 0 ? W + mode.watch : nullptr;
  watchval = mode.watch >= 0 ? W[mode.watch] : 0;
  tracing = 0;
  initdevices();
  stubs_on = true;
  int32_t rc = jit ? jit_run(11, W, mode.sup) : mode.sup ? interpret(11, W) : omfast(11, W);
  stubs_on = false;
  watchaddr = nullptr;
  tracing = 0;
  tallylim = 0;
  after.assign(W, W + blockupb + 1);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!alloc_memory(mupb, small_tally)) abort();
  hostclock = fuzz_clock;
  devthread_create = no_thread;
  set_syscall_handler(dosys);
  install_sys_stubs();
  stub_delay_limit = 0;
  // Keep the run's messages (SIGINT, bad PC) out of the fuzzer's output.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const word tally = size >= 20 && (data[16] & 1) ? large_tally : small_tally;
  if (tallyupb != tally && !alloc_memory(mupb, tally)) abort();
  std::vector<word> image, a, b;
  Mode mode;
  build(data, size, image, mode);
  int32_t rc_ref = run(image, mode, false, a);
  int32_t rc_jit = run(image, mode, true, b);
  if (rc_ref != rc_jit || a != b) {
    size_t w = 0;
    while (w < a.size() && a[w] == b[w]) w++;
    fprintf(stderr, "%s %d, jit %d, first differing word %zu\n", mode.sup ? "interpret" : "omfast", rc_ref, rc_jit, w);
    abort();
  }
  return 0;
}
