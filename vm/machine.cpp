// Storage for the machine memory and the host words beside it.
#include "vm/machine.h"

#include <algorithm>
#include <cstdlib>

#include "base/clock.h"

word memupb = 4000000;
word tallyupb = 1000000;
word* W = nullptr;
word blockupb = 0;
word tallyvec = 0;
word* tallyv = nullptr;
word tallylim = 0;
word vecstatsvec = 0;
word* vecstatsv = nullptr;
word stackbase = 0;
word globbase = 0;
word rootvarstr = 0, pathvarstr = 0, hdrsvarstr = 0, scriptsvarstr = 0, prefixstr = 0;
uint8_t* prefixbp = nullptr;
word taskname[4] = {0, 0, 0, 0};
word result2 = 0;
word* volatile lastWp = nullptr;
word* volatile lastWg = nullptr;
volatile word lastst = 3;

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
