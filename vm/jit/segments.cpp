// Segments and their poll counts: the scan of a segment's count, the poll
// test at its head and the count given back or paid ahead, forward
// branches laid out in the block, a loop's locals in registers, declines,
// and the driver of one block (Compiler::run).
#include <algorithm>
#include <cstring>

#include "vm/jit/compiler.h"

namespace jit {

int Compiler::scan_count(uint32_t x) const {
  int count = 0;
  while (count < limit && x - pc0 + 600 <= window) {
    const OpInfo& o = ops[at(x)];
    if (o.kind == K_NONE) return count;
    if (StackCheck c = stack_check_at(x, limit - count); c.len) {
      count += c.count;
      x += (uint32_t)c.len;
      continue;
    }
    count++;
    if (has(o.kind, P_ENDS)) break;
    x += (uint32_t)o.len();
  }
  return count;
}

void Compiler::track_p3(const OpInfo& o, uint32_t pc) {
  if (p3 < 0) return;
  auto a_changes = [this] {
    if (p3 == RA) p3 = -1;
  };
  switch (o.kind) {
    case K_PUSHK: case K_PUSHOP: case K_PUSHNEGOP: case K_LLP: case K_LLG: case K_LF: case K_LFI: case K_LLL:
    case K_LLLI: case K_LG: case K_LL: case K_LLI: case K_LKG: case K_LPX:
      p3 = p3 == RA ? RB : -1;  // B := A, A := something
      break;
    case K_LPN: {
      const int k = o.k < 0 ? (int)rd8(pc + 1) : o.k;
      p3 = k == 3 ? RA : p3 == RA ? RB : -1;
      break;
    }
    case K_SPN: {
      const int k = o.k < 0 ? (int)rd8(pc + 1) : o.k;
      if (k == 3) p3 = RA;
      break;
    }
    case K_XCH: p3 = p3 == RA ? RB : RA; break;
    case K_ATB:
      if (p3 == RB) p3 = -1;
      break;
    case K_ATC: case K_BTC: case K_NOP: case K_JCC: break;
    case K_APN: case K_ADD: case K_SUB: case K_MUL: case K_DIV: case K_REM: case K_AND: case K_OR: case K_XOR:
    case K_NEG: case K_NOT: case K_ADDK: case K_SUBK: case K_ADDOP: case K_SUBOP: case K_FHOP: case K_RV:
    case K_RVP: case K_GBYT:
      a_changes();
      break;
    default: p3 = -1; break;  // a store that may be P!3's, a call, a way out
  }
}

bool Compiler::forward_branch(uint32_t pc, uint32_t target, Cond cc) {
  if (!forward_ok || target <= pc || !may_continue(target) || !may_continue(pc + 2) ||
      (int)(segs.size() + pending.size()) + 2 >= max_segments)
    return false;
  for (const Pending& q : pending)
    if (q.pc == target) {
      a.jcc(cc, q.label);
      prepay_next = false;
      return true;
    }
  Pending q{target, a.label(), a.label(), (int)segs.size() - 1};
  a.jcc(cc, q.inline_label);
  pending.push_back(q);
  // A segment without a test of its own cannot pay for another. A long
  // fall-through is not paid for: the more a segment takes, the farther
  // from the poll it declines, and the more steps the dispatcher then
  // takes to reach the poll.
  prepay_next = segs.back().tested && scan_count(pc + 2) <= max_prepaid;
  return true;
}

void Compiler::begin_segment(uint32_t pc, const Pending* from_branch) {
  const bool ecx_rs = rs_ecx_pending;
  rs_ecx_pending = false;
  ecx_4p = false;
  Segment sg{pc, next_label >= 0 ? next_label : a.label(), a.label(), 0, 0};
  next_label = -1;
  if (from_branch) {
    sg.label = from_branch->label;
    if (segs[from_branch->from].pays_for >= 0) sg.after_paid = segs[from_branch->from].pays_for;
  }
  const bool paid = prepay_next;
  prepay_next = false;
  if (paid) {
    segs.back().pays_for = (int)segs.size();
    sg.paid = true;
    sg.tested = false;
  }
  // The return site of a call laid out inline, whose count the inlined
  // path's poll tests took (inline_call): its RTNs jump past this
  // segment's test, which the host calls' continuations make.
  for (int k : pay_rs) segs[(size_t)k].pays_for = (int)segs.size();
  pay_rs.clear();
  if (from_branch && sg.after_paid >= 0 && scan_count(pc) <= segs[sg.after_paid].n) sg.tested = false;
  const bool entered_paid = segs.empty() && entry_paid > 0;
  if (entered_paid) {
    sg.paid = true;
    sg.tested = false;
  }
  if (paid || from_branch || entered_paid) {
    // The full test for other entries lies out of line.
    sg.body = a.label();
    if (from_branch) a.bind(from_branch->inline_label);
  } else {
    a.bind(sg.label);
  }
  // The poll test. The countdown must stay above 0 for all n instructions
  // of the segment; otherwise it declines and the dispatcher steps up to
  // the poll. (None inline for a segment paid for by the one before.)
  sg.ic_patch = 0;
  if (sg.tested) {
    sg.ic_patch = sub_ic(0);
    a.jcc(CC_LE, sg.decline);
  } else if (!sg.paid) {
    sg.ic_patch = add_ic(0);
  }
  if (sg.body >= 0) a.bind(sg.body);
  if (rs_body >= 0) {
    a.bind(rs_body);
    rs_body = -1;
  }
  // What is known of P!3 carries into the fall-through of a conditional
  // jump only (a call or a taken target ends it), and the block's first
  // segment begins with it in a block made for compiled calls.
  if (segs.empty()) p3 = called == 1 ? RA : called == 2 ? RB : -1;
  else if (from_branch || !after_jcc) p3 = -1;
  sg.knows = p3 >= 0;
  segs.push_back(sg);
  a_known = false;
  if (cache.n > 0 && pc > loop_head && pc <= loop_back) {
    // A later segment of the loop: the locals stay in their registers
    // (and the map bytes tested at the loop's entry stay tested); a
    // decline here writes them back.
    segs.back().cache = cache;
    return;
  }
  cov_lo = 1;
  cov_hi = 0;
  cache = Cached{};
  if (rs_skip >= 0) {
    // The return site's first map test (inline_call), which the call's
    // frame test made: needed only by ways in from elsewhere in the
    // block (segment_at), out of line before the poll test. The inlined
    // RTNs go on past the poll test too; the host calls' continuations
    // (and those of the declines inside the inlined path) come back with
    // P as it was at the call, which they check, and the code-word map
    // as it was: it changes only outside compiled code, and every exit
    // from compiled code drops the return entries.
    a.bind(rs_skip);
    const int full = a.label(), sl = side(pc, 0, true), body = segs.back().label;
    segs.back().full = full;
    // Every way in above brings ecx = 4P when the inlined paths keep it
    // (continuations load it as P!0); the ways from elsewhere make it.
    ecx_4p = ecx_rs;
    later.push_back([this, full, sl, body, from = rs_skip_from, ecx_rs] {
      a.bind(full);
      a.cmpm64(mem(RMAP, RP, 0, from), 0);
      a.jcc(CC_NE, sl);
      if (ecx_rs) a.lea(RCX, mem(NOREG, RP, 2, 0));
      a.jmp(body);
    });
    rs_skip = -1;
    cov_lo = rs_skip_from;
    cov_hi = rs_skip_from + 7;
  }
  if (plan_cache(pc)) {
    p3 = -1;
    segs.back().knows = false;
    loop_seg = (int)segs.size() - 1;
    // The map test of the cached words (the stores into them test
    // nothing), then the loads.
    int lo = std::min(cache.k[0], cache.n > 1 ? cache.k[1] : cache.k[0]);
    a.cmpm64(mem(RMAP, RP, 0, lo), 0);
    const Cached planned = cache;
    cache.dirty = 0;  // nothing loaded yet, no guard set
    cache.guard = false;
    a.jcc(CC_NE, side(pc, 0));
    cache = planned;
    cache.lo = lo;
    cov_lo = lo;
    cov_hi = lo + 7;
    if (cache.guard)
      for (int j = 0; j < cache.n; j++) a.storei8(mem(RMAP, RP, 0, cache.k[j]), map_guard);
    for (int j = 0; j < cache.n; j++) a.load(cache.reg[j], local(cache.k[j]));
    cache_head = a.label();
    a.bind(cache_head);
  }
}

bool Compiler::plan_cache(uint32_t pc) {
  if (limit != max_block_ins) return false;
  int uses[17] = {};
  bool stored[17] = {};
  bool loads = false, stores = false;
  uint32_t x = pc;
  for (int count = 0;; count++) {
    if (x - pc0 + 600 > window || count >= limit) return false;
    const OpInfo& o = ops[at(x)];
    int len = 1;
    switch (o.kind) {
      case K_PUSHK: case K_ADD: case K_SUB: case K_MUL: case K_DIV: case K_REM: case K_LSH: case K_RSH:
      case K_AND: case K_OR: case K_XOR: case K_NEG: case K_NOT: case K_ADDK: case K_SUBK: case K_XCH:
      case K_ATB: case K_ATC: case K_BTC: case K_NOP:
        break;
      case K_PUSHOP: case K_PUSHNEGOP: case K_ADDOP: case K_SUBOP: len = 1 + o.form; break;
      case K_LPN: case K_SPN: case K_APN: {
        int k = o.k < 0 ? (int)rd8(x + 1) : o.k;
        len = o.k < 0 ? 2 : 1;
        if (k <= 16) {
          uses[k]++;
          if (o.kind == K_SPN) stored[k] = true;
        }
        break;
      }
      case K_RV: loads = true; break;
      case K_ST: stores = true; break;
      case K_RVP: case K_STP: case K_LKP: case K_STKP: {
        int k = (o.kind == K_LKP || o.kind == K_STKP) ? o.k2 : o.k;
        uses[k]++;
        (o.kind == K_RVP || o.kind == K_LKP ? loads : stores) = true;
        break;
      }
      case K_LG: case K_AG: case K_LKG: loads = true; len = o.form == 2 ? 3 : 2; break;
      case K_SG: case K_S0G: stores = true; len = o.form == 2 ? 3 : 2; break;
      case K_JCC:
        if (o.cond & 0x20) return false;
        if (rel(x) == pc) goto scanned;
        // A branch ahead: to a later part of the loop, or out of it.
        if (rel(x) <= x) return false;
        len = 2;
        break;
      default: return false;
    }
    x += (uint32_t)len;
  }
scanned:
  loop_head = pc;
  loop_back = x;
  int best[2] = {-1, -1};
  for (int k = 0; k <= 16; k++) {
    if (!stored[k]) continue;
    if (best[0] < 0 || uses[k] > uses[best[0]]) best[1] = best[0], best[0] = k;
    else if (best[1] < 0 || uses[k] > uses[best[1]]) best[1] = k;
  }
  if (best[0] < 0) return false;
  if (best[1] >= 0 && std::abs(best[1] - best[0]) > 7) best[1] = -1;
  cache.n = best[1] >= 0 ? 2 : 1;
  cache.k[0] = best[0];
  cache.k[1] = best[1];
  // A later pass may leave before the instruction that stores a local in
  // this pass, holding the store of the pass before: every way out writes
  // every cached local back (the same value, when none was stored).
  cache.dirty = (1u << cache.n) - 1;
  cache.through = loads;
  if (loads) cache.dirty = 0;
  cache.guard = stores;
  return true;
}

void Compiler::decline_to_shorter(uint32_t pc) {
  if (pc > 0x7FFFFFFFu) {
    a.storei(f_pc, pc);
    a.jmp_abs(C.decline_common);
    return;
  }
  a.movi(RDX, pc);
  a.jmp_abs(C.shorter_common);
}

bool Compiler::run(uint32_t pclim) {
  pclim_ = pclim;
  pc_end = pc0;
  if (entry_credit > 0 && credit_at_entry) add_ic(entry_credit);
  begin_segment(pc0);
  entry = segs[0].label;
  uint32_t pc = pc0;
  for (;;) {
    // A forward branch inside a loop with cached locals goes to pc: the
    // segment ends here and the next one, its target, begins (the branch
    // jumps to its poll test), so that both arms of an if stay in the
    // loop's block with the locals in their registers.
    if (segs.back().n > 0 && may_continue(pc)) {
      bool cut = false;
      for (Ahead& t : ahead)
        if (t.target == pc && !t.bound) {
          // Every branch to it, at the new segment's start.
          a.bind(t.label);
          t.bound = cut = true;
        }
      if (cut) begin_segment(pc);
    }
    const size_t cur_i = segs.size() - 1;  // one() may add inline segments
    Segment& cur = segs.back();
    if (cur.n >= limit && limit < max_block_ins) {
      // A shorter block ends where the poll falls: the poll, made by a
      // host call, and on in compiled code (or back to the dispatcher).
      a.storei(f_pc, pc);
      a.jmp_abs(C.poll_common);
      break;
    }
    if (cur.n >= limit || pc > pclim || a.b.size() > max_block_code - 1024 || pc - pc0 + 600 > window) {
      write_back(cache);
      static_exit(pc);
      break;
    }
    prev_known = a_known;
    prev_value = a_value;
    a_known = false;
    cont = false;
    next_label = -1;
    bool end = false;
    const uint32_t at_pc = pc;
    const bool open_push = push_end == a.b.size();
    prev_pc = this_pc;
    this_pc = pc;
    int len = one(pc, cur.n, &end);
    if (len > 0 && one_n == 1) track_p3(ops[at(at_pc)], at_pc);
    if (open_push && len > 0 && !end && keeps_push_end(pc)) push_end = a.b.size();
    if (len == 0) {
      if (segs.size() == 1 && segs[cur_i].n == 0) return false;
      write_back(cache);
      static_exit(pc);
      break;
    }
    segs[cur_i].n += one_n;
    pc += (uint32_t)len;
    pc_end = std::max(pc_end, pc);
    if (end) {
      if (cont) {
        after_jcc = ops[at(at_pc)].kind == K_JCC;
        begin_segment(pc);
        after_jcc = false;
        continue;
      }
      if (pending.empty()) break;
      Pending q = pending.front();
      pending.erase(pending.begin());
      pc = q.pc;
      cache = Cached{};  // entered from before any loop laid out since
      begin_segment(pc, &q);
    }
  }
  // Taken targets left when the block had to end: on to their blocks,
  // giving back what the branch took for its fall-through.
  prepay_next = false;
  for (const Pending& q : pending) {
    a.bind(q.label);
    if (int f = segs[q.from].pays_for; f >= 0) {
      static_exit(q.pc);
      a.bind(q.inline_label);
      unpaid.push_back({add_ic(0), f});
    } else {
      a.bind(q.inline_label);
    }
    static_exit(q.pc);
  }
  pending.clear();
  auto prepaid = [this](const Segment& sg) { return chain_paid(sg.pays_for); };
  n = segs[0].n + prepaid(segs[0]);
  // A block entered with its first segment's count taken: only when that
  // segment is as long as the caller counted it (see entry_count), and
  // not a loop (whose back edge tests its count itself).
  if (entry_paid > 0 && (segs[0].n != entry_paid || loop_seg == 0)) return false;
  words.push_back({(word)(pc0 >> 2), (word)((pc_end - 1) >> 2)});
  bytes = pc_end - pc0;
  // Out-of-line code may add more of its own.
  size_t later_done = 0;
  auto run_later = [&] {
    for (; later_done < later.size(); later_done++) {
      std::function<void()> f = std::move(later[later_done]);
      f();
    }
  };
  run_later();
  for (auto [at, f] : unpaid) a.patch32(at, (uint32_t)segs[f].n);
  for (size_t j = 0; j < giveback.size(); j++) {
    const int back = chain_paid(segs[(size_t)giveback[j].second].pays_for) - giveback_less[j];
    if (back < 0) {  // the return site is shorter than its guess
      relayout = true;
      return false;
    }
    a.patch32(giveback[j].first, (uint32_t)back);
  }
  for (const Credit& cr : credits) {
    const int back = chain_paid(segs[(size_t)cr.seg].pays_for) - cr.less;
    if (back < 0 || back > 255) {
      relayout = true;
      return false;
    }
    stubs[cr.stub].variant |= back << 8;
  }
  // A credit this block was entered with must have gone into the first
  // test after its first segment (a call laid out inline); else compile
  // again, giving it back at the entry.
  if (entry_credit > 0 && !credit_taken && !credit_at_entry) {
    relayout = true;
    return false;
  }
  for (const Segment& sg : segs) {
    // A segment's own test takes its count and the count it pays for; a
    // taken target's inline test its own less what the branch took.
    int32_t take = sg.n + prepaid(sg) - (sg.after_paid >= 0 ? segs[sg.after_paid].n : 0);
    if (sg.tested) {
      if (take - sg.credit < 1) {
        relayout = true;
        return false;
      }
      a.patch32(sg.ic_patch, (uint32_t)(take - sg.credit));
    } else if (!sg.paid) {
      // The branch took more than enough (scan_count's guess was high or
      // right); a guess too low would need a test: compile again without
      // this layout.
      if (take > 0) {
        relayout = true;
        return false;
      }
      a.patch32(sg.ic_patch, (uint32_t)-take);
    }
    if (sg.body >= 0) {
      // The full test of a paid or taken segment, for the other ways in.
      a.bind(sg.label);
      sub_ic(sg.n + prepaid(sg));
      a.jcc(CC_LE, sg.decline);
      a.jmp(sg.body);
    }
    a.bind(sg.decline);
    write_back(sg.cache);
    add_ic(sg.n + prepaid(sg));
    if (sg.inl) {
      // A decline inside a call laid out inline goes on as the call
      // would have: a host call (the return entry its RTN will take)
      // and its continuation, with the full check.
      if (sg.p_off) a.alui(ADD, RP, sg.p_off);
      const int thunk = a.label();
      a.call(thunk);
      next_label = sg.inl_site;
      continuation(sg.inl_ret, false, sg.inl_nn);
      next_label = -1;
      a.bind(thunk);
    }
    decline_to_shorter(sg.pc);
  }
  run_later();  // the declines' continuations add some
  emit_stubs();
  for (size_t k = 0; k < sides.size(); k++) {
    a.bind(side_labels[k]);
    write_back(sides[k].cache);
    if (sides[k].p_off) a.alui(ADD, RP, sides[k].p_off);
    a.storei(f_pc, sides[k].pc);
    const Segment& sg = segs[sides[k].seg];
    const int credit = sides[k].seg == 0 && credit_taken ? entry_credit : 0;
    a.movi(RCX, sides[k].uncounted ? 0 : (uint32_t)(sg.n + prepaid(sg) - sides[k].i + credit));
    a.jmp_abs(C.side_common);
  }
  return a.finish();
}

}  // namespace jit
