// velc's internal types: tokens, the syntax tree and the message list shared
// by the lexer, the parser, the resolver and the code generator.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/velc/velc.h"

namespace omasm_build {
struct Program;
}

namespace velc {

// Nesting limits: the parser, the resolver and the code generator recurse
// once per level, so these bound the compiler's own stack.
constexpr int kMaxExprDepth = 256;
constexpr int kMaxBlockDepth = 256;
constexpr int kMaxErrors = 100;
constexpr int kMaxImportDepth = 64;

struct Pos {
  int file = 0;  // index into Diags::files
  int line = 1;
  int col = 1;
};

// The messages of one compilation, with the texts of the files they point
// into (for the source line under each message).
struct Diags {
  std::vector<std::string> names;  // file names as shown in messages
  std::vector<const std::string*> texts;
  std::vector<VelcMessage> list;
  int errors = 0;
  bool too_many = false;
  std::set<std::string> seen;
  Pos last_error;
  // Where each line of a file starts, made when a message first points into
  // the file, so that a message finds its line without reading the file
  // from the top.
  std::vector<std::vector<size_t>> line_starts;
  // Where each function stands, kept for far-reference compilations only,
  // so that code that is still beyond reach is blamed on its function.
  std::map<std::string, Pos> fn_places;
  void error(Pos p, const std::string& msg) { add(p, msg, false); }
  void warning(Pos p, const std::string& msg) { add(p, msg, true); }
  void add(Pos p, const std::string& msg, bool warn);
};

enum class T : uint8_t {
  End, Name, Num, Str,
  // keywords
  Fn, Var, Const, Global, Static, Import, If, Else, While, Loop, For, In, Step,
  Break, Continue, Return, Switch, Case, Default, True, False,
  // punctuation
  LParen, RParen, LBrace, RBrace, LBrack, RBrack, Comma, Semi, Colon, Quest, DotDot,
  Plus, Minus, Star, Slash, Percent, Amp, Pipe, Caret, Shl, Shr, Tilde, Bang, At,
  AndAnd, OrOr, Eq, Ne, Lt, Le, Gt, Ge, Assign,
  PlusEq, MinusEq, StarEq, SlashEq, PercentEq, AmpEq, PipeEq, CaretEq, ShlEq, ShrEq,
};

// Tokens are many (one for every three or four bytes of source), so they are
// kept to 24 bytes: the file is the parser's, and a name's or string's
// length shares the word of a number's value.
struct Token {
  T kind = T::End;
  int line = 1, col = 1;
  uint32_t num = 0;  // Num: the literal's word; Name, Str: the length of the text
  // Name: the name, in the source text; Str: the string's bytes, in the
  // lexer's list of strings.
  const char* p = nullptr;
  std::string_view text() const { return {p, num}; }
  void set_text(std::string_view v) {
    p = v.data();
    num = (uint32_t)v.size();
  }
  void set_pos(const Pos& q) {
    line = q.line;
    col = q.col;
  }
};

// The tokens of one file (of file index file), ending with T::End. The
// tokens point into text and into strings, which must outlive them. With
// all, the whole file is lexed at once; otherwise the lexer runs only as
// far ahead as the tokens asked for, and the tokens the parser has passed
// can be given up. They stand in blocks that never move, so a reference to
// a token stays good while more are made.
class Tokens {
 public:
  Tokens(const std::string& text, int file, Diags& d, std::deque<std::string>& strings, bool all);
  ~Tokens();
  const Token& operator[](size_t k) {
    if (k >= made_) more(k);
    return blocks_[k >> kShift][k & kMask];
  }
  // The tokens before k are not needed any more.
  void release_before(size_t k);
  void push(const Token& t) {
    if ((made_ & kMask) == 0) new_block();
    blocks_[made_ >> kShift][made_ & kMask] = t;
    made_++;
  }

