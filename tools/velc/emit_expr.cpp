// The generator's expressions: values in A and B (temporaries in frame
// words when they do not fit), conditions as compare-and-jumps, calls and
// the built-in functions.
#include "tools/velc/emit.h"

namespace velc {

namespace {

// The plain forms jump on B op A, the way gen_pair leaves x and y; the zero forms test A alone
// against 0. Op::Ge takes the default, so only comparisons may be passed in.
int jump_op(Op o, bool zero) {
  switch (o) {
    case Op::Eq: return zero ? OPC("JEQ0") : OPC("JEQ");
    case Op::Ne: return zero ? OPC("JNE0") : OPC("JNE");
    case Op::Lt: return zero ? OPC("JLS0") : OPC("JLS");
    case Op::Gt: return zero ? OPC("JGR0") : OPC("JGR");
    case Op::Le: return zero ? OPC("JLE0") : OPC("JLE");
    default: return zero ? OPC("JGE0") : OPC("JGE");
  }
}
Op invert(Op o) {
  switch (o) {
    case Op::Eq: return Op::Ne;
    case Op::Ne: return Op::Eq;
    case Op::Lt: return Op::Ge;
    case Op::Ge: return Op::Lt;
    case Op::Gt: return Op::Le;
    default: return Op::Gt;  // Le
  }
}
Op mirror(Op o) {  // a op b == b mirror(op) a
  switch (o) {
    case Op::Lt: return Op::Gt;
    case Op::Gt: return Op::Lt;
    case Op::Le: return Op::Ge;
    case Op::Ge: return Op::Le;
    default: return o;
  }
}
bool is_compare(Op o) { return o == Op::Eq || o == Op::Ne || o == Op::Lt || o == Op::Le || o == Op::Gt || o == Op::Ge; }

}  // namespace

// Null for temp_ref nodes and for vectors too: a LocalVec's name stands for an address, so its
// slot must not be read as a value.
Sym* Generator::local_of(Expr* e) {
  if (e->kind != EK::Name) return nullptr;
  if (e->temp_slot >= 0) return nullptr;
  Sym* s = e->sym;
  return s && s->kind == SymK::Local ? s : nullptr;
}

// The frame word holding e's value, or -1 when it lives elsewhere. The temporary is looked at
// first because a temp_ref node has no symbol to go by.
int Generator::slot_of(Expr* e) {
  if (e->kind != EK::Name) return -1;
  if (e->temp_slot >= 0) return e->temp_slot;
  Sym* s = local_of(e);
  return s ? s->slot : -1;
}

// One instruction pushes its value.
bool Generator::leaf(Expr* e) {
  uint32_t v;
  if (is_const(e, v)) return true;
  if (e->kind == EK::Str) return true;
  if (e->kind == EK::Name) {
    if (e->temp_slot >= 0) return true;
    // A leaf need not be pure: a global or static is loaded here as one, yet a call can change it,
    // which is why callers ask both.
    Sym* s = e->sym;
    return s && s->kind != SymK::Const;
  }
  if (e->kind == EK::Unary && e->op == Op::Addr && e->a->kind == EK::Name) return true;
  return false;
}

// No side effect can change its value, and it has none of its own: it can
// be evaluated out of order.
bool Generator::pure(Expr* e) {
  uint32_t v;
  if (is_const(e, v)) return true;
  switch (e->kind) {
    case EK::Num:
    case EK::Str: return true;
    case EK::Name: {
      if (e->temp_slot >= 0) return true;
      Sym* s = e->sym;
      if (!s) return false;
      switch (s->kind) {
        // Assignments are statements, so inside one expression a local can change only through its
        // address.
        case SymK::Local: return !s->addr_taken;
        case SymK::LocalVec:
        case SymK::StaticVec:
        case SymK::Fn:
        case SymK::Const: return true;
        // Globals and statics: a call elsewhere in the expression may assign them.
        default: return false;
      }
    }
    case EK::Unary: return e->op == Op::Addr || pure(e->a);
    case EK::Binary:
      if (e->op == Op::Div || e->op == Op::Rem) return false;  // may stop the machine
      return pure(e->a) && pure(e->b);
    case EK::Cond: return pure(e->a) && pure(e->b) && pure(e->c);
    default: return false;
  }
}

// Lets a saved value stand as an operand in a made-up tree. leaf, pure, slot_of and gen_name test
// temp_slot before they look at sym, which is not set here.
Expr* Generator::temp_ref(int slot, Pos p) {
  cur.temp_refs.emplace_back();
  Expr* e = &cur.temp_refs.back();
  e->kind = EK::Name;
  e->pos = p;
  e->temp_slot = slot;
  e->fold_state = 2;
  return e;
}

// ---- expressions ----
// Pushes a leaf: B := A, A := its value.
void Generator::push(Expr* e) {
  uint32_t v;
  if (is_const(e, v)) return lit(v);
  if (e->kind == EK::Str) return emitl(OPC("LLL"), string_label(e->text));
  if (e->kind == EK::Unary) return gen_addr(e);
  // False here because the load has to move the old A into B; gen passes true, where only the
  // value in A matters.
  gen_name(e, false);
}

// The label of a string of this function, placed among its cur.strings.
int Generator::string_label(std::string_view s) {
  // Equal strings in one function share a label and one copy. The text collects in cur.strings,
  // which gen_function appends behind the function's code, out of the path of execution.
  auto it = cur.string_ids.find(s);
  if (it != cur.string_ids.end()) return it->second;
  int lab = prog.new_label('S', (uint32_t)sec.next_string++);
  cur.string_ids.emplace(s, lab);
  cur.strings.label(lab);
  cur.strings.string(std::string(s));
  return lab;
}

void Generator::gen_name(Expr* e, bool fresh) {
  if (e->temp_slot >= 0) return lp(e->temp_slot, fresh);
  Sym* s = e->sym;
  if (!s) {
    if (is_builtin(e)) d.error(e->pos, "'" + std::string(e->text) + "' is a built-in function: it can only be called");
    else d.error(e->pos, "'" + std::string(e->text) + "' is not declared");
    return emit(OPC("L0"));
  }
  switch (s->kind) {
    case SymK::Local: s->used = true; return lp(s->slot, fresh);
    case SymK::LocalVec: s->used = true; return llp(s->slot);
    case SymK::Global: return GFORM("LG", s->global);
    case SymK::Const: return lit(s->value);
    case SymK::Static: note_static(s); return code_ref(OPC("LL"), labof(s));
    case SymK::StaticVec: note_static(s); return code_ref(OPC("LLL"), labof(s));
    case SymK::Fn: return far_fn(s) ? code_ref(OPC("LF"), labof(s)) : emitl(OPC("LF"), labof(s));
    default: return emit(OPC("L0"));
  }
}

void Generator::gen_addr(Expr* e) {
  Expr* x = e->a;
  if (x->kind != EK::Name) {
    d.error(e->pos, "'@' takes the name of a variable, a static or a global");
    return emit(OPC("L0"));
  }
  Sym* s = x->sym;
  if (!s) {
    d.error(x->pos, "'" + std::string(x->text) + "' is not declared");
    return emit(OPC("L0"));
  }
  switch (s->kind) {
    case SymK::Local: s->used = true; return llp(s->slot);
    case SymK::Global: note_global(s->global); return GFORM("LLG", s->global);
    case SymK::Static: note_static(s); return code_ref(OPC("LLL"), labof(s));
    case SymK::StaticVec:
    case SymK::LocalVec:
      d.error(e->pos, "'" + std::string(x->text) + "' is a vector: its name is already its address, so it has no '@'");
      return emit(OPC("L0"));
    default:
      d.error(e->pos, "'@' needs a variable, a static or a global; '" + std::string(x->text) + "' is " +
                          (s->kind == SymK::Const ? "a constant" : "a function"));
      return emit(OPC("L0"));
  }
}

// Leaves B = x and A = y (or, when swapped is allowed and comes cheaper,
// B = y and A = x; the result says which).
bool Generator::gen_pair(Expr* x, Expr* y, bool may_swap) {
  // The order of these cases keeps source order where it can be noticed: y runs before x only when
  // x is pure. A temporary is given back by lowering cur.top_slot, so code generated in between
  // must leave top_slot as it found it.
  if (leaf(y)) {
    gen(x);
    push(y);
    return false;
  }
  if (pure(x) && leaf(x)) {
    gen(y);
    push(x);
    if (may_swap) return true;
    emit(OPC("XCH"));
    return false;
  }
  if (pure(x)) {  // y first cannot change x: B = x, A = y with no exchange
    gen(y);
    int t = temp();
    sp(t);
    gen(x);
    lp(t, false);
    cur.top_slot--;
    return false;
  }
  // x is not pure, so it goes first and waits in a temporary. For f() - g(), g's result is in A
  // when t is loaded, giving B = g() and A = f(); XCH then turns them round so that SUB finds f()
  // in B.
  gen(x);
  int t = temp();
  sp(t);
  gen(y);
  lp(t, false);
  cur.top_slot--;
  if (may_swap) return true;
  emit(OPC("XCH"));
  return false;
}

void Generator::gen_binary(Expr* e) {
  Expr* x = e->a;
  Expr* y = e->b;
  uint32_t c;
  switch (e->op) {
    case Op::LAnd:
    case Op::LOr:
    case Op::Eq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge: return gen_truth(e);
    case Op::Add:
    case Op::Sub: {
      bool add = e->op == Op::Add;
      if (is_const(y, c)) {
        gen(x);
        // Subtracting a constant adds its negation modulo 2^32: x - 3 becomes
        // add_const(0xFFFFFFFD).
        return add_const(add ? c : 0u - c);
      }
      if (add && is_const(x, c)) {
        gen(y);
        return add_const(c);
      }
      Sym* s = local_of(y);
      // AP adds a frame word straight to A, so y needs neither a push nor an ADD.
      if (add && (slot_of(y) >= 0)) {
        gen(x);
        if (s) s->used = true;
        return ap(slot_of(y));
      }
      if (add && y->kind == EK::Name) {
        Sym* g = y->sym;
        if (g && g->kind == SymK::Global) {
          gen(x);
          return GFORM("AG", g->global);
        }
      }
      // x is read after y here, so it must be pure: a local whose address is taken could be
      // altered by y.
      if (add && slot_of(x) >= 0 && pure(x)) {  // x + y as y + x: AP reads x
        gen(y);
        if (Sym* xs = local_of(x)) xs->used = true;
        return ap(slot_of(x));
      }
      if (add && !leaf(y) && !pure(x)) {
        gen(x);
        int t = temp();
        sp(t);
        gen(y);
        ap(t);
        cur.top_slot--;
        return;
      }
      gen_pair(x, y, add);
      return emit(add ? op_ADD : op_SUB);
    }
    default: break;
  }
  // Only these four may take their operands in either order; for the others B must hold the left
  // operand.
  bool comm = e->op == Op::Mul || e->op == Op::And || e->op == Op::Or || e->op == Op::Xor;
  gen_pair(x, y, comm);
  switch (e->op) {
    case Op::Mul: return emit(OPC("MUL"));
    case Op::Div: return emit(OPC("DIV"));
    case Op::Rem: return emit(OPC("REM"));
    case Op::And: return emit(OPC("AND"));
    case Op::Or: return emit(OPC("OR"));
    case Op::Xor: return emit(OPC("XOR"));
    case Op::Shl: return emit(OPC("LSH"));
    case Op::Shr: return emit(OPC("RSH"));
    default: return;
  }
}

// A truth value as a word: -1 or 0.
void Generator::gen_truth(Expr* e) {
  // Comparisons and logical operators have no value form of their own: gen_cond jumps to f when e
  // is false, and each path loads its word before they meet at end.
  Label* f = new_label();
  Label* end = new_label();
  gen_cond(e, false, f);
  emit(OPC("LM1"));
  jump(OPC("J"), end);
  place(f);
  emit(OPC("L0"));
  place(end);
}

// Jumps to l when e's truth is sense; falls through otherwise.
void Generator::gen_cond(Expr* e, bool sense, Label* l) {
  uint32_t c;
  if (is_const(e, c)) {
    if ((c != 0) == sense) jump(OPC("J"), l);
    return;
  }
  if (e->kind == EK::Unary && e->op == Op::Not) return gen_cond(e->a, !sense, l);
  if (e->kind == EK::Binary && (e->op == Op::LAnd || e->op == Op::LOr)) {
    bool is_and = e->op == Op::LAnd;
    // With sense true, 'a and b' jumps to skip if a is false, then to l if b is true. With sense
    // false each half jumps to l on its own. Either way b runs only when a has not settled the
    // answer.
    if (is_and == sense) {  // both must hold (and-true) or both fail (or-false)
      Label* skip = new_label();
      gen_cond(e->a, !sense, skip);
      gen_cond(e->b, sense, l);
      place(skip);
    } else {
      gen_cond(e->a, sense, l);
      gen_cond(e->b, sense, l);
    }
    return;
  }
  if (e->kind == EK::Binary && is_compare(e->op)) {
    // To skip code when x < 5 is false, sense is false and Lt becomes Ge; gen_pair leaves B = x
    // and A = 5, and JGE jumps to l for 5 and above.
    Op op = sense ? e->op : invert(e->op);
    Expr* x = e->a;
    Expr* y = e->b;
    if (is_const(y, c) && c == 0) {
      gen(x);
      return jump(jump_op(op, true), l);
    }
    if (is_const(x, c) && c == 0) {
      gen(y);
      // 0 < y is tested as y > 0, that is JGR0 on y.
      return jump(jump_op(mirror(op), true), l);
    }
    bool swapped = gen_pair(x, y, true);
    return jump(jump_op(swapped ? mirror(op) : op, false), l);
  }
  gen(e);
  jump(sense ? OPC("JNE0") : OPC("JEQ0"), l);
}

void Generator::gen_index(Expr* e) {
  uint32_t c;
  Expr* v = e->a;
  Expr* i = e->b;
  // Constant offsets 1 to 6 go into the instruction itself. Others are added first, modulo 2^32,
  // so v[-1] adds 0xFFFFFFFF and reads the word before v.
  if (is_const(i, c)) {
    gen(v);
    if (c == 0) return emit(OPC("RV"));
    if (c >= 1 && c <= 6) return emit(FAM("RV", c));
    add_const(c);
    return emit(OPC("RV"));
  }
  int s = slot_of(i);
  Sym* ls = local_of(i);
  // The RVP forms used here cover frame words 3 to 7; each adds that word to A and reads the word
  // at the sum in one step.
  if (s >= 3 && s <= 7 && pure(i)) {
    gen(v);
    if (ls) ls->used = true;
    return emit(FAM("RVP", s));
  }
  Expr sum = binary_node(Op::Add, e->pos, v, i);
  gen_binary(&sum);
  emit(OPC("RV"));
}

void Generator::gen(Expr* e) {
  uint32_t c;
  if (e->kind != EK::Name && is_const(e, c)) return lit(c);
  switch (e->kind) {
    case EK::Num: return lit(e->num);
    case EK::Str: return emitl(OPC("LLL"), string_label(e->text));
    case EK::Name: return gen_name(e, true);
    case EK::Unary:
      switch (e->op) {
        case Op::Neg: gen(e->a); return emit(OPC("NEG"));
        case Op::Cpl: gen(e->a); return emit(OPC("NOT"));
        case Op::Not: return gen_truth(e);
        default: return gen_addr(e);
      }
    case EK::Binary: return gen_binary(e);
    case EK::Cond: {
      Label* el = new_label();
      Label* end = new_label();
      gen_cond(e->a, false, el);
      gen(e->b);
      jump(OPC("J"), end);
      place(el);
      gen(e->c);
      place(end);
      return;
    }
    case EK::Index: return gen_index(e);
    case EK::Call: return gen_call(e);
  }
}

// ---- calls ----
// Places a call's arguments for a frame at word T: the second and later
// in words T+4, T+5, ..., the first in A (kept in word T+3 meanwhile when
// a later argument could change what it reads).
void Generator::gen_args(const std::vector<Expr*>& args, int T) {
  int m = (int)args.size();
  bool later_pure = true;
  // Arguments after the first run before it unless that could be noticed. In f(g(), 2, x) with x a
  // pure local, 2 goes to T+4 and x to T+5, then g() is called with its own frame at T+6 and its
  // result stays in A. While an argument is worked out, cur.top_slot stands above the words
  // already filled, so temporaries and nested calls do not overwrite them.
  for (int k = 1; k < m; k++) later_pure = later_pure && pure(args[k]);
  bool first_saved = false;
  if (m >= 2 && !later_pure && !pure(args[0])) {
    // Starts at T+2 because gen_call may have put the called value in T+1.
    cur.top_slot = T + 2;
    frame_use(T + 4);
    gen(args[0]);
    sp(T + 3);
    first_saved = true;
  }
  for (int k = 2; k <= m; k++) {
    cur.top_slot = T + 2 + k;
    // frame_use takes a count of words, one more than the index stored to below.
    frame_use(T + 3 + k);
    gen(args[k - 1]);
    sp(T + 2 + k);
  }
  cur.top_slot = T + 3 + std::max(m, 1);
  frame_use(cur.top_slot);
  if (first_saved) lp(T + 3, false);
  else if (m >= 1) gen(args[0]);
}

void Generator::gen_call(Expr* e, bool want_value) {
  Expr* callee = e->a;
  auto& args = *e->args;
  if (is_builtin(callee))
    return gen_builtin(e, want_value);  // setbyte alone must not give a value
  int T = cur.top_slot;
  enum { kGlobal, kDirect, kValue } how = kValue;
  Sym* s = callee->kind == EK::Name ? callee->sym : nullptr;
  if (callee->kind == EK::Name && callee->temp_slot < 0 && !s) {
    d.error(callee->pos, "'" + std::string(callee->text) + "' is not declared");
    return emit(OPC("L0"));
  }
  if (s && s->kind == SymK::Global && s->global == kWritefGlobal && s->name == "writef") check_format(e);
  if (s && s->kind == SymK::Global) how = kGlobal;
  else if (s && s->kind == SymK::Fn) how = kDirect;
  else if (s && s->kind == SymK::Const) {
    d.error(callee->pos, "'" + std::string(callee->text) + "' is a constant, not a function");
  }
  bool callee_saved = false;
  // A called value that is not a pure leaf is worked out before the arguments, since they could
  // change it, and waits in T+1. A pure leaf is simply pushed after them.
  if (how == kValue && !(pure(callee) && leaf(callee))) {
    cur.top_slot = T;
    gen(callee);
    sp(T + 1);
    callee_saved = true;
  }
  gen_args(args, T);
  cur.top_slot = T;
  frame_use(T + 4);
  switch (how) {
    case kGlobal: {
      int g = s->global;
      note_global(g);
      // For frames at words 3 to 11 one instruction loads the global and calls it, in three forms
      // by global number: below 256, below 512, and the rest.
      if (T >= 3 && T <= 11) {
        emitn(g < 256 ? FAM("K", T, "G") : g < 512 ? FAM("K", T, "G1") : FAM("K", T, "GH"), g);
      } else {
        GFORM("LG", g);
        call_k(T);
      }
      break;
    }
    case kDirect:
      if (far_fn(s)) code_ref(OPC("LF"), labof(s));
      else emitl(OPC("LF"), labof(s));
      call_k(T);
      break;
    case kValue:
      // Loading the function last pushes the first argument from A into B; the other two cases
      // rely on the same order.
      if (callee_saved) lp(T + 1, false);
      else push(callee);
      call_k(T);
      break;
  }
}

// A call of the resident library's writef with a literal format: the
// items that take an argument against the arguments given (as many, at
// most eight), and a literal argument against its item's kind. The items
// are read as writef reads them: %, the flags '-' and '0', a width, then
// the letter.
void Generator::check_format(Expr* e) {
  auto& args = *e->args;
  if (args.empty() || args[0]->kind != EK::Str) return;
  std::string_view f = args[0]->text;
  size_t given = args.size() - 1, wanted = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    size_t from = i;
    if (i + 1 >= f.size()) break;  // a % at the very end is left out
    i++;
    while (i < f.size() && (f[i] == '-' || f[i] == '0')) i++;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') i++;
    // The min is for a format that ends inside an item: for "%5" i has run to the end, the item is
    // the two characters "%5" and c is 0, which draws the warning below.
    std::string item(f.substr(from, std::min(i + 1, f.size()) - from));
    char c = i < f.size() ? f[i] : 0;
    if (c == '%') continue;
    if (c != 's' && c != 'd' && c != 'n' && c != 'c' && c != 'x') {
      d.warning(args[0]->pos, "'" + item + "' is not an item of writef's format: it is written as it stands (%% writes a percent sign)");
      continue;
    }
    wanted++;
    if (wanted > given) continue;
    Expr* a = args[wanted];
    bool number = a->kind == EK::Num || (a->kind == EK::Unary && a->op == Op::Neg && a->a->kind == EK::Num);
    if (c == 's' && number)
      d.error(a->pos, "'" + item + "' in the format takes a string, and this argument is a number");
    else if (c != 's' && a->kind == EK::Str)
      d.error(a->pos, "'" + item + "' in the format takes " + (c == 'c' ? "a character" : "a number") +
                          ", and this argument is a string");
  }
  if (given > kWritefArgs)
    d.error(e->a->pos, "writef takes at most " + std::to_string(kWritefArgs) + " arguments after the format, not " +
                           std::to_string(given));
  else if (wanted != given)
    d.error(e->a->pos, "the format has " + std::to_string(wanted) + (wanted == 1 ? " item that takes" : " items that take") +
                           " an argument, and " + std::to_string(given) + " argument" +
                           (given == 1 ? " is" : "s are") + " given");
}

