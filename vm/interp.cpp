// The interpreter loop, written once and instantiated twice: run<true> is
// the supervised `interpret`, run<false> the fast `omfast`.
//
// Layout of the loop. Every instruction ends in NEXT, the fast path: count
// down the poll counter, test the PC range and dispatch. Everything else
// that happens between instructions (watchpoint, the poll itself, budget,
// P range, trace hook and tally) lives in the `full` path, which carries out
// the steps in their exact order. NEXT falls into `full` when the poll is
// due, when the PC is out of range, and in the supervised build whenever any
// supervision is active (`plain` is false). The P range test is only needed
// after an instruction that changes P, so those instructions go to `full`
// when the new P is out of range; on the fast path P is always valid.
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
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/clock.h"
#include "vm/irq.h"
#include "vm/jit/jit.h"
#include "vm/opcodes.h"
#include "vm/trace.h"

static_assert(std::endian::native == std::endian::little, "the byte view assumes a little-endian host");

void (*insn_hook)(word* regs) = nullptr;
int32_t (*nested_hook)(int32_t regs) = nullptr;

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

// A host pointer to word x, formed without pointer arithmetic so that an out
// of range x (published for the dump only) is not undefined behaviour.
static inline word* hostptr(word* m, word x) {
  return reinterpret_cast<word*>(reinterpret_cast<uintptr_t>(m) + (intptr_t)x * 4);
}

static inline uint32_t rd16(const uint8_t* m, uword a) {
  uint16_t v;
  std::memcpy(&v, m + a, 2);
  return v;
}
static inline uint32_t rd32(const uint8_t* m, uword a) {
  uint32_t v;
  std::memcpy(&v, m + a, 4);
  return v;
}

static inline uword shift_left(uword v, word s) {
  uword amt = s < 0 ? ((uword)s & 255) : (uword)s;
  return amt > 31 ? 0 : v << amt;
}
static inline uword shift_right(uword v, word s) {
  uword amt = s < 0 ? ((uword)s & 255) : (uword)s;
  return amt > 31 ? 0 : v >> amt;
}
static inline word div32(word x, word y) { return (x == INT_MIN && y == -1) ? INT_MIN : x / y; }
static inline word rem32(word x, word y) { return (y == -1) ? 0 : x % y; }
static inline float asfloat(uword v) { return std::bit_cast<float>(v); }
static inline uword asbits(float f) { return std::bit_cast<uword>(f); }

