// The code cache: the code memory (executable, never writable at the same
// time), the data part (lookup table, link slots, flush flag), the code-word
// map and its guard, flushes, and the lookups of compiled blocks.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vm/jit/compiler.h"

size_t jit_code_limit = (size_t)16 << 20;

namespace jit {

Cache C;

namespace {
bool protect(uintptr_t from, size_t len, int prot) {
  uintptr_t lo = from & ~(uintptr_t)(C.pagesize - 1);
  uintptr_t hi = (from + len + C.pagesize - 1) & ~(uintptr_t)(C.pagesize - 1);
  return mprotect(reinterpret_cast<void*>(lo), hi - lo, prot) == 0;
}
}  // namespace

// Copies generated code into the code part at offset at.
bool install(size_t at, const Bytes& code) {
  uintptr_t dst = (uintptr_t)C.region + at;
  if (!protect(dst, code.size(), PROT_READ | PROT_WRITE)) return false;
  std::memcpy(reinterpret_cast<void*>(dst), code.data(), code.size());
  return protect(dst, code.size(), PROT_READ | PROT_EXEC);
}

void map_set(word from, word to, uint8_t v) {
  uint8_t* m = C.map;
  for (word w = from; w <= to; w++) std::atomic_ref<uint8_t>(m[w]).store(v, std::memory_order_relaxed);
}

// Empties the lookup table. Only the entries filled since the last reset
// are touched: the rest are still as the mapping came (all zero), and a
// zero entry can only match PC 0, whose entry (index 0) is always reset.
void reset_tables() {
  auto empty = [](TableEntry& e) {
    e.pc = 0xFFFFFFFFu;
    e.code = reinterpret_cast<const uint8_t*>(C.dyn_slow);
  };
  for (uint32_t i : C.table_used) empty(C.data->table[i]);
  C.table_used.clear();
  empty(C.data->table[0]);
  empty(C.data->table[table_entries]);
  C.slots_used = 0;
}


uint8_t* codemap() { return C.map; }

namespace {
// The watched word's mark, where no other mark (code, guard) stands: those
// send a compiled store to the fallback already.
void apply_watch_mark() {
  const word w = C.watch_w;
  if (w >= 0 && (size_t)w < C.mapwords && C.map[w] == 0)
    std::atomic_ref<uint8_t>(C.map[w]).store(map_watch, std::memory_order_relaxed);
}
}  // namespace

void mark_watched(word w) {
  if (!C.map || w == C.watch_w) return;
  const word old = C.watch_w;
  if (old >= 0 && (size_t)old < C.mapwords && C.map[old] == map_watch)
    std::atomic_ref<uint8_t>(C.map[old]).store(0, std::memory_order_relaxed);
  C.watch_w = w;
  apply_watch_mark();
}

RecentBlock recent_blocks[recent_size];

namespace {
// The map bytes of the guard_words words above memupb hold map_guard: no
// code, but a compiled store or call frame there leaves to the fallback
// like one into code. So the map test of a call's new frame also finds a
// new P beyond memupb (P is at most memupb and the frame at most 255 words
// above it), and the call needs no range test of its own. Host writes there
// flush nothing.
constexpr word guard_words = 256;
void set_guard(uint8_t v) {
  if (!C.map) return;
  for (word w = C.mupb + 1; w <= C.mupb + guard_words && (size_t)w < C.mapwords; w++)
    if (C.map[w] != map_code) std::atomic_ref<uint8_t>(C.map[w]).store(v, std::memory_order_relaxed);
}
}  // namespace

int32_t global_deps_g = -1;
void drop_global_deps() {
  C.gdep_off = true;
  flush();
}

uint32_t g_limit() { return C.globals_unchecked ? (uint32_t)(C.bupb - 65535) : 0xFFFFFFFFu; }

void request_flush() {
  if (C.data) C.data->flushflag.store(1, std::memory_order_release);
}
bool flush_requested() { return C.data && C.data->flushflag.load(std::memory_order_acquire) != 0; }

void note_host_store(const void* q) {
  uint8_t* m = codemap();
  if (!m || !C.mem) return;
  intptr_t off = reinterpret_cast<const uint8_t*>(q) - reinterpret_cast<const uint8_t*>(C.mem);
  if (off < 0) return;
  size_t w = (size_t)off >> 2;
  if (w < C.mapwords && m[w] == map_code) request_flush();
}

void flush() {
  // A global a compiled call depended on has changed (perhaps the cause of
  // this flush): calls through it read it from now on, so that a program
  // that keeps changing it does not flush at every change.
  for (auto [w, v] : C.gdeps)
    if (std::atomic_ref<word>(C.mem[w]).load(std::memory_order_relaxed) != v) C.changing_globals.insert(w);
  C.gdeps.clear();
  global_deps_g = -1;
  for (auto [lo, hi] : C.marked) map_set(lo, hi, 0);
  C.marked.clear();
  set_guard(map_guard);
  apply_watch_mark();
  C.blocks.clear();
  std::fill(std::begin(recent_blocks), std::end(recent_blocks), RecentBlock{0, nullptr});
  C.generation++;
  if (C.data) {
    C.data->flushflag.store(0, std::memory_order_relaxed);
    if (C.region) {
      write_stubs();
      reset_tables();
    }
  }
  jitstats.flushes++;
}

bool cache_prepare(word* M) {
  init_ops();
  if (!C.region) {
    C.pagesize = sysconf(_SC_PAGESIZE);
    size_t total = code_size + ((sizeof(Data) + C.pagesize - 1) & ~(size_t)(C.pagesize - 1));
    void* r = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (r == MAP_FAILED) return false;
    C.region = static_cast<uint8_t*>(r);
    C.data = reinterpret_cast<Data*>(C.region + code_size);
    if (mprotect(C.data, total - code_size, PROT_READ | PROT_WRITE) != 0) {
      munmap(r, total);
      C.region = nullptr;
      C.data = nullptr;
      return false;
    }
    new (&C.data->flushflag) std::atomic<uint8_t>(0);
    live_flag.store(&C.data->flushflag, std::memory_order_release);
  }
  size_t words = (size_t)blockupb + 1;
  uint8_t* const old_map = C.map;
  if (!C.map || C.mapcap < words + 16) {
    // A map is never freed: a device thread may still be reading the old one.
    // (The list itself is never destroyed either, so that the old maps stay
    // reachable to the end, also for the leak checker.)
    static auto* all = new std::vector<uint8_t*>;
    uint8_t* m = static_cast<uint8_t*>(calloc(words + 16, 1));
    if (!m) return false;
    all->push_back(m);
    C.map = m;
    C.mapcap = words + 16;
  }
  if (C.map == old_map) {
    set_guard(0);  // the guard of the old memupb
    if (C.watch_w >= 0 && (size_t)C.watch_w < C.mapwords && C.map[C.watch_w] == map_watch) C.map[C.watch_w] = 0;
  }
  C.watch_w = -1;
  C.mapwords = words;
  C.mem = M;
  C.bupb = blockupb;
  C.mupb = memupb;
  C.globals_unchecked = blockupb >= 65536 + 1024;
  C.gdeps.clear();
  C.changing_globals.clear();
  C.gdep_off = false;
  live_map_words.store(words, std::memory_order_relaxed);
  live_map.store(C.map, std::memory_order_release);
  flush();
  return true;
}

bool checked_code() { return C.checked; }

uint64_t setting_key = 0;

void set_checked_code(bool on) {
  C.checked = on;
  setting_key = on ? checked_key : 0;
}

const Block* compiled_block(uint32_t pc) {
  const uint64_t key = (uint64_t)pc | setting_key;
  const RecentBlock& r = recent_blocks[recent_index(pc, 0)];
  if (r.b && r.key == key) return r.b;
  auto it = C.blocks.find(key);
  return it != C.blocks.end() ? &it->second : nullptr;
}

void link_exit(State& s) {
  // The variant of the block the slot links to (Compiler::new_slot).
  const int called = s.variant;
  uint64_t* slot = reinterpret_cast<uint64_t*>(s.slot);
  s.slot = 0;
  if (!slot || (uint64_t)s.pc > (uint64_t)C.mupb * 4 + 3) return;
  uint64_t gen = C.generation;
  const Block* b = block_at(s.pc, s.g, 0, called);
  // block_at may have flushed, which resets every slot.
  if (b && b->n > 0 && gen == C.generation) *slot = (uint64_t)b->entry;
}

void enter(State& s, const Block* b) {
  s.mem = C.mem;
  s.map = C.map;
  s.lastwp = &lastWp;
  s.keybits = setting_key;
  s.table = C.table();
  s.reason = 0;
  s.slot = 0;
  C.enter(&s, b->entry);
}

}  // namespace jit

bool jit_dump_code(const char* path) {
  using jit::C;
  if (!C.region) return false;
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  bool ok = fwrite(C.region, 1, C.used, f) == C.used;
  return fclose(f) == 0 && ok;
}
