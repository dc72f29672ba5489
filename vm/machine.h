// The machine memory and the host state that lives beside it: the word
// vector W, its bounds, the tally vector and vector statistics above the
// memory proper, the fixed low-memory cells, the root node field numbers
// and the host words that the interpreter publishes for the dump.
#pragma once
#include <cstdint>
#include <cstring>

using word = int32_t;
using uword = uint32_t;

// Sizes. memupb and tallyupb come from the command line; vecstatsvupb is fixed.
extern word memupb;
extern word tallyupb;
constexpr word vecstatsvupb = 20000;

// The host block: memory proper (0..memupb), tally vector, vector statistics.
// W is aligned to 8 bytes. blockupb is the highest word address inside the
// three regions; no machine access may go beyond it.
extern word* W;
extern word blockupb;

extern word tallyvec;     // word address of the tally vector (memupb + 1)
extern word* tallyv;      // host pointer to it
extern word tallylim;     // byte addresses 1..tallylim-1 are tallied; 0 = off
extern word vecstatsvec;  // word address of the vector statistics
extern word* vecstatsv;   // host pointer to it

// Start-up layout.
extern word stackbase;    // boot stack vector (299 with the defaults)
extern word globbase;     // boot global vector (815 with the defaults)
extern word rootvarstr, pathvarstr, hdrsvarstr, scriptsvarstr, prefixstr;
extern uint8_t* prefixbp; // host byte pointer to the prefix machine string

// Host words beside the memory.
extern word taskname[4];  // machine string stamped into every allocated block
extern word result2;      // second result of some system calls

// Published by the interpreter for the fault handlers and the dump.
extern word* volatile lastWp;
extern word* volatile lastWg;
extern volatile word lastst;

// Fixed low-memory cells.
constexpr word watch_addr_cell = 1;  // watch report: the watched word's address
constexpr word watch_val_cell = 2;   // watch report: its new value
constexpr word fault_addr_cell = 3;  // address-fault report (code 12)
constexpr word boot_regs = 11;       // boot register block
constexpr word irq_saved_regs = 31;  // interrupted program's registers
constexpr word irq_routine_regs = 41;// interrupt routine's block (44, 45, 47 read)

// Register block offsets.
enum RegOffset : int { r_a = 0, r_b, r_c, r_p, r_g, r_st, r_pc, r_count, r_mw };

// The root node and its fields (word rootnode + field).
constexpr word rootnode = 100;
enum RootField : int {
  rtn_crntask = 3,
  rtn_tallyv = 5,
  rtn_kbdch = 7,
  rtn_kbdhold = 8,
  rtn_timer = 12,
  rtn_memsize = 14,
  rtn_glob3 = 16,
  rtn_bootseg = 17,
  rtn_klibseg = 18,
  rtn_blibseg = 19,
  rtn_vecstatsv = 22,
  rtn_vecstatsvupb = 23,
  rtn_sigint = 24,
  rtn_dumpflag = 25,
  rtn_dumpcontext = 28,
  rtn_lastp = 29,
  rtn_lastg = 30,
  rtn_lastst = 31,
  rtn_clockmins = 33,
  rtn_rootvar = 35,
  rtn_pathvar = 36,
  rtn_hdrsvar = 37,
  rtn_scriptsvar = 38,
  rtn_boottrace = 39,
  rtn_days = 40,
  rtn_msecs = 41,
  rtn_ticks = 42,
  rtn_hostmem = 43,
  rtn_hostprf = 45,
};

// Reference to a root node word.
inline word& rootword(int field) { return W[rootnode + field]; }

// Unset-global marker: an unset global n reads globmarker + n.
constexpr uword globmarker = 0x8F8F0000u;

// True when the n words starting at word address a all lie inside the host
// block (regions included). Safe for any a and n >= 0.
inline bool in_block(word a, word n = 1) {
  if (a < 0 || n < 0) return false;
  return (int64_t)a + (int64_t)n - 1 <= (int64_t)blockupb;
}
// True when the n bytes starting at byte address 4*wa lie inside the block.
inline bool bytes_in_block(word wa, word nbytes) {
  if (wa < 0 || nbytes < 0) return false;
  return (int64_t)wa * 4 + (int64_t)nbytes <= ((int64_t)blockupb + 1) * 4;
}

inline uint8_t* mem_bytes() { return reinterpret_cast<uint8_t*>(W); }

// Word address of a host pointer into the memory.
inline word word_address(const word* p) { return (word)(p - W); }

// Allocates the host block of (memupb + tallyupb + vecstatsvupb + 7) words,
// aligns W to 8 bytes, fills the memory proper with 0xDEADC0DE, sets word 0
// and word memupb, and lays out the tally vector and the vector statistics.
// Sets memupb, tallyupb, blockupb and the region globals. Returns false when
// the host has no memory for the block. A previous block is released (tests
// build many images).
bool alloc_memory(word memupb_, word tallyupb_);
