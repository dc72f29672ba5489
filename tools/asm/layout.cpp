// Layout: sizing the items pass by pass until the addresses settle, then
// emitting the bytes.
#include "tools/asm/asm.h"

namespace omasm_impl {

// Writes the low byte first. A negative value comes out as two's complement (-2 gives FE FF), and
// bits above the sixteenth are dropped without a message, so callers check the range before they
// call.
auto Asm::put16(int64_t v) -> void {
  put((int)(v & 255));
  put((int)((v >> 8) & 255));
}

auto Asm::put32(int64_t v) -> void {
  for (int i = 0; i < 4; i++) put((int)((v >> (8 * i)) & 255));
}

auto Asm::emit_rec(uint32_t from, const std::string& note) -> void {
  if (!opt.listing) return;  // the records are only for the listing
  if (cur() == from && note.empty()) return;
  Emit e;
  e.sect = si;
  e.seq = cur_seq;
  e.addr = from;
  e.n = cur() - from;
  e.note = note;
  emits.push_back(e);
}

// Gives the waiting labels the current address but leaves them waiting, so that this can be
// repeated when a pool moves the item; bind_labels does the same and then empties the list. A
// negative number in the list is a mark m stored as ~m, which keeps mark 0 (stored as -1) apart
// from label 0.
auto Asm::tentative_labels() -> void {
  uint32_t a = cur();
  for (int n : pending_labels) {
    if (n < 0) {
      mark_at[(size_t)~n] = (int32_t)a;
      continue;
    }
    Lab& l = sects[si].labs[n];
    l.cur = a;
    l.bound = true;
  }
}

auto Asm::bind_labels() -> void {
  for (int n : pending_labels) {
    if (n < 0) {
      mark_at[(size_t)~n] = (int32_t)cur();
      continue;
    }
    Lab& l = sects[si].labs[n];
    l.cur = cur();
    l.bound = true;
  }
  pending_labels.clear();
}

// Writes the waiting "$" entries here and fills in the operand bytes of the instructions that use
// them. jump must be set when control can run into this place, since the entries are data and have
// to be stepped over.
auto Asm::flush_pool(bool jump) -> void {
  if (pend.empty()) return;
  uint32_t m = (uint32_t)pend.size();
  if (jump) {
    // The jump takes two bytes, the entries start at the next even address, and the distance
    // counts from the operand byte. With jpos 100 and 3 entries, a0 is 102, over is 108 and the
    // operand is 108 - 101 = 7.
    uint32_t jpos = cur();
    uint32_t a0 = even(jpos + 2);
    uint32_t over = a0 + 2 * m;
    if ((int64_t)over - (jpos + 1) <= 127) {
      put(opcode_of("J"));
      put((int)(over - (jpos + 1)));
    } else {
      // A short jump cannot span the pool, so the jump goes through an entry of its own. That
      // entry is added last and makes the pool one halfword longer, hence the target over + 2; its
      // operand byte stays 0 until the loop below fills it.
      Pend p;
      p.target = over + 2;
      p.first_base = (jpos + 1) & ~1u;
      p.pos = pend[0].pos;
      p.mnem = "J";
      p.users.push_back({jpos + 1, p.first_base});
      pend.push_back(p);
      put(opcode_of("J$"));
      put(0);
    }
    emit_rec(jpos, "jump over the pool");
  }
  uint32_t from = cur();
  // Entries must lie at even addresses, because the operand bytes count their distance in
  // halfwords.
  if (cur() & 1) put(0);
  for (auto& p : pend) {
    uint32_t ea = cur();
    // An entry holds the distance from its own address to the target, not an absolute address.
    int64_t off = p.target - (int64_t)ea;
    if (off < -32768 || off > 32767) {
      err(p.pos, "target of " + p.mnem + " is out of reach of its \"$\" entry (" + std::to_string(off) +
                     " bytes from the entry; the reach is -32768..32767)");
      off = 0;
    }
    put16(off);
    for (auto& u : p.users) {
      // u.second is the address of the user's operand byte rounded down to even. With the operand
      // at 101 (base 100) and the entry at 300, the byte is 200 / 2 = 100; the largest value, 255,
      // reaches 510 bytes forward.
      int64_t b = ((int64_t)ea - u.second) / 2;
      if (b < 0 || b > 255) {
        err(p.pos, "\"$\" entry of " + p.mnem + " placed out of reach");
        b = 0;
      }
      (*bytes)[u.first] = (uint8_t)b;
    }
  }
  emit_rec(from, "pool of " + std::to_string(pend.size()) + (pend.size() == 1 ? " entry" : " entries"));
  pend.clear();
}

// Tells whether the pool could still be placed right behind an item of s bytes with each entry in
// reach of its users. The layout asks this before placing the item; on false the pool has to go
// out first, as one item later would be too late. newent says that the item itself adds an entry.
auto Asm::pool_fits_after(uint32_t s, bool newent, bool barrier) -> bool {
  if (pend.empty() && !newent) return true;
  uint32_t start = cur() + s;
  uint32_t m = (uint32_t)pend.size() + (newent ? 1 : 0);
  bool jump = !barrier;
  uint32_t a0 = jump ? even(start + 2) : even(start);
  // Checking first_base is enough: later users of the same entry stand at higher addresses and so
  // are nearer to it.
  for (uint32_t i = 0; i < pend.size(); i++)
    if (a0 + 2 * i > pend[i].first_base + 510) return false;
  // The item's own entry would be the last of the m, and its base comes from the operand byte at
  // cur() + 1.
  if (newent && a0 + 2 * (m - 1) > ((cur() + 1) & ~1u) + 510) return false;
  // When the pool is too long for a short jump, flush_pool adds an entry for the jump behind the
  // others, at a0 + 2 * m, and that one must be in reach of the jump's operand too.
  if (jump && (int64_t)(a0 + 2 * m) - (start + 1) > 127 && a0 + 2 * m > ((start + 1) & ~1u) + 510) return false;
  return true;
}

// Gives the bytes of the shortest load for v: opcode alone, with a byte, with a halfword, or with
// a word. The ranges are symmetric because the sign lies in the opcode and the operand is the
// magnitude: 200 takes 2 bytes, -300 takes 3 and 70000 takes 5.
auto Asm::lit_natural(int64_t v) -> int {
  if (v >= -1 && v <= 10) return 1;
  if (v >= -255 && v <= 255) return 2;
  if (v >= -65535 && v <= 65535) return 3;
  return 5;
}

// Works out the size and target of an item as if it stood at address a, and writes no bytes. It
// does update the form remembered in the item (ind, litsize) and sets changed when that differs
// from before. It may run twice for one item, the second time after a pool has moved it.
auto Asm::plan(Item& item, uint32_t a) -> Plan {
  Plan p;
  Ctx c;
  c.sect = si;
  c.here = a;
  c.here_ok = true;
  if (auto* ip = std::get_if<InstrItem>(&item.k)) {
    InstrItem& it = *ip;
    OpForm f = opforms[it.op];
    switch (f) {
      case OpForm::None: case OpForm::B: case OpForm::H: case OpForm::W:
      case OpForm::SelLd: case OpForm::SelSt:
        p.size = (uint32_t)instr_length(f);
        break;
      case OpForm::Flt: {
        Val x;
        quiet++;
        // Sub-operation 1 has an extra operand byte. If the value cannot be evaluated here the
        // shorter form is assumed, and emit_instr reports the difference in size.
        p.size = (uint32_t)instr_length(f, eval_op(opnd(item.pos, it, 0), c, x) && x.v == 1 ? 1 : 0);
        quiet--;
        break;
      }
      case OpForm::Rel: case OpForm::Ind: {
        p.size = (uint32_t)instr_length(f);
        const Operand& o = opnd(item.pos, it, 0);
        // The operand's own address stands in for a target that cannot be found: the distance is
        // then 0, which is in reach, so an error does not also change the form of the instruction.
        int64_t t = a + 1;
        int g0 = guesses;
        bool ok = address(o, c, o.entry ? "entry of " : "target of ", mnemonic_of(it.op), t);
        if (!ok) t = a + 1;
        p.target = t;
        if (ok && !o.e && !o.entry && f == OpForm::Rel) p.guess = guessed_label(o.lab, g0);
        // Mode 1 holds the distance in the operand byte, mode 2 goes through a pool entry made by
        // the assembler, and mode 3 names an entry that the source placed itself.
        if (o.entry) p.mode = 3;
        else if (f == OpForm::Ind) p.mode = 2;
        else {
          // The distance counts from the operand byte and must fit a signed byte. With a at 100,
          // target 228 gives 127 and stays direct, while 229 gives 128 and goes through the pool.
          int64_t d = t - (a + 1);
          bool reach = d >= -128 && d <= 127;
          // Once sticky is set, an instruction that went indirect stays so even if its target
          // comes back into reach. Otherwise two items could keep changing each other's size from
          // pass to pass.
          bool ind = sticky ? (it.ind || !reach) : !reach;
          if (ind != it.ind) changed = true;
          it.ind = ind;
          p.mode = ind ? 2 : 1;
        }
        if (p.mode == 2) {
          // Instructions with the same target share one entry, so the pool grows only when no
          // waiting entry has this target.
          p.newent = true;
          for (auto& e : pend)
            if (e.target == t) p.newent = false;
        }
        break;
      }
      case OpForm::Swb: case OpForm::Swl: break;
    }
    return p;
  }
  std::visit(
      [&](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, LitItem>) {
          int64_t v = 0;
          number(*it.v, c, INT32_MIN, UINT32_MAX, "operand", v, "LIT");
          v = (int32_t)(uint32_t)v;  // 0xFFFFFFFF is the word -1
          p.lit = v;
          int n = lit_natural(v);
          // Once sticky is set a literal may grow but not shrink, for the same reason as the
          // indirect form above. The size can then be larger than the value needs, and emit_item
          // writes the longer instruction.
          if (sticky) n = std::max(n, it.litsize);
          if (n != it.litsize) {
            if (it.litsize) changed = true;
            it.litsize = n;
          }
          p.size = it.litsize;
        } else if constexpr (std::is_same_v<T, SwitchItem>) {
          // Counts the table in halfwords. The first two are the number of cases and the default
          // target.
          uint32_t ents = 2;
          if (it.swb) ents += 2 * (uint32_t)it.t->cases.size();
          else if (!it.keyed) ents += (uint32_t)it.t->cases.size();
          else {
            // A keyed SWL table has a slot for each number from 0 to the highest key, so its size
            // depends on that key and not on the number of cases.
            int64_t top = -1;
            for (auto& cs : it.t->cases) {
              int64_t k;
              Operand o;
              o.e = cs.key;
              o.pos = cs.pos;
              quiet++;
              if (size_number(o, c, 0, 65534, "SWL case", k)) top = std::max(top, k);
              quiet--;
            }
            ents += (uint32_t)(top + 1);
          }
          // Opcode, a padding byte if the opcode lies at an even address, then the halfwords. An
          // SWB with 3 cases at address 100 has 2 + 6 = 8 halfwords and takes 1 + 1 + 16 = 18
          // bytes; at 101 it takes 17.
          p.size = 1 + ((a & 1) ? 0 : 1) + 2 * ents;
        } else if constexpr (std::is_same_v<T, DataItem>) {
          uint32_t pad = 0, unit = 1, n = 0;
          if (it.dk == 'h' || it.dk == 'r') pad = a & 1, unit = 2;
          if (it.dk == 'w' || it.dk == 's') pad = (4 - (a & 3)) & 3, unit = it.dk == 'w' ? 4 : 1;
          for (auto& e : *it.els) n += e.is_str ? (uint32_t)e.str.size() : e.packed ? e.packed : 1;
          // Two .word values at address 102 take 2 bytes of padding and 8 of data, so 10. A
          // machine string has one byte more for its length.
          p.size = pad + unit * n + (it.dk == 's' ? 1 : 0);
        } else if constexpr (std::is_same_v<T, AlignItem>) {
          int64_t n = 1;
          quiet++;
          size_number(*it.n, c, 1, 4, ".align", n);
          quiet--;
          if (n != 1 && n != 2 && n != 4) n = 1;
          // The outer remainder turns a full step of n into 0 when a is already aligned: for n =
          // 4, address 102 gives 2 and address 104 gives 0.
          p.size = (uint32_t)((n - (a % n)) % n);
        } else if constexpr (std::is_same_v<T, SpaceItem>) {
          int64_t n = 0;
          quiet++;
          size_number(*it.n, c, 0, max_section_bytes, ".space count", n);
          quiet--;
          p.size = (uint32_t)n;
        }
      },
      item.k);
  return p;
}