// Machine state as the loop hands it to the out-of-line steps.
struct VMState {
  uword a, b, c;
  word p, g, st;
  uword pc;
  word cnt;
  int32_t ic;
  bool timerflag;
  bool plain;        // no supervision active: watch, budget, trace, tally all off
  bool budgetonly;   // only the budget is active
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
  bool& timerflag = s.timerflag;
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
    ic = 1000;
    int32_t k = kcount.load(std::memory_order_relaxed) - 1;
    if (k <= 0) {
      kcount.store(100, std::memory_order_relaxed);
      word ts[3];
      timestamp(ts);
      M[rootnode + rtn_days] = ts[0];
      M[rootnode + rtn_msecs] = ts[1];
      M[rootnode + rtn_ticks] = ts[2];
      word r = M[rootnode + rtn_timer];
      if (r != 0 && in_block((word)((uword)r + 3), 2)) {
        if (ts[0] > M[r + 3] || (ts[0] == M[r + 3] && ts[1] >= M[r + 4])) timerflag = true;
      }
    } else {
      kcount.store(k, std::memory_order_relaxed);
    }
    // When the machine program holds irq_mutex (sys_lockirq) this thread
    // already owns it: the poll reads the FIFO without locking again.
    const bool own = machine_holds_irq();
    if (!own) pthread_mutex_lock(&irq_mutex);
    std::atomic_ref<word> sig(M[rootnode + rtn_sigint]);
    if (sig.load(std::memory_order_relaxed) != 0) {
      sig.store(0, std::memory_order_relaxed);
      printf("ominterp: SIGINT received\n");
      if (!own) pthread_mutex_unlock(&irq_mutex);
      M[boot_regs + r_a] = (word)a;
      M[boot_regs + r_b] = (word)b;
      M[boot_regs + r_c] = (word)c;
      M[boot_regs + r_p] = (word)((uword)p << 2);
      M[boot_regs + r_g] = (word)((uword)g << 2);
      M[boot_regs + r_st] = st;
      M[boot_regs + r_pc] = (word)pc;
      M[boot_regs + r_count] = cnt;
      s.rc = rc_sigint;
      return false;
    }
    if (st != 0) {
      if (!own) pthread_mutex_unlock(&irq_mutex);
      goto step3;
    }
    word v = 0;
    if (timerflag) v = -1;
    else if (!irqtake_locked(&v)) v = 0;
    if (!own) pthread_mutex_unlock(&irq_mutex);
    if (v == 0) goto top;
    // Interrupt entry.
    M[irq_saved_regs + r_a] = (word)a;
    M[irq_saved_regs + r_b] = (word)b;
    M[irq_saved_regs + r_c] = (word)c;
    M[irq_saved_regs + r_p] = (word)((uword)p << 2);
    M[irq_saved_regs + r_g] = (word)((uword)g << 2);
    M[irq_saved_regs + r_st] = 0;
    M[irq_saved_regs + r_pc] = (word)pc;
    M[irq_saved_regs + r_count] = cnt;
    p = M[irq_routine_regs + r_p] >> 2;
    g = M[irq_routine_regs + r_g] >> 2;
    pc = (uword)M[irq_routine_regs + r_pc];
    a = (uword)v;
    b = 0;
    c = 0;
    st = 3;
    // An interrupt frame outside the block gets no argument word; the P
    // range test then stops the machine with code 16.
    if (in_block(p + 3)) M[p + 3] = v;
    lastWp = hostptr(M, p);
    lastWg = hostptr(M, g);
    lastst = st;
    timerflag = false;
    goto top;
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
    bool quiet = watchaddr == nullptr && tracing == 0 && tallylim == 0 && insn_hook == nullptr;
    s.plain = quiet && cnt < 0;
    s.budgetonly = quiet && cnt >= 0;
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
  [[maybe_unused]] bool plain = false;
  [[maybe_unused]] bool budgetonly = false;
  int32_t rc = 0;
  word fa = 0;  // failing word address of a code 12 stop
  VMState s{};
  s.timerflag = false;
#define SAVE()      \
  do {              \
    s.a = a;        \
    s.b = b;        \
    s.c = c;        \
    s.p = p;        \
    s.g = g;        \
    s.st = st;      \
    s.pc = pc;      \
    s.cnt = cnt;    \
    s.ic = ic;      \
  } while (0)
#define LOAD()      \
  do {              \
    a = s.a;        \
    b = s.b;        \
    c = s.c;        \
    p = s.p;        \
    g = s.g;        \
    st = s.st;      \
    pc = s.pc;      \
    cnt = s.cnt;    \
    ic = s.ic;      \
  } while (0)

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
    if constexpr (SUP) {                                            \
      if (__builtin_expect(!plain, 0)) goto budget_next;            \
    }                                                               \
    COUNTDOWN();                                                    \
    if (__builtin_expect(pc > pclim, 0)) goto full_counted;          \
    goto* labels[M8[pc]];                                           \
  } while (0)
// Push: B := A, A := v. Materialising v first keeps the compiler from
// loading it into B's register and then shuffling through a third one.
#define PUSH(v)                \
  do {                         \
    uword t_ = (uword)(v);     \
    asm("" : "+r"(t_));        \
    b = a;                     \
    a = t_;                    \
  } while (0)
#define CHK(x)                                             \
  do {                                                     \
    if (__builtin_expect((uword)(x) > lchk, 0)) {          \
      fa = (word)(x);                                      \
      goto fault;                                          \
    }                                                      \
  } while (0)
#define CHKU(x)                                            \
  do {                                                     \
    if (__builtin_expect((uword)(x) > bupb, 0)) {          \
      fa = (word)(x);                                      \
      goto fault;                                          \
    }                                                      \
  } while (0)
// A checked byte access at byte address ba (32-bit): word 3 receives ba >> 2.
#define CHKBYTE(ba)                                        \
  do {                                                     \
    if (__builtin_expect(((uword)(ba) >> 2) > lchk, 0)) {  \
      fa = (word)(ba) >> 2;                                \
      goto fault;                                          \
    }                                                      \
  } while (0)
// After P has changed: go through the full step sequence when it is out of
// range (the next instruction then stops with code 16), else refresh wp.
#define NEWP()                               \
  do {                                       \
    lastWp = hostptr(M, p);                  \
    if ((uword)p > mupb) goto full;          \
    wp = M + p;                              \
  } while (0)
