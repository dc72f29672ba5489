// Looking into a machine memory from outside the interpreter: the live
// memory of a running velmor (the debugger), a memory read back from
// DUMP.mem (omdump) or the code saved in a profile (omprof). Everything here
// reads through a MemView, which answers for any address, so damaged or
// hostile contents can mislead the output but never the reader.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vm/machine.h"

namespace inspect {

// Read-only machine words. get() is empty for an address the view does not
// hold (outside the memory, or beyond the end of a truncated dump).
class MemView {
 public:
  virtual ~MemView() = default;
  virtual std::optional<word> get(int64_t a) const = 0;
  virtual word upb() const = 0;  // highest word address of the memory proper
  word at(int64_t a) const { return get(a).value_or(0); }
  bool has(int64_t a) const { return get(a).has_value(); }
  // Byte b of the byte view (little-endian words), or -1.
  int byte(int64_t b) const;
  // The machine string at word address s (at most 255 characters), or empty.
  std::optional<std::string> str(word s) const;
};

// Words 0..n-1 of a host array (the live memory, or a test's vector).
class DenseView : public MemView {
 public:
  DenseView(const word* w, word upb, int64_t nwords) : w_(w), upb_(upb), n_(nwords) {}
  std::optional<word> get(int64_t a) const override {
    if (a < 0 || a >= n_) return std::nullopt;
    return w_[a];
  }
  word upb() const override { return upb_; }

 private:
  const word* w_;
  word upb_;
  int64_t n_;
};

// Words base .. base+n-1 of a memory whose other words are unknown (a
// section saved in a profile).
class WindowView : public MemView {
 public:
  WindowView(word base, std::vector<word> words, word upb) : base_(base), w_(std::move(words)), upb_(upb) {}
  std::optional<word> get(int64_t a) const override {
    if (a < base_ || a - base_ >= (int64_t)w_.size()) return std::nullopt;
    return w_[(size_t)(a - base_)];
  }
  word upb() const override { return upb_; }

 private:
  word base_;
  std::vector<word> w_;
  word upb_;
};

// Global names from header files: `.global NAME = N` lines of assembler
// headers and `global NAME = N, NAME2 = M;` declarations of Vel headers;
// everything else in the file is ignored.
struct Symbols {
  std::map<int, std::string> names;
  bool load(const std::string& path, std::string& err);
  void add_text(const std::string& text);
  // The global's name, or "G<n>" when none is known.
  std::string global(int n) const;
};

// One loaded section: the vector at vec holds the link in word 0 and the
// section's words from vec+1 (vec+1 is its length word, the last word the
// highest global of its table).
struct Section {
  word vec = 0;
  word len = 0;                  // words vec+1 .. vec+len
  std::string segment;           // the segment it came from, when known
  std::vector<std::pair<int, uint32_t>> entries;  // global number, entry byte address
  uint32_t table_byte = 0;       // where the global table starts (the code ends)
  uint32_t first_byte() const { return (uint32_t)(vec + 1) * 4; }
  uint32_t end_byte() const { return (uint32_t)(vec + 1 + len) * 4; }
};
// Reads the section at vec; false when its length or table is not sound,
// or (with check_block) when no allocated block holds it.
bool read_section(const MemView& m, word vec, Section& s, bool check_block = true);
// The sections of the segment list starting at seg (at most max of them).
std::vector<Section> section_list(const MemView& m, word seg, const std::string& name, int max = 10000);
// The sections of the three resident lists of the root node.
std::vector<Section> resident_sections(const MemView& m);

// Names of code addresses: entries of the sections' tables and globals of
// the global vector whose value is a code address, named from the symbols.
class CodeNames {
 public:
  CodeNames(const MemView& m, word globvec, const Symbols& syms, const std::vector<Section>& sections);
  // The name of the function entered at entry, or empty.
  std::string at_entry(uint32_t entry) const;
  // The entry at or below pc within the same section, and its name.
  std::optional<std::pair<uint32_t, std::string>> containing(uint32_t pc) const;
  const std::map<uint32_t, std::string>& entries() const { return entries_; }

