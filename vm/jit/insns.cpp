// One Ombra instruction translated: Compiler::one.
#include <algorithm>
#include <cstring>

#include "vm/jit/compiler.h"
#include "vm/opcodes.h"

namespace jit {

Compiler::StackCheck Compiler::stack_check_llp(uint32_t x, int room) const {
  StackCheck c;
  // The longest form: LLPW, LGH, JLE, BRK, LP 3.
  const OpInfo& l = ops[at(x)];
  if (room < 3 || !readable(x, 14)) return c;
  const uint32_t y = x + (uint32_t)l.len();
  const OpInfo& g = ops[at(y)];
  if (g.kind != K_LG) return c;
  const uint32_t z = y + (uint32_t)g.len();
  const OpInfo& j = ops[at(z)];
  // JLE to the instruction after the BRK that follows it.
  if (j.kind != K_JCC || j.cond != CC_LE || at(z + 1) != 2 || at(z + 2) != op_BRK) return c;
  c.n = (int32_t)(l.form == 1 ? rd8(x + 1) : l.form == 2 ? rd16(x + 1) : rd32(x + 1));
  c.g = g.form == 1 ? rd8(y + 1) : g.form == 3 ? rd8(y + 1) + 256 : rd16(y + 1);
  c.len = (int)(z + 3 - x);
  c.count = 3;
  const OpInfo& r = ops[at(z + 3)];
  if (room >= 4 && r.kind == K_LPN && (r.k < 0 ? (int)rd8(z + 4) : r.k) == 3) {
    c.lp3 = true;
    c.len += r.k < 0 ? 2 : 1;
    c.count = 4;
  }
  return c;
}

void Compiler::stack_check(const StackCheck& c, uint32_t pc, int i) {
  // Nothing the machine sees changes before the compare: a failure leaves
  // with the state before the LLP, and P+n is computed as LLP does, in 32
  // bits. ecx (the frame link, see ecx_4p) stays as it was.
  const int sl = side(pc, i);
  a.lea(RAX, mem(RP, c.n + p_off));
  const Mem gm = global(c.g, sl, RDX);
  a.alum(CMP, RAX, gm);
  a.jcc(CC_G, sl);
  lastp = LastPush{};
  upd = Update{};
  a_known = false;
  if (!c.lp3) {
    // A := G!g, B := P+n, as the LLP and the LG leave them.
    a.mov(RB, RAX);
    a.load(RA, gm);
    push_b_at = push_end = imm_at = npos;
    p3 = -1;
    return;
  }
  // With the LP3: B := G!g, A := P!3. The load of B is dead when the next
  // instruction is a push that cannot leave (push_b_exitless takes it out).
  if (p3 == RB) a.mov(RA, RB);
  else if (p3 != RA) load_local(RA, 3);
  push_b_at = a.b.size();
  a.load(RB, gm);
  push_b_len = a.b.size() - push_b_at;
  push_end = a.b.size();
  imm_at = npos;
  p3 = RA;
}

int Compiler::one(uint32_t pc, int i, bool* end) {
  const OpInfo& o = ops[at(pc)];
  const bool ecx_in = ecx_4p;
  if (!keeps_ecx(o.kind)) ecx_4p = false;
  auto opnd = [&](int form) -> uint32_t {
    return form == 1 ? rd8(pc + 1) : form == 2 ? rd16(pc + 1) : form == 4 ? rd32(pc + 1) : 0;
  };
  auto glob = [&]() -> uint32_t {
    return o.form == 1 ? rd8(pc + 1) : o.form == 3 ? rd8(pc + 1) + 256 : rd16(pc + 1);
  };
  int glen = o.form == 2 ? 3 : 2;
  one_n = 1;
  if (o.kind == K_LLP) {
    if (StackCheck c = stack_check_at(pc, limit - i); c.len) {
      ecx_4p = ecx_in;
      stack_check(c, pc, i);
      one_n = c.count;
      return c.len;
    }
  }
  switch (o.kind) {
    case K_NONE: return 0;
    case K_PUSHK: push_imm((uint32_t)o.k); return 1;
    case K_PUSHOP: push_imm(opnd(o.form)); return 1 + o.form;
    case K_PUSHNEGOP: push_imm(0u - opnd(o.form)); return 1 + o.form;
    case K_FHOP: a.movi(RA, 0); return 2;
    case K_LPN: {
      int k = o.k < 0 ? (int)rd8(pc + 1) : o.k;
      if (int r = cached_reg(k); r >= 0) {
        push_reg(r);
        upd = Update{a.b.size() - 3, r, a.binds};
      }
      else if (k == 3 && p3 >= 0) {
        // P!3 is in a register: B := A, A := it, without the load (the
        // previous push's B := A stays, as no later push removes this).
        if (p3 == RB) a.xchg(RA, RB);
        else a.mov(RB, RA);
        push_b_at = push_end = imm_at = npos;
      } else {
        push_local(k);
      }
      return o.k < 0 ? 2 : 1;
    }
    case K_SPN: {
      int k = o.k < 0 ? (int)rd8(pc + 1) : o.k;
      if (int r = cached_reg(k); r >= 0) {
        if (upd.reg == r && upd.op_end == a.b.size() && upd.binds == a.binds) {
          // `LPk A1 SPk` on a local in a register: the register itself is
          // updated, then copied into A (one move less).
          a.b.resize(upd.mov_at);
          if (upd.op == 0) a.alui(ADD, r, upd.imm);
          else if (upd.op == 1) a.alui(SUB, r, upd.imm);
          else if (upd.op == 2) a.alum(ADD, r, local(upd.k));
          else a.add(r, upd.k);
          // (Written through first, so that A := r comes last.)
          if (cache.through) a.store(local(k), r);  // the entry's map test covers it
          copied = Copied{a.b.size(), r, a.binds};
          a.mov(RA, r);
        } else {
          a.mov(r, RA);
          if (cache.through) a.store(local(k), RA);
        }
        upd = Update{};
        if (!cache.through)
          for (int j = 0; j < cache.n; j++)
            if (cache.k[j] == k) cache.dirty |= 1u << j;
        return o.k < 0 ? 2 : 1;
      }
      frame_words_check(k, k, pc, i);
      a.store(local(k), RA);
      return o.k < 0 ? 2 : 1;
    }
    case K_APN: {
      int k = o.k < 0 ? (int)rd8(pc + 1) : o.k;
      const bool after_push = upd_open();
      if (int r = cached_reg(k); r >= 0) {
        a.add(RA, r);
        if (after_push) upd.note(a.b.size(), 3, r);
      } else {
        a.alum(ADD, RA, local(k));
        if (after_push) upd.note(a.b.size(), 2, k);
      }
      return o.k < 0 ? 2 : 1;
    }
    case K_LPX:
    case K_SPX:
    case K_APX: {
      int sl = side(pc, i);
      a.lea(RAX, mem(RP, (int32_t)opnd(o.form) + p_off));
      check_bupb(RAX, sl);
      if (o.kind == K_LPX) push_mem(word_at(RAX));
      else if (o.kind == K_APX) a.alum(ADD, RA, word_at(RAX));
      else {
        check_map(RAX, 0, sl);
        a.store(word_at(RAX), RA);
      }
      return 1 + o.form;
    }
    case K_LLP:
      a.lea(RAX, mem(RP, (int32_t)opnd(o.form) + p_off));
      push_reg(RAX);
      return 1 + o.form;
    case K_LLG:
      a.lea(RAX, mem(RG, (int32_t)glob()));
      push_reg(RAX);
      return glen;
    case K_LG:
    case K_SG:
    case K_AG:
    case K_S0G:
    case K_LKG: {
      int sl = side(pc, i);
      const Mem gm = global(glob(), sl, RAX);
      if (o.kind == K_LG) push_mem(gm);
      else if (o.kind == K_AG) a.alum(ADD, RA, gm);
      else if (o.kind == K_SG) {
        a.cmpm8(global_map(glob(), RAX), 0);
        a.jcc(CC_NE, sl);
        a.store(gm, RA);
      } else {
        a.load(RAX, gm);
        if (o.kind == K_LKG && o.k) a.alui(ADD, RAX, o.k);
        check_checked(RAX, sl);
        if (o.kind == K_LKG) push_mem(word_at(RAX));
        else {
          check_map(RAX, 0, sl);
          a.store(word_at(RAX), RA);
        }
      }
      return glen;
    }
    case K_LF: push_imm(rel(pc)); return 2;
    case K_LFI: push_imm(ind(pc)); return 2;
    case K_LLL: push_imm((uint32_t)((int32_t)rel(pc) >> 2)); return 2;
    case K_LLLI: push_imm((uint32_t)((int32_t)ind(pc) >> 2)); return 2;
    case K_LL:
    case K_LLI:
    case K_SL:
    case K_SLI: {
      uint32_t t = (o.kind == K_LL || o.kind == K_SL) ? rel(pc) : ind(pc);
      uint32_t x = (uint32_t)((int32_t)t >> 2);
      int sl = side(pc, i);
      if (x > bupb) {
        a.jmp(sl);
        *end = true;
        return 2;
      }
      // The address through a register: 4x may not fit a displacement.
      a.movi(RAX, x);
      if (o.kind == K_LL || o.kind == K_LLI) push_mem(word_at(RAX));
      else {
        check_map(RAX, 0, sl);
        a.store(word_at(RAX), RA);
      }
      return 2;
    }
    case K_ADD: a.add(RA, RB); return 1;
    case K_SUB:
      a.mov(RAX, RB);
      a.sub(RAX, RA);
      a.mov(RA, RAX);
      return 1;
    case K_MUL: a.imul(RA, RB); return 1;
    case K_AND: a.alu(AND, RA, RB); return 1;
    case K_OR: a.alu(OR, RA, RB); return 1;
    case K_XOR: a.alu(XOR, RA, RB); return 1;
    case K_NEG: a.neg(RA); return 1;
    case K_NOT: a.not_(RA); return 1;
    case K_DIV:
    case K_REM: {
      if (prev_known && prev_value >= 2 && prev_value <= 0x7FFFFFFFu) {
        drop_pushed_constant();
        div_by_constant(prev_value, o.kind == K_REM);
        return 1;
      }
      int sl = side(pc, i);
      int general = a.label(), done = a.label();
      a.test(RA, RA);
      a.jcc(CC_E, sl);
      a.cmpi(RA, -1);
      a.jcc(CC_NE, general);
      if (o.kind == K_DIV) {
        a.mov(RA, RB);
        a.neg(RA);
      } else {
        a.movi(RA, 0);
      }
      a.jmp(done);
      a.bind(general);
      a.mov(RAX, RB);
      a.cdq();
      a.idiv(RA);
      a.mov(RA, o.kind == K_DIV ? RAX : RDX);
      a.bind(done);
      return 1;
    }
    case K_LSH:
    case K_RSH: {
      int big = a.label(), zero = a.label(), done = a.label();
      a.cmpi(RA, 31);
      a.jcc(CC_G, big);
      a.mov(RCX, RA);
      a.alui(AND, RCX, 255);
      a.cmpi(RCX, 31);
      a.jcc(CC_A, zero);
      a.mov(RAX, RB);
      if (o.kind == K_LSH) a.shl_cl(RAX);
      else a.shr_cl(RAX);
      a.mov(RA, RAX);
      a.jmp(done);
      a.bind(big);
      a.movi(RB, 0);
      a.bind(zero);
      a.movi(RA, 0);
      a.bind(done);
      return 1;
    }
    case K_ADDK:
    case K_SUBK:
    case K_ADDOP:
    case K_SUBOP: {
      const bool after_push = upd_open();
      const int32_t v = o.kind == K_ADDK || o.kind == K_SUBK ? o.k : (int32_t)opnd(o.form);
      const Alu op = o.kind == K_ADDK || o.kind == K_ADDOP ? ADD : SUB;
      a.alui(op, RA, v);
      if (after_push) upd.note(a.b.size(), op == ADD ? 0 : 1, 0, v);
      return o.kind == K_ADDK || o.kind == K_SUBK ? 1 : 1 + o.form;
    }
    case K_XCH: a.xchg(RA, RB); return 1;
    case K_ATB: a.mov(RB, RA); return 1;
    case K_ATC: a.mov(RCr, RA); return 1;
    case K_BTC: a.mov(RCr, RB); return 1;
    case K_NOP: return 1;
    case K_J:
    case K_JI:
      static_exit(o.kind == K_J ? rel(pc) : ind(pc));
      *end = true;
      return 2;
    case K_GOTO:
      a.mov(RAX, RA);
      dyn_exit();
      *end = true;
      return 1;
    case K_JCC: {
      uint32_t target = (o.cond & 0x20) ? ind(pc) : rel(pc);
      // A loop's back edge right after a push (`LP3 JLS`), whose first
      // instruction is a push too: the next pass overwrites B before it
      // reads it, and A as well when its second instruction is a push
      // (`L0 LP4`), so the push is taken out and its value compared where
      // it lies; only the ways out of the loop (the exit, a decline at the
      // poll test) make the push, and the way back makes its A := X alone
      // when the next pass reads A (`LP4 AP5`: B := X).
      int w1 = 0, w2 = 0;
      const bool can = cache.n > 0 && pc == loop_back && !(o.cond & 0x10) && lastp.kind != 0 &&
                       lastp.end == a.b.size() && lastp.binds == a.binds && lastp.pc == prev_pc &&
                       plain_push(loop_head, &w1);
      const bool a_dead = can && plain_push(loop_head + (uint32_t)w1, &w2);
      const LastPush q = lastp;
      // When A := r of an update in place (`LPk A1 SPk`) comes right
      // before the push, r is compared instead and A := r made with the
      // push. (Where the way back makes A := X, the ways out need A's old
      // value from r: only so then.)
      const int from = can && copied.at + 3 == q.start && copied.binds == a.binds ? copied.reg : -1;
      const bool defer = can && (a_dead || from >= 0);
      auto redo = [this, q, from] {
        if (from >= 0) a.mov(RA, from);
        redo_push(q);
      };
      if (defer) {
        a.b.resize(from >= 0 ? copied.at : q.start);
        push_b_at = push_end = imm_at = npos;
        const int x = from >= 0 ? from : RA;  // the new B
        if (q.kind == 1) a.alum(CMP, x, local(q.k));  // cmp it with P!k
        else if (q.kind == 2) a.cmp(x, q.k);
        else a.cmpi(x, (int32_t)q.v);
      } else if (o.cond & 0x10) {
        a.cmpi(RA, 0);
      } else {
        a.cmp(RB, RA);
      }
      if (cache.n > 0 && pc == loop_back) {
        // The loop's back edge: the poll test of the next pass, and on
        // with the locals still in registers; a decline there, and the
        // way out of the loop, write them back first.
        const Segment& sg = segs[(size_t)loop_seg];
        const int n = loop_seg == (int)segs.size() - 1 ? sg.n + 1 : sg.n;
        const Cached c = cache;
        int out = a.label();
        a.jcc((Cond)((o.cond & 0xF) ^ 1), out);  // the opposite condition
        if (defer && !a_dead) redo_push(q, false);  // A := X for the next pass
        sub_ic((int32_t)n);
        a.jcc(CC_G, cache_head);
        if (defer) redo();
        write_back(c);
        add_ic((int32_t)n);
        decline_to_shorter(sg.pc);
        cache = Cached{};
        a.bind(out);
        if (defer) redo();
        write_back(c);
        if (may_continue(pc + 2)) cont = true;
        else static_exit(pc + 2);
        *end = true;
        return 2;
      }
      if (cache.n > 0) {
        // A branch ahead inside a loop that holds locals in registers: to
        // a later segment of the loop when that follows in the block;
        // else (or out of the loop) the locals are written back first.
        int taken = a.label();
        a.jcc((Cond)(o.cond & 0xF), taken);
        size_t k = ahead.size();
        if (target <= loop_back) ahead.push_back({target, taken, false});
        else k = npos;
        later.push_back([this, taken, target, k, c = cache] {
          if (k != npos && ahead[k].bound) return;
          a.bind(taken);
          // A segment of the loop begun at the target some other way (as
          // the fall-through of a branch) holds the registers too.
          if (int l = segment_at(target); k != npos && l >= 0) {
            a.jmp(l);
            return;
          }
          write_back(c);
          static_exit(target);
        });
        if (may_continue(pc + 2)) cont = true;
        else {
          write_back(cache);
          static_exit(pc + 2);
        }
        *end = true;
        return 2;
      }
      if (int l = segment_at(target); l >= 0) {
        // Back to a segment of this block (a loop): straight there.
        a.jcc((Cond)(o.cond & 0xF), l);
      } else if (forward_branch(pc, target, (Cond)(o.cond & 0xF))) {
        // Both ways laid out in this block.
        cont = true;
        *end = true;
        return 2;
      } else {
        int taken = a.label();
        a.jcc((Cond)(o.cond & 0xF), taken);
        later.push_back([this, taken, target] {
          a.bind(taken);
          static_exit(target);
        });
      }
      if (may_continue(pc + 2)) cont = true;
      else static_exit(pc + 2);
      *end = true;
      return 2;
    }
    case K_KCALL: {
      int nn = o.k < 0 ? (int)rd8(pc + 1) : o.k;
      int len = o.k < 0 ? 2 : 1;
      int sl = side(pc, i);
      plan_return_site(pc + len);
      a.test(RA, RA);
      a.jcc(CC_S, sl);
      frame_check(nn, sl);
      a.mov(RAX, RA);
      a.mov(RA, RB);
      frame_stores(nn, pc + len);
      call_unknown(pc + len, false, nn);
      *end = true;
      return len;
    }
    case K_KGCALL: {
      const int nn = o.k;
      const uint32_t retpc = pc + glen;
      int sl = side(pc, i);
      plan_return_site(retpc);
      // The entry the global held when the block was compiled: while it
      // holds it, a call through a link slot.
      uint64_t gx = (uint64_t)(uint32_t)g_now + glob();
      uint32_t expect = gx <= bupb ? (uint32_t)C.mem[gx] : 0xFFFFFFFFu;
      if (expect <= (uint32_t)C.mupb * 4 + 3 && global_dependency(gx, expect)) {
        const int wide = rs_check_from(retpc, nn);
        if (wide >= 0) {
          a.cmpm64(mem(RMAP, RP, 0, wide), 0);
          a.jcc(CC_NE, sl);
        } else {
          frame_check(nn, sl);
        }
        ecx_4p = ecx_in;  // nothing since has touched ecx
        frame_stores(nn, retpc, (int64_t)expect, false);
        if (!inline_call(expect, retpc, nn, wide)) {
          a.alui(ADD, RP, nn);
          ecx_4p = false;  // 4P of the caller's P
          call_known(expect, retpc, nn);
        }
        *end = true;
        return glen;
      }
      a.load(RAX, global(glob(), sl, RCX));
      auto generic = [this, sl, nn, retpc, site = next_label] {
        next_label = site;
        a.test(RAX, RAX);
        a.jcc(CC_S, sl);
        frame(nn, retpc, sl);
        call_unknown(retpc, false, nn);
        next_label = -1;
      };
      if (expect <= (uint32_t)C.mupb * 4 + 3) {
        int other = a.label();
        a.cmpi(RAX, (int32_t)expect);
        a.jcc(CC_NE, other);
        frame(nn, retpc, sl);
        call_known(expect, retpc, nn);
        later.push_back([this, other, generic] {
          a.bind(other);
          generic();
        });
      } else {
        generic();
      }
      *end = true;
      return glen;
    }
    case K_RTN:
      a.ret();
      *end = true;
      return 1;
    case K_RV:
    case K_ST: {
      int sl = side(pc, i);
      int x = RA;  // the word address: A itself, or A + k
      if (o.k) {
        a.lea(RAX, mem(RA, o.k));
        x = RAX;
      }
      check_checked(x, sl);
      if (o.kind == K_RV) a.load(RA, word_at(x));
      else {
        check_map(x, 0, sl);
        a.store(word_at(x), RB);
      }
      return 1;
    }
    case K_RVP:
    case K_STP: {
      int sl = side(pc, i);
      load_local(RAX, o.k);
      a.add(RAX, RA);
      check_checked(RAX, sl);
      if (o.kind == K_RVP) a.load(RA, word_at(RAX));
      else {
        check_map(RAX, 0, sl);
        a.store(word_at(RAX), RB);
      }
      return 1;
    }
    case K_LKP:
    case K_STKP: {
      int sl = side(pc, i);
      load_local(RAX, o.k2);
      if (o.k) a.alui(ADD, RAX, o.k);
      check_checked(RAX, sl);
      if (o.kind == K_LKP) push_mem(word_at(RAX));
      else {
        check_map(RAX, 0, sl);
        a.store(word_at(RAX), RA);
      }
      return 1;
    }
    case K_GBYT:
    case K_PBYT:
    case K_XPBYT: {
      int sl = side(pc, i);
      bool x = o.kind == K_XPBYT;
      a.mov(RAX, x ? RA : RB);
      a.shifti(SHL, RAX, 2);
      a.add(RAX, x ? RB : RA);
      a.mov(RCX, RAX);
      a.shifti(SHR, RCX, 2);
      check_checked(RCX, sl);
      if (o.kind == K_GBYT) a.movzx8(RA, mem(RM, RAX, 0, 0));
      else {
        check_map(RCX, 0, sl);
        a.store8(mem(RM, RAX, 0, 0), RCr);
      }
      return 1;
    }
  }
  return 0;
}

}  // namespace jit