#define OPB ((uword)M8[pc + 1])
#define OPD ((word)(int8_t)M8[pc + 1])
#define OPH (rd16(M8, pc + 1))
#define OPW (rd32(M8, pc + 1))
// Relative target R(d) and indirect target I(b).
#define REL ((uword)(pc + 1 + (uword)OPD))
#define IND (ind_target(pc))
#define GLOB(gn) (M[(uword)g + (gn)])
#define CHKG(gn) CHKU((uword)g + (gn))

  auto ind_target = [M8](uword at) -> uword {
    uword e = ((at + 1) & ~1u) + 2 * (uword)M8[at + 1];
    return e + (uword)(word)(int16_t)rd16(M8, e);
  };

  goto full;

full:
  ic--;
full_counted:
  SAVE();
  if (!between<SUP>(s, M)) {
    LOAD();
    rc = s.rc;
    goto stop;
  }
  LOAD();
  wp = M + p;
  if constexpr (SUP) {
    plain = s.plain;
    budgetonly = s.budgetonly;
  }
  goto* labels[M8[pc]];

  // The supervised build with only a budget: the budget step inline, in its
  // place after the poll countdown; everything else goes the full way.
budget_next:
  __attribute__((unused));
  if constexpr (SUP) {
    if (!budgetonly) goto full;
    COUNTDOWN();
    if (__builtin_expect(pc > pclim, 0)) goto full_counted;
    if (__builtin_expect(cnt == 0, 0)) goto full_counted;
    cnt--;
    goto* labels[M8[pc]];
  }
  goto full;

fault:
  M[fault_addr_cell] = fa;
  rc = rc_addr;
  goto stop;

stop:
  tracing = 0;
  M[regs + r_a] = (word)a;
  M[regs + r_b] = (word)b;
  M[regs + r_c] = (word)c;
  M[regs + r_p] = (word)((uword)p << 2);
  M[regs + r_g] = (word)((uword)g << 2);
  M[regs + r_st] = st;
  M[regs + r_pc] = (word)pc;
  M[regs + r_count] = cnt;
  M[regs + r_mw] = mw;
  icount.store(ic, std::memory_order_relaxed);
  return rc;

  // ---- Stops -------------------------------------------------------------
L_BAD:  // opcode 0 and MW
  rc = rc_badop;
  goto stop;
L_BRK:
  rc = rc_brk;
  goto stop;
L_NOP:
  pc += 1;
  NEXT;

  // ---- Constants ---------------------------------------------------------
#define LN(k)   \
  L_L##k:       \
  PUSH(k);      \
  pc += 1;      \
  NEXT;
  LN(0) LN(1) LN(2) LN(3) LN(4) LN(5) LN(6) LN(7) LN(8) LN(9) LN(10)
L_LM1:
  PUSH(-1);
  pc += 1;
  NEXT;
L_L:
  PUSH(OPB);
  pc += 2;
  NEXT;
L_LH:
  PUSH(OPH);
  pc += 3;
  NEXT;
L_LW:
  PUSH(OPW);
  pc += 5;
  NEXT;
L_LM:
  PUSH(0u - OPB);
  pc += 2;
  NEXT;
L_LMH:
  PUSH(0u - OPH);
  pc += 3;
  NEXT;
L_FHOP:
  a = 0;
  pc += 2;
  NEXT;

  // ---- Locals --------------------------------------------------------------
#define LPN(k)  \
  L_LP##k:      \
  PUSH(wp[k]);  \
  pc += 1;      \
  NEXT;
  LPN(3) LPN(4) LPN(5) LPN(6) LPN(7) LPN(8) LPN(9) LPN(10) LPN(11) LPN(12) LPN(13) LPN(14) LPN(15) LPN(16)
#define SPN(k)      \
  L_SP##k:          \
  wp[k] = (word)a;  \
  pc += 1;          \
  NEXT;
  SPN(3) SPN(4) SPN(5) SPN(6) SPN(7) SPN(8) SPN(9) SPN(10) SPN(11) SPN(12) SPN(13) SPN(14) SPN(15) SPN(16)
#define APN(k)         \
  L_AP##k:             \
  a += (uword)wp[k];   \
  pc += 1;             \
  NEXT;
  APN(3) APN(4) APN(5) APN(6) APN(7) APN(8) APN(9) APN(10) APN(11) APN(12)
L_LP:
  PUSH(wp[OPB]);
  pc += 2;
  NEXT;
L_SP:
  wp[OPB] = (word)a;
  pc += 2;
  NEXT;
L_AP:
  a += (uword)wp[OPB];
  pc += 2;
  NEXT;
  // Locals with a 16-bit or 32-bit index may leave the block: test them.
