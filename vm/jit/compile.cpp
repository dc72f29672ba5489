// The block compiler and the code cache.
//
// A segment is a straight run of Ombra instructions from one PC up to and
// including the first jump, call or return, or up to (not including) the
// first instruction the compiler leaves to the single-step fallback. A
// block is one segment or a chain of them laid out one after another (the
// fall-through of a conditional jump, the return site of a call). Each
// segment begins with its own poll test: it runs only when the countdown
// allows all of its instructions (so polls fall on exactly the instruction
// omfast polls at); a pending flush is seen by the dispatcher before it
// enters compiled code. Machine registers live in host registers while
// compiled code runs:
//
//   A ebx   B r12d   C edi   P r13d (word address)   G r14d (word address)
//   poll countdown r8d   W r15   state rbp   code-word map rsi
//   a loop's cached locals r10d r11d   return entries: the host stack
//
// Any rare case (an address beyond the host block, a store into a word
// compiled code was made from, a divisor of 0, a negative entry address)
// leaves the block before the instruction has any effect; the dispatcher
// then runs that one instruction with the single-step fallback, which
// produces exactly omfast's outcome. Static exits go through a link slot
// that is pointed straight at the successor once that is compiled; calls
// are host calls and RTN a host return, checked against the return site,
// or, for a short callee path, laid out inline (inline_call); other
// computed targets look the target up in a direct-mapped table. The one
// host function compiled code calls is the poll (poll_in_code).
//
// Code memory is one mapping: the code part is executable and never
// writable at the same time (each block is written with the pages switched
// to read-write and then back to read-execute); the data part (lookup
// table, link slots, flush flag) is read-write and never executable. When
// either part is full everything is flushed and compiling starts again.
#include <algorithm>
#include <chrono>
#include <memory>

#include "vm/jit/compiler.h"

namespace jit {

const Block* block_at(uint32_t pc, int32_t g, int limit, int called) {
  const uint64_t key = (uint64_t)pc | (uint64_t)(uint32_t)limit << 32 | (uint64_t)(uint32_t)called << 40 | setting_key;
  RecentBlock& r = recent_blocks[recent_index(pc, limit)];
  if (r.b && r.key == key) return r.b;
  auto it = C.blocks.find(key);
  if (it != C.blocks.end()) {
    if (!called) r = {key, &it->second};
    return &it->second;
  }
  if (!C.region) return nullptr;
  auto t0 = std::chrono::steady_clock::now();
  const size_t codelimit = std::min(code_size, std::max(jit_code_limit, (size_t)4 * max_block_code));
  if (C.used + max_block_code > codelimit || C.slots_used + 2 * max_block_ins > slot_count) flush();
  const uint8_t* M8 = reinterpret_cast<const uint8_t*>(C.mem);
  Block b;
  b.pc = pc;
  size_t slots_before = C.slots_used;
  uint32_t pclim = (uint32_t)C.mupb * 4 + 3;
  std::unique_ptr<Compiler> cp;
  bool ok = false;
  for (int attempt = 0; attempt < 2; attempt++) {
    cp = std::make_unique<Compiler>((uintptr_t)C.region + C.used, M8, pc);
    cp->g_now = g;
    cp->forward_ok = attempt == 0;
    cp->called = called & 3;
    cp->entry_paid = called >> 2 & 63;
    cp->entry_credit = called >> 8 & 255;
    cp->credit_at_entry = attempt == 1;
    cp->prepaid_calls = attempt == 0;
    if (limit > 0) cp->limit = limit;
    C.slots_used = slots_before;
    ok = cp->run(pclim);
    if (ok || !cp->relayout) break;
  }
  Compiler& comp = *cp;
  if (ok && comp.a.b.size() <= max_block_code) {
    // Mark the source words, then check that they still hold what was
    // compiled (a device thread may have written them meanwhile).
    for (auto [lo, hi] : comp.words) {
      map_set(lo, hi, map_code);
      C.marked.push_back({lo, hi});
    }
    for (auto [w, e] : comp.gdeps) {
      map_set(w, w, map_code);
      C.marked.push_back({w, w});
      C.gdeps.push_back({w, e});
      global_deps_g = g;
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!comp.unchanged(M8) || !comp.globals_unchanged()) {
      request_flush();
    } else if (install(C.used, comp.a.b)) {
      b.n = comp.n;
      b.entry = C.region + C.used;
      C.used = (C.used + comp.a.b.size() + 15) & ~(size_t)15;
      if (limit == 0 && !called) {
        const uint32_t i = (uint32_t)(C.table() - C.data->table) + (pc & (table_entries - 1));
        TableEntry& e = C.data->table[i];
        C.table_used.push_back(i);
        e.pc = pc;
        e.code = b.entry;
      }
      jitstats.blocks++;
      jitstats.bytes += comp.bytes;
    }
  } else {
    C.slots_used = slots_before;
  }
  jitstats.compile_ns +=
      (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  const Block* made = &C.blocks.emplace(key, b).first->second;
  // block_at may have flushed on the way (a full cache).
  if (!called) recent_blocks[recent_index(pc, limit)] = {key, made};
  return made;
}

}  // namespace jit
