// velc's parser: tokens to the syntax tree. Expressions are parsed by
// precedence climbing over one table of binding powers; statements by
// recursive descent with explicit depth limits. After a syntax error the
// parser skips to the end of the statement and goes on, so one slip gives
// one message.
#include <array>

#include "tools/velc/ast.h"

namespace velc {

namespace {

// Binding powers, from the loosest to the tightest.
enum Bp { kNone = 0, kTernary = 1, kOr, kAnd, kCompare, kBitOr, kBitXor, kBitAnd, kShift, kAdd, kMul, kPrefix, kPostfix };

// One row ties an infix token to the operator stored in the tree and to the binding power that
// expr() compares with its minimum.
struct Infix {
  T tok;
  Op op;
  int bp;
};
const Infix kInfix[] = {
    {T::OrOr, Op::LOr, kOr},      {T::AndAnd, Op::LAnd, kAnd},
    {T::Eq, Op::Eq, kCompare},    {T::Ne, Op::Ne, kCompare},   {T::Lt, Op::Lt, kCompare},
    {T::Le, Op::Le, kCompare},    {T::Gt, Op::Gt, kCompare},   {T::Ge, Op::Ge, kCompare},
    {T::Pipe, Op::Or, kBitOr},    {T::Caret, Op::Xor, kBitXor}, {T::Amp, Op::And, kBitAnd},
    {T::Shl, Op::Shl, kShift},    {T::Shr, Op::Shr, kShift},
    {T::Plus, Op::Add, kAdd},     {T::Minus, Op::Sub, kAdd},
    {T::Star, Op::Mul, kMul},     {T::Slash, Op::Div, kMul},   {T::Percent, Op::Rem, kMul},
};

// The infix operator of each token kind, or null: looked up after every
// operand, so by a table.
struct InfixTable {
  // Indexing by a uint8_t cannot leave the 256 entries, so no bounds check is needed, but it also
  // means that two token kinds must not share a low byte. The entries point into kInfix, and kinds
  // without an infix meaning stay null.
  const Infix* of[256] = {};
  InfixTable() {
    for (auto& i : kInfix) of[(uint8_t)i.tok] = &i;
  }
};
const InfixTable kInfixOf;
const Infix* infix_of(T k) { return kInfixOf.of[(uint8_t)k]; }

struct AssignOp {
  T tok;
  Op op;
};
// The compound assignments, each with the binary operator it applies. They are absent from kInfix,
// so expression() stops in front of them and statement() can look for them there.
const AssignOp kAssignOps[] = {
    {T::PlusEq, Op::Add}, {T::MinusEq, Op::Sub}, {T::StarEq, Op::Mul}, {T::SlashEq, Op::Div},
    {T::PercentEq, Op::Rem}, {T::AmpEq, Op::And}, {T::PipeEq, Op::Or}, {T::CaretEq, Op::Xor},
    {T::ShlEq, Op::Shl}, {T::ShrEq, Op::Shr},
};

// Used by expr() to refuse chains such as a < b < c.
bool is_compare(Op o) { return o == Op::Eq || o == Op::Ne || o == Op::Lt || o == Op::Le || o == Op::Gt || o == Op::Ge; }

// Thrown once the message has been recorded. block() catches it for one statement and step() for
// one top-level declaration, and parsing goes on from there.
struct SyntaxError {};
// Ends the parse. block() lets it pass, so it unwinds all the nested calls up to step(), which
// sets stopped. Besides nesting limits, block() throws it when there are too many diagnostics.
struct TooDeep {};

// Has no constructor: parse() and DeclParser fill it as an aggregate from the tokens, arena,
// diagnostics and file index. Those four members must stay first and in this order, and any new
// state needs a default value after them.
struct Parser {
  Tokens& t;
  Arena& ar;
  Diags& d;
  int file_index;
  size_t i = 0;
  int expr_depth = 0;
  int block_depth = 0;

