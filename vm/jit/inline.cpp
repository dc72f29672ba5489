// Calls laid out inline: which callee paths qualify, their poll counts,
// and the layout of the path in the caller's block.
#include <algorithm>
#include <cstring>

#include "vm/jit/compiler.h"

namespace jit {

int Compiler::inline_len(uint32_t x) const {
  if (StackCheck c = stack_check_at(x); c.len) return c.len;
  const OpInfo& o = ops[at(x)];
  if (!has(o.kind, P_INLINES)) return 0;
  // Not P!0 or P!1: the return would no longer be the call's own.
  if (o.kind == K_SPN && (o.k < 0 ? (int)rd8(x + 1) : o.k) < 2) return 0;
  return o.len();
}

int Compiler::inline_scan(uint32_t x, uint32_t* last, Kind* kind) const {
  for (int count = 1; count <= max_inline;) {
    if (!readable(x, 8)) return 0;
    const OpInfo& o = ops[at(x)];
    if (o.kind == K_RTN || (o.kind == K_JCC && !(o.cond & 0x20))) {
      *last = x;
      *kind = o.kind;
      return count;
    }
    const int len = inline_len(x);
    if (len == 0) return 0;
    count += count_at(x);
    x += (uint32_t)len;
  }
  return 0;
}

int Compiler::entry_count(uint32_t x) const {
  for (int count = 1; count <= max_inline;) {
    if (!readable(x, 8)) return 0;
    if (StackCheck c = stack_check_at(x); c.len) {
      count += c.count;
      x += (uint32_t)c.len;
      continue;
    }
    const OpInfo& o = ops[at(x)];
    if (has(o.kind, P_ENDS)) return count;
    if (!has(o.kind, P_WALKS)) return 0;
    count++;
    x += (uint32_t)o.len();
  }
  return 0;
}

void Compiler::inline_one(uint32_t x, int i) {
  prev_known = a_known;
  prev_value = a_value;
  a_known = false;
  const bool open_push = push_end == a.b.size();
  bool end = false;
  const int outer_n = one_n;  // the count of the call being compiled
  one(x, i, &end);
  if (one_n == 1) track_p3(ops[at(x)], x);
  one_n = outer_n;
  if (open_push && keeps_push_end(x)) push_end = a.b.size();
}

int Compiler::inline_segment(uint32_t pc, int n) {
  Segment sg{pc, a.label(), a.label(), 0, n};
  sg.inl = true;
  sg.tested = false;  // its poll test, if any, is emitted here
  sg.paid = true;
  sg.inl_ret = inl_ret;
  sg.inl_nn = inl_nn;
  sg.inl_site = next_label;
  sg.p_off = p_off;
  segs.push_back(sg);
  return (int)segs.size() - 1;
}

bool Compiler::inline_call(uint32_t e, uint32_t retpc, int nn, int rs_from) {
  // 4P must fit in a word for P!0 >> 2 to be P again.
  if (limit != max_block_ins || cache.n > 0 || C.mupb >= (word)1 << 28 ||
      (int)segs.size() + 3 >= max_segments || a.b.size() > max_block_code - 4096)
    return false;
  if (!readable(e, 64)) {
    if (extra.size() >= 4 || (uint64_t)e + extra_len > ((uint64_t)bupb + 1) * 4) return false;
    Extra x;
    x.pc = e;
    std::memcpy(x.b, reinterpret_cast<const uint8_t*>(C.mem) + e, extra_len);
    extra.push_back(x);
  }
  uint32_t last0 = 0;
  Kind k0 = K_NONE;
  const int n0 = inline_scan(e, &last0, &k0);
  if (n0 == 0) return false;
  struct Way {
    uint32_t pc = 0, last = 0;
    int n = 0;  // instructions laid out (up to its RTN); 0: a host call
  };
  Way ways[2];  // the fall-through, the taken target
  if (k0 == K_JCC) {
    ways[0].pc = last0 + 2;
    ways[1].pc = rel(last0);
    for (Way& w : ways) {
      Kind k = K_NONE;
      w.n = inline_scan(w.pc, &w.last, &k);
      if (k != K_RTN) w.n = 0;
    }
    if (ways[0].n == 0 && ways[1].n == 0) return false;
  }
  // The first segment's poll test also takes the count of one way laid
  // out (the fall-through when both are): that way needs no test, the
  // other gives back the difference or tests it.
  // When the return site follows, the inlined RTNs go straight into its
  // body, and the tests that took the counts up to them take its count
  // too (the host calls' continuations make its full test).
  const int paid = k0 != K_JCC ? -1 : ways[0].n > 0 ? 0 : 1;
  const int paid_n = paid >= 0 ? ways[paid].n : 0;
  const bool merge = next_label >= 0;
  inl_ret = retpc;
  inl_nn = nn;
  p_off = nn;
  rs_ecx = true;  // the frame stores left ecx = 4P
  if (merge) rs_body = a.label();
  // The return site's first map test, which the frame's covered: the
  // RTNs go on past it.
  int to = rs_body;
  if (merge && rs_from >= 0) {
    rs_skip = to = a.label();
    rs_skip_from = rs_from;
  }
  const int s0 = inline_segment(e, n0);
  segs[s0].tested = true;  // the final count is patched in
  if (entry_credit > 0 && entry_paid > 0 && !credit_at_entry && !credit_taken && s0 == 1) {
    segs[s0].credit = entry_credit;
    credit_taken = true;
  }
  segs[s0].ic_patch = sub_ic(0);
  a.jcc(CC_LE, segs[s0].decline);
  // The frame's map test covered the new P!0 to P!3, and P!3 is A.
  cov_lo = 0;
  cov_hi = 3;
  p3 = RA;
  inline_fresh();
  // A constant pushed right before the path's test (fib's `L2 JLS`) is
  // compared as an immediate and kept out of the registers: A's old
  // value, now B, stays in A's register until a way needs the registers
  // as the machine has them (settle), or its first instruction takes the
  // constant straight into B (deferred_len).
  const OpInfo& o = ops[at(last0)];
  uint32_t dpc = 0xFFFFFFFFu;
  bool deferred = false;
  if (k0 == K_JCC && !(o.cond & 0x10))
    for (uint32_t x = e; x != last0; x += (uint32_t)inline_len(x))
      if (x + (uint32_t)inline_len(x) == last0 && pushed_constant(x, &dval)) dpc = x;
  int i = 0;
  for (uint32_t x = e; x != last0; x += (uint32_t)inline_len(x)) {
    if (x == dpc) {
      drop_dead_b();  // the deferred push overwrites B
      track_p3(ops[at(x)], x);
      deferred = true;
      i++;
      continue;
    }
    inline_one(x, i);
    i += count_at(x);
  }
  words.push_back({(word)(e >> 2), (word)((last0 + (k0 == K_JCC ? 1 : 0)) >> 2)});
  // The RTN of the path: P's register is the caller's P already.
  auto ret = [&](bool last_piece) {
    rs_ecx = rs_ecx && ecx_4p;
    if (next_label < 0) static_exit(retpc);
    else if (merge) a.jmp(to);
    else if (!last_piece) a.jmp(next_label);
  };
  if (k0 == K_RTN) {
    if (merge) pay_rs.push_back(s0);
    p_off = 0;
    ret(true);
    rs_ecx_pending = rs_ecx && rs_skip >= 0;
    inline_fresh();
    return true;
  }
  if (deferred) a.cmpi(RA, (int32_t)dval);
  else if (o.cond & 0x10) a.cmpi(RA, 0);
  else a.cmp(RB, RA);
  // The ways laid out inline first, the fall-through of the jump, then a
  // host call's, whose continuation falls into the return site's test.
  const int second = a.label();
  const int order[2] = {ways[0].n == 0 ? 1 : 0, ways[0].n == 0 ? 0 : 1};
  a.jcc((Cond)((o.cond & 0xF) ^ (order[0] == 1 ? 1 : 0)), second);
  const int p3_at = p3, cov_lo_at = cov_lo, cov_hi_at = cov_hi;
  const bool ecx_at = ecx_4p;
  // The host call's way may enter its block past the first segment's
  // poll test when the first test takes at least that count too (the
  // way then gives back the rest). The return site's count is a guess
  // here: run() compiles again without this when it is too low.
  // With the constant deferred, that way may first lay out the callee's
  // instruction that takes it (host_len), and enter the callee past it.
  int host_k = 0, host_len = 0;
  uint32_t host_pc = 0;
  for (const Way& w : ways)
    if (w.n == 0) {
      host_len = deferred && readable(w.pc, 2) ? deferred_len(w.pc, p3_at) : 0;
      host_pc = w.pc + (uint32_t)host_len;
      const int done = host_len > 0 ? 1 : 0;
      if (!prepaid_calls || C.slots_used >= slot_count) continue;
      const int k = entry_count(host_pc);
      if (k > 0 && k + done <= paid_n + (merge ? scan_count(retpc) : 0)) host_k = k;
    }
  for (int w_i = 0; w_i < 2; w_i++) {
    const int w = order[w_i];
    const Way& wy = ways[w];
    const bool last_piece = w_i == 1;
    if (w_i == 1) a.bind(second);
    p3 = p3_at;
    cov_lo = cov_lo_at;
    cov_hi = cov_hi_at;
    ecx_4p = ecx_at;
    inline_fresh();
    bool pend = deferred;  // this way begins with the constant deferred
    auto settle = [&] {
      if (pend) push_imm(dval);
      pend = false;
    };
    if (wy.n == 0) {
      // On in the callee's own code, entered by a host call with the
      // frame built, knowing where P!3 is; its RTN returns to a
      // continuation with the full check.
      // Give back what the first test took beyond its own segment (and
      // beyond the callee's first segment, when it took that, and the
      // instruction laid out here).
      // With a link slot, that is left to the callee's block instead (a
      // credit in its variant: its first test takes that much less), so
      // that the way pays no add of its own; only when the block is
      // entered past its first test (host_k), so that no test runs before
      // the one that takes the credit.
      const bool credit = host_k > 0 && prepaid_calls && C.slots_used < slot_count;
      if (!credit) {
        giveback.push_back({add_ic(0), s0});
        giveback_less.push_back(host_k + (host_len > 0 ? 1 : 0));
      }
      if (host_len > 0) {
        take_deferred(wy.pc);
        words.push_back({(word)(wy.pc >> 2), (word)((wy.pc + (uint32_t)host_len - 1) >> 2)});
        pend = false;
      }
      settle();
      a.alui(ADD, RP, nn);  // P the callee's
      const int variant = (p3 == RA ? 1 : p3 == RB ? 2 : 0) | host_k << 2;
      if (credit) {
        a.callm(rip(new_slot(host_pc, variant)));
        credits.push_back({stubs.size() - 1, s0, host_k + (host_len > 0 ? 1 : 0)});
      } else if (C.slots_used < slot_count) {
        a.callm(rip(new_slot(host_pc, variant)));
      } else {
        int callee = a.label();
        a.call(callee);
        later.push_back([this, callee, t = host_pc, host_k] {
          a.bind(callee);
          if (host_k) add_ic(host_k);  // the callee's count, not run here
          static_exit(t);
        });
      }
      continuation(retpc, last_piece, nn);
      continue;
    }
    const int si = inline_segment(wy.pc, wy.n);
    if (merge) pay_rs.push_back(si);
    if (w == paid) {
      segs[s0].pays_for = si;
    } else {
      const int diff = wy.n - paid_n;
      if (diff > 0) {
        settle();  // a decline at the test leaves with the machine's registers
        sub_ic(diff);
        a.jcc(CC_LE, segs[si].decline);
      } else if (diff < 0) {
        add_ic(-diff);
      }
    }
    int j = 0;
    uint32_t x = wy.pc;
    if (pend && x != wy.last && deferred_len(x, p3) > 0) {
      x += (uint32_t)take_deferred(x);
      pend = false;
      j++;
    }
    settle();
    for (; x != wy.last; x += (uint32_t)inline_len(x)) {
      inline_one(x, j);
      j += count_at(x);
    }
    words.push_back({(word)(wy.pc >> 2), (word)(wy.last >> 2)});
    ret(last_piece);
  }
  p_off = 0;
  // The host call's way comes back by its continuation, with ecx = 4P.
  rs_ecx_pending = rs_ecx && rs_skip >= 0;
  inline_fresh();
  return true;
}

bool Compiler::pushed_constant(uint32_t x, uint32_t* v) const {
  const OpInfo& o = ops[at(x)];
  const uint32_t opnd = o.form == 1 ? rd8(x + 1) : o.form == 2 ? rd16(x + 1) : o.form == 4 ? rd32(x + 1) : 0;
  switch (o.kind) {
    case K_PUSHK: *v = (uint32_t)o.k; return true;
    case K_PUSHOP: *v = opnd; return true;
    case K_PUSHNEGOP: *v = 0u - opnd; return true;
    default: return false;
  }
}

int Compiler::take_deferred(uint32_t x) {
  const OpInfo& o = ops[at(x)];
  a.movi(RB, dval);
  if (o.kind == K_XCH) {
    track_p3(o, x);
    return 1;
  }
  p3 = RA;
  return o.k < 0 ? 2 : 1;
}

void Compiler::plan_return_site(uint32_t retpc) {
  next_label = -1;
  if (may_continue(retpc)) {
    cont = true;
    next_label = a.label();
  }
}

}  // namespace jit
