// Internal interface of the compiling engine: the machine state as the
// dispatcher, the single-step fallback and the generated code share it, the
// code-word map, and the compiler's entry points. Users of the engine
// include vm/jit/jit.h instead.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vm/jit/jit.h"
#include "vm/machine.h"

namespace jit {

// The generated code reads and writes the first fields at fixed offsets
// (see the static_asserts in compiler.h); keep their order.
struct State {
  uint32_t a, b;            // 0, 4
  int32_t p, g;             // 8, 12: word addresses
  uint32_t c;               // 16
  int32_t ic;               // 20: poll countdown
  uint32_t pc;              // 24
  int32_t reason;           // 28: on return from code, 1 = step the instruction at pc
  uint64_t slot;            // 32: link slot of the exit taken (0: none)
  word* mem;                // 40
  uint8_t* map;             // 48: code-word map
  word* volatile* lastwp;   // 56
  uint64_t stackbase;       // 64: host stack of return entries: its base (the sentinel entry)
  int32_t variant;          // 72: with slot, the variant of the block the slot links to (block_at)
  uint64_t keybits;         // 80: the setting's bit in the keys of the recent blocks
  const void* table;        // 88: the lookup table of computed targets for the setting
  // Beside the generated code's fields.
  int32_t st = 0, cnt = 0, mw = 0;
  int32_t ic_before_poll = 0;  // with reason_polled: the countdown before that poll
  bool timerflag = false;
  // Standing in for `interpret`: checked accesses against memupb, the
  // watchpoint and the budget.
  bool checked = false;
  // While compiled code of a supervised run with a budget runs, ic is the
  // countdown to the poll or the end of the budget, whichever comes first;
  // the true poll countdown is ic + padj and Count is ic + cadj (modulo
  // 2^32). armed says that ic holds that countdown (see arm and disarm in
  // run.cpp).
  bool armed = false;
  int32_t padj = 0;
  uint32_t cadj = 0;
  int32_t rc = 0;
  // While compiled code runs (for poll_in_code): g_limit() and the flush
  // flag that flush_requested() reads (live_flag, set with the code memory).
  uint32_t glim = 0;
  std::atomic<uint8_t>* flushflag = nullptr;
};

// Compiled code is entered only while the poll countdown is at most this.
// Every call compiled code makes is one instruction and pushes one return
// entry on the host stack, and every exit to the dispatcher drops them all,
// so this also bounds the entries (8 bytes each) of one activation.
constexpr int32_t max_return_entries = 1024;

// Reasons compiled code leaves with (State::reason) besides 0 (a static
// exit or a decline) and 1 (a side exit: step the instruction at pc): the
// steps between instructions were made at pc by poll_in_code (the
// countdown was ic_before_poll before them), or they stopped the machine
// with rc.
constexpr int32_t reason_polled = 2, reason_stopped = 3;

// Called by compiled code where a poll falls (the end of a shorter block),
// with the registers in s and the top of the return entries: makes the
// steps between instructions at s.pc as the dispatcher would, then returns
// the code of the block at s.pc to go on in, keeping the return entries;
// null to leave to the dispatcher (s.reason says why).
const uint8_t* poll_in_code(State* s, uint64_t entries_top);

// Executes the one instruction at s.pc exactly as omfast does. Returns true
// to go on, false when the machine stops with s.rc. Every store it makes is
// reported to the code-word map.
bool step(State& s, int32_t regs, word* M);

// Reports a store the engine makes to host address q inside the memory.
void note_host_store(const void* q);

// The code-word map: one byte per word of the host block, map_code while a
// compiled block was made from that word (map_guard above memupb, see
// cache.cpp). Null before the engine first runs.
// map_watch marks the watched word of a supervised run: no code, but a
// compiled store into it leaves to the fallback, after which the
// dispatcher tests the watchpoint.
constexpr uint8_t map_code = 1, map_guard = 2, map_watch = 4;
uint8_t* codemap();
// Marks word w (-1: none) as the watched word in the map, in place of the
// one marked before. Kept across flushes.
void mark_watched(word w);
// Set when a store hit a code word; compiled code is flushed before any of
// it runs again.
void request_flush();

}  // namespace jit

