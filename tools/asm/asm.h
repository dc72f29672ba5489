// The assembler's inner parts, shared by its units: the source positions
// and tokens, the items a statement becomes, the sections, and the Asm
// state whose members the units define (lexer.cpp, expr.cpp, parser.cpp,
// layout.cpp, output.cpp).
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/omasm.h"
#include "vm/abi.h"
#include "vm/opcodes.h"

namespace omasm_impl {

// ---------------------------------------------------------------------------
// Positions, tokens, expressions

struct Pos {
  int file = -1;
  int line = 0;
  int col = 0;
  int seq = 0;  // reading order of the physical line, for sorting and listing
};

enum class TK { End, Ident, Num, Str, Punct };

struct Tok {
  TK k = TK::End;
  std::string s;  // identifier, punctuation, or the bytes of a string
  int64_t v = 0;  // number
  Pos pos;
};

struct Expr;
using ExprP = std::shared_ptr<const Expr>;
struct Expr {
  enum Kind { Num, Sym, Here, Un, Bin } kind = Num;
  int64_t v = 0;
  std::string name;  // symbol, or operator
  Pos pos;
  ExprP a, b;
};

struct Val {
  int64_t v = 0;
  bool addr = false;  // a byte offset in the section (a label plus or minus a number)
};

// ---------------------------------------------------------------------------
// Items

enum class IK { Label, Export, MaxGlobal, Pool, Instr, Lit, Switch, Data, Align, Space };

struct Operand {
  ExprP e;
  bool entry = false;  // written [e]: the "$" entry lies at e
  Pos pos;
};

struct Case {
  ExprP key;  // null for a positional SWL case
  ExprP target;
  Pos pos;
};

struct DataEl {
  ExprP e;
  bool is_str = false;
  std::string str;
  Pos pos;
};

struct Item {
  IK k = IK::Instr;
  Pos pos;
  std::string name;  // label; mnemonic as written for instructions
  int op = -1;
  std::vector<Operand> ops;
  // Switches.
  bool swb = false, as_given = false, keyed = false;
  ExprP deflt;
  std::vector<Case> cases;
  // Data: 'b' bytes, 'h' halfwords, 'w' words, 'r' self-relative entries,
  // 's' machine string.
  char dk = 'b';
  std::vector<DataEl> els;
  // Layout state kept from pass to pass.
  bool ind = false;
  int litsize = 0;
};

struct Lab {
  Pos pos;
  int64_t prev = 0, cur = 0;
  bool bound = false;  // placed in the current pass
  bool known = false;  // placed in some earlier pass
  bool hidden = false;  // the anonymous label of ".entry g" with no address
};

struct Sect {
  std::string name;
  Pos pos;
  bool implicit = false;
  std::vector<Item> items;
  std::map<std::string, Lab> labels;
};

struct Def {
  bool global = false;
  ExprP e;
  int section = -1;  // -1: defined outside a section, labels come from the user
  Pos pos;
  std::string text;  // the expression as written, to accept identical repeats
  bool busy = false;
};

struct Emit {
  int sect = 0;
  int seq = 0;
  uint32_t addr = 0;
  uint32_t n = 0;
  std::string note;  // non-empty for bytes the assembler adds (pools)
};

struct Pend {
  int64_t target = 0;
  uint32_t first_base = 0;
  Pos pos;
  std::string mnem;
  std::vector<std::pair<uint32_t, uint32_t>> users;  // operand byte offset, its base
};

struct Export {
  int64_t g = 0;
  uint32_t off = 0;
  Pos pos;
};

struct SectOut {
  std::vector<uint8_t> bytes;  // the section's bytes, w[0] included
  uint32_t content_end = 4;
  std::vector<Export> exports;
  int64_t highest = 0;
};

constexpr uint32_t max_section_bytes = 1u << 24;

inline bool is_ident_start(int c) { return std::isalpha(c) || c == '_'; }
inline bool is_ident_char(int c) { return std::isalnum(c) || c == '_'; }

inline std::string upper(std::string s) {
  for (auto& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// Opcode facts derived from the map.
struct OpInfo {
  int indop[256];     // the "$" variant of a relative-form opcode, or -1
  int gbase[256];     // -1: not a global operand; else 0 or 256 (the "1" forms)
  bool ghalf[256];    // global operand is h (the "H" forms)
  bool barrier[256];  // never falls through to the next byte
  OpInfo() {
    for (int op = 0; op < 256; op++) {
      indop[op] = opforms[op] == OpForm::Rel ? opcode_of(mnemonic(op) + "$") : -1;
      gbase[op] = op_global_base(op);
      ghalf[op] = op_global_half(op);
      barrier[op] = op_barrier(op);
    }
  }
};
inline const OpInfo& opinfo() {
  static const OpInfo info;
  return info;
}

// ---------------------------------------------------------------------------
// The assembler state

struct Asm {
  AsmOptions opt;
  std::vector<std::string> files;
  std::vector<std::vector<std::string>> file_lines;
  std::vector<std::pair<int, int>> seqs;  // seq -> (file, line)

  std::vector<Sect> sects;
  int cur_sect = -1;
  std::map<std::string, Def> defs;

  std::vector<std::pair<Pos, std::string>> perrs;  // found while reading
  std::vector<std::pair<Pos, std::string>> lerrs;  // found by the current pass
  bool in_pass = false;

  // Per-pass layout state.
  std::vector<SectOut> outs;
  std::vector<Emit> emits;
  bool changed = false;
  bool sticky = false;  // choices only grow from here on, so the passes settle
  int hidden_count = 0;

  int quiet = 0;  // > 0 while sizing: the same check runs again, with errors, when emitting
  void err(const Pos& p, const std::string& m) {
    if (quiet) return;
    (in_pass ? lerrs : perrs).push_back({p, m});
  }
  std::string where(const Pos& p) const {
    if (p.file < 0) return "?";
    return files[p.file] + ":" + std::to_string(p.line) + ":" + std::to_string(p.col);
  }

  // ---- reading -----------------------------------------------------------

  bool read(const std::string& path, std::string& text);

  static std::string dir_of(const std::string& path);

  std::vector<int> include_stack;

  void read_text(const std::string& text, const std::string& name);

  // ---- lexer --------------------------------------------------------------

  bool escape(const std::string& s, size_t& i, const Pos& p, int& out);

  bool lex(const std::string& s, const Pos& base, std::vector<Tok>& out);

  // ---- expressions --------------------------------------------------------

  struct Cursor {
    const std::vector<Tok>& t;
    size_t i = 0;
    Pos endpos;
    const Tok* peek() const { return i < t.size() ? &t[i] : nullptr; }
    bool at_end() const { return i >= t.size(); }
    bool punct(const char* s) const { return i < t.size() && t[i].k == TK::Punct && t[i].s == s; }
    Pos pos() const { return i < t.size() ? t[i].pos : endpos; }
  };

  std::string describe(const Cursor& c);

  int parse_depth = 0;
  ExprP primary(Cursor& c);

  static int prec(const std::string& op);

  ExprP binary(Cursor& c, int minprec);

  ExprP expr(Cursor& c) { return binary(c, 1); }

  // Text of tokens [from, to) for comparing repeated definitions.
  static std::string text_of(const std::vector<Tok>& t, size_t from, size_t to);

  // ---- statements ---------------------------------------------------------

  Sect& section();

  // A section's items are reserved for the whole text's lines at once: long
  // generated sources otherwise spend their time growing the vector.
  size_t items_hint = 0;
  void add(Item it) {
    auto& v = section().items;
    if (v.empty() && items_hint) v.reserve(items_hint);
    v.push_back(std::move(it));
  }

  bool check_name(const Tok& t);

  void define_label(const Tok& t);

  void define(const Tok& name, Cursor& c, bool global);

  bool expect_end(Cursor& c);

  bool comma(Cursor& c, const char* what);

  void statement(std::vector<Tok>& toks);

  // Reads a comma-separated list of data elements (expressions or strings).
  bool data_list(Cursor& c, std::vector<DataEl>& els, bool strings_ok);

  void directive(const Tok& t, Cursor& c);
  // The routines of the directives (parser.cpp); kind and dk name the item
  // of a routine that serves several directives.
  void dir_section(const Tok& t, Cursor& c, Item& it, IK kind, char dk);
  void dir_global(const Tok& t, Cursor& c, Item& it, IK kind, char dk);
  void dir_include(const Tok& t, Cursor& c, Item& it, IK kind, char dk);
  void dir_entry(const Tok& t, Cursor& c, Item& it, IK kind, char dk);
  void dir_sized(const Tok& t, Cursor& c, Item& it, IK kind, char dk);
  void dir_pool(const Tok& t, Cursor& c, Item& it, IK kind, char dk);
  void dir_data(const Tok& t, Cursor& c, Item& it, IK kind, char dk);

  void include(const std::string& name, const Pos& p);

  bool operand(Cursor& c, Operand& o, bool entry_ok);

  void instruction(const Tok& t, Cursor& c);

  void switch_operands(Item& it, Cursor& c);

  // ---- evaluation ---------------------------------------------------------

  struct Ctx {
    int sect = -1;
    int64_t here = 0;
    bool here_ok = false;
    bool* used_label = nullptr;
  };

  int eval_depth = 0;
  bool eval(const ExprP& e, const Ctx& c, Val& out);

  bool lookup(const ExprP& e, const Ctx& c, Val& out);

  // A number operand in [lo, hi].
  // ins names the instruction, for messages.
  bool number(const Operand& o, const Ctx& c, int64_t lo, int64_t hi, const std::string& what, int64_t& v,
              const std::string& ins = "") {
    Val x;
    if (!eval(o.e, c, x)) return false;
    if (x.addr) {
      err(o.pos, what + (ins.empty() ? "" : " of " + ins) + " must be a number, not an address");
      return false;
    }
    if (x.v < lo || x.v > hi) {
      bool load = ins == "L" || ins == "LH" || ins == "LM" || ins == "LMH";
      err(o.pos, what + " " + std::to_string(x.v) + " out of range " + std::to_string(lo) + ".." +
                     std::to_string(hi) + (ins.empty() ? "" : " for " + ins) +
                     (load ? " (LIT loads any value with the shortest form)" : ""));
      return false;
    }
    v = x.v;
    return true;
  }

  // A number that fixes the size of something: it may not depend on labels.
  bool size_number(const Operand& o, const Ctx& c, int64_t lo, int64_t hi, const std::string& what, int64_t& v);

  bool address(const ExprP& e, const Pos& p, const Ctx& c, const std::string& what, int64_t& v);

  // ---- layout -------------------------------------------------------------

  // State of the section being laid out.
  int si = 0;
  std::vector<uint8_t>* bytes = nullptr;
  std::vector<Pend> pend;
  std::vector<std::string> pending_labels;
  bool last_barrier = false;
  int cur_seq = 0;

  uint32_t cur() const { return (uint32_t)bytes->size(); }
  void put(int v) { bytes->push_back((uint8_t)v); }
  void put16(int64_t v);
  void put32(int64_t v);
  void emit_rec(uint32_t from, const std::string& note = "");

  void tentative_labels();

  void bind_labels();

  static uint32_t even(uint32_t a) { return (a + 1) & ~1u; }

  // Places the pending "$" entries here, after a jump over them when the
  // code before could fall into them.
  void flush_pool(bool jump);

  // Would a pool placed right after an item of size s at cur() (adding one
  // new entry when newent) still reach every pending user?
  bool pool_fits_after(uint32_t s, bool newent, bool barrier);

  static int lit_natural(int64_t v);

  // Size of an item placed at address a, and for jump-like instructions the
  // form (0 none, 1 relative, 2 "$" through the pool, 3 "$" with a given entry)
  // and target.
  struct Plan {
    uint32_t size = 0;
    int mode = 0;
    int64_t target = 0;
    bool newent = false;
    int64_t lit = 0;
  };

  Plan plan(Item& it, uint32_t a);

  bool is_barrier(const Item& it) const;

  void emit_target16(int64_t target, uint32_t ea, const Pos& pos, const std::string& what);

  void emit_item(Item& it, const Plan& p);

  void emit_switch(Item& it, const Ctx& c);

  void emit_data(Item& it, const Ctx& c0);

  void layout_section(int s);

  void run_passes();

  // ---- results ------------------------------------------------------------

  std::string hexbytes(const std::vector<uint8_t>& b, uint32_t from, uint32_t n);

  std::string listing();

  AsmResult finish();
};

}  // namespace omasm_impl