 private:
  static constexpr size_t kShift = 10, kMask = (size_t(1) << kShift) - 1;
  void more(size_t k);
  void new_block();
  struct Lex;
  std::unique_ptr<Lex> lex_;
  std::vector<std::unique_ptr<Token[]>> blocks_;  // by number; null once given up
  std::vector<std::unique_ptr<Token[]>> spare_;
  size_t made_ = 0;
  size_t released_ = 0;  // blocks [0, released_) are given up
};
const char* token_name(T k);

// ---- syntax tree ----
enum class Op : uint8_t {
  Add, Sub, Mul, Div, Rem, And, Or, Xor, Shl, Shr,
  Eq, Ne, Lt, Le, Gt, Ge, LAnd, LOr,
  Neg, Not, Cpl, Addr,
};

enum class EK : uint8_t { Num, Str, Name, Unary, Binary, Cond, Call, Index };

struct Sym;  // what a name means (tools/velc/resolve.h)

struct Expr {
  EK kind;
  Op op = Op::Add;
  bool paren = false;     // written in parentheses
  int8_t fold_state = 0;  // constant folding, cached: 0 not yet, 1 constant, 2 not
  Pos pos;
  int height = 1;         // levels of the tree below and including this node
  uint32_t fold_value = 0;
  // Name: the symbol the name means where it stands, bound by the resolver;
  // nullptr for a name nothing declares (or a built-in function).
  Sym* sym = nullptr;
  int temp_slot = -1;   // code generator's own names: a frame word
  uint32_t num = 0;     // Num
  std::string_view text;  // Str bytes, Name: in the source or the compilation's strings
  Expr* a = nullptr;    // operand, left, condition, callee, vector
  Expr* b = nullptr;    // right, then-value, index
  Expr* c = nullptr;    // else-value
  // Call: the arguments (held apart: most nodes are not calls).
  std::vector<Expr*>* args = nullptr;
};

enum class SK { Var, VarVec, Assign, Call, If, While, Loop, For, Break, Continue, Return, Switch, Block };

struct Stmt;
using Block = std::vector<Stmt*>;

struct Case {
  Pos pos;
  std::vector<Expr*> labels;  // empty for default
  Block body;
};

struct Stmt {
  SK kind;
  Pos pos;
  std::string name;        // Var, VarVec, For
  Op op = Op::Add;         // Assign: the operator of op=
  bool compound = false;   // Assign with op=
  Expr* target = nullptr;  // Assign
  Expr* e = nullptr;       // Var init, VarVec size, Assign value, Call, While cond, Return, Switch, For start
  Expr* e2 = nullptr;      // For end
  Expr* step = nullptr;    // For step
  Pos end_pos;             // the closing brace of a function or block
  Sym* sym = nullptr;      // Var, VarVec, For: the local it declares (bound by the resolver)
  // If: condition and block, else-if in order (held apart, as the cases:
  // few statements have them).
  std::vector<std::pair<Expr*, Block>>* arms = nullptr;
  bool has_else = false;
  Block body;              // While, Loop, For, Block, If's else
  std::vector<Case>* cases = nullptr;  // Switch
};

enum class DK { Global, Const, Static, StaticVec, StaticBuf, Fn, Import };

struct Decl {
  DK kind;
  Pos pos;
  std::string name;
  Expr* value = nullptr;           // Global, Const, Static (nullptr: 0), StaticBuf size
  std::vector<Expr*> items;        // StaticVec
  std::vector<std::string> params; // Fn
  std::vector<Pos> param_pos;
  Block body;                      // Fn
  Pos end_pos;                     // Fn: the closing brace
  bool exported = false;           // Static, StaticVec, StaticBuf: 'export static', seen by every file
};

// Nodes of one kind, made in blocks of many at a time (a long program has
// hundreds of thousands); they stay where they are until the pool goes.
template <class N>
class Pool {
 public:
  N* make() {
    if (used_ == kBlock) cur_++, used_ = 0;
    if (cur_ == blocks_.size()) blocks_.push_back(std::make_unique<N[]>(kBlock));
    N* n = &blocks_[cur_][used_++];
    if (cur_ < handed_) *n = N();  // a node handed out before: made anew
    return n;
  }
  // Hands the nodes out again from the first: every node made so far is
  // given up, and its memory serves the next.
  void reuse() {
    handed_ = std::max(handed_, used_ ? cur_ + 1 : cur_);
    cur_ = used_ = 0;
  }

