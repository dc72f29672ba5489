// The interpreter loop, written once and instantiated twice: run<true> is
// the supervised `interpret`, run<false> the fast `omfast`.
//
// Layout of the loop. Every instruction ends in NEXT, the fast path: count
// down, test the PC range and dispatch, the same in both builds.
// Everything else that happens between instructions (watchpoint, the poll
// itself, budget, P range, trace hook and tally) lives in the `full` path,
// which carries out the steps in their exact order. NEXT falls into `full`
// when its countdown runs out or the PC is out of range. The P range test
// is only needed after an instruction that changes P, so those
// instructions go to `full` when the new P is out of range; on the fast
// path P is always valid.
//
// The supervised build keeps its supervision off the fast path:
// - The budget. The loop's countdown ic runs out at whichever comes first,
//   the poll or the end of the budget; the true poll countdown and Count
//   are ic + padj and ic + cadj (between instructions), made true again
//   wherever they are read: in `full`, at SYS and at every stop.
// - The watchpoint. The watched word can change only by a store of the
//   program (STORED compares the address), by the host during a system
//   call, by the poll (date stamp, interrupt entry) or by a device thread.
//   `full` tests it, so a store into it, every SYS and every poll send the
//   next instruction through `full` first, and a device's write is seen at
//   the next poll. At entry `full` runs before the first instruction.
// - Tracing, the tally and the debugger's hook send every instruction
//   through `full` while they are on (countdown 1).
//
// Memory safety. Checked accesses compare against memupb in the supervised
// build. Every other access, in both builds, either is provably inside the
// host block or is compared against blockupb (the top of the tally vector
// and vector statistics) and stops with code 12 when it would leave it.
// Proven cases: P+n for n <= 255 (P <= memupb and the regions above memupb
// hold more than 20000 words), operand bytes and "$" entries (within 520
// bytes of a valid PC).
#include "vm/interp.h"

#include <bit>
#include <cstdio>
#include <string_view>

#include "base/clock.h"
#include "vm/insn_ops.h"
#include "vm/irq.h"
#include "vm/opcodes.h"
#include "vm/poll.h"
#include "vm/trace.h"

static_assert(std::endian::native == std::endian::little, "the byte view assumes a little-endian host");

void (*insn_hook)(word* regs) = nullptr;

int32_t doflt(int32_t, int32_t, int32_t) { return 0; }

// The dispatch table follows the opcode map: entry op names the mnemonic
// of op ("$" written I), and the two non-instructions share L_BAD.
namespace {
#define LBL(name) #name
constexpr const char* label_names[] = {
#include "vm/interp_labels.inc"
};
#undef LBL
static_assert(sizeof label_names / sizeof label_names[0] == 256, "one dispatch entry per opcode");

constexpr bool label_fits(int op) {
  std::string_view m = mnemonic_of(op), l = label_names[op];
  if (op == 0 || op == op_MW) return l == "BAD";
  if (m.size() != l.size()) return false;
  for (size_t i = 0; i < m.size(); i++)
    if (l[i] != (m[i] == '$' ? 'I' : m[i])) return false;
  return true;
}
constexpr bool labels_follow_opcode_map() {
  for (int op = 0; op < 256; op++)
    if (!label_fits(op)) return false;
  return true;
}
static_assert(labels_follow_opcode_map(), "vm/interp_labels.inc does not follow the opcode map");
}  // namespace

static int32_t no_syscalls(int32_t, int32_t) { return 0; }
static SyscallHandler syscall_handler = no_syscalls;

SyscallHandler set_syscall_handler(SyscallHandler h) {
  SyscallHandler old = syscall_handler == no_syscalls ? nullptr : syscall_handler;
  syscall_handler = h ? h : no_syscalls;
  return old;
}

int32_t call_syscall_handler(int32_t p, int32_t g) { return syscall_handler(p, g); }

using namespace insn;

// Whether a store to q (a word, or a byte of one) writes the word at w.
inline bool stores_into(const word* q, const word* w) { return q == w; }
inline bool stores_into(const uint8_t* q, const word* w) {
  return ((uintptr_t)q & ~(uintptr_t)(sizeof(word) - 1)) == (uintptr_t)w;
}

// Machine state as the loop hands it to the out-of-line steps.
struct VMState {
  uword a, b, c;
  word p, g, st;
  uword pc;
  word cnt;
  int32_t ic;
  bool timerflag;
  bool heavy;  // supervised build: the next instruction goes through `full` too
  int32_t rc;
};

