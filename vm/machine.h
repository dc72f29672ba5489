// The machine memory and the host state that lives beside it: the word
// vector W, its bounds, the tally vector and vector statistics above the
// memory proper, and the host words that the interpreter publishes for the
// dump. The fixed cells, root node fields and other fixed numbers of the
// machine are named in vm/abi.h.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "vm/abi.h"
#include "vm/userrun_state.h"

constexpr word vecstatsvupb = 20000;
constexpr int irqfifosize = 1024;

// The state of the machine, gathered in one place: the memory and its
// layout, the host words beside it, what the interpreter publishes, the
// supervision and the interrupt FIFO. There is one machine (machine_state);
// the names below refer to its members, so the code reads memupb, W,
// icount and so on.
struct MachineState {
  // Sizes. memupb and tallyupb come from the command line; vecstatsvupb is fixed.
  word memupb = 4000000;
  word tallyupb = 1000000;

  // The host block: memory proper (0..memupb), tally vector, vector
  // statistics. W is aligned to 8 bytes. blockupb is the highest word address
  // inside the three regions; no machine access may go beyond it.
  word* W = nullptr;
  word blockupb = 0;
  word tallyvec = 0;          // word address of the tally vector (memupb + 1)
  word* tallyv = nullptr;     // host pointer to it
  word tallylim = 0;          // byte addresses 1..tallylim-1 are tallied; 0 = off
  word vecstatsvec = 0;       // word address of the vector statistics
  word* vecstatsv = nullptr;  // host pointer to it

  // Start-up layout.
  word stackbase = 0;         // boot stack vector (299 with the defaults)
  word globbase = 0;          // boot global vector (815 with the defaults)
  word rootvarstr = 0, pathvarstr = 0, hdrsvarstr = 0, scriptsvarstr = 0, prefixstr = 0;
  uint8_t* prefixbp = nullptr;  // host byte pointer to the prefix machine string

  // Host words beside the memory.
  word taskname[4] = {0, 0, 0, 0};  // machine string stamped into every allocated block
  word result2 = 0;                 // second result of some system calls

  // Published by the interpreter for the fault handlers and the dump.
  word* volatile lastWp = nullptr;
  word* volatile lastWg = nullptr;
  volatile word lastst = 3;

  // Supervision shared by every activation (vm/interp.h).
  std::atomic<int32_t> icount{0};
  std::atomic<int32_t> kcount{0};
  word* watchaddr = nullptr;
  word watchval = 0;
  int32_t tracing = 0;
  int32_t slowflag = 0;

  // The interrupt FIFO and its mutex (vm/irq.h).
  word irqfifov[irqfifosize] = {};
  int irqfifoq = 0;  // write index
  int irqfifop = 0;  // read index
  pthread_mutex_t irq_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t irq_cv = PTHREAD_COND_INITIALIZER;
  // Broadcast (under irq_mutex) when the machine program or a device command
  // has changed device words another thread may be waiting for.
  pthread_cond_t dev_cv = PTHREAD_COND_INITIALIZER;

  // Puts the run state back as it is before the first run: no watchpoint,
  // tracing, budget poll or slow flag, an empty interrupt FIFO, clear host
  // words, the tally off, the published frame at word 0 with ST 3. The
  // memory, its sizes and its layout stay. Nothing may run beside it (no
  // interpreter, no device thread).
  // A user's run (vm/userrun.h): its mark, and the system's code.
  UserRun userrun;
  UserCodeRanges usercode;

  void reset();
};
extern MachineState machine_state;

inline constexpr word& memupb = machine_state.memupb;
inline constexpr word& tallyupb = machine_state.tallyupb;
inline constexpr word*& W = machine_state.W;
inline constexpr word& blockupb = machine_state.blockupb;
inline constexpr word& tallyvec = machine_state.tallyvec;
inline constexpr word*& tallyv = machine_state.tallyv;
inline constexpr word& tallylim = machine_state.tallylim;
inline constexpr word& vecstatsvec = machine_state.vecstatsvec;
inline constexpr word*& vecstatsv = machine_state.vecstatsv;
inline constexpr word& stackbase = machine_state.stackbase;
inline constexpr word& globbase = machine_state.globbase;
inline constexpr word& rootvarstr = machine_state.rootvarstr;
inline constexpr word& pathvarstr = machine_state.pathvarstr;
inline constexpr word& hdrsvarstr = machine_state.hdrsvarstr;
inline constexpr word& scriptsvarstr = machine_state.scriptsvarstr;
inline constexpr word& prefixstr = machine_state.prefixstr;
inline constexpr uint8_t*& prefixbp = machine_state.prefixbp;
inline constexpr word (&taskname)[4] = machine_state.taskname;
inline constexpr word& result2 = machine_state.result2;
inline constexpr word* volatile& lastWp = machine_state.lastWp;
inline constexpr word* volatile& lastWg = machine_state.lastWg;
inline constexpr volatile word& lastst = machine_state.lastst;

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
