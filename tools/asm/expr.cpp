// Expressions: parsing them and evaluating them against the symbols.
#include "tools/asm/asm.h"

namespace omasm_impl {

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
    ExprP a = primary(c);
    if (!a) return nullptr;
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

auto Asm::prec(const std::string& op) -> int {
  if (op == "|") return 1;
  if (op == "^") return 2;
  if (op == "&") return 3;
  if (op == "<<" || op == ">>") return 4;
  if (op == "+" || op == "-") return 5;
  if (op == "*" || op == "/" || op == "%") return 6;
  return 0;
}

auto Asm::binary(Cursor& c, int minprec) -> ExprP {
  ExprP l = primary(c);
  if (!l) return nullptr;
  for (int terms = 0;; terms++) {
    const Tok* t = c.peek();
    if (!t || t->k != TK::Punct) break;
    int p = prec(t->s);
    if (p == 0 || p < minprec) break;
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
    case Expr::Un: {
      Val a;
      if (!eval(e->a, c, a)) return false;
      out.addr = false;
      out.v = e->name == "-" ? (int64_t)(0 - (uint64_t)a.v) : ~a.v;
      return true;
    }
    case Expr::Bin: {
      Val a, b;
      bool oka = eval(e->a, c, a);
      bool okb = eval(e->b, c, b);
      if (!oka || !okb) return false;
      const std::string& o = e->name;
      uint64_t x = (uint64_t)a.v, y = (uint64_t)b.v;
      out.addr = false;
      if (o == "+") {
        out.v = (int64_t)(x + y);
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

auto Asm::lookup(const ExprP& e, const Ctx& c, Val& out) -> bool {
  const std::string& n = e->name;
  if (c.sect >= 0) {
    auto& labs = sects[c.sect].labels;
    auto li = labs.find(n);
    if (li != labs.end()) {
      if (c.used_label) *c.used_label = true;
      const Lab& l = li->second;
      // Before its first placement a label is guessed to lie right here,
      // which keeps first guesses of reach short.
      out = {l.bound ? l.cur : l.known ? l.prev : (c.here_ok ? c.here : 0), true};
      return true;
    }
  }
  auto di = defs.find(n);
  if (di != defs.end()) {
    Def& d = di->second;
    if (d.busy) {
      err(e->pos, quote(n) + " is defined in terms of itself");
      return false;
    }
    d.busy = true;
    bool used = false;
    Ctx dc;
    dc.sect = d.section >= 0 ? d.section : c.sect;
    dc.used_label = &used;
    bool ok = eval(d.e, dc, out);
    d.busy = false;
    if (!ok) return false;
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
  for (size_t s = 0; s < sects.size(); s++) {
    if ((int)s != c.sect && sects[s].labels.count(n)) {
      err(e->pos, "label " + quote(n) + " belongs to section " + std::to_string(s + 1) +
                      "; labels are local to their section");
      return false;
    }
  }
  err(e->pos, "undefined symbol " + quote(n));
  return false;
}

auto Asm::size_number(const Operand& o, const Ctx& c, int64_t lo, int64_t hi, const std::string& what, int64_t& v) -> bool {
  bool used = false;
  Ctx cc = c;
  cc.used_label = &used;
  if (!number(o, cc, lo, hi, what, v)) return false;
  if (used) {
    err(o.pos, what + " may not depend on labels");
    return false;
  }
  return true;
}

auto Asm::address(const ExprP& e, const Pos& p, const Ctx& c, const std::string& what, int64_t& v) -> bool {
  Val x;
  if (!eval(e, c, x)) return false;
  if (!x.addr) {
    err(p, what + " must be an address (a label, or . plus a number), not the number " + std::to_string(x.v));
    return false;
  }
  v = x.v;
  return true;
}

}  // namespace omasm_impl
