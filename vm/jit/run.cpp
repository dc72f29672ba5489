// The dispatcher of the compiling engine: entry and exit as omfast's, the
// steps between instructions (poll, date stamp, timer, SIGINT, interrupt
// entry, PC and P range) in omfast's order, compiled blocks where they can
// run, and the single-step fallback everywhere else.
#include <cstdio>

#include "vm/interp.h"
#include "vm/jit/engine.h"
#include "vm/poll.h"

int32_t jitflag = 0;
JitStats jitstats;

#if defined(__x86_64__)

bool jit_supported() { return true; }
void jit_foreign_run() { jit::request_flush(); }

namespace jit {
namespace {

int depth = 0;  // activations of the engine on the host stack

using insn::hostptr;

// The engine's stores into machine memory, each reported to the code-word map.
struct ReportedStore {
  void operator()(word* M, word x, word v) const {
    M[x] = v;
    note_host_store(&M[x]);
  }
};

// The steps before the instruction at s.pc, as the fast build makes them:
// count down and poll, then the PC and P range tests; standing in for
// `interpret` (s.checked), as the supervised build makes them: the
// watchpoint, count down and poll, the watchpoint again after a poll, the
// budget, the range tests. Returns false to stop with s.rc. Inlined into
// both its callers, the dispatcher's loop and poll_in_code. The countdown
// and Count hold their true values here (not armed).
[[gnu::always_inline]] inline bool between(State& s, word* const M) {
  if (s.checked) [[unlikely]] {
    bool counted = false;
  top:
    if (watchaddr && *watchaddr != watchval) [[unlikely]] {
      if (counted) s.ic++;
      watchval = *watchaddr;
      ReportedStore{}(M, watch_addr_cell, word_address(watchaddr));
      ReportedStore{}(M, watch_val_cell, watchval);
      s.rc = rc_watch;
      return false;
    }
    if (!counted) s.ic--;
    counted = false;
    if (s.ic <= 0) {
      switch (poll(s, M, ReportedStore{})) {
        case PollResult::sigint:
          s.rc = rc_sigint;
          return false;
        case PollResult::busy:
          break;
        case PollResult::go_on:
          counted = true;
          goto top;
      }
    }
    if (s.cnt >= 0) {
      if (s.cnt == 0) {
        s.rc = rc_budget;
        return false;
      }
      s.cnt--;
    }
  } else {
    s.ic--;
    if (s.ic <= 0 && poll(s, M, ReportedStore{}) == PollResult::sigint) [[unlikely]] {
      s.rc = rc_sigint;
      return false;
    }
  }
  const uword mupb = (uword)memupb;
  if (s.pc > mupb * 4 + 3) [[unlikely]] {
    printf("\nominterp: pc=%d memupb=%d\n", (word)s.pc, memupb);
    s.rc = rc_badpc;
    return false;
  }
  if ((uword)s.p > mupb) [[unlikely]] {
    s.rc = rc_badp;
    return false;
  }
  return true;
}

// A supervised run whose watched word has changed where the steps between
// instructions did not stop it (a poll that found ST set and wrote it: the
// date stamp): the instruction at s.pc runs by a single step, and the run
// stops before the next one.
inline bool watch_pending(const State& s) { return s.checked && watchaddr && *watchaddr != watchval; }

// The countdown compiled code runs with: the poll countdown, or, in a
// supervised run with a budget, the countdown to the poll or to the
// instruction at which the budget stops the run, whichever comes first
// (Count 0 before an instruction stops it there: Count + 1 instructions
// away). Compiled code treats either as a poll due there; the steps between
// instructions then tell them apart.
inline int32_t armed_ic(const State& s) {
  if (s.checked && s.cnt >= 0 && s.cnt < s.ic) return s.cnt + 1;
  return s.ic;
}
// Into compiled code: ic becomes armed_ic, the true values move into the
// adjustments.
inline void arm(State& s) {
  if (!s.checked || s.cnt < 0) return;  // no budget: the poll countdown itself
  const int32_t lim = armed_ic(s);
  s.padj = s.ic - lim;
  s.cadj = (uint32_t)s.cnt - (uint32_t)lim;
  s.ic = lim;
  s.armed = true;
}
// Out of compiled code: the true poll countdown and Count again.
inline void disarm(State& s) {
  if (!s.armed) return;
  s.cnt = (int32_t)(s.cadj + (uint32_t)s.ic);
  s.ic += s.padj;
  s.padj = 0;
  s.armed = false;
}
// After the steps between instructions counted the instruction at s.pc:
// that count (and its budget step) given back, for compiled code that
// counts it again.
inline void give_back(State& s) {
  s.ic++;
  if (s.checked && s.cnt >= 0) s.cnt++;
}
inline void take_again(State& s) {
  s.ic--;
  if (s.checked && s.cnt >= 0) s.cnt--;
}

inline void mark_watch_for(const State& s, word* M);

// Runs compiled code from b with the armed countdown, and the true values
// again on its return.
inline void enter_armed(State& s, const Block* b) {
  mark_watch_for(s, s.mem);
  arm(s);
  enter(s, b);
  disarm(s);
}

// After between() polled at s.pc (and counted the instruction there): runs
// the block that starts at s.pc, with that count given back, as the
// dispatcher's loop would have run it had no poll been due. 0: no block
// ran; 1: it ran and left by a static exit; 2: it left by a side exit at
// s.pc, not yet counted; 3: a poll it made stopped the machine; 4: it made
// a poll (see reason_polled).
int run_after_poll(State& s, bool compiled, uword mupb, uword pclim, uword glim) {
  if (!compiled || (uword)s.p > mupb || s.pc > pclim || (uword)s.g > glim) return 0;
  give_back(s);
  const int32_t lim = armed_ic(s);
  if (lim > max_return_entries) {
    take_again(s);
    return 0;
  }
  if (flush_requested()) flush();
  if (global_deps_g >= 0 && s.g != global_deps_g) drop_global_deps();
  const Block* b = find_block(s.pc, s.g);
  if (!b || b->n <= 0 || lim <= b->n) {
    take_again(s);
    return 0;
  }
  enter_armed(s, b);
  if (s.reason == reason_stopped) return 3;
  if (s.reason == reason_polled) return 4;
  if (s.reason != 0) return 2;
  if (s.slot) link_exit(s);
  return 1;
}

// The most return entries kept on the host stack across polls made in
// compiled code (8 bytes each); beyond, the poll leaves to the dispatcher,
// which drops them.
constexpr uint64_t max_kept_entries = 4096;

// Supervision the engine does not make: the interpreter takes over.
bool heavy_supervision() { return tracing != 0 || tallylim != 0 || insn_hook != nullptr; }

// The watched word marked in the map while a supervised run runs compiled.
inline void mark_watch_for(const State& s, word* M) {
  word w = -1;
  if (s.checked && watchaddr) w = (word)(watchaddr - M);
  mark_watched(w);
}

void save_block(const State& s, int32_t regs, word* M) {
  store_regblock(M, regs, regblock(s.a, s.b, s.c, s.p, s.g, s.st, s.pc, s.cnt, s.mw), 9, ReportedStore{});
}

}  // namespace

// A poll where compiled code runs: the dispatcher's steps between
// instructions, then on in the block at the (perhaps new) pc when it is
// compiled and may run as run_after_poll would run it. No compiling and no
// flush here: the code that called this is still in use. Any other case
// leaves to the dispatcher, with the poll made (reason_polled) or not
// (a plain decline, when nothing was done yet).
const uint8_t* poll_in_code(State* sp, uint64_t entries_top) {
  State& s = *sp;
  s.slot = 0;
  s.reason = 0;
  if (s.stackbase - entries_top > 8 * max_kept_entries) return nullptr;
  word* const M = s.mem;
  lastWp = hostptr(M, s.p);
  disarm(s);
  s.ic_before_poll = s.ic;
  if (!between(s, M)) {
    s.reason = reason_stopped;
    return nullptr;
  }
  s.reason = reason_polled;
  // between() has tested PC and P; a poll leaves the countdown at 999 or
  // 1000, within max_return_entries.
  static_assert(1000 + 1 <= max_return_entries);
  if (s.ic <= s.ic_before_poll || (uword)s.g > s.glim || s.flushflag->load(std::memory_order_acquire) != 0 ||
      (global_deps_g >= 0 && s.g != global_deps_g) || watch_pending(s))
    return nullptr;
  // compiled_block(s.pc), its first look (the recent blocks) made here.
  const RecentBlock& r = recent_blocks[recent_index(s.pc, 0)];
  const Block* b = r.b && r.key == recent_key(s.pc, 0) ? r.b : compiled_block(s.pc);
  if (!b || b->n <= 0) return nullptr;
  give_back(s);
  // armed_ic is at most the countdown the poll just set (at most 1000),
  // within max_return_entries.
  if (armed_ic(s) <= b->n) {
    take_again(s);
    return nullptr;
  }
  arm(s);
  s.reason = 0;
  return b->entry;
}

}  // namespace jit

