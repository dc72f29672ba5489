// velc's names and constants, settled before any code is made: the symbols
// names mean, the table of the top-level names of every file read, the
// resolver that binds each name of a function body or a top-level
// initialiser to its symbol (Expr::sym, Stmt::sym), and constant folding
// with the machine's wrapping rules (Expr::fold_state, fold_value). The code
// generator (tools/velc/emit.h) reads what these leave in the tree and looks
// no name up by its text.
//
// Messages stay with the generator: it reports an undeclared name, a clash
// or a constant that is not one where it meets it, so that the messages
// come in the order the code is made (a repeated one, one at the place of
// the last and the cap on their number all depend on that order).
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/velc/ast.h"

namespace velc {

enum class SymK { Global, Const, Static, StaticVec, Fn, Local, LocalVec };

struct Sym {
  SymK kind;
  std::string name;
  Pos pos;
  int global = -1;       // Global: its number; Fn: the global that exports it
  uint32_t value = 0;    // Const
  std::string label;     // Static, StaticVec, Fn: the assembler label
  int lab = -1;          // its number in the program, once used
  int slot = 0;          // Local, LocalVec: frame word, given when the generator reaches the declaration
  bool fixups = false;   // Static, StaticVec: holds strings or entries set at run time
  bool exported = false; // Static, StaticVec: seen by every file of the program
  bool used = false;     // Local: read by the code made so far
  bool warn_unused = false;
  bool addr_taken = false;  // Local: its name is taken with '@' somewhere in the function
  bool assigned = false;    // Local: its name is assigned somewhere in the function
  int param = 0;         // Local: 1.. for parameters
  int depth = 0;         // Local, LocalVec: the block nesting it was declared at
  // Local, LocalVec: the declaration of the same name in the same block
  // that this one repeats, or nullptr.
  const Sym* clash = nullptr;
};

// Looks names up by the views the syntax tree holds, without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The names declared at the top level of the files read so far, each with
// the symbol it means now. Lives for the whole compilation; the generator's
// top level fills it declaration by declaration.
struct TopNames {
  std::unordered_map<std::string, Sym*, NameHash, std::equal_to<>> map;
  std::deque<Sym> syms;  // every top-level symbol ever made: exports keep the ones a name no longer means
  Sym* find(std::string_view n) const {
    auto t = map.find(n);
    return t == map.end() ? nullptr : t->second;
  }
  Sym* make(SymK k, const std::string& n, Pos p);
  void reset() {
    map.clear();
    syms.clear();
  }
};

// What the resolver learns of a function beyond the bindings in its tree.
struct FnNames {
  std::vector<Sym*> params;    // in order
  bool uses_sysframe = false;  // its body calls sysframe, which writes frame word 4
  void reset() {
    params.clear();
    uses_sysframe = false;
  }
};

// Binds names to symbols: a name in a block means the innermost local of
// that name declared before it (a local's own initialiser still sees the
// outer one), else the top-level name. The blocks open and close in the
// order the generator makes their code, so each name means here what it
// means there.
class Resolver {
 public:
  explicit Resolver(const TopNames& top) : top_(top) {}
  // Binds and folds an expression standing at the top level: a global's
  // number, a constant, a static's initialiser or size.
  void bind_top(Expr* e) { bind(e); }
  // Binds every name of f's body and declares its parameters and locals;
  // their symbols last until the next function is bound.
  void bind_function(Decl* f, FnNames& out);
  void reset();

 private:
  Sym* find(std::string_view n) const;
  void open() { scopes_.emplace_back(); }
  void close();
  Sym* declare(SymK k, const std::string& n, Pos p);
  void scan_stmt(const Stmt* s);
  void scan_expr(const Expr* e);
  void bind_block(const Block& b, bool new_scope);
  void bind_stmt(Stmt* s);
  void bind(Expr* e);

  const TopNames& top_;
  // The locals of each name, innermost last. A name stays in the table
  // with no symbol once its blocks close: most functions use the same few.
  std::unordered_map<std::string, std::vector<Sym*>, NameHash, std::equal_to<>> locals_;
  std::vector<std::vector<std::string>> scopes_;  // the names each open block declares
  std::deque<Sym> local_syms_;                    // the function's locals
  std::set<std::string, std::less<>> addr_names_, assigned_names_;
  FnNames* fn_ = nullptr;
};

// ---- constant folding ----
// Folds e with the machine's wrapping rules. With report, an expression that
// is not constant is an error, said in report; without, the result is kept
// in the tree for the next question.
bool fold(Expr* e, uint32_t& v, Diags* report);
// The question the generator asks most: answered from the tree once folded
// (every node the resolver has seen is).
inline bool is_const(Expr* e, uint32_t& v) {
  if (e->fold_state) {
    v = e->fold_value;
    return e->fold_state == 1;
  }
  return fold(e, v, nullptr);
}
// e's value, or an error (and ok false) when it is not constant.
inline uint32_t const_value(Expr* e, bool& ok, Diags& d) {
  uint32_t v = 0;
  ok = fold(e, v, &d);
  return v;
}
// A name that calls one of the built-in functions: nothing declares it.
bool is_builtin(const Expr* e);

// The machine's shifts: a count above 31 gives 0, a negative one counts its
// low byte.
uint32_t shift_left(uint32_t v, uint32_t count);
uint32_t shift_right(uint32_t v, uint32_t count);

}  // namespace velc