namespace jit {

// A compiled block: n Ombra instructions starting at pc, entered at entry.
// n = 0 marks a pc whose first instruction the compiler leaves to the
// single-step fallback.
struct Block {
  uint32_t pc = 0;
  int32_t n = 0;
  const uint8_t* entry = nullptr;
};

// The blocks the dispatcher asked for last (around each poll the same few
// come back), direct-mapped by pc and limit in front of block_at's table;
// emptied at every flush.
struct RecentBlock {
  uint64_t key;
  const Block* b;
};
constexpr size_t recent_size = 1024;
extern RecentBlock recent_blocks[recent_size];
inline size_t recent_index(uint32_t pc, int limit) {
  return (pc ^ (uint32_t)limit * 0x9E3779B1u) & (recent_size - 1);
}
// Code for both settings of the checked accesses (see checked_code) lies in
// the cache side by side: the keys of blocks made for checked accesses have
// this bit set; setting_key is the bit of the current setting.
constexpr uint64_t checked_key = (uint64_t)1 << 63;
extern uint64_t setting_key;
inline uint64_t recent_key(uint32_t pc, int limit) {
  return (uint64_t)pc | (uint64_t)(uint32_t)limit << 32 | setting_key;
}

// Records b, a block at pc of fewer than limit instructions, as the block
// for pc and limit in the recent blocks.
inline void remember_block(uint32_t pc, int limit, const Block* b) {
  recent_blocks[recent_index(pc, limit)] = {recent_key(pc, limit), b};
}
// Makes the code cache ready for the memory at M (a new memory image drops
// everything compiled for the old one). False when no code memory is
// available; the engine then runs every instruction by single steps.
bool cache_prepare(word* M);
// The block at pc, compiled on first use with g as the current G. pc must
// be a valid PC. limit > 0 asks for a block of at most limit instructions
// (to run up to a poll that falls inside the full block). called: the
// block as compiled calls enter it (knowing that P!3 is A), for their link
// slots; 2: the block as inlined code calls into it, knowing that P!3 is B;
// plus 4k: entered with the count of its first segment, k instructions,
// taken by the caller's poll test (a block whose first segment is not k
// long is not made).
const Block* block_at(uint32_t pc, int32_t g, int limit = 0, int called = 0);
// The same, from the recent blocks when it is there.
inline const Block* find_block(uint32_t pc, int32_t g, int limit = 0) {
  const RecentBlock& r = recent_blocks[recent_index(pc, limit)];
  if (r.b && r.key == recent_key(pc, limit)) return r.b;
  return block_at(pc, g, limit);
}
// The block at pc when it is compiled already (never compiles; for
// poll_in_code, which runs with compiled code on the host stack).
const Block* compiled_block(uint32_t pc);
// After an exit through a link slot: point the slot at the block at s.pc.
void link_exit(State& s);
// Runs compiled code from b until it leaves; fills s (reason, pc, slot).
void enter(State& s, const Block* b);
// Drops every compiled block (code memory, lookup table, links, map).
void flush();
// Whether the code is made for a run that stands in for `interpret` (its
// checked accesses against memupb). Blocks, lookups and links of the two
// settings are kept apart: changing it drops nothing.
bool checked_code();
void set_checked_code(bool on);
bool flush_requested();
// Compiled code runs only while G is at most this (see the compiler).
uint32_t g_limit();
// The G that compiled calls through globals were made for (-1: none, see
// the compiler). Compiled code is entered only with that G; before it is
// entered with another, drop_global_deps drops the code made for this one
// (and no call depends on a global again until the next memory).
extern int32_t global_deps_g;
void drop_global_deps();

}  // namespace jit
