// Runs random system-call frames through the dispatcher on a fresh small
// machine. The input's first 256 bytes fill a buffer vector in the machine
// (names, strings, register blocks); the rest is a list of calls, each a
// call number and four argument words, every word either a raw value or an
// address aimed at the buffer, the frame, the global vector or the top of
// the block. After the calls every stream is closed and the machine is put
// back as it was set up.
//
// Calls that would act outside the machine are stubbed where they leave it
// (fuzz/sysstubs.h), so their argument checks are still run; here the
// delays run on a clock that the sleeps themselves advance, device threads
// are never started, and the block console's ranges are served directly,
// its input from a fixed text.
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
#include "fuzz/sysstubs.h"
#include "runtime/alloc.h"
#include "runtime/image.h"
#include "services/syscalls.h"
#include "vm/interp.h"
#include "vm/nested.h"
#include "vm/irq.h"
#include "vm/machine.h"

namespace {

int64_t fake_usec = 1'800'000'000LL * 1'000'000;

word buffer = 0, frame = 0;
std::vector<word> fresh;

void fake_clock(int64_t* sec, int64_t* usec) {
  *sec = fake_usec / 1'000'000;
  *usec = fake_usec % 1'000'000;
}
void fake_sleep(int32_t ms) { fake_usec += (int64_t)(ms > 0 ? ms : 1) * 1000; }
int no_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

// The console-input device's start-up text: a few bytes, never the
// keyboard.
int fuzz_text(unsigned char* buf, int n) {
  static const char text[] = "typed text\n";
  int k = n < (int)sizeof text - 1 ? n : (int)sizeof text - 1;
  std::memcpy(buf, text, (size_t)k);
  return k;
}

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
  conin_text = fuzz_text;
  install_sys_stubs();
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fresh.empty()) setup();
  std::memcpy(W, fresh.data(), fresh.size() * sizeof(word));
  svc::reset_services();
  tallylim = 0;
  result2 = 0;

  const uint8_t* d = data;
  const uint8_t* end = data + size;
  size_t fill = size < 256 ? size : 256;
  std::memcpy(mem_bytes() + 4 * (size_t)buffer, d, fill);
  d += fill;

  stubs_on = true;
  int calls = 0;
  while (d < end && calls++ < 64) {
    int sel = *d++;
    if (sel == 142 || sel == 143) {
      // The block console devices' packet handling: a range from the input,
      // served as the input device (from a start-up text) or the output one.
      word a[3];
      for (word& x : a) x = aimed(d, end);
      word src;
      if (sel == 142) console_read_range(a[0], a[1], a[2], &src, -1);
      else console_write_range(a[0], a[1], a[2]);
      continue;
    }
    word n = sel < 140 ? sel : (sel == 140 ? -5 : (sel == 141 ? 1000 : (word)(sel % 70)));
    bool odd_frame = d < end && *d == 0xFF;
    if (odd_frame) d++;
    word p = odd_frame ? aimed(d, end) : frame;
    if (in_block(p, 8)) {
      W[p + 3] = n;
      for (int k = 1; k <= 4; k++) W[p + 3 + k] = aimed(d, end);
    }
    const StubCounts before = stub_counts;
    const bool frame_ok = in_block(p, 8);
    const bool nested_possible = frame_ok && in_block(W[p + 4], 9);
    dosys(p, globbase);
    if (frame_ok) expect_stub_reached(n, before, nested_possible);
  }
  // Every stream closed, the interrupt mutex given back.
  for (word h = 1; h <= svc::sys_maxstreams; h++) {
    W[frame + 3] = 16;
    W[frame + 4] = h;
    dosys(frame, globbase);
  }
  machine_unlockirq();
  stubs_on = false;
  return 0;
}
