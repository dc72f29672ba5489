// Constant folding with the machine's wrapping rules: what the machine
// would compute, including division of the most negative word by -1 and
// shifts by any count. The answers are kept in the tree, so each node is
// folded once however often the generator asks.
#include "tools/velc/resolve.h"

namespace velc {

// Works out constant expressions on 32-bit words. fold answers from the state kept in the node (1
// constant, 2 not) or calls fold_node, which folds the operands through fold again, so each
// subtree keeps its own answer. Names must be bound before the first call, because a kept answer
// is not worked out again when a symbol changes. Passing a Diags bypasses the kept answer and
// reports why an expression is not constant.
uint32_t shift_left(uint32_t v, uint32_t count) {
  int32_t s = (int32_t)count;
  uint32_t amt = s > 31 ? 32 : s >= 0 ? (uint32_t)s : (count & 255);
  return amt >= 32 ? 0 : v << amt;
}
uint32_t shift_right(uint32_t v, uint32_t count) {
  int32_t s = (int32_t)count;
  // A negative count uses its low byte: 0x80000003 shifts by 3, while -1 gives 255 and so the
  // result 0. Counts of 32 or more are caught below because C++ leaves such a shift undefined.
  uint32_t amt = s > 31 ? 32 : s >= 0 ? (uint32_t)s : (count & 255);
  return amt >= 32 ? 0 : v >> amt;
}

namespace {

bool builtin_name(std::string_view n) { return n == "byte" || n == "setbyte" || n == "sys" || n == "sysframe"; }

bool fold_node(Expr* e, uint32_t& v, Diags* report);

}  // namespace

// A declaration of the same name hides the built-in, so the symbol must be null.
bool is_builtin(const Expr* e) { return e->kind == EK::Name && !e->sym && e->temp_slot < 0 && builtin_name(e->text); }

// A report asks again from the top, so that every error below is said.
bool fold(Expr* e, uint32_t& v, Diags* report) {
  if (!report && e->fold_state) {
    v = e->fold_value;
    return e->fold_state == 1;
  }
  bool ok = fold_node(e, v, report);
  // A failed reporting run is not stored, so a later report starts afresh.
  if (!report || ok) {
    e->fold_state = ok ? 1 : 2;
    e->fold_value = v;
  }
  return ok;
}

namespace {

bool fold_node(Expr* e, uint32_t& v, Diags* report) {
  switch (e->kind) {
    case EK::Num: v = e->num; return true;
    case EK::Name: {
      Sym* s = e->sym;
      if (s && s->kind == SymK::Const) {
        v = s->value;
        return true;
      }
      if (report) {
        if (!s && e->temp_slot < 0 && !builtin_name(e->text)) report->error(e->pos, "'" + std::string(e->text) + "' is not declared");
        else if (s && (s->kind == SymK::StaticVec || s->kind == SymK::LocalVec))
          report->error(e->pos, "'" + std::string(e->text) + "' is a vector whose address is known only when the program runs: it is not a constant");
        else report->error(e->pos, "'" + std::string(e->text) + "' is not a constant");
      }
      return false;
    }
    case EK::Str:
      if (report) report->error(e->pos, "a string is not a constant here");
      return false;
    case EK::Call:
    case EK::Index:
      if (report) report->error(e->pos, "not a constant expression");
      return false;
    case EK::Unary: {
      if (e->op == Op::Addr) {
        if (report) report->error(e->pos, "an address is not a constant");
        return false;
      }
      uint32_t a;
      if (!fold(e->a, a, report)) return false;
      // Negating 0x80000000 wraps to itself. Logical not gives all ones for 0 and 0 for anything
      // else.
      v = e->op == Op::Neg ? 0u - a : e->op == Op::Cpl ? ~a : (a == 0 ? 0xFFFFFFFFu : 0);
      return true;
    }
    case EK::Cond: {
      uint32_t c, x, y;
      if (!fold(e->a, c, report)) return false;
      // Both arms are folded, but only the chosen one may report: 1 ? 5 : 1/0 gives 5 with no
      // error.
      bool okx = fold(e->b, x, c != 0 ? report : nullptr);
      bool oky = fold(e->c, y, c == 0 ? report : nullptr);
      if (c != 0 ? !okx : !oky) return false;
      v = c != 0 ? x : y;
      return true;
    }
    case EK::Binary: {
      uint32_t a, b;
      bool oka = fold(e->a, a, report);
      // Folded even when the left side failed, so that errors on both sides are reported.
      bool okb = fold(e->b, b, report);
      if (!oka || !okb) return false;
      int32_t sa = (int32_t)a, sb = (int32_t)b;
      switch (e->op) {
        case Op::Add: v = a + b; break;
        case Op::Sub: v = a - b; break;
        case Op::Mul: v = (uint32_t)((uint64_t)a * b); break;
        case Op::Div:
        case Op::Rem:
          if (b == 0) {
            if (report) report->error(e->pos, "division by zero in a constant expression");
            return false;
          }
          // The C++ division would overflow here, so the wrapped quotient and a remainder of 0 are
          // given directly.
          if (sa == INT32_MIN && sb == -1) v = e->op == Op::Div ? a : 0;
          else v = (uint32_t)(e->op == Op::Div ? sa / sb : sa % sb);
          break;
        case Op::And: v = a & b; break;
        case Op::Or: v = a | b; break;
        case Op::Xor: v = a ^ b; break;
        case Op::Shl: v = shift_left(a, b); break;
        case Op::Shr: v = shift_right(a, b); break;
        case Op::Eq: v = a == b ? ~0u : 0; break;
        case Op::Ne: v = a != b ? ~0u : 0; break;
        case Op::Lt: v = sa < sb ? ~0u : 0; break;
        case Op::Le: v = sa <= sb ? ~0u : 0; break;
        case Op::Gt: v = sa > sb ? ~0u : 0; break;
        case Op::Ge: v = sa >= sb ? ~0u : 0; break;
        // There is no short cut: 0 && f() is not constant, since both operands had to fold above.
        case Op::LAnd: v = (a && b) ? ~0u : 0; break;
        case Op::LOr: v = (a || b) ? ~0u : 0; break;
        default: return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

}  // namespace velc
