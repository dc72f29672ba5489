// The machine memory and the host state that lives beside it: the word
// vector W, its bounds, the tally vector and vector statistics above the
// memory proper, and the host words that the interpreter publishes for the
// dump. The fixed cells, root node fields and other fixed numbers of the
// machine are named in vm/abi.h.
#pragma once
#include <cstdint>
#include <cstring>

#include "vm/abi.h"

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

// Reference to a root node word.
inline word& rootword(int field) { return W[rootnode + field]; }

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

// A machine string: a length byte, then that many characters, from byte
// address 4 * its word address.
struct MachineString {
  const char* chars;
  int len;
};
// Reads the machine string at word address s: false when s is 0 or the
// string does not lie wholly inside the host block.
inline bool read_machine_string(word s, MachineString* out) {
  if (s == 0 || !bytes_in_block(s, 1)) return false;
  const uint8_t* b = mem_bytes() + 4 * (size_t)s;
  int n = b[0];
  if (!bytes_in_block(s, n + 1)) return false;
  *out = {reinterpret_cast<const char*>(b + 1), n};
  return true;
}

// Word address of a host pointer into the memory.
inline word word_address(const word* p) { return (word)(p - W); }

// Allocates the host block of (memupb + tallyupb + vecstatsvupb + 7) words,
// aligns W to 8 bytes, fills the memory proper with 0xDEADC0DE, sets word 0
// and word memupb, and lays out the tally vector and the vector statistics.
// Sets memupb, tallyupb, blockupb and the region globals. Returns false when
// the host has no memory for the block. A previous block is released (tests
// build many images).
bool alloc_memory(word memupb_, word tallyupb_);
