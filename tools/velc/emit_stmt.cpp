// The generator's statements and functions: blocks and their frame words,
// assignments, loops, switches, and each function's prologue once its frame
// is known.
#include "tools/velc/emit.h"

namespace velc {

// A local's declaration reached: its frame word is given, and a name
// declared twice in one block is an error here, where the code meets it.
void Generator::declared(Sym* s, int slot) {
  if (s->clash) d.error(s->pos, "'" + s->name + "' is already declared in this block (at " + where(s->clash->pos) + ")");
  // gen_name and gen_assign take s->slot as it stands, so it must be set before any code that
  // names the local; gen_stmt does so after the initialiser's code.
  s->slot = slot;
}

// The end of a block: its locals that nothing read, last declared first.
void Generator::warn_unused(const Block& b) {
  for (auto it = b.rbegin(); it != b.rend(); ++it) {
    Sym* s = (*it)->sym;
    // Once there are errors, some expressions were skipped and never marked their locals as used,
    // so the warning would mislead.
    if ((*it)->kind != SK::For && s && s->warn_unused && !s->used && d.errors == 0)
      d.warning(s->pos, "local '" + s->name + "' is never used");
  }
}

void Generator::set_line_note(Pos p) { sec.note = "line " + std::to_string(p.line); }

void Generator::gen_block(const Block& b, bool new_scope) {
  // The block's frame words are given back at its end, so blocks side by side share the same
  // words; cur.max_slot keeps the highest point reached.
  int saved_top = cur.top_slot;
  bool warned = false;
  SK prev = SK::Block;
  bool have_prev = false;
  for (Stmt* s : b) {
    if (have_prev && !warned && (prev == SK::Return || prev == SK::Break || prev == SK::Continue)) {
      d.warning(s->pos, std::string("code after '") +
                            (prev == SK::Return ? "return" : prev == SK::Break ? "break" : "continue") +
                            "' is never run");
      warned = true;
    }
    gen_stmt(s);
    prev = s->kind;
    have_prev = true;
    if (d.too_many) break;
  }
  if (new_scope) warn_unused(b);
  cur.top_slot = saved_top;
}

void Generator::warn_const_cond(Expr* c) {
  uint32_t v;
  if (is_const(c, v)) d.warning(c->pos, std::string("the condition is always ") + (v ? "true" : "false"));
}

void Generator::gen_assign(Stmt* s) {
  Expr* t = s->target;
  Expr* value = s->e;
  Expr combined;
  // x op= e becomes x = x op e. An index target is left out, since its v and i would run twice; it
  // is handled further down.
  if (s->compound && t->kind != EK::Index) {
    combined = binary_node(s->op, s->pos, t, value);
    value = &combined;
  }
  if (t->kind == EK::Name) {
    Sym* sym = t->sym;
    if (!sym) {
      d.error(t->pos, "'" + std::string(t->text) + "' is not declared");
      return;
    }
    switch (sym->kind) {
      case SymK::Local: {
        uint32_t c;
        if (s->compound && (s->op == Op::Add || s->op == Op::Sub) && is_const(s->e, c)) {
          lp(sym->slot, true);
          add_const(s->op == Op::Add ? c : 0u - c);
        } else {
          gen(value);
        }
        // The store does not set sym->used, so a local that is assigned but not read can still
        // draw the unused warning.
        return sp(sym->slot);
      }
      case SymK::Global: gen(value); return GFORM("SG", sym->global);
      case SymK::Static: note_static(sym); gen(value); return code_ref(OPC("SL"), labof(sym));
      case SymK::StaticVec:
      case SymK::LocalVec:
        d.error(t->pos, "'" + std::string(t->text) + "' names a vector's address and cannot be assigned; assign its words with " + std::string(t->text) + "[i]");
        return;
      case SymK::Const: d.error(t->pos, "'" + std::string(t->text) + "' is a constant and cannot be assigned"); return;
      case SymK::Fn: d.error(t->pos, "'" + std::string(t->text) + "' is a function and cannot be assigned"); return;
      default: return;
    }
  }
  if (t->kind != EK::Index) {
    d.error(t->pos, "cannot assign to this: the target must be a variable, a static, a global or v[i]");
    return;
  }
  Expr* v = t->a;
  Expr* i = t->b;
  if (s->compound) {
    // Pure v and i can be evaluated twice, once to read and once to store, and give the same
    // address both times even if s->e makes a call.
    if (pure(v) && pure(i)) {
      combined = binary_node(s->op, s->pos, t, s->e);
      gen(&combined);
      return store_at(v, i);
    }
    // Otherwise the address is worked out once and kept: v[f()] += 2 becomes tmp[0] + 2 stored
    // through tmp, and f runs a single time. The constant index 0 makes gen_index emit a bare RV.
    Expr sum = binary_node(Op::Add, t->pos, v, i);
    gen(&sum);
    int tmp = temp();
    sp(tmp);
    Expr zero;
    zero.kind = EK::Num;
    zero.num = 0;
    Expr idx;
    idx.kind = EK::Index;
    idx.pos = t->pos;
    idx.a = temp_ref(tmp, t->pos);
    idx.b = &zero;
    combined = binary_node(s->op, s->pos, &idx, s->e);
    gen(&combined);
    lp(tmp, false);
    cur.top_slot--;
    return emit(OPC("ST"));
  }
  if (pure(v) && pure(i)) {
    gen(value);
    return store_at(v, i);
  }
  Expr sum = binary_node(Op::Add, t->pos, v, i);
  gen(&sum);
  int tmp = temp();
  sp(tmp);
  gen(value);
  lp(tmp, false);
  cur.top_slot--;
  emit(OPC("ST"));
}

// Stores A at v + i, where v and i are pure: B keeps the value while the
// address is formed.
void Generator::store_at(Expr* v, Expr* i) {
  uint32_t c;
  int s = slot_of(i);
  if (leaf(v) && (is_const(i, c) || s >= 0)) {
    push(v);
    if (is_const(i, c)) {
      // Offsets 1 to 3, and frame words 3 to 5 below, go into the store instruction itself: for
      // v[2] = 7 the value 7 is in A, pushing v moves it to B, and the ST form for 2 stores it.
      if (c >= 1 && c <= 3) return emit(FAM("ST", c));
      add_const(c);
      return emit(OPC("ST"));
    }
    if (Sym* ls = local_of(i)) ls->used = true;
    if (s >= 3 && s <= 5) return emit(FAM("STP", s));
    ap(s);
    return emit(OPC("ST"));
  }
  // A general pure address: keep the value in a temporary.
  int tmp = temp();
  // Working out the sum may use B, so the value waits in a temporary. The reload leaves B =
  // address and A = value, the reverse of what ST needs, hence the exchange.
  sp(tmp);
  Expr sum = binary_node(Op::Add, v->pos, v, i);
  gen(&sum);
  lp(tmp, false);
  emit(OPC("XCH"));
  cur.top_slot--;
  emit(OPC("ST"));
}

void Generator::gen_stmt(Stmt* s) {
  switch (s->kind) {
    case SK::Var: {
      debug_line(s->pos);
      // The word is reserved before the initialiser runs, so the initialiser's temporaries land
      // above it.
      int slot = alloc_slots(1);
      if (s->e) gen(s->e);
      else emit(OPC("L0"));
      sp(slot);
      declared(s->sym, slot);
      return;
    }
    case SK::VarVec: {
      bool ok;
      uint32_t n = const_value(s->e, ok, d);
      // The signed test catches 0 and negative sizes: -1 arrives as 0xFFFFFFFF and is reported as
      // -1. After an error one word is reserved so that generation can go on.
      if (ok && ((int32_t)n < 1 || n > 65535)) {
        d.error(s->e->pos, "a local vector takes 1 to 65535 words, not " + std::to_string((int32_t)n));
        n = 1;
      }
      if (!ok) n = 1;
      declared(s->sym, alloc_slots((int)n));
      return;
    }
    case SK::Assign: line_note(s->pos); return gen_assign(s);
    case SK::Call: line_note(s->pos); return gen_call(s->e, false);
    case SK::Return:
      line_note(s->pos);
      if (s->e) gen(s->e);
      else emit(OPC("L0"));
      emit(OPC("RTN"));
      cur.reachable = false;
      return;
    case SK::Break:
    case SK::Continue:
      // gen_switch does not add to cur.loops, so a 'break' inside a switch leaves the loop around
      // it.
      if (cur.loops.empty()) {
        d.error(s->pos, std::string("'") + (s->kind == SK::Break ? "break" : "continue") + "' outside a loop");
        return;
      }
      debug_line(s->pos);
      jump(OPC("J"), s->kind == SK::Break ? cur.loops.back().brk : cur.loops.back().cont);
      return;
    case SK::Block: return gen_block(s->body);
    case SK::If: {
      line_note(s->pos);
      Label* end = new_label();
      auto& arms = *s->arms;
      for (size_t k = 0; k < arms.size(); k++) {
        auto& arm = arms[k];
        warn_const_cond(arm.first);
        bool last = k + 1 == arms.size() && !s->has_else;
        Label* next = last ? end : new_label();
        if (k > 0) debug_line(arm.first->pos);
        gen_cond(arm.first, false, next);
        gen_block(arm.second);
        if (!last) {
          if (cur.reachable) jump(OPC("J"), end);
          place(next);
        }
      }
      if (s->has_else) gen_block(s->body);
      place(end);
      return;
    }
    case SK::While: {
      // The test stands before the loop and again at its end, so each
      // round takes one conditional jump.
      line_note(s->pos);
      warn_const_cond(s->e);
      Label* exit = new_label();
      Label* bodyl = new_label();
      Label* cont = new_label();
      gen_cond(s->e, false, exit);
      place(bodyl, true);
      cur.loops.push_back({exit, cont});
      gen_block(s->body);
      cur.loops.pop_back();
      place(cont);
      debug_line(s->pos);  // the test again, at the loop's end
      gen_cond(s->e, true, bodyl);
      place(exit);
      return;
    }
    case SK::Loop: {
      Label* exit = new_label();
      Label* topl = new_label();
      place(topl, true);
      cur.loops.push_back({exit, topl});
      gen_block(s->body);
      cur.loops.pop_back();
      jump(OPC("J"), topl);
      place(exit);
      return;
    }
    case SK::For: return gen_for(s);
    case SK::Switch: return gen_switch(s);
  }
}

// The end value is exclusive: from 0 with end 10 and step 3 the body sees 0, 3, 6 and 9, and 12
// stops it. A negative step turns the test into i > end. The start is worked out once, and the
// same test node is generated twice, ahead of the loop and after the step.
void Generator::gen_for(Stmt* s) {
  line_note(s->pos);
  int saved_top = cur.top_slot;
  uint32_t step = 1;
  if (s->step) {
    bool ok;
    step = const_value(s->step, ok, d);
    if (ok && step == 0) d.error(s->step->pos, "the step of a 'for' loop must not be 0");
    if (!ok || step == 0) step = 1;
  }
  bool down = (int32_t)step < 0;
  int islot = alloc_slots(1);
  gen(s->e);
  sp(islot);
  // The end: a constant, an unassigned local, or a frame word of its own.
  Expr* limit = s->e2;
  uint32_t c;
  Expr* lim_ref = limit;
  Sym* ls = local_of(limit);
  // A constant, or a local that nothing assigns or points to, can be read anew each round;
  // anything else could change in the body and is copied. A limit spelled like the loop's variable
  // is copied as well.
  bool fixed = is_const(limit, c) ||
               (ls && !ls->addr_taken && !ls->assigned && limit->text != s->name);
  if (!fixed) {
    int lslot = alloc_slots(1);
    gen(limit);
    sp(lslot);
    lim_ref = temp_ref(lslot, limit->pos);
  }
  declared(s->sym, islot);
  Expr ivar;
  ivar.kind = EK::Name;
  ivar.pos = s->pos;
  ivar.text = s->name;
  ivar.sym = s->sym;
  Expr test;
  test.kind = EK::Binary;
  test.pos = s->pos;
  test.op = down ? Op::Gt : Op::Lt;
  test.a = &ivar;
  test.b = lim_ref;
  test.fold_state = 2;
  Label* exit = new_label();
  Label* bodyl = new_label();
  Label* cont = new_label();
  gen_cond(&test, false, exit);
  place(bodyl, true);
  cur.loops.push_back({exit, cont});
  gen_block(s->body);
  cur.loops.pop_back();
  place(cont);
  debug_line(s->pos);  // the step, at the loop's end
  lp(islot, true);
  add_const(step);
  sp(islot);
  gen_cond(&test, true, bodyl);
  place(exit);
  cur.top_slot = saved_top;
}

// Jumps to the target of runs [from, to) for the value in frame word tmp,
// known to lie in lo..hi, and to miss when no run holds it.
void Generator::compare_tree(const std::vector<Run>& runs, size_t from, size_t to, int64_t lo, int64_t hi, int tmp,
                  Label* miss) {
  auto test = [&](int64_t k, const char* op, Label* l) {
    lp(tmp, true);
    lit((uint32_t)k);
    jump(opcode_of(op), l);
  };
  if (from == to) return jump(op_J, miss);
  if (to - from == 1) {
    const Run& r = runs[from];
    if (r.lo == r.hi && (lo < r.lo || hi > r.hi)) {
      test(r.lo, "JEQ", r.target);
      return jump(op_J, miss);
    }
    if (r.lo > lo) test(r.lo, "JLS", miss);
    if (r.hi < hi) test(r.hi, "JGR", miss);
    return jump(op_J, r.target);
  }
  // The runs must be sorted and must not overlap. The halves get narrower bounds, so tests already
  // settled are left out. With runs 1..10 and 11..20 and the value 7, JGE 11 is not taken, hi
  // becomes 10, JLS 1 is not taken, the upper bound needs no test, and the first run's target is
  // reached.
  size_t mid = from + (to - from) / 2;
  Label* upper = new_label();
  test(runs[mid].lo, "JGE", upper);
  compare_tree(runs, from, mid, lo, runs[mid].lo - 1, tmp, miss);
  place(upper);
  compare_tree(runs, mid, to, runs[mid].lo, hi, tmp, miss);
}

// Gathers the case labels, picks one of five ways to dispatch on the value in A by their number,
// range and density, then places the bodies in source order. A body that can reach its end jumps
// to end, so cases do not fall into each other.
void Generator::gen_switch(Stmt* s) {
  line_note(s->pos);
  struct Key {
    int64_t key;
    Label* target;
  };
  std::vector<Key> keys;
  std::map<uint32_t, Pos> seen;
  Label* end = new_label();
  Label* dflt = nullptr;
  std::vector<Label*> targets;
  for (auto& c : *s->cases) {
    Label* l = new_label();
    targets.push_back(l);
    if (c.labels.empty()) {
      if (dflt) d.error(c.pos, "a second 'default' in this switch");
      dflt = l;
      continue;
    }
    for (Expr* k : c.labels) {
      bool ok;
      uint32_t v = const_value(k, ok, d);
      if (!ok) continue;
      auto it = seen.find(v);
      if (it != seen.end()) {
        d.error(k->pos, "duplicate case label " + std::to_string((int32_t)v) + " (also at " + where(it->second) + ")");
        continue;
      }
      seen[v] = k->pos;
      keys.push_back({(int32_t)v, l});
    }
  }
  Label* miss = dflt ? dflt : end;
  gen(s->e);
  if (!keys.empty()) {
    int64_t lo = keys[0].key, hi = keys[0].key;
    for (auto& k : keys) lo = std::min(lo, k.key), hi = std::max(hi, k.key);
    int64_t n = (int64_t)keys.size();
    auto table = [&](int64_t base) {
      // The table names labels by number and not through jump, so their refs are counted here by
      // hand. Gaps between case labels point at miss.
      miss->refs++;
      std::vector<Label*> slot((size_t)(hi - base + 1), miss);
      for (auto& k : keys) slot[(size_t)(k.key - base)] = k.target;
      std::vector<int> targets;
      for (Label* l : slot) {
        targets.push_back(l->lab);
        l->refs++;
      }
      sec.out.swl(miss->lab, targets);
      put_note();
      // a_slot names the frame word whose value A is known to hold; after the switch nothing may
      // be assumed.
      cur.a_slot = -1;
    };
    // A table from 0 saves the subtraction. Labels 1, 2 and 3 give n = 3, so hi may reach 14; the
    // table has 4 entries and entry 0 is a miss.
    if (lo >= 0 && hi - 0 <= 2 * n + 8 && hi < 4096) {
      table(0);
    } else if (hi - lo <= 2 * n + 8 && hi - lo < kMaxSwitchTable) {
      add_const((uint32_t)(-(int32_t)lo));
      table(lo);
    } else if (lo >= 0 && hi <= 65535 && n <= kMaxSwitchSearch) {
      // This form is given labels from 0 to 65535 only; sets with negative or larger ones go on to
      // the compares below.
      miss->refs++;
      std::vector<std::pair<int64_t, int>> cases;
      for (auto& k : keys) {
        cases.push_back({k.key, k.target->lab});
        k.target->refs++;
      }
      sec.out.swb(miss->lab, cases);
      put_note();
      cur.a_slot = -1;
    } else if (n <= 8) {
      int tmp = temp();
      sp(tmp);
      for (size_t j = 0; j < keys.size(); j++) {
        if (j > 0) lp(tmp, false);
        lit((uint32_t)keys[j].key);
        jump(OPC("JEQ"), keys[j].target);
      }
      jump(OPC("J"), miss);
      cur.top_slot--;
    } else {
      // Too many cur.labels for a table the machine can hold or reach: a
      // binary search over runs of consecutive cur.labels that share a case.
      std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) { return x.key < y.key; });
      std::vector<Run> runs;
      for (auto& k : keys) {
        // Looks only at the last run, so it depends on the sorting above. Labels 10, 11 and 12 of
        // one case and 13 of another give the runs 10..12 and 13..13.
        if (!runs.empty() && runs.back().hi + 1 == k.key && runs.back().target == k.target) runs.back().hi = k.key;
        else runs.push_back({k.key, k.key, k.target});
      }
      int tmp = temp();
      sp(tmp);
      compare_tree(runs, 0, runs.size(), INT32_MIN, INT32_MAX, tmp, miss);
      cur.top_slot--;
    }
    cur.reachable = false;
  }
  if (keys.empty() || miss) {
    // With no case labels the value is still worked out above for its effects, then control goes
    // to the default or the end.
    if (keys.empty()) jump(OPC("J"), miss);
  }
  for (size_t j = 0; j < s->cases->size(); j++) {
    place(targets[j], true);
    gen_block((*s->cases)[j].body);
    if (cur.reachable) jump(OPC("J"), end);
  }
  place(end, true);
}

