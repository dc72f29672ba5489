// The machine's fixed numbers, named once: low-memory cells and register
// block offsets, the root node fields, the globals with a meaning for the
// host, the system-call numbers, the item types of segment files and the
// trailer the allocator writes at the end of every block. Everything here
// is part of the memory layout and the file formats that stored files and
// the resident system rely on.
#pragma once
#include <cstdint>

using word = int32_t;
using uword = uint32_t;

// Fixed low-memory cells.
constexpr word watch_addr_cell = 1;  // watch report: the watched word's address
constexpr word watch_val_cell = 2;   // watch report: its new value
constexpr word fault_addr_cell = 3;  // address-fault report (code 12)
constexpr word boot_regs = 11;       // boot register block
constexpr word irq_saved_regs = 31;  // interrupted program's registers
constexpr word irq_routine_regs = 41;// interrupt routine's block (its P, G and PC read)

// Register block offsets.
enum RegOffset : int { r_a = 0, r_b, r_c, r_p, r_g, r_st, r_pc, r_count, r_mw };
// The resident kernel's task control block (which rtn_crntask names) holds
// the task's register block from this word on.
constexpr int tcb_regs = 4;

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

// Unset-global marker: an unset global n reads globmarker + n.
constexpr uword globmarker = 0x8F8F0000u;

// ---- Globals with a meaning for the host --------------------------------------
enum FixedGlobal : int {
  gl_start = 1,      // the boot register block's PC (the system's start entry)
  gl_glob3 = 3,      // copied into rtn_glob3 at start-up
  gl_currco = 7,     // the current coroutine (CHGCO); 0 at start-up
  gl_global8 = 8,    // 0 at start-up
  gl_rootnode = 9,   // word address of the root node
  gl_result2 = 10,   // second result (MDIV, some system calls)
  gl_exitcode = 137, // the process exit status when the machine stops
};

// ---- System-call numbers ------------------------------------------------------
// A holds the number at SYS. -1 to 5 are handled by the interpreter itself;
// every other number goes to the installed system-call handler, which reads
// it again from P!3.
namespace sysno {
enum : int32_t {
  // Handled by the interpreter.
  setcount = -1,  // new budget (Count := P!4), A := the old Count
  stop = 0,       // stop with code P!4
  loadregs = 1,   // resume the register block at P!4
  saveregs = 2,   // save the registers into the block at P!4
  setst = 3,      // ST := P!4
  settracing = 4, // tracing := P!4
  setwatch = 5,   // watch the word at P!4
  // Served by the dispatcher.
  tally = 6, interpret = 7, conin = 10, conout = 11, read = 12, write = 13,
  openread = 14, openwrite = 15, close = 16, del = 17, rename = 18, openappend = 19,
  getvec = 21, freevec = 22, loadseg = 23, globin = 24, unloadseg = 25, muldiv = 26,
  intflag = 28, setraster = 29, cputime = 30, filedate = 31, setprefix = 32, getprefix = 33,
  seek = 38, tell = 39, waitirq = 40, lockirq = 41, unlockirq = 42, devcommand = 43,
  timestamp = 44, filesize = 46, openupdate = 47, getword = 48, putword = 49, shell = 50,
  getpid = 51, dumpmem = 52, callnative = 53, addword = 55, gpio = 56, msecdelay = 57,
  trpush = 60, settrcount = 61, gettrval = 62, getresult2 = 63, pollch = 64,
  startuptext = 65,  // the start-up text still to come (the resident system's addition)
  userrun = 66,      // run a block as a user's, and what such runs were refused
  password = 67,     // make a salted password hash, or check a password against one
  utcdate = 135,
  // Known numbers without a service: result 0 (none0) or P!4 (none1).
  none0_a = 34, none0_b = 36, none0_c = 37, none0_d = 54, none0_e = 58,
  none1_a = 35, none1_b = 59,
  // The highest number the dispatcher knows; every other number is bad.
  maxnumber = 135,
};
}  // namespace sysno

// ---- Segment files ------------------------------------------------------------
// A segment file is a sequence of items, each a type then its content; the
// numbers of a text item are hexadecimal, separated by blanks or line ends,
// with '#' starting a comment to the end of the line.
enum SegItem : word {
  seg_text = 1000,   // 3E8: text section: count, then count words
  seg_skip = 1002,   // 3EA: no content
  seg_binary = 3000, // BB8: binary section: 4-byte count, then count words, little-endian
};

// Reads the next hexadecimal number of a text item. next() gives the next
// character, or -1 at the end (and again after it). Blanks, line ends and
// comments before the number are skipped; the character that ends the
// number is consumed with it. The end of the input there gives -1 and sets
// *ended, even after digits.
template <class Next>
word read_hex(Next&& next, bool* ended = nullptr) {
  int c;
  for (;;) {
    c = next();
    if (c == ' ' || c == '\n' || c == '\r') continue;
    if (c == '#') {
      do c = next();
      while (c != '\n' && c != -1);
      continue;
    }
    break;
  }
  uword v = 0;
  for (;;) {
    int d = c >= '0' && c <= '9' ? c - '0'
          : c >= 'A' && c <= 'F' ? c - 'A' + 10
          : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v * 16 + (uword)d;
    c = next();
  }
  if (ended) *ended = c == -1;
  if (c == -1) return -1;
  return (word)v;
}

// ---- The allocator's blocks ---------------------------------------------------
// A block is a header word (its size in words; odd = free, the size plus 1)
// followed by the vector and, at its end, a trailer. Trailer words are
// counted back from e, the word after the block (e = header + size).
enum AllocTrailer : int {
  at_fill = 9,   // alloc_fill
  at_mark1 = 8,  // alloc_mark1
  at_mark2 = 7,  // alloc_mark2
  at_upb = 6,    // the upper bound asked for
  at_name = 5,   // four words: the allocating task's name (taskname)
  at_head = 1,   // the header's word address
};
constexpr word alloc_fill = (word)0xCCCCCCCC;
constexpr word alloc_mark1 = 0x55555555;
constexpr word alloc_mark2 = (word)0xAAAAAAAA;
// Smallest block: a vector of one word (upper bound 0) and its trailer.
constexpr word alloc_min_block = 10;
// Size of the block for a vector with upper bound upb (always even).
constexpr word alloc_block_words(word upb) { return (upb + 11) & ~1; }

// Trailer word t of the block with header h and size n, in memory m.
inline word& trailer(word* m, word h, word n, AllocTrailer t) { return m[h + n - t]; }
inline word trailer(const word* m, word h, word n, AllocTrailer t) { return m[h + n - t]; }
// True when the trailer of the block (h, n) carries its marks and names h.
inline bool trailer_intact(const word* m, word h, word n) {
  return trailer(m, h, n, at_head) == h && trailer(m, h, n, at_mark2) == alloc_mark2 &&
         trailer(m, h, n, at_mark1) == alloc_mark1;
}