// A barrier is an item behind which a pool may stand without a jump over it. Only instructions and
// switches can be one, as the opcode table says; behind data or space the pool gets a jump.
auto Asm::is_barrier(const Item& item) const -> bool {
  if (auto* i = std::get_if<InstrItem>(&item.k)) return opinfo().barrier[i->op];
  if (auto* w = std::get_if<SwitchItem>(&item.k)) return opinfo().barrier[w->op];
  return false;
}

auto Asm::emit_target16(int64_t target, uint32_t ea, const Pos& pos, const std::string& what) -> void {
  int64_t off = target - (int64_t)ea;
  if (off < -32768 || off > 32767) {
    err(pos, what + " is out of reach of its table entry (" + std::to_string(off) +
                 " bytes; the reach is -32768..32767)");
    // The entry is still written, as 0, so that the table keeps its planned size after the error.
    off = 0;
  }
  put16(off);
}

auto Asm::emit_instr(InstrItem& it, const Pos& pos, const Plan& p, const Ctx& c) -> void {
  uint32_t a = cur();
  const Operand& o0 = opnd(pos, it, 0);
  OpForm f = opforms[it.op];
  const OpInfo& oi = opinfo();
  int64_t v = 0;
  switch (f) {
    case OpForm::None: put(it.op); break;
    case OpForm::B: {
      put(it.op);
      // These opcodes reach a window of 256 globals starting at gbase, and the byte holds the
      // number within that window. For one whose window starts at 256, global 300 is written as
      // 44.
      if (oi.gbase[it.op] >= 0) {
        int64_t lo = oi.gbase[it.op];
        Val x;
        if (eval_op(o0, c, x)) {
          if (x.addr) err(o0.pos, "global number for " + name_of(it.op) + " must be a number, not an address");
          else if (x.v < lo || x.v > lo + 255) {
            std::string name = name_of(it.op);
            std::string hint = lo ? " (" + name.substr(0, name.size() - 1) + " reaches 0..255)"
                                  : " (" + name + "1 reaches 256..511, " + name + "H 0..65535)";
            err(o0.pos, "global number " + std::to_string(x.v) + " out of range " + std::to_string(lo) +
                                   ".." + std::to_string(lo + 255) + " for " + name + hint);
          } else v = x.v - lo;
        }
      } else {
        number(o0, c, 0, 255, "operand", v, mnemonic_of(it.op));
      }
      put((int)v);
      break;
    }
    case OpForm::H:
      put(it.op);
      number(o0, c, 0, 65535, oi.gbase[it.op] >= 0 ? "global number" : "operand", v, mnemonic_of(it.op));
      put16(v);
      break;
    case OpForm::W:
      put(it.op);
      number(o0, c, INT32_MIN, UINT32_MAX, "operand", v, mnemonic_of(it.op));
      put32(v);
      break;
    case OpForm::SelLd: case OpForm::SelSt: {
      put(it.op);
      static const char* names[2][3] = {{"len", "sh", ""}, {"sub-operation", "len", "sh"}};
      for (size_t i = 0; i < it.n; i++) {
        v = 0;
        number(opnd(pos, it, i), c, 0, 255, names[f == OpForm::SelSt][i], v, mnemonic_of(it.op));
        put((int)v);
      }
      break;
    }
    case OpForm::Flt: {
      put(it.op);
      number(o0, c, 0, 255, "sub-operation", v, "FLTOP");
      put((int)v);
      if (v == 1) {
        if (it.n < 2) {
          err(pos, "FLTOP 1 needs a second operand, a signed byte");
          put(0);
        } else {
          int64_t e = 0;
          number(opnd(pos, it, 1), c, -128, 255, "second operand", e, "FLTOP 1");
          put((int)e);
        }
      } else if (it.n > 1) {
        err(opnd(pos, it, 1).pos, "only FLTOP 1 takes a second operand");
      }
      if (cur() - a != p.size) {  // the sub-operation was not known when sized
        err(o0.pos, "FLTOP sub-operation must be known where it is written");
      }
      break;
    }
    case OpForm::Rel: case OpForm::Ind: {
      if (p.mode == 1) {
        put(it.op);
        // The distance written next rests on a guessed label address. The patch remembers where it
        // went, so that fix_guesses can write the true one without another pass.
        if (p.guess >= 0) patches.push_back({si, a + 1, a + 1, p.guess, false});
        put((int)(p.target - (a + 1)));
      } else if (p.mode == 2) {
        // No patch is kept for an indirect use, so the guess is counted instead; a count above 0
        // makes fix_guesses refuse the first pass as final.
        if (p.guess >= 0) guesses++;  // (a guessed place never needs an entry)
        put(f == OpForm::Rel ? oi.indop[it.op] : it.op);
        // The operand byte is a placeholder: flush_pool writes it once the entry has an address.
        // Until then the instruction is listed among the entry's users.
        put(0);
        uint32_t base = (a + 1) & ~1u;
        bool found = false;
        // Joining a waiting entry leaves its first_base alone, so that it remains the base of the
        // earliest user, which pool_fits_after relies on.
        for (auto& e : pend) {
          if (e.target == p.target) {
            e.users.push_back({a + 1, base});
            found = true;
            break;
          }
        }
        if (!found) {
          Pend e;
          e.target = p.target;
          e.first_base = base;
          e.pos = o0.pos;
          e.mnem = name_of(it.op);
          e.users.push_back({a + 1, base});
          pend.push_back(e);
        }
      } else {
        put(it.op);
        uint32_t base = (a + 1) & ~1u;
        // The entry was placed by the source, so it cannot be moved into reach, only checked. With
        // the operand at 101 (base 100) and the entry at 140, the byte is 20.
        int64_t d = p.target - (int64_t)base;
        if (p.target & 1) err(o0.pos, "entry of " + name_of(it.op) + " must be at an even address");
        else if (d < 0 || d > 510)
          err(o0.pos, "entry of " + name_of(it.op) + " out of reach (" + std::to_string(d) +
                                 " bytes from the operand; the reach is 0..510, forward)");
        else v = d / 2;
        put((int)v);
      }
      break;
    }
    case OpForm::Swb: case OpForm::Swl: break;
  }
}