  const Token& cur() { return t[i]; }
  Pos pos_of(const Token& x) const { return Pos{file_index, x.line, x.col}; }
  T kind() { return t[i].kind; }
  bool at(T k) { return t[i].kind == k; }
  // Never moves past End, so cur() stays valid at the end of the file and loops have to test for
  // End themselves. Callers go on using the returned token after the index has moved, as primary()
  // does when it reads x.num, so advancing must not invalidate it.
  const Token& next() {
    const Token& x = t[i];
    if (x.kind != T::End) i++;
    return x;
  }
  bool accept(T k) {
    if (!at(k)) return false;
    next();
    return true;
  }
  std::string describe(const Token& x) {
    switch (x.kind) {
      case T::Name: return "'" + std::string(x.text()) + "'";
      case T::Num: return "a number";
      case T::Str: return "a string";
      case T::End: return "the end of the file";
      default: return std::string("'") + token_name(x.kind) + "'";
    }
  }
  // Reports at the current token, not at the start of the statement, so call it before consuming
  // the token that is wrong. As it does not return, the switch cases that end in it need no break.
  [[noreturn]] void fail(const std::string& msg) {
    d.error(pos_of(cur()), msg);
    throw SyntaxError{};
  }
  const Token& expect(T k, const char* what) {
    if (!at(k)) fail(std::string("expected ") + what + ", found " + describe(cur()));
    return next();
  }
  std::string name(const char* what) { return std::string(expect(T::Name, what).text()); }
  // A missing ';' before something that can only start a new statement is
  // reported and taken as written, so that the statement is kept.
  void expect_semi(const char* what) {
    if (accept(T::Semi)) return;
    switch (kind()) {
      case T::Var: case T::If: case T::While: case T::Loop: case T::For: case T::Return:
      case T::Break: case T::Continue: case T::Switch: case T::RBrace:
        d.error(pos_of(cur()), std::string("expected ") + what + ", found " + describe(cur()));
        return;
      default:
        // The ';' is known to be missing here, so this call throws, and the statement is dropped.
        // With x = 1 return x; the 'return' case above keeps the assignment, whereas a = b c = d;
        // ends up here because of the name c.
        expect(T::Semi, what);
    }
  }

  // ---- expressions ----
  struct Depth {
    Parser& p;
    explicit Depth(Parser& q) : p(q) {
      if (++p.expr_depth > kMaxExprDepth) {
        p.d.error(p.pos_of(p.cur()), "expression nested too deeply (more than " + std::to_string(kMaxExprDepth) + " levels)");
        throw TooDeep{};
      }
    }
    ~Depth() { p.expr_depth--; }
  };

  Expr* primary() {
    const Token& x = cur();
    Pos p = pos_of(x);
    switch (x.kind) {
      case T::Num: {
        next();
        Expr* e = ar.expr(EK::Num, p);
        e->num = x.num;
        return e;
      }
      case T::True:
      case T::False: {
        next();
        Expr* e = ar.expr(EK::Num, p);
        // There is no boolean node: true becomes the number 0xFFFFFFFF, with all 32 bits set, and
        // false becomes 0, both of the same kind as a written number.
        e->num = x.kind == T::True ? 0xFFFFFFFFu : 0;
        return e;
      }
      case T::Str: {
        next();
        Expr* e = ar.expr(EK::Str, p);
        e->text = x.text();
        return e;
      }
      case T::Name: {
        next();
        Expr* e = ar.expr(EK::Name, p);
        e->text = x.text();
        return e;
      }
      case T::LParen: {
        next();
        Expr* e = expr(kNone);
        expect(T::RParen, "')'");
        // Parentheses get no node of their own, only this mark on the inner one. It is what lets
        // (a < b) == c through the chaining test in expr(), while a < b == c is refused.
        e->paren = true;
        // A pair of parentheses still costs one level of height. The test comes before the
        // increment, so the height stays within kMaxExprDepth.
        if (e->height + 1 > kMaxExprDepth) too_deep(p);
        e->height++;
        return e;
      }
      case T::Minus:
      case T::Bang:
      case T::Tilde:
      case T::At: {
        // A run such as - - - x recurses between unary() and primary() without passing through
        // expr(), so the guard there would not count it.
        Depth guard(*this);  // a prefix operator nests like a parenthesis
        next();
        Expr* e = ar.expr(EK::Unary, p);
        e->op = x.kind == T::Minus ? Op::Neg : x.kind == T::Bang ? Op::Not : x.kind == T::Tilde ? Op::Cpl : Op::Addr;
        // The operand takes its postfix parts first, so -f(x) negates the result of the call. It
        // takes no infix operator, so -a * b is (-a) * b.
        e->a = unary();
        grow(e, e->a);
        return e;
      }
      default:
        fail("expected an expression, found " + describe(x));
    }
  }

