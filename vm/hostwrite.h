// Host writes into machine memory. The compiling engine turns machine code
// into host code once and runs it until told otherwise, so every store the
// host makes into machine memory outside the instruction bodies must say
// which words it changed; a store into words that compiled code was made
// from then drops that code before it runs again. The calls below store
// and report in one step; the two report-only calls are for writes that a
// host routine makes in place (fread, recv, a device filling a packet).
// The reports are cheap while nothing is compiled, and safe from any
// thread.
//
// Who writes machine memory from the host, and how it is reported:
//  - the system-call services (services/): results into vectors, streams
//    read into buffers, words put or added, the prefix, the date stamp,
//    the task name's length byte, G!10;
//  - the loader and the allocator (runtime/segload.cpp, runtime/alloc.cpp):
//    section words and links, global vector entries, block headers and
//    trailers;
//  - the file-name code (runtime/filenames.cpp): machine strings it builds;
//  - the device threads (devices/): packets and received bytes. They write
//    concurrently with the running machine and report after the store and
//    before the packet is handed back, under irq_mutex where the device
//    posts under it;
//  - the memory dump (services/dump.cpp): the root-node fields it stamps
//    before writing DUMP.mem, and the fault handlers' last P and G;
//  - start-up (runtime/image.cpp, app/main.cpp) writes before any code is
//    compiled, so it needs no report;
//  - interrupt entry, the SIGINT stop and the register-block saves of SYS
//    are stores of the running engine itself: the compiling engine reports
//    its own, and after a run of the interpreter (which reports nothing)
//    every compiled block is dropped (jit_foreign_run).
//
// The callers check the addresses first (in_block, bytes_in_block); these
// calls store where they are told.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vm/machine.h"

// The engine publishes its code-word map here once it has compiled
// something; hostwrite.cpp holds the slow path.
namespace jit {
extern std::atomic<uint8_t*> live_map;            // the code-word map, once the engine runs
extern std::atomic<size_t> live_map_words;        // its length in words
extern std::atomic<std::atomic<uint8_t>*> live_flag;  // the flush flag
void note_range_slow(uint8_t* map, word wa, word n);
}  // namespace jit

// Report n words from word address wa as written (already stored).
inline void note_machine_write(word wa, word n) {
  uint8_t* m = jit::live_map.load(std::memory_order_acquire);
  if (m != nullptr && n > 0) jit::note_range_slow(m, wa, n);
}
// The same for nbytes bytes from byte address ba.
inline void note_machine_write_bytes(int64_t ba, int64_t nbytes) {
  if (nbytes <= 0 || ba < 0) return;
  note_machine_write((word)(ba >> 2), (word)(((ba + nbytes - 1) >> 2) - (ba >> 2) + 1));
}

// Stores v into word wa.
inline void host_put_word(word wa, word v) {
  W[wa] = v;
  note_machine_write(wa, 1);
}
// Stores the byte v at byte address ba.
inline void host_put_byte(int64_t ba, uint8_t v) {
  mem_bytes()[ba] = v;
  note_machine_write_bytes(ba, 1);
}
// Copies n words from src into the words from wa (src may lie in the
// machine memory and overlap them).
inline void host_copy_words(word wa, const word* src, word n) {
  if (n <= 0) return;
  std::memmove(W + wa, src, (size_t)n * sizeof(word));
  note_machine_write(wa, n);
}
// Copies n bytes from src into the bytes from byte address ba (src may
// overlap them).
inline void host_copy_bytes(int64_t ba, const void* src, size_t n) {
  if (n == 0) return;
  std::memmove(mem_bytes() + ba, src, n);
  note_machine_write_bytes(ba, (int64_t)n);
}