// The steps between two instructions, in their exact order: watchpoint,
// poll (date stamp, timer, SIGINT, interrupt entry), budget, PC and P range,
// trace hook and tally. Kept out of the loop so that the loop itself makes
// no calls with registers live across them. Returns true when the
// instruction at s.pc is to be executed, false to stop with s.rc.
template <bool SUP>
__attribute__((noinline)) static bool between(VMState& s, word* const M) {
  bool counted = true;  // the caller has counted down for this instruction
  const uword mupb = (uword)memupb;
  const uword pclim = mupb * 4 + 3;
  uword& a = s.a;
  uword& b = s.b;
  uword& c = s.c;
  word& p = s.p;
  word& g = s.g;
  word& st = s.st;
  uword& pc = s.pc;
  word& cnt = s.cnt;
  int32_t& ic = s.ic;
  (void)pclim;
top:
  if constexpr (SUP) {
    if (watchaddr && *watchaddr != watchval) {
      if (counted) ic++;
      watchval = *watchaddr;
      M[watch_addr_cell] = word_address(watchaddr);
      M[watch_val_cell] = watchval;
      s.rc = rc_watch;
      return false;
    }
  }
  if (!counted) ic--;
  counted = false;
  if (ic <= 0) {
    switch (poll(s, M, PlainStore{})) {
      case PollResult::sigint:
        s.rc = rc_sigint;
        return false;
      case PollResult::busy:
        goto step3;
      case PollResult::go_on:
        // Round again (the watchpoint first), the countdown already taken.
        counted = true;
        goto top;
    }
  }
step3:
  if constexpr (SUP) {
    if (cnt >= 0) {
      if (cnt == 0) {
        s.rc = rc_budget;
        return false;
      }
      cnt--;
    }
    if (insn_hook) {
      word r[9] = {(word)a, (word)b, (word)c, (word)((uword)p << 2), (word)((uword)g << 2), st, (word)pc, cnt, 0};
      insn_hook(r);
      a = (uword)r[0], b = (uword)r[1], c = (uword)r[2], p = r[3] >> 2, g = r[4] >> 2;
      st = r[5], pc = (uword)r[6], cnt = r[7];
      lastWp = hostptr(M, p);
      lastWg = hostptr(M, g);
      lastst = st;
    }
  }
  if (pc > pclim) {
    printf("\nominterp: pc=%d memupb=%d\n", (word)pc, memupb);
    s.rc = rc_badpc;
    return false;
  }
  if ((uword)p > mupb) {
    s.rc = rc_badp;
    return false;
  }
  if constexpr (SUP) {
    if (tracing) trace((word)pc, p, (word)a, (word)b);
    if ((word)pc > 0 && (word)pc < tallylim) tallyv[pc] = (word)((uword)tallyv[pc] + 1);
    // A poll that found ST set may have written the watched word (the date
    // stamp): the next instruction's first step stops then.
    s.heavy = tracing != 0 || tallylim != 0 || insn_hook != nullptr || (watchaddr && *watchaddr != watchval);
  }
  return true;

}