// Gives the number of the global that holds the stack limit, or -1 for no check. An explicit
// option wins over the resident one, which counts only if sec.resident_read is set.
int Generator::stack_check() const {
  if (opt.stack_check_global >= 0) return opt.stack_check_global;
  return sec.resident_read ? opt.resident_stack_check : -1;
}

void Generator::gen_function(Decl* f, Sym* sym) {
  cur.reset();
  cur.decl = f;
  cur.sym = sym;
  if (opt.far_refs) d.fn_places.emplace(f->name, f->pos);
  resolver.bind_function(f, cur.names);
  // The function's name and entry, then its code; the prologue is put
  // before the code when the frame's size is known.
  if (notes) sec.out.note("fn " + f->name, true);
  sec.out.label(labof(sym));
  if (dbg) dbg->fn_begin(prog, sec.out, f->name, f->pos.file, f->pos.line);
  Code::Place code_start = sec.out.place();
  int np = (int)f->params.size();
  // Parameter k lies in word 3 + k, matching where gen_args puts it: the caller's word T+4 is word
  // 4 of a frame at T.
  for (int k = 0; k < np; k++) declared(cur.names.params[(size_t)k], 3 + k);
  cur.top_slot = 3 + np;
  if (cur.names.uses_sysframe && np < 2) cur.top_slot = 5;  // frame word 4 is sysframe's
  cur.max_slot = cur.top_slot;
  cur.a_slot = np >= 1 ? 3 : -1;  // the first argument arrives in A
  cur.reachable = true;
  gen_block(f->body, false);
  if (cur.reachable) {
    emit(OPC("L0"));
    emit(OPC("RTN"));
  }
  warn_unused(f->body);
  if (cur.max_slot > 65536) {
    d.error(f->pos, "function '" + f->name + "' needs " + std::to_string(cur.max_slot) +
                        " frame words; a frame instruction reaches at most 65536 (words 0 to 65535)");
  }
  // The prologue comes last, when the frame's size is known.
  Code pro;
  bool reload = false;
  int g = stack_check();
  if (g < 0 && opt.resident_stack_check >= 0) sec.unchecked_fns++;
  if (g >= 0) {
    note_global(g);
    int lab = prog.new_label('L', (uint32_t)sec.next_label++);
    // Compares the address just past the frame's highest word with the limit in global g, and
    // stops at BRK when it is above.
    pro.op(cur.max_slot <= 255 ? op_LLP : OPC("LLPH"), cur.max_slot);
    pro.op(g < 256 ? op_LG : g < 512 ? OPC("LG1") : OPC("LGH"), g);
    pro.op_label(op_JLE, lab);
    pro.op(op_BRK);
    pro.label(lab);
    reload = true;
  }
  if (cur.uses_fixups) {
    int lab = prog.new_label('L', (uint32_t)sec.next_label++);
    // X_fixup is called only while X_fixed reads 0. The call's frame starts above the words this
    // function uses, so its parameters survive the call.
    int n = std::max(3, cur.max_slot);
    if (opt.far_refs) {
      int an = anchor();
      pro.op_label(op_LLL, an);
      pro.op_distance(op_AW, prog.named_label("X_fixed"), an, true);
      pro.op(OPC("RV"));
    } else {
      pro.op_label(op_LL, prog.named_label("X_fixed"));
    }
    pro.op_label(OPC("JNE0"), lab);
    if (opt.far_refs) {
      int an = anchor();
      pro.op_label(op_LF, an);
      pro.op_distance(op_AW, prog.named_label("X_fixup"), an, false);
    } else {
      pro.op_label(op_LF, prog.named_label("X_fixup"));
    }
    if (n <= 11) pro.op(FAM("K", n));
    else pro.op(n <= 255 ? op_K : op_KH, n);
    pro.label(lab);
    reload = true;
  }
  // The body was generated on the assumption that A still holds the first argument (cur.a_slot =
  // 3), and the steps above overwrite A.
  if (reload && np >= 1) pro.op(op_LP3);
  // Has to be added before cur.strings is moved out below; the RTN ends the frame that the sys
  // call made.
  if (cur.sys_lab >= 0) {  // sys(n, a, b, c, d, e): SYS reads its arguments from this frame
    cur.strings.label(cur.sys_lab);
    cur.strings.op(op_SYS);
    cur.strings.op(op_RTN);
  }
  sec.out.insert(code_start, std::move(pro));
  if (cur.anchor >= 0) {
    sec.out.align(4);
    sec.out.label(cur.anchor);
  }
  sec.out.append(std::move(cur.strings));
  if (dbg) dbg->fn_end(prog, sec.out);
  cur.sys_lab = -1;
  sec.fn_index++;
  cur.decl = nullptr;
}

}  // namespace velc