  // The tree's height is bounded like the parser's recursion, so that the
  // code generator, which recurses over the tree, is bounded too (a long
  // chain such as a+b+c+... is built by a loop, not by recursion).
  [[noreturn]] void too_deep(Pos p) {
    d.error(p, "expression nested too deeply (more than " + std::to_string(kMaxExprDepth) + " levels)");
    throw TooDeep{};
  }
  // Takes the child's height as it is now, and later changes to the child do not reach the parent,
  // so call it when the child is complete. In a + b + c each '+' wraps the tree so far and adds
  // one level, though expr_depth does not rise with the length of the chain.
  void grow(Expr* parent, Expr* child) {
    if (child->height + 1 > parent->height) parent->height = child->height + 1;
    if (parent->height > kMaxExprDepth) too_deep(parent->pos);
  }

  // A prefix operand: a primary with its postfix calls and indexes.
  Expr* unary() {
    Expr* e = primary();
    for (;;) {
      // The node gets the position of its '(' or '[', not that of the expression before it.
      Pos p = pos_of(cur());
      if (accept(T::LParen)) {
        Expr* c = ar.expr(EK::Call, p);
        c->a = e;
        // The callee counts too: in f(1)(2)(3) each call wraps the one before, so the height grows
        // with every turn of this loop although nothing recurses.
        grow(c, e);
        if (!at(T::RParen)) {
          do {
            c->args->push_back(expr(kNone));
            grow(c, c->args->back());
          } while (accept(T::Comma));
        }
        expect(T::RParen, "')' or ',' in the argument list");
        e = c;
      } else if (accept(T::LBrack)) {
        Expr* x = ar.expr(EK::Index, p);
        x->a = e;
        x->b = expr(kNone);
        expect(T::RBrack, "']'");
        grow(x, e);
        grow(x, x->b);
        e = x;
      } else {
        return e;
      }
    }
  }

  // Parses an operand and then all operators that bind at least as tightly as min_bp; looser ones
  // are left for the caller. In a - b * c, '-' (9) asks for its right side with minimum 10, '*'
  // (10) is taken there, and the result is a - (b * c). Comparisons (4) are looser than the bit
  // operators (5 to 7), so a & 1 == 0 means (a & 1) == 0.
  Expr* expr(int min_bp) {
    Depth guard(*this);
    Expr* left = unary();
    for (;;) {
      const Token& op = cur();
      if (op.kind == T::Quest) {
        // The right side of an infix operator is parsed with a minimum of at least 3, so it
        // returns here and the whole infix expression becomes the condition: a || b ? c : d is (a
        // || b) ? c : d.
        if (kTernary < min_bp) return left;
        next();
        Expr* c = ar.expr(EK::Cond, pos_of(op));
        c->a = left;
        c->b = expr(kNone);
        expect(T::Colon, "':' in the conditional expression");
        // The same power without the + 1 lets the last branch take another '?', so a ? b : c ? d :
        // e is a ? b : (c ? d : e).
        c->c = expr(kTernary);  // right-associative
        grow(c, c->a);
        grow(c, c->b);
        grow(c, c->c);
        left = c;
        continue;
      }
      const Infix* in = infix_of(op.kind);
      if (!in || in->bp < min_bp) return left;
      if (is_compare(in->op) && left->kind == EK::Binary && is_compare(left->op) && !left->paren)
        fail(std::string("comparisons do not chain: put the comparison before '") + token_name(op.kind) +
             "' in parentheses");
      next();
      Expr* b = ar.expr(EK::Binary, pos_of(op));
      b->op = in->op;
      b->a = left;
      // One more than the operator's own power makes it left-associative. In a - b - c the right
      // side is parsed with minimum 10, so it returns b at the second '-' (9), and the loop then
      // builds (a - b) - c.
      b->b = expr(in->bp + 1);
      grow(b, b->a);
      grow(b, b->b);
      if (is_compare(in->op) && b->b->kind == EK::Binary && is_compare(b->b->op) && !b->b->paren)
        fail("comparisons do not chain: put one of them in parentheses");
      left = b;
    }
  }