 private:
  std::map<uint32_t, std::string> entries_;
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;  // sections' byte ranges
};

// One instruction: its text ("K4G 200" or "K4G fib"), its length in bytes,
// and the jump target or loaded address when it has one. A byte outside the
// view gives the text "??".
struct Instr {
  uint32_t pc = 0;
  int op = -1;
  uint32_t len = 1;
  std::string text;
};
Instr decode(const MemView& m, uint32_t pc, const Symbols* syms = nullptr);
// n instructions from pc, one per line: "  ADDR: TEXT", with "=>" before
// the line at mark.
std::string disassemble(const MemView& m, uint32_t pc, int n, uint32_t mark, const Symbols* syms = nullptr,
                        const CodeNames* names = nullptr);

// A frame of the chain from P: P!0 is the caller's frame (a byte address),
// P!1 the return address, P!2 the entry, P!3.. the first arguments.
struct Frame {
  word p = 0;
  word ret = 0, entry = 0;
  word args[3] = {0, 0, 0};
};
// Walks from p (a word address) through the P!0 links while they stay in
// the memory and move; at most max frames.
std::vector<Frame> frames(const MemView& m, word p, int max);

// The allocator's blocks in chain order. A header that is not a size, or a
// block running past the end, ends the walk with `broken` set.
struct Block {
  word h = 0, size = 0;
  bool free = false;
  word upb = -1;            // requested upper bound from the trailer
  std::string task;         // the task name in the trailer
  std::string damage;       // what is wrong with the trailer, or empty
};
struct BlockMap {
  std::vector<Block> blocks;
  std::string broken;       // why the walk stopped early, or empty
  bool capped = false;      // more blocks than the walk shows
};
BlockMap block_map(const MemView& m, int max = 200000);

// The resident system's library allocator (sysomb/libvec.vel, layout in
// sysomb/include/libvec.velh) cuts host blocks into slots of one size for
// small vectors. Such a block's vector c starts with lv_block_magic and c;
// each owner's heap, another host vector, starts with lv_heap_magic and its
// own address. A slot at word a holds c in a[0] while the vector a+1 is
// given out, -c while it is free.
constexpr word lv_block_magic = 0x4B4C4256, lv_heap_magic = 0x50414548;
constexpr word lvb_heap = 2, lvb_class = 3, lvb_slot = 4, lvb_free = 5, lvb_bump = 6, lvb_end = 7,
               lvb_live = 8, lvb_slots = 12;
struct SlotBlock {
  word h = 0, size = 0;      // the host block
  word slot = 0;             // words of a slot (a header and the vector)
  word slots = 0;            // slots the block holds
  word used = 0, free = 0;   // slots given out, and given back
  word fresh = 0;            // slots never given out
  bool kept = false;         // its owner has ended: kept for a device
  std::string task;          // the owner, from the host block's trailer
  std::string damage;        // what does not add up, or empty
};
struct SlotMap {
  std::vector<SlotBlock> blocks;
  int heaps = 0;
};
// The library's blocks and heaps among the allocated blocks of bm; the
// slots of each block are read one by one (and its free list followed) to
// count them and to find damage.
SlotMap slot_map(const MemView& m, const BlockMap& bm);

// Shared helpers for the tools' output.
std::string hex8(word v);
std::string json_str(const std::string& s);
// Bytes from a memory made safe to print: printable ASCII as it is, and
// every other byte as an escape, so that no control byte or escape
// sequence reaches the terminal and a NUL does not end the text: \0 \t
// \n \r, \xHH for the other bytes below 32 and from 127 up; \\ and \"
// for the backslash and the double quote.
std::string escaped(const std::string& s);
// Calendar date and time of a machine-clock date stamp (days since 1970,
// millisecond of the day): "2026-12-21 14:05:36.120".
std::string stamp_text(word days, word msecs);
// The same stamp as UTC: the machine clock runs 1 hour and clockmins
// minutes (rtn_clockmins) ahead of the host's UTC clock.
std::string stamp_text_utc(word days, word msecs, word clockmins);

}  // namespace inspect
