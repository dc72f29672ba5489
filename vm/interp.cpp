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
#include <cstdio>
#include <string_view>

#include "base/clock.h"
#include "vm/insn_ops.h"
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

using namespace insn;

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
    {
      word ip = M[irq_routine_regs + r_p], ig = M[irq_routine_regs + r_g], ipc = M[irq_routine_regs + r_pc];
      // Inside a user's run the routine is the one the kernel named.
      if (userrun.marked) userrun_isr_entry(&ip, &ig, &ipc);
      p = ip >> 2;
      g = ig >> 2;
      pc = (uword)ipc;
    }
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

  // The instruction bodies, shared with the compiling engine's single step.
  // This loop reports no stores: the engine drops what it compiled after a
  // run of the interpreter (jit_foreign_run).
#define STORED(q) ((void)0)
#define SUPERVISION_CHANGED() (plain = false, budgetonly = false)
#include "vm/interp_insns.inc"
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