void Generator::gen_builtin(Expr* e, bool want_value) {
  std::string_view n = e->a->text;
  auto& args = *e->args;
  auto need = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) {
      std::string want = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
      d.error(e->pos, "'" + std::string(n) + "' takes " + want + " argument" + (hi == 1 ? "" : "s") + ", not " +
                          std::to_string(args.size()));
      emit(OPC("L0"));
      return false;
    }
    return true;
  };
  if (n == "byte") {
    if (!need(2, 2)) return;
    gen_pair(args[0], args[1], false);
    return emit(OPC("GBYT"));
  }
  if (n == "setbyte") {
    if (!need(3, 3)) return;
    if (want_value) d.error(e->pos, "'setbyte' gives no value: call it as a statement");
    // PBYT finds the value in C, the first argument in B and the second in A. When those two are
    // pure the value can be worked out first and moved to C at once, which saves both temporaries.
    if (pure(args[0]) && pure(args[1])) {
      gen(args[2]);
      emit(OPC("ATC"));
      gen_pair(args[0], args[1], false);
    } else {
      gen(args[0]);
      int t1 = temp();
      sp(t1);
      gen(args[1]);
      int t2 = temp();
      sp(t2);
      gen(args[2]);
      emit(OPC("ATC"));
      lp(t1, false);
      lp(t2, false);
      cur.top_slot -= 2;
    }
    return emit(OPC("PBYT"));
  }
  if (n == "sys") {
    if (!need(1, 6)) return;
    // Called like a local function whose label is the routine's.
    int T = cur.top_slot;
    gen_args(args, T);  // at least one argument
    cur.top_slot = T;
    // One routine per function serves its sys calls; setting sys_lab is what makes gen_function
    // place it after the code.
    if (cur.sys_lab < 0) cur.sys_lab = prog.new_label("X_sys" + std::to_string(sec.fn_index));
    emitl(OPC("LF"), cur.sys_lab);
    call_k(T);
    return;
  }
  // sysframe(n, a): SYS n in this function's own frame, a in frame word 4.
  if (!need(2, 2)) return;
  // Names not matched above end up here too, so a new built-in needs its branch before this one.
  // With fewer than two parameters gen_function starts the locals at word 5 and leaves word 4
  // free.
  if (cur.decl && cur.decl->params.size() >= 2)
    d.error(e->pos, "'sysframe' writes frame word 4, which holds this function's second parameter '" +
                        cur.decl->params[1] + "'");
  uint32_t c;
  if (is_const(args[0], c)) {
    gen(args[1]);
    sp(4);
    lit(c);
  } else {
    gen(args[0]);
    int t = temp();
    sp(t);
    gen(args[1]);
    sp(4);
    lp(t, false);
    cur.top_slot--;
  }
  emit(OPC("SYS"));
}

// A node made for the moment, outside the tree: a op b, at p.
Expr Generator::binary_node(Op op, Pos p, Expr* a, Expr* b) {
  // Returned by value and pointing at a and b, so the caller keeps it in a local for as long as
  // code is generated from it.
  Expr e;
  e.kind = EK::Binary;
  e.op = op;
  e.pos = p;
  e.a = a;
  e.b = b;
  return e;
}

}  // namespace velc