// Writes one item according to its plan. It must come out at exactly p.size bytes, because the
// addresses and the pool's reach were judged by that size; the end of the method pads or cuts to
// make it so.
auto Asm::emit_item(Item& item, const Plan& p) -> void {
  uint32_t a = cur();
  Ctx c;
  c.sect = si;
  c.here = a;
  c.here_ok = true;
  std::visit(
      [&](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, InstrItem>) {
          emit_instr(it, item.pos, p, c);
        } else if constexpr (std::is_same_v<T, LitItem>) {
          int64_t v = p.lit;
          int s = it.litsize;
          if (s == 1) {
            // This relies on the opcodes from op_L0 for 0 to 10 being consecutive. The size was
            // chosen by lit_natural, so v lies in -1..10 here.
            put(v == -1 ? op_LM1 : op_L0 + (int)v);
          } else if (s == 2) {
            // The operand is the magnitude and the opcode carries the sign: -20 becomes op_LM with
            // 20.
            if (v >= 0) put(op_L), put((int)v);
            else put(op_LM), put((int)-v);
          } else if (s == 3) {
            if (v >= 0) put(op_LH), put16(v);
            else put(op_LMH), put16(-v);
          } else {
            put(op_LW);
            put32(v);
          }
        } else if constexpr (std::is_same_v<T, SwitchItem>) {
          emit_switch(it, item.pos, c);
        } else if constexpr (std::is_same_v<T, DataItem>) {
          emit_data(it, item.pos, c);
        } else if constexpr (std::is_same_v<T, AlignItem>) {
          int64_t fill = 0;
          if (it.fill) number(*it.fill, c, -128, 255, ".align fill byte", fill);
          int64_t n = 1;
          if (size_number(*it.n, c, 1, 4, ".align", n) && n == 3)
            err(it.n->pos, ".align takes 1, 2 or 4 (a section is only word-aligned when loaded)");
          for (uint32_t i = 0; i < p.size; i++) put((int)fill);
        } else if constexpr (std::is_same_v<T, SpaceItem>) {
          int64_t fill = 0, n = 0;
          size_number(*it.n, c, 0, max_section_bytes, ".space count", n);
          if (it.fill) number(*it.fill, c, -128, 255, ".space fill byte", fill);
          // The count is p.size and not n, so that an n evaluated differently here than in the
          // plan cannot shift what follows.
          bytes->insert(bytes->end(), p.size, (uint8_t)fill);
        }
      },
      item.k);
  // Sizes are decided before the bytes; keep them in step even after errors.
  while (cur() - a < p.size) put(0);
  if (cur() - a > p.size) bytes->resize(a + p.size);
}