#define WIDELOCALS(SUF, OPND, LEN)    \
  L_LP##SUF : {                       \
    uword x = (uword)p + OPND;        \
    CHKU(x);                          \
    PUSH(M[x]);                       \
    pc += LEN;                        \
    NEXT;                             \
  }                                   \
  L_SP##SUF : {                       \
    uword x = (uword)p + OPND;        \
    CHKU(x);                          \
    M[x] = (word)a;                   \
    pc += LEN;                        \
    NEXT;                             \
  }                                   \
  L_AP##SUF : {                       \
    uword x = (uword)p + OPND;        \
    CHKU(x);                          \
    a += (uword)M[x];                 \
    pc += LEN;                        \
    NEXT;                             \
  }
  WIDELOCALS(H, OPH, 3)
  WIDELOCALS(W, OPW, 5)
L_LLP:
  PUSH((uword)p + OPB);
  pc += 2;
  NEXT;
L_LLPH:
  PUSH((uword)p + OPH);
  pc += 3;
  NEXT;
L_LLPW:
  PUSH((uword)p + OPW);
  pc += 5;
  NEXT;

  // ---- Globals -------------------------------------------------------------
// Push the word K places into the vector that a global holds (L0G, L1G,
// L2G and their 1 and H forms): the push comes before the checked access.
#define GLOBLOAD(K, SUF, GN, LEN)                 \
  L_L##K##G##SUF : {                              \
    uword gn = (GN);                              \
    CHKG(gn);                                     \
    uword x = (uword)GLOB(gn) + K;                \
    b = a;                                        \
    CHK(x);                                       \
    a = (uword)M[x];                              \
    pc += LEN;                                    \
    NEXT;                                         \
  }
#define GLOBFAM(SUF, GN, LEN)                     \
  L_LG##SUF : {                                   \
    uword gn = (GN);                              \
    CHKG(gn);                                     \
    PUSH(GLOB(gn));                               \
    pc += LEN;                                    \
    NEXT;                                         \
  }                                               \
  L_SG##SUF : {                                   \
    uword gn = (GN);                              \
    CHKG(gn);                                     \
    GLOB(gn) = (word)a;                           \
    pc += LEN;                                    \
    NEXT;                                         \
  }                                               \
  L_AG##SUF : {                                   \
    uword gn = (GN);                              \
    CHKG(gn);                                     \
    a += (uword)GLOB(gn);                         \
    pc += LEN;                                    \
    NEXT;                                         \
  }                                               \
  L_LLG##SUF:                                     \
  PUSH((uword)g + (GN));                          \
  pc += LEN;                                      \
  NEXT;                                           \
  L_S0G##SUF : {                                  \
    uword gn = (GN);                              \
    CHKG(gn);                                     \
    uword x = (uword)GLOB(gn);                    \
    CHK(x);                                       \
    M[x] = (word)a;                               \
    pc += LEN;                                    \
    NEXT;                                         \
  }                                               \
  GLOBLOAD(0, SUF, GN, LEN)                       \
  GLOBLOAD(1, SUF, GN, LEN)                       \
  GLOBLOAD(2, SUF, GN, LEN)
  GLOBFAM(, OPB, 2)
  GLOBFAM(1, OPB + 256, 2)
  GLOBFAM(H, OPH, 3)

  // ---- Code-relative data --------------------------------------------------
L_LF:
  PUSH(REL);
  pc += 2;
  NEXT;
L_LFI:
  PUSH(IND);
  pc += 2;
  NEXT;
L_LLL:
  PUSH((word)REL >> 2);
  pc += 2;
  NEXT;
L_LLLI:
  PUSH((word)IND >> 2);
  pc += 2;
  NEXT;
L_LL: {
  uword x = (uword)((word)REL >> 2);
  CHKU(x);
  PUSH(M[x]);
  pc += 2;
  NEXT;
}
L_LLI: {
  uword x = (uword)((word)IND >> 2);
  CHKU(x);
  PUSH(M[x]);
  pc += 2;
  NEXT;
}
L_SL: {
  uword x = (uword)((word)REL >> 2);
  CHKU(x);
  M[x] = (word)a;
  pc += 2;
  NEXT;
}
L_SLI: {
  uword x = (uword)((word)IND >> 2);
  CHKU(x);
  M[x] = (word)a;
  pc += 2;
  NEXT;
}

  // ---- Arithmetic and logic --------------------------------------------------
L_ADD:
  a = b + a;
  pc += 1;
  NEXT;
L_SUB:
  a = b - a;
  pc += 1;
  NEXT;
L_MUL:
  a = b * a;
  pc += 1;
  NEXT;
L_DIV:
  if (a == 0) {
    rc = rc_divzero;
    goto stop;
  }
  a = (uword)div32((word)b, (word)a);
  pc += 1;
  NEXT;
