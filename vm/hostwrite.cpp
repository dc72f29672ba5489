// The slow path of the reports of host writes into machine memory
// (vm/hostwrite.h). Apart from the compiling engine so that code which
// writes machine memory (the loader, the services, the devices) links
// without it.
#include "vm/hostwrite.h"

#include <algorithm>

namespace jit {

std::atomic<uint8_t*> live_map{nullptr};
std::atomic<size_t> live_map_words{0};
std::atomic<std::atomic<uint8_t>*> live_flag{nullptr};

void note_range_slow(uint8_t* map, word wa, word n) {
  // Ordered against the compiler, which marks the map and then checks the
  // code it read against the memory.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  int64_t lo = wa < 0 ? 0 : wa;
  int64_t hi = std::min<int64_t>((int64_t)wa + n, (int64_t)live_map_words.load(std::memory_order_relaxed));
  for (int64_t w = lo; w < hi; w++)
    if (std::atomic_ref<uint8_t>(map[w]).load(std::memory_order_relaxed) == 1) {  // a code word
      if (std::atomic<uint8_t>* f = live_flag.load(std::memory_order_acquire)) f->store(1, std::memory_order_release);
      return;
    }
}

}  // namespace jit