auto Asm::emit_switch(SwitchItem& it, const Pos& pos, const Ctx& c) -> void {
  uint32_t a = cur();
  put(it.op);
  // Brings the table to an even address: the opcode at an even address ends at an odd one. plan
  // counts the same byte.
  if (!(a & 1)) put(0);
  int64_t deflt = 0;
  const SwitchTable& tb = *it.t;
  // A target that names a label directly, whose place was guessed: its
  // entry is written again once the label is placed.
  auto guessed = [&](const ExprP& e, int g0) { return guessed_label(e && e->kind == Expr::Lab ? (int)e->v : -1, g0); };
  int g0 = guesses;
  int deflt_guess = -1;
  if (address(tb.deflt, pos, c, "default target of ", deflt, mnemonic_of(it.op))) deflt_guess = guessed(tb.deflt, g0);
  struct KT {
    int64_t key;
    int64_t target;
    Pos pos;
    int guess = -1;
  };
  // Puts a table entry for target (guessed: for that label).
  auto entry = [&](int64_t target, int guess, const Pos& p, const std::string& what) {
    // Both bytes of the entry are rewritten later if the target was a guess. An entry counts its
    // distance from its own address, so the place and the base of the patch are the same.
    if (guess >= 0) patches.push_back({si, cur(), cur(), guess, true});
    emit_target16(target, cur(), p, what);
  };
  std::vector<KT> cases;
  for (auto& cs : tb.cases) {
    KT k{0, 0, cs.pos};
    if (cs.key) {
      Operand o;
      o.e = cs.key;
      o.pos = cs.pos;
      if (it.swb) number(o, c, 0, 65535, "SWB key", k.key);
      else size_number(o, c, 0, 65534, "SWL case", k.key);
    }
    g0 = guesses;
    // A case whose target cannot be found takes the default's target, and its guess with it, so
    // that the table keeps its full length.
    if (!address(cs.target, cs.pos, c, "case target", k.target)) k.target = deflt, k.guess = deflt_guess;
    else k.guess = guessed(cs.target, g0);
    cases.push_back(k);
  }
  if (it.swb) {
    std::vector<KT> order = cases;
    if (!it.as_given) {
      std::vector<KT> sorted = cases;
      // The sort is stable, so of two equal keys the later one in the source comes second and is
      // the one reported as the duplicate.
      std::stable_sort(sorted.begin(), sorted.end(), [](const KT& x, const KT& y) { return x.key < y.key; });
      for (size_t i = 1; i < sorted.size(); i++)
        if (sorted[i].key == sorted[i - 1].key)
          err(sorted[i].pos, "duplicate SWB key " + std::to_string(sorted[i].key));
      // at[i] is the index in the sorted list of the case that stands at place i of the table.
      // With as_given the source order is kept and neither sorted nor checked for duplicates.
      std::vector<size_t> at = swb_order(sorted.size());
      for (size_t i = 0; i < at.size(); i++) order[i] = sorted[at[i]];
    }
    put16((int64_t)order.size());
    entry(deflt, deflt_guess, pos, "default target of SWB");
    for (auto& k : order) {
      put16(k.key);
      entry(k.target, k.guess, k.pos, "case target of SWB");
    }
  } else {
    std::vector<std::pair<int64_t, int>> targets;  // and the guessed label
    if (!it.keyed) {
      for (auto& k : cases) targets.push_back({k.target, k.guess});
    } else {
      int64_t top = -1;
      for (auto& k : cases) top = std::max(top, k.key);
      // Slots without a case go to the default. Keys 0 and 3 give four slots, of which 1 and 2
      // hold the default target; a duplicate is reported and the later case takes the slot.
      targets.assign((size_t)(top + 1), {deflt, deflt_guess});
      std::vector<bool> seen(targets.size(), false);
      for (auto& k : cases) {
        if (seen[(size_t)k.key]) err(k.pos, "duplicate SWL case " + std::to_string(k.key));
        seen[(size_t)k.key] = true;
        targets[(size_t)k.key] = {k.target, k.guess};
      }
    }
    if (targets.size() > 65535) err(pos, "SWL table too large");
    put16((int64_t)targets.size());
    entry(deflt, deflt_guess, pos, "default target of SWL");
    for (size_t i = 0; i < targets.size(); i++)
      entry(targets[i].first, targets[i].second, it.keyed ? cases[0].pos : cases[i].pos, "case target of SWL");
  }
}

