// Expressions: parsing them and evaluating them against the symbols.
#include "tools/asm/asm.h"

namespace omasm_impl {

// Words the next token for an error message without consuming it. A null token and an unlisted
// kind both read as "end of line".
auto Asm::describe(const Cursor& c) -> std::string {
  const Tok* t = c.peek();
  if (!t) return "end of line";
  switch (t->k) {
    case TK::Ident: return quote(t->s);
    case TK::Num: return "number " + std::to_string(t->v);
    case TK::Str: return "string";
    case TK::Punct: return quote(t->s);
    default: return "end of line";
  }
}

// Reads one operand: a number, a symbol, '.', a parenthesised expression, a one-character string
// or a unary operator with its operand. Null means the error has already been reported, so callers
// just pass it on. The Depth guard lowers parse_depth on each way out, and the limit of 200 keeps
// deeply nested source from exhausting the call stack.
auto Asm::primary(Cursor& c) -> ExprP {
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { d++; }
    ~Depth() { d--; }
  } depth(parse_depth);
  if (parse_depth > 200) {
    err(c.pos(), "expression nested too deeply");
    return nullptr;
  }
  const Tok* t = c.peek();
  if (!t) {
    err(c.pos(), "expected an expression, found end of line");
    return nullptr;
  }
  auto e = std::make_shared<Expr>();
  e->pos = t->pos;
  if (t->k == TK::Num) {
    e->kind = Expr::Num;
    e->v = t->v;
    c.i++;
    return e;
  }
  if (t->k == TK::Ident && t->s[0] != '.') {
    e->kind = Expr::Sym;
    e->name = t->s;
    c.i++;
    return e;
  }
  if (t->k == TK::Punct && t->s == ".") {
    e->kind = Expr::Here;
    c.i++;
    return e;
  }
  if (t->k == TK::Punct && t->s == "(") {
    c.i++;
    ExprP in = expr(c);
    if (!in) return nullptr;
    if (!c.punct(")")) {
      err(c.pos(), "expected ')', found " + describe(c));
      return nullptr;
    }
    c.i++;
    return in;
  }
  if (t->k == TK::Punct && (t->s == "-" || t->s == "~" || t->s == "+")) {
    c.i++;
    // Recursing into primary rather than binary makes a unary sign bind tighter than any binary
    // operator: -2+3 is (-2)+3, which gives 1.
    ExprP a = primary(c);
    if (!a) return nullptr;
    // Unary plus hands back its operand itself, so an address stays an address; eval makes the
    // result of '-' and '~' a plain number.
    if (t->s == "+") return a;
    e->kind = Expr::Un;
    e->name = t->s;
    e->a = a;
    return e;
  }
  if (t->k == TK::Str) {
    if (t->s.size() == 1) {  // "a" reads as 'a' in an expression
      e->kind = Expr::Num;
      e->v = (unsigned char)t->s[0];
      c.i++;
      return e;
    }
    err(t->pos, "a string is not a number here");
    return nullptr;
  }
  err(t->pos, "expected an expression, found " + describe(c));
  return nullptr;
}

// A higher number binds tighter, and 0 means no binary operator, which ends the loop in binary.
// Shifts bind looser than sums, so 1<<2+1 is 1<<3, which is 8.
auto Asm::prec(const std::string& op) -> int {
  if (op == "|") return 1;
  if (op == "^") return 2;
  if (op == "&") return 3;
  if (op == "<<" || op == ">>") return 4;
  if (op == "+" || op == "-") return 5;
  if (op == "*" || op == "/" || op == "%") return 6;
  return 0;
}

// Precedence climbing. The right side is read with a minimum of p + 1, so operators of equal rank
// group to the left: in 8-3-2 the inner call stops at the second '-', the loop builds (8-3) and
// then subtracts 2, giving 3.
auto Asm::binary(Cursor& c, int minprec) -> ExprP {
  ExprP l = primary(c);
  if (!l) return nullptr;
  for (int terms = 0;; terms++) {
    const Tok* t = c.peek();
    if (!t || t->k != TK::Punct) break;
    int p = prec(t->s);
    if (p == 0 || p < minprec) break;
    // A chain such as 1+1+1 becomes a tree that deepens by one level on the left for each
    // operator, and eval recurses down it, so the length is bounded as well as the nesting.
    if (terms == 500) {
      err(t->pos, "expression too long");
      return nullptr;
    }
    c.i++;
    ExprP r = binary(c, p + 1);
    if (!r) return nullptr;
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Bin;
    e->name = t->s;
    e->pos = t->pos;
    e->a = l;
    e->b = r;
    l = e;
  }
  return l;
}

auto Asm::text_of(const std::vector<Tok>& t, size_t from, size_t to) -> std::string {
  std::string s;
  for (size_t i = from; i < to; i++) {
    if (t[i].k == TK::Num) s += std::to_string(t[i].v);
    else if (t[i].k == TK::Str) s += "\"" + t[i].s + "\"";
    else s += t[i].s;
    s += ' ';
  }
  return s;
}