template <bool SUP>
static int32_t run(int32_t regs, word* const M) {
  uint8_t* const M8 = reinterpret_cast<uint8_t*>(M);
  const uword mupb = (uword)memupb;
  const uword bupb = (uword)blockupb;
  // Limit of the accesses the supervised build checks against memupb.
  const uword lchk = SUP ? mupb : bupb;
  const uintptr_t pclim = (uintptr_t)mupb * 4 + 3;

  if (!in_block(regs, 9)) {
    M[fault_addr_cell] = regs;
    return rc_addr;
  }

  uword a = (uword)M[regs + r_a], b = (uword)M[regs + r_b], c = (uword)M[regs + r_c];
  word p = M[regs + r_p] >> 2;
  word g = M[regs + r_g] >> 2;
  word st = M[regs + r_st];
  uintptr_t pc = (uword)M[regs + r_pc];
  word cnt = M[regs + r_count];
  word mw = M[regs + r_mw];
  word* wp = M;
  lastWp = hostptr(M, p);
  lastWg = hostptr(M, g);
  lastst = st;

  int32_t ic = 0;
  icount.store(0, std::memory_order_relaxed);
  kcount.store(0, std::memory_order_relaxed);
  // Supervised build: the true poll countdown and Count are ic + padj and
  // ic + cadj (see the top of this file); wat is the watched word's host
  // address (0: none), for STORED.
  // cadj is kept modulo 2^32: without a budget Count may be any negative
  // number and cadj means nothing.
  [[maybe_unused]] int32_t padj = 0;
  [[maybe_unused]] uword cadj = (uword)cnt;
  [[maybe_unused]] const word* wat = nullptr;
  int32_t rc = 0;
  word fa = 0;  // failing word address of a code 12 stop
  VMState s{};
  s.timerflag = false;

  // Dispatch table, one entry per opcode.
#define LBL(name) &&L_##name
  static void* const labels[256] = {
#include "vm/interp_labels.inc"
  };
#undef LBL

// The poll countdown: decrement and branch on the flags of the decrement
// itself (the compiler, left alone, adds a separate test).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define COUNTDOWN() asm goto("subl $1, %0\n\tjle %l[full_counted]" : "+r"(ic) : : "cc" : full_counted)
#else
#define COUNTDOWN()                                        \
  do {                                                     \
    if (__builtin_expect(--ic <= 0, 0)) goto full_counted; \
  } while (0)
#endif
#define NEXT                                                        \
  do {                                                              \
    COUNTDOWN();                                                    \
    if (__builtin_expect(pc > pclim, 0)) goto full_counted;          \
    goto* labels[M8[pc]];                                           \
  } while (0)

// Supervised build, between instructions or inside one: the true countdown
// and Count into ic and cnt (padj 0, cadj consistent with them).
#define SYNC()                        \
  do {                                \
    if constexpr (SUP) {              \
      if (cnt >= 0) cnt = (word)(cadj + (uword)ic); \
      ic += padj;                     \
      padj = 0;                       \
      cadj = (uword)cnt - (uword)ic;  \
    }                                 \
  } while (0)
// Supervised build: the next instruction goes through `full` (the true
// values unchanged: the loop's countdown becomes 1, the rest moves into
// the adjustments).
#define FORCE_FULL()           \
  do {                         \
    int32_t d_ = ic - 1;       \
    padj += d_;                \
    cadj += (uword)d_;         \
    ic = 1;                    \
  } while (0)

  goto full;

full:
  ic--;
full_counted:
  if constexpr (SUP) {
    // The instruction at pc has been counted down but its budget step not
    // yet taken.
    if (cnt >= 0) cnt = (word)(cadj + (uword)ic + 1);
    ic += padj;
  }
  SAVE();
  if (!between<SUP>(s, M)) {
    LOAD();
    rc = s.rc;
    goto stop_true;
  }
  LOAD();
  wp = M + p;
  if constexpr (SUP) {
    // Arm the countdown for the instructions after this one: it runs out at
    // the poll, at the end of the budget (Count reaches 0 before an
    // instruction), or at once when supervision needs every instruction.
    int32_t lim = ic;
    if (cnt >= 0 && cnt < lim) lim = cnt + 1;
    if (s.heavy) lim = 1;
    padj = ic - lim;
    cadj = (uword)cnt - (uword)lim;
    ic = lim;
    wat = watchaddr;
  }
  goto* labels[M8[pc]];

fault:
  M[fault_addr_cell] = fa;
  rc = rc_addr;
  goto stop;

stop:
  SYNC();
stop_true:
  tracing = 0;
  store_regblock(M, regs, regblock(a, b, c, p, g, st, (uword)pc, cnt, mw), 9, PlainStore{});
  icount.store(ic, std::memory_order_relaxed);
  return rc;

  // The instruction bodies, shared with the compiling engine's single step.
  // This loop reports no stores to the engine: it drops what it compiled
  // after a run of the interpreter (jit_foreign_run). The supervised build
  // sends the instruction after a store into the watched word through
  // `full`, and every SYS (which may switch supervision on, change the
  // watched word or force an early poll) too.
#define STORED(q)                                                   \
  do {                                                              \
    if constexpr (SUP) {                                            \
      if (__builtin_expect(stores_into(q, wat), 0)) FORCE_FULL();   \
    }                                                               \
  } while (0)
#define STORED_FRAME(q)                                                               \
  do {                                                                                \
    if constexpr (SUP) {                                                              \
      if (__builtin_expect((uintptr_t)wat - (uintptr_t)(q) < 4 * sizeof(word), 0)) FORCE_FULL(); \
    }                                                                                 \
  } while (0)
#define SYS_ENTER()                  \
  do {                               \
    SYNC();                          \
    if constexpr (SUP) FORCE_FULL(); \
  } while (0)
#define SET_COUNT(v)                 \
  do {                               \
    cnt = (v);                       \
    if constexpr (SUP) cadj = (uword)cnt - (uword)ic; \
  } while (0)
#define REAL_IC() (ic + padj)
#define SET_IC(v)                    \
  do {                               \
    ic = (v);                        \
    if constexpr (SUP) {             \
      padj = 0;                      \
      cadj = (uword)cnt - (uword)ic; \
      FORCE_FULL();                  \
    }                                \
  } while (0)
#include "vm/interp_insns.inc"
}

int32_t interpret(int32_t regs, word* mem) { return run<true>(regs, mem); }
int32_t omfast(int32_t regs, word* mem) { return run<false>(regs, mem); }