int32_t jit_run(int32_t regs, word* M, bool as_interpret) {
  using namespace jit;
  if (!in_block(regs, 9)) {
    M[fault_addr_cell] = regs;
    note_host_store(&M[fault_addr_cell]);
    return rc_addr;
  }
  if (as_interpret && heavy_supervision()) {
    const int32_t rc = interpret(regs, M);
    jit_foreign_run();
    return rc;
  }
  // The outermost activation starts from a clean cache: the host may have
  // rewritten the memory wholesale since the last run (tests do). The code
  // is made for one setting of the checked accesses: a nested run with the
  // other setting drops it at its entry and again at its exit.
  const bool outer_checked = checked_code();
  bool compiled;
  if (depth == 0) {
    set_checked_code(as_interpret);
    compiled = cache_prepare(M);
  } else {
    compiled = codemap() != nullptr;
    if (compiled) set_checked_code(as_interpret);
  }
  // Restores the outer activation's setting when this one returns.
  auto leave = [&] {
    depth--;
    if (depth > 0 && compiled) set_checked_code(outer_checked);
  };
  depth++;
  State s{};
  s.mem = M;
  s.checked = as_interpret;
  s.a = (uword)M[regs + r_a];
  s.b = (uword)M[regs + r_b];
  s.c = (uword)M[regs + r_c];
  s.p = M[regs + r_p] >> 2;
  s.g = M[regs + r_g] >> 2;
  s.st = M[regs + r_st];
  s.pc = (uword)M[regs + r_pc];
  s.cnt = M[regs + r_count];
  s.mw = M[regs + r_mw];
  lastWp = hostptr(M, s.p);
  lastWg = hostptr(M, s.g);
  lastst = s.st;
  s.ic = 0;
  icount.store(0, std::memory_order_relaxed);
  kcount.store(0, std::memory_order_relaxed);
  const uword mupb = (uword)memupb;
  const uword pclim = mupb * 4 + 3;
  const uword glim = compiled ? g_limit() : 0;
  // For poll_in_code, which runs only where compiled code does.
  s.glim = (uint32_t)glim;
  s.flushflag = compiled ? live_flag.load(std::memory_order_acquire) : nullptr;

  for (;;) {
    // Set when compiled code made the steps between instructions at s.pc
    // (reason_polled): the countdown before them.
    bool polled = false;
    int32_t ic_before = 0;
    // The countdown compiled code would run with (the poll's, or the
    // budget's when that runs out first).
    const int32_t lim = armed_ic(s);
    if (compiled && (uword)s.p <= mupb && s.pc <= pclim && lim > 1 && lim <= max_return_entries &&
        (uword)s.g <= glim) {
      if (flush_requested()) flush();
      if (global_deps_g >= 0 && s.g != global_deps_g) drop_global_deps();
      const Block* b = find_block(s.pc, s.g);
      // A poll due inside the block: run a shorter block up to it.
      if (b && b->n >= lim) b = find_block(s.pc, s.g, lim - 1);
      // Else the block itself serves as the shorter block of that count,
      // for the declines that look it up (a call laid out inline may take
      // more than the block's first segment).
      else if (b && b->n > 0 && lim - 1 < 128) remember_block(s.pc, lim - 1, b);
      if (b && b->n > 0 && lim > b->n) {
        enter_armed(s, b);
        if (s.reason == 0) {
          if (s.slot) link_exit(s);
          continue;
        }
        if (s.reason == reason_stopped) break;
        polled = s.reason == reason_polled;
        ic_before = s.ic_before_poll;
        // Else the instruction at s.pc is left to the fallback.
      }
    }
  steps:
    // Compiled code leaves lastWp as it was: it follows P here, before the
    // poll and the fallback (or a service it calls) may read it.
    lastWp = hostptr(M, s.p);
    if (!polled) {
      ic_before = s.ic;
      if (!between(s, M)) break;
    }
    polled = false;
    // A poll was made (the countdown started again): the instruction it
    // was made at runs compiled when a block starts there.
    if (s.ic > ic_before && !watch_pending(s)) {
      const int r = run_after_poll(s, compiled, mupb, pclim, glim);
      if (r == 1) continue;
      if (r == 3) break;
      if (r == 4) {
        polled = true;
        ic_before = s.ic_before_poll;
        goto steps;
      }
      // A side exit: the instruction at s.pc is left to the fallback.
      if (r == 2 && !between(s, M)) break;
    }
    // After compiled code run past the poll, P may have moved: lastWp
    // follows it again before the fallback.
    if (s.ic > ic_before) lastWp = hostptr(M, s.p);
    if (!step(s, regs, M)) break;
    if (as_interpret) {
      // A store into the watched word (or a system call's write) stops the
      // run before the next instruction: between's first step.
      if (watch_pending(s) && !between(s, M)) break;
      if (heavy_supervision()) {
        // Tracing or the tally switched on: the activation goes on in
        // `interpret`, which reports none of its stores.
        save_block(s, regs, M);
        icount.store(s.ic, std::memory_order_relaxed);
        leave();
        const int32_t rc = interpret(regs, M);
        jit_foreign_run();
        return rc;
      }
    }
  }
  tracing = 0;
  save_block(s, regs, M);
  icount.store(s.ic, std::memory_order_relaxed);
  leave();
  return s.rc;
}

#else

bool jit_supported() { return false; }
void jit_foreign_run() {}
int32_t jit_run(int32_t regs, word* M, bool as_interpret) {
  return as_interpret ? interpret(regs, M) : omfast(regs, M);
}

#endif