// Works out the value and whether it is an address. The depth is shared by all nested calls,
// including those that lookup makes through definitions, so it also bounds long chains of them.
// False means there is no usable value in out.
auto Asm::eval(const ExprP& e, const Ctx& c, Val& out) -> bool {
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { d++; }
    ~Depth() { d--; }
  } depth(eval_depth);
  if (eval_depth > 2000) {
    err(e->pos, "definitions nested too deeply");
    return false;
  }
  switch (e->kind) {
    case Expr::Num: out = {e->v, false}; return true;
    case Expr::Here:
      if (!c.here_ok) {
        err(e->pos, "'.' (this address) cannot be used here");
        return false;
      }
      out = {c.here, true};
      return true;
    case Expr::Sym: return lookup(e, c, out);
    case Expr::Lab: out = label_value((int)e->v, c); return true;
    case Expr::Un: {
      Val a;
      if (!eval(e->a, c, a)) return false;
      out.addr = false;
      // Negating as unsigned lets INT64_MIN wrap to itself instead of overflowing.
      out.v = e->name == "-" ? (int64_t)(0 - (uint64_t)a.v) : ~a.v;
      return true;
    }
    case Expr::Bin: {
      Val a, b;
      // Both sides are evaluated before either result is tested, so errors in both are found in
      // one run.
      bool oka = eval(e->a, c, a);
      bool okb = eval(e->b, c, b);
      if (!oka || !okb) return false;
      const std::string& o = e->name;
      uint64_t x = (uint64_t)a.v, y = (uint64_t)b.v;
      out.addr = false;
      if (o == "+") {
        out.v = (int64_t)(x + y);
        // Address plus number is an address, while address plus address is a plain number.
        // Likewise below, label minus label is a distance and so a number, and label minus number
        // remains an address.
        out.addr = a.addr != b.addr;
      } else if (o == "-") {
        out.v = (int64_t)(x - y);
        out.addr = a.addr && !b.addr;
      } else if (o == "*") {
        out.v = (int64_t)(x * y);
      } else if (o == "/" || o == "%") {
        if (b.v == 0) {
          err(e->pos, "division by zero");
          return false;
        }
        // INT64_MIN / -1 does not fit in 64 bits and is undefined in C++, so its results are set
        // by hand: the quotient wraps to INT64_MIN and the remainder is 0.
        if (a.v == INT64_MIN && b.v == -1) out.v = o == "/" ? a.v : 0;
        else out.v = o == "/" ? a.v / b.v : a.v % b.v;
      } else if (o == "<<" || o == ">>") {
        if (b.v < 0 || b.v > 63) {
          err(e->pos, "shift count " + std::to_string(b.v) + " out of range 0..63");
          return false;
        }
        out.v = o == "<<" ? (int64_t)(x << b.v) : (a.v >> b.v);
      } else if (o == "&") {
        out.v = a.v & b.v;
      } else if (o == "|") {
        out.v = a.v | b.v;
      } else {
        out.v = a.v ^ b.v;
      }
      return true;
    }
  }
  return false;
}

// Appends the definitions that e names directly, not those behind them. As in lookup, a label of
// section ctx hides a definition of the same name, and a definition without a section is taken in
// the asker's section.
auto Asm::dependencies(const ExprP& e, int ctx, std::vector<std::pair<Def*, int>>& out) -> void {
  if (!e) return;
  if (e->kind == Expr::Sym) {
    if (ctx >= 0 && sects[ctx].find_label(e->name) >= 0) return;
    auto di = defs.find(e->name);
    if (di != defs.end()) out.push_back({&di->second, di->second.section >= 0 ? di->second.section : ctx});
    return;
  }
  dependencies(e->a, ctx, out);
  dependencies(e->b, ctx, out);
}

// Answers from an earlier evaluation if it still holds. A failure holds for one era and one
// section, and one met while quiet is not reused by a loud asker, which has to evaluate again to
// get its message. A remembered value has no era, as it rests on no label.
auto Asm::kept(const Def& d, int ctx, DefVal& r) const -> bool {
  if (d.fail_era == era && d.fail_ctx == ctx && (!d.fail_quiet || quiet)) {
    r = DefVal();
    return true;
  }
  if (!d.memo || d.memo_ctx != ctx) return false;
  r.ok = true;
  r.v = d.memo_v;
  r.used = false;
  return true;
}

auto Asm::evaluate_def(Def& d, int ctx) -> DefVal {
  DefVal r;
  Ctx dc;
  dc.sect = ctx;
  dc.used_label = &r.used;
  r.ok = eval(d.e, dc, r.v);
  // A value that used a label may differ in the next pass, so it is not remembered; before frozen
  // is set, nothing is.
  if (r.ok && !r.used && frozen) {
    d.memo = true;
    d.memo_ctx = ctx;
    d.memo_v = r.v;
  } else if (!r.ok && !r.used && frozen) {
    d.fail_era = era;
    d.fail_ctx = ctx;
    d.fail_quiet = quiet > 0;
  }
  return r;
}

