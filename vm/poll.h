// The poll both engines make every 1000 instructions (the date stamp of
// every 100th poll and the timer it may set off, SIGINT, interrupt entry),
// and the register-block stores that the poll, the activations' exits and
// SYS share. Written once for the interpreter and the compiling engine.
//
// Each engine passes its own store: the interpreter stores plainly (the
// compiling engine drops its code after any run of the interpreter), the
// engine reports every store so that compiled code is never run stale.
// A store is called as put(M, x, v): word x of the memory at M becomes v.
//
// The machine state is any struct with the fields a, b, c (uword), p, g
// (word addresses), st, pc, cnt, ic (the poll countdown) and timerflag.
#pragma once
#include <cstdio>

#include "base/clock.h"
#include "vm/insn_ops.h"
#include "vm/irq.h"
#include "vm/machine.h"
#include "vm/userrun.h"

// A store into machine memory that nothing needs to hear of.
struct PlainStore {
  void operator()(word* M, word x, word v) const { M[x] = v; }
};

// A register block's words in stored form (P and G as byte addresses), in
// the order of RegOffset.
struct RegBlock {
  word w[9];
};
inline RegBlock regblock(uword a, uword b, uword c, word p, word g, word st, uword pc, word cnt, word mw = 0) {
  return RegBlock{{(word)a, (word)b, (word)c, (word)((uword)p << 2), (word)((uword)g << 2), st, (word)pc, cnt, mw}};
}
template <class S>
inline RegBlock regblock_of(const S& s, word st) {
  return regblock(s.a, s.b, s.c, s.p, s.g, st, s.pc, s.cnt);
}

// Stores the first n words of r (8: without MW, 9: all) into the register
// block at word k.
template <class Put>
inline void store_regblock(word* M, word k, const RegBlock& r, int n, Put put) {
  for (int i = 0; i < n; i++) put(M, k + i, r.w[i]);
}

// What a poll leaves to its caller.
enum class PollResult {
  go_on,    // the countdown started again and is already taken for the instruction at s.pc
  busy,     // ST is not 0: nothing was taken, the countdown stands at 1000
  sigint,   // SIGINT: the registers are in the boot block, the machine stops (code 13)
};

// The date stamp of every 100th poll, and the timer it may set off.
template <class S, class Put>
[[gnu::noinline, gnu::cold]] void poll_date_stamp(S& s, word* const M, Put put) {
  machine_state.kcount.store(100, std::memory_order_relaxed);
  word ts[3];
  timestamp(ts);
  put(M, rootnode + rtn_days, ts[0]);
  put(M, rootnode + rtn_msecs, ts[1]);
  put(M, rootnode + rtn_ticks, ts[2]);
  word r = M[rootnode + rtn_timer];
  if (r != 0 && in_block((word)((uword)r + 3), 2)) {
    if (ts[0] > M[r + 3] || (ts[0] == M[r + 3] && ts[1] >= M[r + 4])) s.timerflag = true;
  }
}

// SIGINT taken at a poll (the flag already cleared, irq_mutex released):
// the registers into the boot block.
template <class S, class Put>
[[gnu::noinline, gnu::cold]] void poll_sigint(S& s, word* const M, Put put) {
  printf("ominterp: SIGINT received\n");
  store_regblock(M, boot_regs, regblock_of(s, s.st), 8, put);
}

// Interrupt entry with v (the timer's -1 or a device's id): the running
// registers into the interrupted program's block, the interrupt routine's
// P, G and PC taken up, v as its argument.
template <class S, class Put>
[[gnu::noinline]] void poll_interrupt_entry(S& s, word* const M, word v, Put put) {
  store_regblock(M, irq_saved_regs, regblock_of(s, 0), 8, put);
  word ip = M[irq_routine_regs + r_p], ig = M[irq_routine_regs + r_g], ipc = M[irq_routine_regs + r_pc];
  // Inside a user's run the routine is the one the kernel named when it
  // started the run (a program cannot install its own).
  if (userrun.marked) [[unlikely]] userrun_isr_entry(&ip, &ig, &ipc);
  s.p = ip >> 2;
  s.g = ig >> 2;
  s.pc = (uword)ipc;
  s.a = (uword)v;
  s.b = 0;
  s.c = 0;
  s.st = 3;
  // An interrupt frame outside the block gets no argument word; the P
  // range test then stops the machine with code 16.
  if (in_block(s.p + 3)) put(M, s.p + 3, v);
  lastWp = insn::hostptr(M, s.p);
  lastWg = insn::hostptr(M, s.g);
  lastst = s.st;
  s.timerflag = false;
}

// The poll, made when the countdown s.ic has reached 0 (the caller has
// counted the instruction at s.pc). The common case (no date stamp, no
// SIGINT, nothing to take) stays short where this is inlined.
template <class S, class Put>
[[gnu::always_inline]] inline PollResult poll(S& s, word* const M, Put put) {
  s.ic = 1000;
  int32_t k = machine_state.kcount.load(std::memory_order_relaxed) - 1;
  if (k <= 0) poll_date_stamp(s, M, put);
  else machine_state.kcount.store(k, std::memory_order_relaxed);
  // When the machine program holds irq_mutex (sys_lockirq) this thread
  // already owns it: the poll reads the FIFO without locking again.
  const bool own = machine_holds_irq();
  if (!own) pthread_mutex_lock(&irq_mutex);
  std::atomic_ref<word> sig(M[rootnode + rtn_sigint]);
  if (sig.load(std::memory_order_relaxed) != 0) [[unlikely]] {
    sig.store(0, std::memory_order_relaxed);
    if (!own) pthread_mutex_unlock(&irq_mutex);
    poll_sigint(s, M, put);
    return PollResult::sigint;
  }
  if (s.st != 0) {
    if (!own) pthread_mutex_unlock(&irq_mutex);
    return PollResult::busy;
  }
  word v = 0;
  if (s.timerflag) {
    v = -1;
  } else if (irqfifop != irqfifoq) [[unlikely]] {
    // irqtake_locked's own emptiness test, made here under the lock
    // before the call: an empty FIFO, the common case, costs no call.
    word t;
    if (irqtake_locked(&t)) v = t;
  }
  if (!own) pthread_mutex_unlock(&irq_mutex);
  if (v != 0) [[unlikely]] poll_interrupt_entry(s, M, v, put);
  // The next countdown, as after any instruction. From 1000 it cannot
  // reach 0, so no second poll follows here.
  s.ic--;
  return PollResult::go_on;
}