auto Asm::emit_data(DataItem& it, const Pos& pos, const Ctx& c0) -> void {
  // layout_section has already padded to this unit before binding the labels, so on that path the
  // loop adds nothing.
  uint32_t unit = it.dk == 'h' || it.dk == 'r' ? 2 : it.dk == 'w' || it.dk == 's' ? 4 : 1;
  while (cur() % unit) put(0);
  Ctx c = c0;
  c.here = cur();
  if (it.dk == 's') {
    std::string s;
    for (auto& e : *it.els) {
      if (e.is_str) s += e.str;
      else {
        int64_t v = 0;
        Operand o;
        o.e = e.e;
        o.pos = e.pos;
        number(o, c, 0, 255, "string byte", v);
        s += (char)v;
      }
    }
    if (s.size() > 255) err(pos, "machine string too long (" + std::to_string(s.size()) + " characters; at most 255)");
    // The length goes into one byte, so it is held at 255 for a longer string, which has been
    // reported above.
    put((int)std::min<size_t>(s.size(), 255));
    for (char ch : s) put((unsigned char)ch);
    return;
  }
  for (auto& e : *it.els) {
    if (e.is_str || e.packed) {
      for (char ch : e.str) put((unsigned char)ch);
      continue;
    }
    // The current address moves with each element, so an expression using it in the second .word
    // sees a value 4 higher than in the first. In a machine string it stays at the string's start.
    c.here = cur();
    Operand o;
    o.e = e.e;
    o.pos = e.pos;
    int64_t v = 0;
    switch (it.dk) {
      case 'b': number(o, c, -128, 255, ".byte value", v); put((int)v); break;
      case 'h': number(o, c, -32768, 65535, ".half value", v); put16(v); break;
      case 'w': {
        Val x;
        if (eval(o.e, c, x)) {
          if (x.v < INT32_MIN || x.v > (int64_t)UINT32_MAX)
            err(o.pos, ".word value " + std::to_string(x.v) + " out of range -2147483648..4294967295");
          else v = x.v;
        }
        put32(v);
        break;
      }
      case 'r': {
        int64_t t = cur();
        // On failure the target is the entry's own address, which writes a distance of 0 and adds
        // no second error about reach.
        if (!address(o.e, o.pos, c, ".rel target", t)) t = cur();
        emit_target16(t, cur(), o.pos, ".rel target");
        break;
      }
    }
  }
}