// Evaluates root after the definitions it needs, with a stack of its own instead of recursion. For
// A = B+1, B = C+1, C = 5 it pushes A, B and C, then evaluates C, B and A, each finding its parts
// ready.
auto Asm::settle(Def& root, int ctx) -> void {
  struct Frame {
    Def* d;
    int ctx;
    std::vector<std::pair<Def*, int>> deps;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto push = [&](Def* d, int c) {
    settling[{d, c}].first = Settle::OnStack;
    Frame f{d, c, {}, 0};
    dependencies(d->e, c, f.deps);
    stack.push_back(std::move(f));
  };
  push(&root, ctx);
  while (!stack.empty()) {
    // This reference dies when push grows the vector, so the loop must go round again straight
    // after a push.
    Frame& f = stack.back();
    if (f.next < f.deps.size()) {
      auto [dd, dc] = f.deps[f.next++];
      DefVal k;
      // Kept, done, or on the stack (a cycle, reported when it is met).
      if (kept(*dd, dc, k) || settling.count({dd, dc})) continue;
      push(dd, dc);
      continue;
    }
    DefVal r = evaluate_def(*f.d, f.ctx);
    settling[{f.d, f.ctx}] = {Settle::Done, r};
    stack.pop_back();
  }
}

// The outermost call runs settle; calls made during it find in_settle set and read the settling
// map instead. An entry still on the stack there means a cycle: with a = b and b = a, evaluating b
// meets a unfinished and reports it. On failure out and used are left alone.
auto Asm::def_value(Def& d, int ctx, const std::string& n, const Pos& pos, Val& out, bool& used) -> bool {
  DefVal r;
  if (!kept(d, ctx, r)) {
    if (!in_settle) {
      in_settle = true;
      settle(d, ctx);
      // Taken from the map before it is cleared, because a result that used a label is not kept in
      // the definition.
      r = settling[{&d, ctx}].second;
      settling.clear();
      in_settle = false;
    } else {
      auto si = settling.find({&d, ctx});
      if (si == settling.end()) {
        // Not foreseen (a symbol that resolved otherwise): worked out here.
        settling[{&d, ctx}].first = Settle::OnStack;
        r = evaluate_def(d, ctx);
        settling[{&d, ctx}] = {Settle::Done, r};
      } else if (si->second.first == Settle::OnStack) {
        err(pos, quote(n) + " is defined in terms of itself");
        return false;
      } else {
        r = si->second.second;
      }
    }
  }
  if (!r.ok) return false;
  out = r.v;
  used = r.used;
  return true;
}

// Resolves a name as a label of the current section first, then as a definition. The last part
// only picks the better message for a name that is neither.
auto Asm::lookup(const ExprP& e, const Ctx& c, Val& out) -> bool {
  const std::string& n = e->name;
  if (c.sect >= 0) {
    if (e->lab_sect == c.sect) {
      out = label_value(e->lab, c);
      return true;
    }
    int k = sects[c.sect].find_label(n);
    if (k >= 0) {
      // Labels are all defined once reading ends: from then on the same
      // expression in the same section is this label.
      if (frozen) e->lab_sect = c.sect, e->lab = k;
      out = label_value(k, c);
      return true;
    }
  }
  auto di = defs.find(n);
  if (di != defs.end()) {
    Def& d = di->second;
    bool used = false;
    bool ok = def_value(d, d.section >= 0 ? d.section : c.sect, n, e->pos, out, used);
    if (!ok) return false;
    // Label use is passed up to the asker, so that size_number notices a label hidden behind a
    // definition. An address has meaning only within its own section, hence the refusal across
    // sections.
    if (used) {
      if (c.used_label) *c.used_label = true;
      if (d.section >= 0 && d.section != c.sect) {
        err(e->pos, quote(n) + " depends on labels of another section; labels are local to their section");
        return false;
      }
    }
    if (d.global && out.addr) {
      err(e->pos, "global " + quote(n) + " must be a number, not an address");
      return false;
    }
    return true;
  }
  auto ls = label_sections.find(n);
  if (ls != label_sections.end()) {
    for (int s : ls->second) {
      if (s != c.sect) {
        err(e->pos, "label " + quote(n) + " belongs to section " + std::to_string(s + 1) +
                        "; labels are local to their section");
        return false;
      }
    }
  }
  err(e->pos, "undefined symbol " + quote(n));
  return false;
}

// Reads a number that decides a size. Label addresses depend on sizes, so a label here would be
// circular, even in a difference such as end-start that comes out as a plain number. The flag sits
// in a copy of the context, so the caller's own is not touched.
auto Asm::size_number(const Operand& o, const Ctx& c, int64_t lo, int64_t hi, std::string_view what, int64_t& v) -> bool {
  bool used = false;
  Ctx cc = c;
  cc.used_label = &used;
  if (!number(o, cc, lo, hi, what, v)) return false;
  if (used) {
    err(o.pos, std::string(what) + " may not depend on labels");
    return false;
  }
  return true;
}

auto Asm::address_val(const Val& x, const Pos& p, std::string_view what, std::string_view what2, int64_t& v)
    -> bool {
  if (!x.addr) {
    err(p, std::string(what) + std::string(what2) + " must be an address (a label, or . plus a number), not the number " + std::to_string(x.v));
    return false;
  }
  v = x.v;
  return true;
}

}  // namespace omasm_impl
