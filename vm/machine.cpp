// Storage for the machine memory and the host words beside it.
#include "vm/machine.h"

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"

constinit MachineState machine_state;

void MachineState::reset() {
  icount.store(0, std::memory_order_relaxed);
  kcount.store(0, std::memory_order_relaxed);
  watchaddr = nullptr;
  watchval = 0;
  tracing = 0;
  slowflag = 0;
  tallylim = 0;
  for (word& w : taskname) w = 0;
  result2 = 0;
  lastWp = W;
  lastWg = W;
  lastst = 3;
  pthread_mutex_lock(&irq_mutex);
  for (word& v : irqfifov) v = 0;
  irqfifoq = 0;
  irqfifop = 0;
  pthread_mutex_unlock(&irq_mutex);
  userrun = UserRun{};
  usercode = UserCodeRanges{};
}

static void* hostblock = nullptr;

bool alloc_memory(word memupb_, word tallyupb_) {
  // The allocator's free mark needs even block sizes and the memory proper
  // starts as one block of memupb words, so an odd size is rounded down.
  memupb_ &= ~1;
  int64_t words = (int64_t)memupb_ + tallyupb_ + vecstatsvupb + 7;
  if (memupb_ < 0 || tallyupb_ < 0 || words > INT32_MAX) return false;
  void* blk = std::malloc((size_t)words * sizeof(word));
  if (!blk) return false;
  std::free(hostblock);
  prefixbp = nullptr;  // pointed into the old block
  hostblock = blk;
  uintptr_t a = reinterpret_cast<uintptr_t>(blk);
  a = (a + 7) & ~uintptr_t(7);
  W = reinterpret_cast<word*>(a);
  clockmins_cell = W + rootnode + rtn_clockmins;
  memupb = memupb_;
  tallyupb = tallyupb_;
  blockupb = memupb + tallyupb + vecstatsvupb + 2;
  lastst = 3;
  lastWp = W;
  lastWg = W;
  std::fill_n(W, memupb, (word)0xDEADC0DE);
  W[0] = memupb + 1;
  W[memupb] = 0;
  tallyvec = memupb + 1;
  tallyv = W + tallyvec;
  tallylim = 0;
  tallyv[0] = tallyupb;
  std::memset(tallyv + 1, 0, (size_t)tallyupb * sizeof(word));
  vecstatsvec = tallyvec + tallyupb + 1;
  vecstatsv = W + vecstatsvec;
  std::memset(vecstatsv, 0, (size_t)(vecstatsvupb + 1) * sizeof(word));
  return true;
}