L_REM:
  if (a == 0) {
    rc = rc_divzero;
    goto stop;
  }
  a = (uword)rem32((word)b, (word)a);
  pc += 1;
  NEXT;
L_LSH:
  if ((word)a > 31) {
    a = 0;
    b = 0;
  } else {
    a = shift_left(b, (word)a);
  }
  pc += 1;
  NEXT;
L_RSH:
  if ((word)a > 31) {
    a = 0;
    b = 0;
  } else {
    a = shift_right(b, (word)a);
  }
  pc += 1;
  NEXT;
L_AND:
  a = b & a;
  pc += 1;
  NEXT;
L_OR:
  a = b | a;
  pc += 1;
  NEXT;
L_XOR:
  a = b ^ a;
  pc += 1;
  NEXT;
L_NEG:
  a = 0u - a;
  pc += 1;
  NEXT;
L_NOT:
  a = ~a;
  pc += 1;
  NEXT;
#define AN(k)  \
  L_A##k:      \
  a += k;      \
  pc += 1;     \
  NEXT;
  AN(1) AN(2) AN(3) AN(4) AN(5)
#define SN(k)  \
  L_S##k:      \
  a -= k;      \
  pc += 1;     \
  NEXT;
  SN(1) SN(2) SN(3) SN(4)
L_A:
  a += OPB;
  pc += 2;
  NEXT;
L_AH:
  a += OPH;
  pc += 3;
  NEXT;
L_AW:
  a += OPW;
  pc += 5;
  NEXT;
L_S:
  a -= OPB;
  pc += 2;
  NEXT;
L_SH:
  a -= OPH;
  pc += 3;
  NEXT;
L_XCH: {
  uword t = a;
  a = b;
  b = t;
  pc += 1;
  NEXT;
}

  // ---- Jumps -----------------------------------------------------------------
L_J:
  pc = REL;
  NEXT;
L_JI:
  pc = IND;
  NEXT;
L_GOTO:
  pc = a;
  NEXT;
#define JFAM(NAME, COND, COND0)                     \
  L_##NAME:                                         \
  pc = (COND) ? REL : pc + 2;                       \
  NEXT;                                             \
  L_##NAME##I:                                      \
  pc = (COND) ? IND : pc + 2;                       \
  NEXT;                                             \
  L_##NAME##0:                                      \
  pc = (COND0) ? REL : pc + 2;                      \
  NEXT;                                             \
  L_##NAME##0I:                                     \
  pc = (COND0) ? IND : pc + 2;                      \
  NEXT;
  JFAM(JEQ, b == a, a == 0)
  JFAM(JNE, b != a, a != 0)
  JFAM(JLS, (word)b < (word)a, (word)a < 0)
  JFAM(JGR, (word)b > (word)a, (word)a > 0)
  JFAM(JLE, (word)b <= (word)a, (word)a <= 0)
  JFAM(JGE, (word)b >= (word)a, (word)a >= 0)

  // ---- Calls -----------------------------------------------------------------
  // Entry in A, first argument in B; n <= 255 needs no bounds test (P valid).
#define KCALL(N, RET)                        \
  {                                          \
    uword n_ = (N);                          \
    M[p + n_] = (word)((uword)p << 2);       \
    p += (word)n_;                           \
    wp = M + p;                              \
    wp[1] = (word)(RET);                     \
    wp[2] = (word)a;                         \
    wp[3] = (word)b;                         \
    pc = a;                                  \
    a = b;                                   \
    lastWp = wp;                             \
    if ((word)pc < 0) {                      \
      rc = rc_negentry;                      \
      goto stop;                             \
    }                                        \
    if ((uword)p > mupb) goto full;          \
    NEXT;                                    \
  }
#define KN(k) \
  L_K##k:     \
  KCALL(k, pc + 1)
  KN(3) KN(4) KN(5) KN(6) KN(7) KN(8) KN(9) KN(10) KN(11)
L_K:
  KCALL(OPB, pc + 2)
L_KH:
L_KW: {
  uword n = M8[pc] == op_KH ? OPH : OPW;
  uword ret = pc + (M8[pc] == op_KH ? 3 : 5);
  uword np = (uword)p + n;
  if (np > bupb - 3) {
    fa = (word)np;
    goto fault;
  }
  M[np] = (word)((uword)p << 2);
  p = (word)np;
  M[np + 1] = (word)ret;
  M[np + 2] = (word)a;
  M[np + 3] = (word)b;
  pc = a;
  a = b;
  lastWp = hostptr(M, p);
  if ((word)pc < 0) {
    rc = rc_negentry;
    goto stop;
  }
  NEWP();
  NEXT;
}
  // Entry in a global, first argument in A (unchanged).