  Expr* expression() { return expr(kNone); }

  // ---- statements ----
  Block block() {
    expect(T::LBrace, "'{'");
    if (++block_depth > kMaxBlockDepth) {
      // The '{' has already been consumed, so the message points one token back.
      d.error(pos_of(t[i - 1]), "blocks nested too deeply (more than " + std::to_string(kMaxBlockDepth) + " levels)");
      throw TooDeep{};
    }
    Block b;
    while (!at(T::RBrace) && !at(T::End)) {
      size_t before = i;
      try {
        Stmt* s = statement();
        if (s) b.push_back(s);
      } catch (SyntaxError&) {
        sync();
      }
      // Reuses TooDeep because a SyntaxError would be caught by the enclosing block, which would
      // then carry on.
      if (d.too_many) throw TooDeep{};
      // A turn that consumed nothing would repeat forever, so one token is dropped.
      if (i == before) next();
    }
    // Lowered before the '}' is demanded, so that a missing brace, which throws, still leaves the
    // count balanced for whoever catches the error.
    block_depth--;
    expect(T::RBrace, "'}'");
    return b;
  }

  // Skips to the end of the statement in error: past the next ';' of this
  // nesting level, or up to a '}' that closes the enclosing block.
  void sync() {
    int depth = 0;
    while (!at(T::End)) {
      if (at(T::LBrace)) depth++;
      else if (at(T::RBrace)) {
        if (depth == 0) return;
        depth--;
        if (depth == 0) {
          next();
          return;
        }
      } else if (at(T::Semi) && depth == 0) {
        next();
        return;
      }
      next();
    }
  }

