// Runs random system-call frames through the dispatcher on a fresh small
// machine. The input's first 256 bytes fill a buffer vector in the machine
// (names, strings, register blocks); the rest is a list of calls, each a
// call number and four argument words, every word either a raw value or an
// address aimed at the buffer, the frame, the global vector or the top of
// the block. After the calls every stream is closed and the machine is put
// back as it was set up.
//
// Calls that would act outside the machine are stubbed where they leave it,
// so their argument checks are still run: file opens give in-memory streams
// (a read gives a small segment file), deletes, renames, shell commands,
// dumps and running host code do nothing, waits end at once on a clock that
// the sleeps themselves advance, device threads are never started, and the
// console reads nothing. A nested interpreter runs with a small instruction
// budget, one level deep.
#include <pthread.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "devices/devices.h"
#include "runtime/alloc.h"
#include "runtime/image.h"
#include "services/syscalls.h"
#include "vm/interp.h"
#include "vm/irq.h"
#include "vm/machine.h"

namespace {

bool in_call = false;  // the stubs act only while a frame is dispatched
int nested = 0;
int64_t fake_usec = 1'800'000'000LL * 1'000'000;

const char segment_text[] = "000003E8 00000005 00000005 0000B29B 00000000 00000001\n";

word buffer = 0, frame = 0;
std::vector<word> fresh;

void fake_clock(int64_t* sec, int64_t* usec) {
  *sec = fake_usec / 1'000'000;
  *usec = fake_usec % 1'000'000;
}
void fake_sleep(int32_t ms) { fake_usec += (int64_t)(ms > 0 ? ms : 1) * 1000; }
int no_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

void setup() {
  ImageConfig cfg;
  cfg.memupb = 50000;
  cfg.tallyupb = 100;
  if (!build_image(cfg)) std::abort();
  buffer = getvec(70);
  frame = getvec(16);
  if (!buffer || !frame) std::abort();
  hostclock = fake_clock;
  hostsleep = fake_sleep;
  devthread_create = no_thread;
  // What the machine prints goes nowhere.
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  fresh.assign(W, W + blockupb + 1);
}

uint32_t take32(const uint8_t*& d, const uint8_t* end) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && d < end; i++) v |= (uint32_t)*d++ << (8 * i);
  return v;
}

word aimed(const uint8_t*& d, const uint8_t* end) {
  int kind = d < end ? *d++ : 0;
  uint32_t v = take32(d, end);
  switch (kind % 6) {
    case 0: return (word)v;
    case 1: return buffer + (word)(v % 80);          // a word address in or just past the buffer
    case 2: return (word)(v % 300) - 20;             // small numbers, handles, counts
    case 3: return blockupb - (word)(v % 24);        // the last words of the block
    case 4: return frame + (word)(v % 20);
    default: return globbase + (word)(v % 1010);
  }
}

}  // namespace

// The stubs. The linker sends these calls here (--wrap); outside a frame
// they go on to the real functions.
extern "C" {
FILE* __real_fopen(const char*, const char*);
int __real_remove(const char*);
int __real_rename(const char*, const char*);
int __real_system(const char*);
int __real_mprotect(void*, size_t, int);
int __real_pthread_cond_timedwait(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);

FILE* __wrap_fopen(const char* name, const char* mode) {
  if (!in_call) return __real_fopen(name, mode);
  if (mode[0] == 'r' && !std::strchr(mode, '+'))
    return fmemopen(const_cast<char*>(segment_text), sizeof segment_text - 1, "r");
  return fmemopen(nullptr, 4096, "w+");
}
int __wrap_remove(const char* name) { return in_call ? -1 : __real_remove(name); }
int __wrap_rename(const char* a, const char* b) { return in_call ? -1 : __real_rename(a, b); }
int __wrap_system(const char* cmd) { return in_call ? 0 : __real_system(cmd); }
int __wrap_mprotect(void* a, size_t n, int prot) { return in_call ? -1 : __real_mprotect(a, n, prot); }
int __wrap_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
  if (!in_call) return __real_pthread_cond_timedwait(c, m, t);
  return ETIMEDOUT;
}
}

// The machine's own functions (C++ names).
// Every file the services open goes through the host's open helper: the
// same in-memory streams as fopen above, and no descriptor.
extern "C" FILE* __real__Z12openhostfilePKcS0_(const char*, const char*);
extern "C" FILE* __wrap__Z12openhostfilePKcS0_(const char* name, const char* mode) {
  if (!in_call) return __real__Z12openhostfilePKcS0_(name, mode);
  return __wrap_fopen(name, mode);
}
extern "C" int __real__Z10openhostfdPKcij(const char*, int, unsigned);
extern "C" int __wrap__Z10openhostfdPKcij(const char* name, int flags, unsigned perm) {
  return in_call ? -1 : __real__Z10openhostfdPKcij(name, flags, perm);
}
extern "C" int32_t __wrap__Z10run_nestedi(int32_t regs) {
  if (nested > 0 || !in_block(regs, 9)) return 0;
  word& count = W[regs + r_count];
  if (count < 0 || count > 300) count = 300;
  nested++;
  int32_t r = interpret(regs, W);
  nested--;
  return r;
}
// A user's run reaches the host's files only through the confined opens:
// they find nothing here.
extern "C" int __wrap__Z14confine_openatiPKcij(int, const char*, int, unsigned) {
  errno = ENOENT;
  return -1;
}
extern "C" int __wrap__Z14confine_parentiPKcPS0_(int, const char*, const char**) {
  errno = ENOENT;
  return -1;
}
extern "C" void __wrap__Z7dumpmemPiii(word*, word, word) {}
extern "C" void __real__Z9msecdelayi(int32_t);
extern "C" void __wrap__Z9msecdelayi(int32_t n) {
  if (n <= 3000) __real__Z9msecdelayi(n);
}
extern "C" int __wrap__Z6Readchv() { return 255; }
extern "C" int __wrap__Z10pollReadchv() { return -3; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fresh.empty()) setup();
  std::memcpy(W, fresh.data(), fresh.size() * sizeof(word));
  tallylim = 0;
  result2 = 0;

  const uint8_t* d = data;
  const uint8_t* end = data + size;
  size_t fill = size < 256 ? size : 256;
  std::memcpy(mem_bytes() + 4 * (size_t)buffer, d, fill);
  d += fill;

  in_call = true;
  int calls = 0;
  while (d < end && calls++ < 64) {
    int sel = *d++;
    word n = sel < 140 ? sel : (sel == 140 ? -5 : (sel == 141 ? 1000 : (word)(sel % 70)));
    bool odd_frame = d < end && *d == 0xFF;
    if (odd_frame) d++;
    word p = odd_frame ? aimed(d, end) : frame;
    if (in_block(p, 8)) {
      W[p + 3] = n;
      for (int k = 1; k <= 4; k++) W[p + 3 + k] = aimed(d, end);
    }
    dosys(p, globbase);
  }
  // Every stream closed, the interrupt mutex given back.
  for (word h = 1; h <= sys_maxstreams; h++) {
    W[frame + 3] = 16;
    W[frame + 4] = h;
    dosys(frame, globbase);
  }
  machine_unlockirq();
  in_call = false;
  return 0;
}