#define KGCALL(N, GN, RET)                   \
  {                                          \
    uword gn_ = (GN);                        \
    CHKG(gn_);                               \
    uword n_ = (N);                          \
    word e_ = GLOB(gn_);                     \
    M[p + n_] = (word)((uword)p << 2);       \
    p += (word)n_;                           \
    wp = M + p;                              \
    wp[1] = (word)(RET);                     \
    wp[3] = (word)a;                         \
    wp[2] = e_;                              \
    pc = (uword)e_;                          \
    lastWp = wp;                             \
    if (e_ < 0) {                            \
      rc = rc_negentry;                      \
      goto stop;                             \
    }                                        \
    if ((uword)p > mupb) goto full;          \
    NEXT;                                    \
  }
#define KGN(k)                                  \
  L_K##k##G : KGCALL(k, OPB, pc + 2)            \
  L_K##k##G1 : KGCALL(k, OPB + 256, pc + 2)     \
  L_K##k##GH : KGCALL(k, OPH, pc + 3)
  KGN(3) KGN(4) KGN(5) KGN(6) KGN(7) KGN(8) KGN(9) KGN(10) KGN(11)

L_RTN:
  pc = (uword)wp[1];
  p = wp[0] >> 2;
  NEWP();
  NEXT;

  // ---- SYS -------------------------------------------------------------------
L_SYS:
  switch ((word)a) {
    case sysno::setcount:
      a = (uword)cnt;
      cnt = wp[4];
      pc += 1;
      rc = rc_setcount;
      goto stop;
    case sysno::stop:
      rc = wp[4];
      a = 0;
      pc += 1;
      goto stop;
    case sysno::loadregs: {
      word k = wp[4];
      if (!in_block(k, r_pc + 1)) {
        fa = k;
        goto fault;
      }
      a = (uword)M[k + r_a];
      b = (uword)M[k + r_b];
      c = (uword)M[k + r_c];
      p = M[k + r_p] >> 2;
      g = M[k + r_g] >> 2;
      st = M[k + r_st];
      pc = (uword)M[k + r_pc];
      lastWg = hostptr(M, g);
      lastst = st;
      NEWP();
      NEXT;
    }
    case sysno::saveregs: {
      word k = wp[4];
      if (!in_block(k, r_count + 1)) {
        fa = k;
        goto fault;
      }
      M[k + r_a] = (word)a;
      M[k + r_b] = (word)b;
      M[k + r_c] = (word)c;
      M[k + r_p] = wp[0];
      M[k + r_g] = (word)((uword)g << 2);
      M[k + r_st] = st;
      M[k + r_pc] = (word)(pc + 1);
      M[k + r_count] = cnt;
      pc += 1;
      NEXT;
    }
    case sysno::setst:
      st = wp[4];
      lastst = st;
      pc += 1;
      NEXT;
    case sysno::settracing:
      tracing = wp[4];
      pc += 1;
      plain = false;
      budgetonly = false;
      NEXT;
    case sysno::setwatch: {
      word k = wp[4];
      if (!in_block(k)) {
        fa = k;
        goto fault;
      }
      watchaddr = M + k;
      watchval = M[k];
      pc += 1;
      plain = false;
      budgetonly = false;
      NEXT;
    }
    default: {
      pc += 1;
      M[regs + r_a] = (word)a;
      M[regs + r_b] = (word)b;
      M[regs + r_c] = (word)c;
      M[regs + r_p] = (word)((uword)p << 2);
      M[regs + r_g] = (word)((uword)g << 2);
      M[regs + r_st] = st;
      M[regs + r_pc] = (word)pc;
      M[regs + r_count] = cnt;
      M[regs + r_mw] = mw;
      icount.store(ic, std::memory_order_relaxed);
      SAVE();
      s.a = (uword)syscall_handler(p, g);
      LOAD();
      // A nested run has published its own frame: publish ours again.
      lastWp = hostptr(M, p);
      lastWg = hostptr(M, g);
      lastst = st;
      // A service may have forced an early poll (sys_waitirq), and a nested
      // run shares the supervision state: take both up again.
      ic = icount.load(std::memory_order_relaxed);
      wp = M + p;
      plain = false;
      budgetonly = false;
      NEXT;
    }
  }

  // ---- Indirection -----------------------------------------------------------
L_RV:
  CHK(a);
  a = (uword)M[a];
  pc += 1;
  NEXT;
#define RVN(k)               \
  L_RV##k : {                \
    uword x = a + k;         \
    CHK(x);                  \
    a = (uword)M[x];         \
    pc += 1;                 \
    NEXT;                    \
  }
  RVN(1) RVN(2) RVN(3) RVN(4) RVN(5) RVN(6)