// Most items a compiler makes are instructions with a number in range (or
// no operand) that need no pool first: they are placed here, as the general
// path below would place them, without its planning. False leaves the item
// to the general path (which also keeps the listing's records).
auto Asm::quick_instr(const Item& item) -> bool {
  const InstrItem* ip = std::get_if<InstrItem>(&item.k);
  if (!ip || ip->ops || ip->is_lab || opt.listing) return false;
  const OpInfo& oi = opinfo();
  int op = ip->op;
  int64_t v = ip->arg;
  uint32_t size = 0;
  switch (opforms[op]) {
    case OpForm::None: size = 1; break;
    case OpForm::B:
      // A global below the opcode's window becomes negative here and is turned away by the next
      // line; the general path then reports it.
      if (oi.gbase[op] >= 0) v -= oi.gbase[op];
      if (v < 0 || v > 255) return false;
      size = 2;
      break;
    case OpForm::H:
      if (v < 0 || v > 65535) return false;
      size = 3;
      break;
    case OpForm::W:
      if (v < INT32_MIN || v > (int64_t)UINT32_MAX) return false;
      size = 5;
      break;
    default: return false;
  }
  bool barrier = oi.barrier[op];
  // This is the last chance to refuse. Nothing has been written or bound up to here, so the
  // general path finds the state untouched and can put the pool first.
  if (!pend.empty() && !pool_fits_after(size, false, barrier)) return false;
  if (!pending_labels.empty()) bind_labels();
  put(op);
  if (size == 2) put((int)v);
  else if (size == 3) put16(v);
  else if (size == 5) put32(v);
  last_barrier = barrier;
  if (barrier) flush_pool(false);
  return true;
}

