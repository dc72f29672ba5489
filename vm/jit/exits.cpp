// The block compiler's exits, frames and calls: static exits through link
// slots, computed targets, the side exits' stubs, call frames, host calls
// and their continuations.
#include <algorithm>
#include <cstring>

#include "vm/jit/compiler.h"

namespace jit {

void Compiler::static_exit(uint32_t target) {
  if (int l = segment_at(target); l >= 0) {
    // A jump to a segment of this block (a loop back to its start, say):
    // straight to that segment's poll test.
    a.jmp(l);
    return;
  }
  if (C.slots_used >= slot_count) {
    // No slot left: leave without linking.
    a.storei(f_pc, target);
    a.jmp_abs(C.decline_common);
    return;
  }
  uint64_t* slot = new_slot(target);
  a.jmpm(rip(slot));
}

void Compiler::emit_stubs() {
  for (auto [slot, target, variant] : stubs) {
    *slot = a.addr();
    // The count the caller's test took for the callee and did not give
    // back (see inline_call), given back when the call leaves unlinked.
    if (const int k = (variant >> 2 & 63) + (variant >> 8 & 255)) add_ic(k);
    a.storei(f_pc, target);
    a.storei(f_variant, (uint32_t)variant);
    a.lea64(RAX, rip(slot));
    a.store64(f_slot, RAX);
    a.jmp_abs(C.static_common);
  }
}

void Compiler::dyn_exit() {
  int slow = a.label();
  a.cmpi(RP, (int32_t)mupb);
  a.jcc(CC_A, slow);
  a.mov(RCX, RAX);
  a.alui(AND, RCX, (int32_t)(table_entries - 1));
  a.shifti(SHL, RCX, 4);
  a.lea64(RDX, rip(C.table()));
  a.cmpm32r(mem(RDX, RCX, 0, 0), RAX);
  a.jcc(CC_NE, slow);
  a.jmpm(mem(RDX, RCX, 0, 8));
  a.bind(slow);
  a.jmp_abs(C.dyn_slow);
}

void Compiler::frame_words_check(int lo, int hi, uint32_t pc, int i) {
  if (lo >= cov_lo && hi <= cov_hi) return;
  int from = lo >= 3 ? lo - 3 : 0;
  a.cmpm64(mem(RMAP, RP, 0, from + p_off), 0);
  a.jcc(CC_NE, side(pc, i));
  cov_lo = from;
  cov_hi = from + 7;
}

int Compiler::rs_check_from(uint32_t retpc, int nn) const {
  if (!may_continue(retpc) || !readable(retpc, 2) || ops[at(retpc)].kind != K_SPN) return -1;
  const OpInfo& o = ops[at(retpc)];
  const int k = o.k < 0 ? (int)rd8(retpc + 1) : o.k;
  const int from = k >= 3 ? k - 3 : 0;
  if (from > nn || nn + 3 > from + 7 || (nn >= cov_lo && nn + 3 <= cov_hi)) return -1;
  return from;
}

bool Compiler::keeps_ecx(Kind k) { return has(k, P_KEEPS_ECX); }

void Compiler::frame_stores(int nn, uint32_t retpc, int64_t entry, bool move_p) {
  if (!ecx_4p) a.lea(RCX, mem(NOREG, RP, 2, 0));
  a.store(local(nn), RCX);
  ecx_4p = !move_p;
  const int f = move_p ? 0 : nn;
  if (move_p) a.alui(ADD, RP, nn);
  a.storei(local(f + 1), retpc);
  if (entry >= 0) a.storei(local(f + 2), (uint32_t)entry);
  else a.store(local(f + 2), RAX);
  a.store(local(f + 3), RA);
}

void Compiler::continuation(uint32_t retpc, bool inline_, int nn) {
  a.cmpm32i(mem(RM, RP, 2, 4), retpc);
  a.jcc_abs(CC_NE, C.ret_load);
  a.load(RCX, mem(RM, RP, 2, 0));
  a.lea64(RDX, mem(NOREG, RP, 2, -4 * nn));
  a.cmp64(RCX, RDX);
  a.jcc_abs(CC_NE, C.ret_load);
  a.alui(SUB, RP, nn);
  if (next_label < 0) static_exit(retpc);
  else if (!inline_) a.jmp(next_label);
}

void Compiler::call_known(uint32_t expect, uint32_t retpc, int nn) {
  // The new P is in range: the frame's map test found no guard byte.
  if (called == 1 && expect == pc0) {
    a.call(segs[0].label);  // this block as calls enter it
  } else if (int l = expect == pc0 ? -1 : segment_at(expect); l >= 0) {
    a.call(l);
  } else if (C.slots_used < slot_count) {
    a.callm(rip(new_slot(expect, 1)));
  } else {
    int callee = a.label();
    a.call(callee);
    later.push_back([this, callee, expect] {
      a.bind(callee);
      static_exit(expect);
    });
  }
  continuation(retpc, true, nn);
}

void Compiler::call_unknown(uint32_t retpc, bool inline_, int nn) {
  int callee = a.label();
  a.call(callee);
  continuation(retpc, inline_, nn);
  a.bind(callee);
  dyn_exit();
}

}  // namespace jit