#define RVPN(k)                      \
  L_RVP##k : {                       \
    uword x = a + (uword)wp[k];      \
    CHK(x);                          \
    a = (uword)M[x];                 \
    pc += 1;                         \
    NEXT;                            \
  }
  RVPN(3) RVPN(4) RVPN(5) RVPN(6) RVPN(7)
L_ST:
  CHK(a);
  M[a] = (word)b;
  pc += 1;
  NEXT;
#define STN(k)               \
  L_ST##k : {                \
    uword x = a + k;         \
    CHK(x);                  \
    M[x] = (word)b;          \
    pc += 1;                 \
    NEXT;                    \
  }
  STN(1) STN(2) STN(3)
#define STPN(k)                      \
  L_STP##k : {                       \
    uword x = a + (uword)wp[k];      \
    CHK(x);                          \
    M[x] = (word)b;                  \
    pc += 1;                         \
    NEXT;                            \
  }
  STPN(3) STPN(4) STPN(5)
#define LKPN(K, N)                       \
  L_L##K##P##N : {                       \
    uword x = (uword)wp[N] + K;          \
    b = a;                               \
    CHK(x);                              \
    a = (uword)M[x];                     \
    pc += 1;                             \
    NEXT;                                \
  }
  LKPN(0, 3) LKPN(0, 4) LKPN(0, 5) LKPN(0, 6) LKPN(0, 7) LKPN(0, 8) LKPN(0, 9) LKPN(0, 10) LKPN(0, 11)
  LKPN(0, 12) LKPN(1, 3) LKPN(1, 4) LKPN(1, 5) LKPN(1, 6) LKPN(2, 3) LKPN(2, 4) LKPN(2, 5)
  LKPN(3, 3) LKPN(3, 4) LKPN(4, 3) LKPN(4, 4)
#define STKPN(K, N)                      \
  L_ST##K##P##N : {                      \
    uword x = (uword)wp[N] + K;          \
    CHK(x);                              \
    M[x] = (word)a;                      \
    pc += 1;                             \
    NEXT;                                \
  }
  STKPN(0, 3) STKPN(0, 4) STKPN(1, 3) STKPN(1, 4)

  // ---- Bytes -----------------------------------------------------------------
L_GBYT: {
  uword ba = b * 4 + a;
  CHKBYTE(ba);
  a = M8[ba];
  pc += 1;
  NEXT;
}
L_PBYT: {
  uword ba = b * 4 + a;
  CHKBYTE(ba);
  M8[ba] = (uint8_t)c;
  pc += 1;
  NEXT;
}
L_XPBYT: {
  uword ba = a * 4 + b;
  CHKBYTE(ba);
  M8[ba] = (uint8_t)c;
  pc += 1;
  NEXT;
}
L_ATB:
  b = a;
  pc += 1;
  NEXT;
L_ATC:
  c = a;
  pc += 1;
  NEXT;
L_BTC:
  c = b;
  pc += 1;
  NEXT;

  // ---- Switches --------------------------------------------------------------
L_SWB: {
  uword t = (pc + 2) & ~1u;
  uword n = rd16(M8, t);
  // The whole table must lie inside the host block.
  if ((uint64_t)t + 4 * (uint64_t)n + 4 > ((uint64_t)bupb + 1) * 4) {
    fa = (word)(t >> 2);
    goto fault;
  }
  uword target = t + 2 + (uword)(word)(int16_t)rd16(M8, t + 2);
  for (uword i = 1; i <= n;) {
    word key = (word)rd16(M8, t + 4 * i);
    if ((word)a == key) {
      uword e = t + 4 * i + 2;
      target = e + (uword)(word)(int16_t)rd16(M8, e);
      break;
    }
    i = (word)a > key ? 2 * i : 2 * i + 1;
  }
  pc = target;
  NEXT;
}
L_SWL: {
  uword t = (pc + 2) & ~1u;
  uword n = rd16(M8, t);
  uword e = ((word)a >= 0 && (word)a < (word)n) ? t + 2 * (2 + a) : t + 2;
  if ((uint64_t)e + 2 > ((uint64_t)bupb + 1) * 4) {
    fa = (word)(e >> 2);
    goto fault;
  }
  pc = e + (uword)(word)(int16_t)rd16(M8, e);
  NEXT;
}

  // ---- Coroutines and multiply-divide ---------------------------------------