// Lays out one section at the current label addresses: four bytes for its length, the items with
// their pools, padding to a word, and the global table. It starts from empty output in each pass,
// while the forms remembered in the items and the label addresses carry over.
auto Asm::layout_section(int s) -> void {
  si = s;
  Sect& sc = sects[s];
  SectOut& out = outs[s];
  out = SectOut();
  bytes = &out.bytes;
  bytes->reserve(4 + 3 * sc.items.size());  // most items take one to three bytes
  // Holds the place of the section's length, filled in at the end. The first item therefore goes
  // at offset 4.
  bytes->assign(4, 0);
  pend.clear();
  pending_labels.clear();
  last_barrier = false;
  std::vector<const Item*> exports_at;
  const Item* maxglobal = nullptr;
  bool too_big = false;
  const uint64_t room = section_room();
  // The marks wait, as labels do, for the item they stand before.
  const std::pair<uint32_t, int>* mk = sc.marks.data();
  const std::pair<uint32_t, int>* mk_end = mk + sc.marks.size();
  uint32_t next_mark = mk != mk_end ? mk->first : UINT32_MAX;
  uint32_t index = 0;
  for (auto& it : sc.items) {
    // A mark's first number is the count of items before it, so it is due when the loop reaches
    // that index. index has already moved on, hence index - 1 in the loop, which takes up all
    // marks at the same item.
    if (index++ == next_mark) {
      do pending_labels.push_back(~(mk++)->second);
      while (mk != mk_end && mk->first == index - 1);
      next_mark = mk != mk_end ? mk->first : UINT32_MAX;
    }
    cur_seq = it.pos.seq;
    switch (it.k.index()) {
      // A label gets no address yet. If a pool must go before the next item, the label has to name
      // the item and not the pool.
      case variant_index<LabelItem>(): pending_labels.push_back(std::get<LabelItem>(it.k).lab); continue;
      case variant_index<ExportItem>(): exports_at.push_back(&it); continue;
      case variant_index<MaxGlobalItem>():
        if (maxglobal) err(it.pos, "second .maxglobal in this section");
        maxglobal = &it;
        continue;
      case variant_index<PoolItem>():
        // The waiting labels stay waiting, so they come to stand behind the pool. No jump is
        // needed when the item before was a barrier.
        flush_pool(!last_barrier);
        last_barrier = false;
        continue;
      case variant_index<NoteItem>(): continue;
      default: break;
    }
    if (quick_instr(it)) {
      if (cur() > room) {
        refuse_size(it.pos, cur());
        too_big = true;
        break;
      }
      continue;
    }
    // Labels are bound where the item goes (so that its own operands see
    // them), and again if a pool must go first.
    tentative_labels();
    Plan p = plan(it, cur());
    bool barrier = is_barrier(it);
    if (!pool_fits_after(p.size, p.newent, barrier)) {
      flush_pool(!last_barrier);
      tentative_labels();
      // The pool moved the item, so distances and padding differ, and entries it could have shared
      // are gone; the old plan no longer holds.
      p = plan(it, cur());
    }
    // An item that would not fit is refused before its bytes are made, so
    // that a huge .space costs nothing.
    if ((uint64_t)cur() + p.size > room) {
      refuse_size(it.pos, (uint64_t)cur() + p.size);
      too_big = true;
      break;
    }
    // Data that aligns itself is padded before its labels are bound, so
    // that the labels name the aligned data.
    uint32_t from = cur();
    // from is taken before this padding so that the listing's record covers it, and p.size loses
    // each padding byte because emit_item starts counting after it.
    if (auto* di = std::get_if<DataItem>(&it.k)) {
      uint32_t unit = di->dk == 'h' || di->dk == 'r' ? 2 : di->dk == 'w' || di->dk == 's' ? 4 : 1;
      while (cur() % unit) put(0), p.size--;
    }
    bind_labels();
    emit_item(it, p);
    emit_rec(from);
    last_barrier = barrier;
    // Behind a barrier the pool costs no jump, so it is put out at once instead of waiting until
    // its reach runs out.
    if (barrier) flush_pool(false);
    if (cur() > room) {
      refuse_size(it.pos, cur());
      too_big = true;
      break;
    }
  }
  if (!too_big)
    for (; mk != mk_end; mk++) pending_labels.push_back(~mk->second);
  // Labels and marks behind the last item take the end of the content, before the final pool.
  // content_end is set there too, so an exported entry cannot point into that pool.
  bind_labels();
  out.content_end = cur();
  if (!sc.items.empty()) cur_seq = sc.items.back().pos.seq;
  if (!too_big) flush_pool(false);
  uint32_t from = cur();
  while (cur() & 3) put(0);
  // Global table.
  Ctx c;
  c.sect = s;
  int64_t highest = 0;
  std::map<int64_t, Pos> seen;
  for (const Item* ex : exports_at) {
    const Item& it = *ex;
    const ExportItem& ei = std::get<ExportItem>(it.k);
    int64_t g = 0, t = 0;
    // A bad entry is reported and left out, and the rest of the table is still built.
    if (!number(*ei.g, c, 0, max_table_global, "global number", g)) continue;
    if (!address(*ei.at, c, "entry of global ", std::to_string(g), t)) continue;
    if (t < 4 || t >= (int64_t)out.content_end) {
      err(ei.at->pos, "entry of global " + std::to_string(g) + " lies outside the section's code");
      continue;
    }
    auto si2 = seen.find(g);
    if (si2 != seen.end()) {
      err(it.pos, "global " + std::to_string(g) + " already has an entry in this section (at " + where(si2->second) + ")");
      continue;
    }
    seen[g] = it.pos;
    highest = std::max(highest, g);
    out.exports.push_back({g, (uint32_t)t, it.pos});
  }
  // .maxglobal can raise the highest global number but not lower it below an exported one.
  if (maxglobal) {
    int64_t m = 0;
    if (number(*std::get<MaxGlobalItem>(maxglobal->k).n, c, 0, max_table_global, ".maxglobal", m))
      highest = std::max(highest, m);
  }
  out.highest = highest;
  // The table is a zero word, a pair of words (global number, offset in the section) for each
  // entry in source order, and the highest global number.
  put32(0);
  for (auto& e : out.exports) {
    put32(e.g);
    put32(e.off);
  }
  put32(highest);
  // The length covers the whole section, in words. Ten bytes of code without a pool end at 14 and
  // are padded to 16; the zero word, one pair and the highest number add 16 more, so the length is
  // 32 / 4 = 8.
  uint32_t nwords = cur() / 4;
  (*bytes)[0] = (uint8_t)(nwords & 255);
  (*bytes)[1] = (uint8_t)((nwords >> 8) & 255);
  (*bytes)[2] = (uint8_t)((nwords >> 16) & 255);
  (*bytes)[3] = (uint8_t)((nwords >> 24) & 255);
  emit_rec(from, "global table");
  pass_bytes += bytes->size();
  // The size is capped at the section limit so that refuse_size takes its other branch and reports
  // the total of the sections.
  if (pass_bytes > max_segment_bytes && !segment_too_big) refuse_size(sc.pos, std::min<uint64_t>(bytes->size(), max_section_bytes));
  // Once the segment is too large nothing is written: its bytes are not kept.
  if (segment_too_big) std::vector<uint8_t>().swap(*bytes);
}