 private:
  static constexpr size_t kBlock = 1024;
  std::vector<std::unique_ptr<N[]>> blocks_;
  size_t cur_ = 0, used_ = 0;
  size_t handed_ = 0;  // blocks [0, handed_) have nodes from before the last reuse()
};

// Owns every node of a compilation; nodes are freed together, so a deep
// tree needs no recursive destruction.
struct Arena {
  Pool<Expr> exprs;
  Pool<Stmt> stmts;
  Pool<Decl> decls;
  Pool<std::vector<Expr*>> arg_lists;
  Pool<std::vector<std::pair<Expr*, Block>>> arm_lists;
  Pool<std::vector<Case>> case_lists;
  Expr* expr(EK k, Pos p) {
    Expr* e = exprs.make();
    e->kind = k;
    e->pos = p;
    if (k == EK::Call) e->args = arg_lists.make();
    return e;
  }
  Stmt* stmt(SK k, Pos p) {
    Stmt* s = stmts.make();
    s->kind = k;
    s->pos = p;
    if (k == SK::If) s->arms = arm_lists.make();
    if (k == SK::Switch) s->cases = case_lists.make();
    return s;
  }
  Decl* decl(DK k, Pos p) {
    Decl* d = decls.make();
    d->kind = k;
    d->pos = p;
    return d;
  }
  void reuse() {
    exprs.reuse();
    stmts.reuse();
    decls.reuse();
    arg_lists.reuse();
    arm_lists.reuse();
    case_lists.reuse();
  }
};

// A function's name and where its declaration starts.
struct FnHead {
  std::string name;
  Pos pos;
};

// Parses one file's tokens (of file index file) into its top-level
// declarations.
std::vector<Decl*> parse(Tokens& toks, int file, Arena& arena, Diags& d);

// The same, one top-level statement at a time.
class DeclParser {
 public:
  DeclParser(Tokens& toks, int file, Arena& arena, Diags& d);
  ~DeclParser();
  // Adds the declarations of the next statement to out; false at the end.
  bool next(std::vector<Decl*>& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The functions a source text declares at the top level, found without
// lexing it: each "fn" outside braces, comments and literals, and the name
// after it. For a file without errors these are the functions the parser
// finds (the caller checks that they are).
std::vector<FnHead> fn_heads(const std::string& text, int file);

// What the code generator needs to read imports: load returns the
// declarations of an imported file, or sets err.
struct ImportLoader {
  // Returns false with a message in err when the file cannot be found or is
  // being read; sets skip when it was read already.
  std::function<bool(const std::string& name, Pos at, std::vector<Decl*>& decls, bool& skip,
                     std::string& err)>
      load;
  std::function<void(Pos at)> done;  // the import's declarations have been processed
};
// Generates the assembler items for the declarations of the main file (with
// imports resolved through the loader) into prog.
struct DebugRecorder;
// rec, when given, receives the functions' names and the statements' lines.
void generate(const std::vector<Decl*>& main, ImportLoader& imports, const VelcOptions& opt, Diags& d,
              omasm_build::Program& prog, DebugRecorder* rec = nullptr);
// The same for a program of several main files (mains[k] is the file of
// file index ids[k]): their functions and exported statics are known to
// every file, their other top-level names to their own file only.
void generate_files(const std::vector<std::vector<Decl*>>& mains, const std::vector<int>& ids, ImportLoader& imports,
                    const VelcOptions& opt, Diags& d, omasm_build::Program& prog, DebugRecorder* rec = nullptr);

// The same, for the main file's declarations handed over one at a time as
// they are parsed (fns: every function of the file, in order, for the calls
// that come before a definition). Nothing of a declaration's tree is used
// once add() returns, so its nodes may serve the next.
class Generation {
 public:
  Generation(ImportLoader& imports, const VelcOptions& opt, Diags& d, omasm_build::Program& prog,
             const std::vector<FnHead>& fns, DebugRecorder* rec = nullptr);
  ~Generation();
  void add(Decl* decl);
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velc