L_CHGCO: {
  uword k = (uword)wp[4];
  CHK(k);
  CHKG((uword)gl_currco);
  uword cur = (uword)GLOB((uword)gl_currco);
  CHKU(cur);
  M[cur] = wp[0];
  GLOB((uword)gl_currco) = (word)k;
  pc = (uword)wp[1];
  p = M[k] >> 2;
  NEWP();
  NEXT;
}
L_MDIV: {
  CHKG((uword)gl_result2);
  int64_t prod = (int64_t)wp[3] * (int64_t)wp[4];
  int64_t d = wp[5] == 0 ? 1 : wp[5];
  GLOB((uword)gl_result2) = (word)(uword)(uint64_t)(prod % d);
  a = (uword)(uint64_t)(prod / d);
  pc = (uword)wp[1];
  p = wp[0] >> 2;
  NEWP();
  NEXT;
}

  // ---- Bit fields ------------------------------------------------------------
L_SELLD: {
  uword len = M8[pc + 1], sh = M8[pc + 2];
  CHKU(a);
  word w = M[a];
  word v = sh >= 32 ? (w < 0 ? -1 : 0) : (w >> sh);
  a = (len >= 1 && len <= 31) ? ((uword)v & ((1u << len) - 1)) : (uword)v;
  pc += 3;
  NEXT;
}
L_SELST: {
  uword sop = M8[pc + 1], len = M8[pc + 2], sh = M8[pc + 3];
  uword m = (len >= 1 && len <= 31) ? ((1u << len) - 1) : len >= 32 ? ~0u : (sh >= 32 ? 0 : ~0u >> sh);
  CHKU(a);
  uword old = (uword)M[a];
  uword f = (sh >= 32 ? 0 : old >> sh) & m;
  if (sop > 16) {
    a = 0;
    pc += 4;
    NEXT;
  }
  uword n = 0;
  switch (sop) {
    case 0: n = b; break;
    case 1: {
      uword x = b + f;
      CHKU(x);
      n = (uword)M[x];
      break;
    }
    case 2: n = asbits(asfloat(f) * asfloat(b)); break;
    case 3: n = asbits(asfloat(f) / asfloat(b)); break;
    case 4: n = asbits(asfloat(f) + asfloat(b)); break;
    case 5: n = asbits(asfloat(f) - asfloat(b)); break;
    case 6: n = f * b; break;
    case 7:
    case 8:
      if (b == 0) {
        rc = rc_divzero;
        goto stop;
      }
      n = sop == 7 ? (uword)div32((word)f, (word)b) : (uword)rem32((word)f, (word)b);
      break;
    case 9: n = f + b; break;
    case 10: n = f - b; break;
    case 11: n = shift_left(f, (word)b); break;
    case 12: n = shift_right(f, (word)b); break;
    case 13: n = f & b; break;
    case 14: n = f | b; break;
    case 15: n = ~(f ^ b); break;
    case 16: n = f ^ b; break;
  }
  uword delta = (n ^ f) & m;
  M[a] = (word)(old ^ (sh >= 32 ? 0 : delta << sh));
  pc += 4;
  NEXT;
}

  // ---- Floating point ------------------------------------------------------
L_FLTOP: {
  uword x = M8[pc + 1];
  if (x == 0) {
    a = (uword)-1;
    pc += 2;
  } else if (x == 1) {
    a = (uword)doflt(1, (word)a, (word)(int8_t)M8[pc + 2]);
    pc += 3;
  } else if (x == 3 || x == 4 || x == 5 || x == 10 || x == 11) {
    a = (uword)doflt((word)x, (word)a, 0);
    pc += 2;
  } else if ((x >= 6 && x <= 9) || (x >= 12 && x <= 17)) {
    a = (uword)doflt((word)x, (word)b, (word)a);
    pc += 2;
  } else {
    rc = rc_sigint;
    goto stop;
  }
  NEXT;
}
}

int32_t interpret(int32_t regs, word* mem) { return run<true>(regs, mem); }
int32_t omfast(int32_t regs, word* mem) { return run<false>(regs, mem); }

bool nested_uses_interpret(int32_t regs) {
  return slowflag != 0 || (in_block(regs, 9) && W[regs + r_count] >= 0);
}

int32_t run_nested(int32_t regs) {
  if (nested_hook) return nested_hook(regs);
  if (!jitflag) return nested_uses_interpret(regs) ? interpret(regs, W) : omfast(regs, W);
  if (!nested_uses_interpret(regs)) return jit_run(regs, W, false);
  // The supervised build stores without telling the compiling engine:
  // what it compiled is dropped before any of it runs again.
  int32_t rc = interpret(regs, W);
  jit_foreign_run();
  return rc;
}