  Stmt* statement() {
    const Token& x = cur();
    Pos p = pos_of(x);
    switch (x.kind) {
      case T::Var: {
        next();
        std::string n = name("a name after 'var'");
        if (accept(T::LBrack)) {
          Stmt* s = ar.stmt(SK::VarVec, p);
          s->name = n;
          s->e = expression();
          expect(T::RBrack, "']'");
          expect(T::Semi, "';'");
          return s;
        }
        Stmt* s = ar.stmt(SK::Var, p);
        s->name = n;
        if (accept(T::Assign)) s->e = expression();
        // Tested before expect_semi(), which would otherwise report only a missing ';'.
        if (at(T::Comma)) fail("one name per 'var': write another 'var' statement");
        expect_semi("';' after the declaration");
        return s;
      }
      case T::If: {
        next();
        Stmt* s = ar.stmt(SK::If, p);
        Expr* c = expression();
        // The condition is parsed into c first, as a separate step, and the arm then pairs it with
        // the block that follows. The arms keep the source order.
        s->arms->push_back({c, block()});
        while (at(T::Else)) {  // else-if chains are a list, not nested statements
          next();
          if (accept(T::If)) {
            Expr* c2 = expression();
            s->arms->push_back({c2, block()});
          } else {
            s->has_else = true;
            s->body = block();
            break;
          }
        }
        return s;
      }
      case T::While: {
        next();
        Stmt* s = ar.stmt(SK::While, p);
        s->e = expression();
        s->body = block();
        return s;
      }
      case T::Loop: {
        next();
        Stmt* s = ar.stmt(SK::Loop, p);
        s->body = block();
        return s;
      }
      case T::For: {
        next();
        Stmt* s = ar.stmt(SK::For, p);
        s->name = name("the loop variable's name after 'for'");
        expect(T::In, "'in'");
        s->e = expression();
        expect(T::DotDot, "'..' in the range");
        s->e2 = expression();
        if (accept(T::Step)) s->step = expression();
        s->body = block();
        return s;
      }
      case T::Break:
      case T::Continue: {
        next();
        Stmt* s = ar.stmt(x.kind == T::Break ? SK::Break : SK::Continue, p);
        expect(T::Semi, "';'");
        return s;
      }
      case T::Return: {
        next();
        Stmt* s = ar.stmt(SK::Return, p);
        if (!at(T::Semi)) s->e = expression();
        expect_semi("';' after the return value");
        return s;
      }
      case T::Switch: {
        next();
        Stmt* s = ar.stmt(SK::Switch, p);
        s->e = expression();
        expect(T::LBrace, "'{' after the switch value");
        // The test for End keeps an unclosed switch from looping; the expect() after the loop then
        // reports the missing '}'.
        while (!at(T::RBrace) && !at(T::End)) {
          Case c;
          c.pos = pos_of(cur());
          if (accept(T::Case)) {
            // One case may list several labels before its block, as in case 1, 2 { ... }. A
            // default leaves labels empty.
            do {
              c.labels.push_back(expression());
            } while (accept(T::Comma));
          } else if (!accept(T::Default)) {
            fail("expected 'case', 'default' or '}' in the switch, found " + describe(cur()));
          }
          c.body = block();
          s->cases->push_back(std::move(c));
        }
        expect(T::RBrace, "'}'");
        return s;
      }
      case T::LBrace: {
        Stmt* s = ar.stmt(SK::Block, p);
        s->body = block();
        return s;
      }
      case T::Semi:
        fail("empty statement: a lone ';'");
      case T::Else:
        fail("'else' without 'if'");
      case T::Fn:
      case T::Global:
      case T::Const:
      case T::Static:
      case T::Import:
        fail(std::string("'") + token_name(x.kind) + "' declarations belong at the top level, outside functions");
      default:
        break;
    }
    // An assignment or a call.
    Expr* target = expression();
    if (!at(T::Semi)) {
      for (auto& ao : kAssignOps) {
        if (at(ao.tok)) {
          next();
          Stmt* s = ar.stmt(SK::Assign, p);
          s->target = target;
          // e holds only the right side: x += 2 gives target x, op Add and e 2.
          s->compound = true;
          s->op = ao.op;
          s->e = expression();
          expect_semi("';' after the assignment");
          return s;
        }
      }
      if (accept(T::Assign)) {
        Stmt* s = ar.stmt(SK::Assign, p);
        s->target = target;
        s->e = expression();
        expect_semi("';' after the assignment");
        return s;
      }
      if (at(T::Eq)) fail("'==' compares; write '=' to assign");
    }
    if (target->kind != EK::Call) {
      // Reported at the start of the statement, whereas fail() would point at the token after it.
      d.error(p, "only a call can stand alone as a statement; this value is not used");
      throw SyntaxError{};
    }
    Stmt* s = ar.stmt(SK::Call, p);
    s->e = target;
    expect_semi("';' after the call");
    return s;
  }

  // ---- top level ----
  void name_list(DK kind, std::vector<Decl*>& out) {
    do {
      Pos p = pos_of(cur());
      std::string n = name("a name");
      if (kind == DK::Static) {
        if (accept(T::LBrack)) {
          Decl* dd = ar.decl(DK::StaticBuf, p);
          dd->name = n;
          dd->value = expression();
          expect(T::RBrack, "']'");
          out.push_back(dd);
          // In a do-while loop this jumps to the accept(T::Comma) test, so the list goes on to its
          // next name.
          continue;
        }
        Decl* dd = ar.decl(DK::Static, p);
        dd->name = n;
        if (accept(T::Assign)) {
          if (accept(T::LBrack)) {
            dd->kind = DK::StaticVec;
            if (!at(T::RBrack)) {
              do {
                if (at(T::RBrack)) break;  // a trailing comma
                dd->items.push_back(expression());
              } while (accept(T::Comma));
            }
            expect(T::RBrack, "']' or ',' in the vector");
          } else {
            dd->value = expression();
          }
        }
        out.push_back(dd);
        continue;
      }
      Decl* dd = ar.decl(kind, p);
      dd->name = n;
      expect(T::Assign, kind == DK::Global ? "'=' and the global's number" : "'=' and the constant's value");
      dd->value = expression();
      out.push_back(dd);
    } while (accept(T::Comma));
    expect(T::Semi, "';' after the declaration");
  }