// Tells apart a section that is too large by itself from sections that are too large together. The
// second case is reported once in a pass, and its flag makes run_passes skip the remaining
// sections.
auto Asm::refuse_size(const Pos& pos, uint64_t want) -> void {
  if (want > max_section_bytes) {
    err(pos, "section too large (more than " + std::to_string(max_section_bytes) + " bytes)");
  } else if (!segment_too_big) {
    err(pos, "the sections come to more than " + std::to_string(max_segment_bytes) + " bytes");
    segment_too_big = true;
  }
}

// After the first pass: when every guess of a label's place can be
// mended, writes the true distances and says that the layout is final.
auto Asm::fix_guesses() -> bool {
  // Any error or unpatched guess means that another pass is needed. The first loop checks the
  // reach of all patches before the second writes one, so a refusal leaves the bytes as they were.
  bool ok = one_pass && guesses == 0 && perrs.empty() && lerrs.empty();
  for (size_t k = 0; ok && k < patches.size(); k++) {
    const Patch& p = patches[k];
    int64_t d = (int64_t)sects[(size_t)p.sect].labs[(size_t)p.lab].cur - p.base;
    ok = p.wide ? d >= -32768 && d <= 32767 : d >= -128 && d <= 127;
  }
  if (!ok) return false;
  for (const Patch& p : patches) {
    std::vector<uint8_t>& b = outs[(size_t)p.sect].bytes;
    int64_t d = (int64_t)sects[(size_t)p.sect].labs[(size_t)p.lab].cur - p.base;
    b[p.at] = (uint8_t)(d & 255);
    if (p.wide) b[p.at + 1] = (uint8_t)((d >> 8) & 255);
  }
  return true;
}

// Repeats the layout until no label address and no item form changes. Each pass uses the label
// addresses of the one before, so a distance to a later label is right only when nothing has
// moved. One pass is enough when fix_guesses can write in the true distances.
auto Asm::run_passes() -> void {
  in_pass = true;
  outs.assign(sects.size(), SectOut());
  for (int pass = 0;; pass++) {
    era++;
    guesses = 0;
    patches.clear();
    // The first four passes may shrink items as well as grow them, which gives the shorter code;
    // after that, literals and indirect forms may only grow, so that the layout comes to rest.
    sticky = pass >= 4;
    // Layout errors of earlier passes are dropped, since they may come from addresses that had not
    // settled; those of the last pass remain.
    lerrs.clear();
    emits.clear();
    changed = false;
    pass_bytes = 0;
    segment_too_big = false;
    // Past the segment's limit nothing will be written: the sections after
    // the one that went past it are not laid out in this pass.
    for (int s = 0; s < (int)sects.size(); s++) {
      if (segment_too_big) outs[s] = SectOut();
      else layout_section(s);
    }
    bool settled = pass == 0 && fix_guesses();
    for (auto& sc : sects) {
      for (auto& l : sc.labs) {
        if (l.cur != l.prev) changed = true;
        l.prev = l.cur;
        l.known = true;
        l.bound = false;
      }
    }
    if (!changed || settled) break;
    // Padding and sizes computed from labels can still go back and forth when sticky is set, so
    // the number of passes is limited and running out is an error.
    if (pass == 100) {
      lerrs.push_back({sects.empty() ? Pos() : sects[0].pos, "layout did not settle after 100 passes"});
      break;
    }
  }
  in_pass = false;
}

}  // namespace omasm_impl