  Decl* function() {
    Pos p = pos_of(cur());
    next();
    Decl* f = ar.decl(DK::Fn, p);
    f->name = name("the function's name after 'fn'");
    expect(T::LParen, "'(' after the function's name");
    if (!at(T::RParen)) {
      do {
        f->param_pos.push_back(pos_of(cur()));
        f->params.push_back(name("a parameter name"));
      } while (accept(T::Comma));
    }
    expect(T::RParen, "')' or ',' in the parameter list");
    // Checked here for a message that names the function's body; block() would only say that it
    // expected '{'.
    if (!at(T::LBrace)) fail("expected '{' and the function's body, found " + describe(cur()));
    f->body = block();
    // block() has just consumed the closing '}', so the token before the current one marks the end
    // of the function.
    f->end_pos = pos_of(t[i - 1]);
    return f;
  }

  std::vector<Decl*> file() {
    std::vector<Decl*> out;
    while (step(out)) {
    }
    return out;
  }

  // One top-level statement: its declarations go to out. False at the end
  // of the file, or once parsing has stopped.
  bool stopped = false;
  bool step(std::vector<Decl*>& out) {
    if (stopped || at(T::End)) return false;
    {
      size_t before = i;
      try {
        switch (kind()) {
          case T::Import: {
            Pos p = pos_of(next());
            const Token& s = expect(T::Str, "a file name in double quotes after 'import'");
            Decl* dd = ar.decl(DK::Import, p);
            dd->name = s.text();
            // The position moves from the 'import' word to the string, so that it marks the file
            // name.
            dd->pos = pos_of(s);
            expect(T::Semi, "';' after the import");
            out.push_back(dd);
            break;
          }
          case T::Global: next(); name_list(DK::Global, out); break;
          case T::Const: next(); name_list(DK::Const, out); break;
          case T::Static: next(); name_list(DK::Static, out); break;
          case T::Fn: out.push_back(function()); break;
          case T::Name:
            // 'export' is a word of its own only before 'static' at the top
            // level, so it stays free as a name everywhere else.
            if (cur().text() == "export" && t[i + 1].kind == T::Static) {
              next();
              next();
              // out may already hold earlier declarations, so only those added by this list are
              // marked as exported.
              size_t first = out.size();
              name_list(DK::Static, out);
              for (size_t k = first; k < out.size(); k++) out[k]->exported = true;
              break;
            }
            fail("expected a declaration (fn, global, const, static or import), found " + describe(cur()));
          case T::Var:
            fail("'var' declares a local inside a function; at the top level use 'static'");
          default:
            fail("expected a declaration (fn, global, const, static or import), found " + describe(cur()));
        }
      } catch (SyntaxError&) {
        // Skip to the next top-level declaration.
        while (!at(T::End) && !at(T::Fn) && !at(T::Global) && !at(T::Const) && !at(T::Static) &&
               !at(T::Import) && !(at(T::Name) && cur().text() == "export" && t[i + 1].kind == T::Static))
          next();
      } catch (TooDeep&) {
        stopped = true;
        return false;
      }
      // Unlike TooDeep, this still returns true, so the caller gets what this step has added to
      // out; the next call returns false.
      if (d.too_many) stopped = true;
      else if (i == before) next();
    }
    return true;
  }
};

}  // namespace

std::vector<Decl*> parse(Tokens& toks, int file, Arena& arena, Diags& d) {
  Parser p{toks, arena, d, file};
  return p.file();
}

// Holds the Parser, a type of the unnamed namespace above, so that the class's declaration need
// not mention it.
struct DeclParser::Impl {
  Parser p;
};

DeclParser::DeclParser(Tokens& toks, int file, Arena& arena, Diags& d)
    : impl_(new Impl{Parser{toks, arena, d, file}}) {}

DeclParser::~DeclParser() = default;

// Parses one top-level statement per call. A true result may come with nothing added to out, for
// instance after a syntax error, so callers must go by the result and not by the size of out.
bool DeclParser::next(std::vector<Decl*>& out) {
  Parser& p = impl_->p;
  // Between statements the parser looks back one token at most.
  if (p.i > 0) p.t.release_before(p.i - 1);
  return p.step(out);
}

// Finds the functions by scanning bytes, without tokens or a tree. Only an fn outside all braces
// counts, but literals, comments and line feeds are followed everywhere, so that a brace in a
// string does not change the depth and the line numbers stay right.
std::vector<FnHead> fn_heads(const std::string& text, int file) {
  // What each byte can start: 1 a name or number, 2 a line feed, 3 a
  // comment, 4 a literal, 5 and 6 braces, 7 the end (the string's NUL, or a
  // NUL byte in the text); 0 nothing of interest. Inside braces only names
  // are of no interest.
  struct Kinds {
    uint8_t top[256] = {}, inside[256] = {};
    Kinds() {
      for (int c = 0; c < 256; c++)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') top[c] = 1;
      for (uint8_t* k : {top, inside}) k['\n'] = 2, k['/'] = 3, k['"'] = 4, k['\''] = 4, k['{'] = 5, k['}'] = 6, k[0] = 7;
    }
  };
  static const Kinds kinds;
  auto name_start = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  std::vector<FnHead> heads;
  const unsigned char* s = (const unsigned char*)text.c_str();
  const size_t n = text.size();
  int depth = 0, line = 1;
  size_t line_start = 0;
  size_t i = 0;
  while (i < n) {
    // Chosen anew on each turn, since a turn handles at most one brace and depth cannot change in
    // between.
    const uint8_t* kind = depth == 0 ? kinds.top : kinds.inside;
    while (kind[s[i]] == 0) i++;  // stops at the NUL after the text at the latest
    unsigned char c = s[i];
    switch (kind[c]) {
      case 1: {
        size_t st = i;
        // Takes the whole run of letters, digits and underscores, so the fn in defn or fn2 is not
        // mistaken for the keyword.
        do i++;
        while (kind[s[i]] == 1);
        if (i - st == 2 && s[st] == 'f' && s[st + 1] == 'n') {
          // Recorded before the blanks are skipped, because a line feed between fn and the name
          // changes line and line_start. Columns count from 1.
          Pos at{file, line, (int)(st - line_start) + 1};
          size_t k = i;
          for (; s[k] == ' ' || s[k] == '\t' || s[k] == '\r' || s[k] == '\n'; k++)
            if (s[k] == '\n') line++, line_start = k + 1;
          if (name_start(s[k])) {
            size_t e = k;
            while (kind[s[e]] == 1) e++;
            heads.push_back({std::string((const char*)s + k, e - k), at});
            i = e;
          } else {
            // Line feeds up to k are already counted, so the scan must resume there and not right
            // after fn, or they would be counted twice.
            i = k;
          }
        }
        break;
      }
      case 2: line++, line_start = ++i; break;
      case 3:
        // A line comment stops in front of its line feed, leaving it for case 2 to count, while a
        // block comment counts its own. An unclosed block comment leaves i beyond n, which ends
        // the outer loop.
        if (s[i + 1] == '/') {
          while (i < n && s[i] != '\n') i++;
        } else if (s[i + 1] == '*') {
          for (i += 2; i < n && !(s[i] == '*' && s[i + 1] == '/'); i++)
            if (s[i] == '\n') line++, line_start = i + 1;
          i += 2;
        } else {
          i++;
        }
        break;
      case 4:
        // A literal ends at the same quote it began with or at the end of the line. A backslash
        // skips the next byte, so "a\"b" is one literal, but it never skips a line feed, which
        // case 2 still has to count.
        for (i++; i < n && s[i] != c && s[i] != '\n'; i++)
          if (s[i] == '\\' && i + 1 < n && s[i + 1] != '\n') i++;
        if (i < n && s[i] == c) i++;
        break;
      case 5: depth++, i++; break;
      case 6: depth--, i++; break;
      default: i++; break;  // a NUL byte inside the text
    }
  }
  return heads;
}

}  // namespace velc
