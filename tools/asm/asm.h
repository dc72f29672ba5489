// The assembler's inner parts, shared by its units: the source positions
// and tokens, the items a statement becomes, the sections, and the Asm
// state whose members the units define (lexer.cpp, expr.cpp, parser.cpp,
// layout.cpp, output.cpp; build.cpp makes items for programs that generate
// code).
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

#include <unordered_map>
#include <variant>

#include "tools/common/infile.h"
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
  // Lab: a label of the section by index (v), as the builder makes them.
  enum Kind { Num, Sym, Here, Un, Bin, Lab } kind = Num;
  int64_t v = 0;
  std::string name;  // symbol, or operator
  Pos pos;
  ExprP a, b;
  // A symbol found to be a label: its section and index, so that later
  // lookups in that section need no search by name.
  mutable int lab_sect = -1, lab = -1;
};

struct Val {
  int64_t v = 0;
  bool addr = false;  // a byte offset in the section (a label plus or minus a number)
};

// ---------------------------------------------------------------------------
// Items

// An operand: an expression, or (for items made by a program through the
// builder) a number or a label of the item's section held in place, which
// saves an expression node for each of them.
struct Operand {
  ExprP e;
  int64_t v = 0;
  int lab = -1;        // without e: a label index, or -1 for the number v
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
  // A run of literal numbers of .byte, .half or .word, already encoded
  // (little-endian) in str: each costs its own bytes, not an expression.
  uint32_t packed = 0;
};

// The kinds of item a statement becomes, one struct each. A long program
// has hundreds of thousands of items, so they are kept small: the parts
// that few items have are held apart.
struct LabelItem {
  int lab = 0;  // index in the section's labels
};
struct ExportItem {  // .entry g, address
  std::unique_ptr<Operand> g, at;
};
struct MaxGlobalItem {
  std::unique_ptr<Operand> n;
};
struct PoolItem {};
struct InstrItem {
  uint8_t op = 0;
  uint8_t n = 0;     // operands written
  bool ind = false;  // a relative form placed as its "$" form (kept from pass to pass)
  // Made by the builder: the one operand is label arg (is_lab), or the
  // number arg; a number beyond 32 bits is held in ops instead. The item
  // stays at 16 bytes: a program has hundreds of thousands of them.
  bool is_lab = false;
  int32_t arg = 0;
  int lab() const { return is_lab ? arg : -1; }
  int64_t v() const { return is_lab ? 0 : arg; }
  // Read from text: the operands as written.
  std::unique_ptr<std::vector<Operand>> ops;
  void push(Operand o) {
    if (!ops) ops = std::make_unique<std::vector<Operand>>();
    ops->push_back(std::move(o));
    n++;
  }
};
struct LitItem {
  std::unique_ptr<Operand> v;
  int litsize = 0;  // the size chosen so far
};
struct SwitchTable {
  ExprP deflt;
  std::vector<Case> cases;
};
struct SwitchItem {
  uint8_t op = 0;
  bool swb = false, as_given = false, keyed = false;
  std::unique_ptr<SwitchTable> t;
};
// Data: 'b' bytes, 'h' halfwords, 'w' words, 'r' self-relative entries,
// 's' machine string.
struct DataItem {
  char dk = 'b';
  std::unique_ptr<std::vector<DataEl>> els;
};
struct AlignItem {  // .align n[, fill]
  std::unique_ptr<Operand> n, fill;
};
struct SpaceItem {  // .space n[, fill]
  std::unique_ptr<Operand> n, fill;
};
// A comment carried only into printed text; layout passes over it.
struct NoteItem {
  std::unique_ptr<std::string> text;
  bool own_line = false;  // on a line of its own, else after the item before
};

static_assert(sizeof(InstrItem) <= 16, "an instruction item is kept to 16 bytes");

using ItemKind = std::variant<LabelItem, ExportItem, MaxGlobalItem, PoolItem, InstrItem, LitItem, SwitchItem,
                              DataItem, AlignItem, SpaceItem, NoteItem>;

struct Item {
  Pos pos;
  ItemKind k;
};

// The index of kind T in ItemKind, for a switch over the kinds.
template <class T, size_t I = 0>
constexpr size_t variant_index() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, ItemKind>, T>) return I;
  else return variant_index<T, I + 1>();
}

// A label's place pass by pass (a section is at most 16 MB: 32 bits hold it).
struct Lab {
  int32_t prev = 0, cur = 0;
  bool bound = false;  // placed in the current pass
  bool known = false;  // placed in some earlier pass
  bool hidden = false;  // the anonymous label of ".entry g" with no address
};

// A section's labels by index; names are looked up once, when read.
struct Sect {
  std::string name;
  Pos pos;
  bool implicit = false;
  std::vector<Item> items;
  // Places without an item whose offsets are wanted (a built section's
  // marks): (the number of items before it, mark), in item order; the
  // offsets go to Asm::mark_at.
  std::vector<std::pair<uint32_t, int>> marks;
  std::vector<Lab> labs;
  // Read from text: each label's name and where it is defined (a built
  // section has neither).
  std::vector<std::string> lab_names;
  std::vector<Pos> lab_pos;
  std::unordered_map<std::string, int> lab_index;
  int find_label(const std::string& n) const {
    auto i = lab_index.find(n);
    return i == lab_index.end() ? -1 : i->second;
  }
  int add_label(const std::string& n, const Pos& p) {
    int k = (int)labs.size();
    labs.emplace_back();
    lab_pos.push_back(p);
    lab_names.push_back(n);
    lab_index.emplace(n, k);
    return k;
  }
};

struct Def {
  bool global = false;
  ExprP e;
  int section = -1;  // -1: defined outside a section, labels come from the user
  Pos pos;
  std::string text;  // the expression as written, to accept identical repeats
  // The value kept once it is known not to depend on labels, for the
  // context (the section whose labels its symbols could name) it was
  // worked out in.
  bool memo = false;
  int memo_ctx = 0;
  Val memo_v;
  // A failure that depends on no label, kept for the rest of one pass (its
  // errors were reported when it was found, unless that was while sizing).
  int fail_era = -1;
  int fail_ctx = 0;
  bool fail_quiet = false;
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
// All the sections of one segment together (w[0] and the global tables
// included): four sections of the largest size.
constexpr uint64_t max_segment_bytes = 4ull * max_section_bytes;
// The global numbers a section's table may hold: any the linker can apply
// (a non-negative word), beyond the 65535 that instructions reach, since a
// global vector may be larger than that.
constexpr int64_t max_table_global = INT32_MAX;
// Source files: each at most, and all of them together (includes counted
// every time they are read).
constexpr size_t max_source_bytes = default_input_limit;
constexpr size_t max_total_source_bytes = 4 * default_input_limit;
constexpr size_t max_files_read = 1024;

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
  bool keep_label_names = true;  // the result's sections list their labels
  std::map<std::string, Def> defs;

  std::vector<std::pair<Pos, std::string>> perrs;  // found while reading
  std::vector<std::pair<Pos, std::string>> lerrs;  // found by the current pass
  bool in_pass = false;

  // A built program may be laid out in a single pass. The first pass
  // guesses where labels ahead of it lie; when the only guesses went into
  // bytes that can be written afterwards (the distance of a short jump, an
  // entry of a switch table) and the true distances still fit the forms the
  // pass chose, a second pass would make the same choices: the bytes are
  // fixed in place and the layout ends. Otherwise the passes go on as usual.
  struct Patch {
    int sect;
    uint32_t at;    // the operand's first byte
    uint32_t base;  // the distance is counted from here
    int lab;
    bool wide;      // 16 bits (a table entry), else one signed byte
  };
  bool one_pass = false;          // may try (set by the builder)
  mutable int guesses = 0;        // guessed label values not yet accounted for
  std::vector<Patch> patches;
  // The label an operand names directly when its value was a guess just
  // now (guesses before the evaluation in g0), -1 otherwise; the guess
  // then counts as one to be patched.
  int guessed_label(int lab, int g0) {
    if (guesses == g0 || lab < 0 || guesses != g0 + 1) return -1;
    guesses = g0;
    return lab;
  }
  bool fix_guesses();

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

  // Reads a source file: only a regular file, and within the size limits
  // (each file, and all files read together). False with the reason in
  // why; *absent tells a missing file from one that is there but refused.
  size_t total_read = 0;
  bool read(const std::string& path, std::string& text, std::string& why, bool* absent = nullptr);
  bool account(const std::string& text, std::string& why);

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

  // A literal number (or minus one) that fits a data unit of n bytes.
  static bool literal(const ExprP& e, int n, int64_t& v);

  // Reads a comma-separated list of data elements (expressions or strings).
  // With unit (1, 2 or 4) literal numbers are packed into runs of bytes.
  bool data_list(Cursor& c, std::vector<DataEl>& els, bool strings_ok, int unit = 0);

  void directive(const Tok& t, Cursor& c);
  // The routines of the directives (parser.cpp); dk names the item of a
  // routine that serves several directives ('m' .maxglobal, 'a' .align,
  // 's' .space; the data kinds for the data directives).
  void dir_section(const Tok& t, Cursor& c, char dk);
  void dir_global(const Tok& t, Cursor& c, char dk);
  void dir_include(const Tok& t, Cursor& c, char dk);
  void dir_entry(const Tok& t, Cursor& c, char dk);
  void dir_sized(const Tok& t, Cursor& c, char dk);
  void dir_pool(const Tok& t, Cursor& c, char dk);
  void dir_data(const Tok& t, Cursor& c, char dk);

  void include(const std::string& name, const Pos& p);

  bool operand(Cursor& c, Operand& o, bool entry_ok);

  void instruction(const Tok& t, Cursor& c);

  void switch_operands(const Tok& t, int op, Cursor& c);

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
  // The value of label k of the section in context c.
  Val label_value(int k, const Ctx& c) const {
    if (c.used_label) *c.used_label = true;
    const Lab& l = sects[c.sect].labs[k];
    if (!l.bound && !l.known) guesses++;
    // Before its first placement a label is guessed to lie right here,
    // which keeps first guesses of reach short.
    return {l.bound ? l.cur : l.known ? l.prev : (c.here_ok ? c.here : 0), true};
  }
  bool eval_op(const Operand& o, const Ctx& c, Val& out) {
    if (o.e) return eval(o.e, c, out);
    out = o.lab >= 0 ? label_value(o.lab, c) : Val{o.v, false};
    return true;
  }
  // The sections each label name is defined in, in order (for the message
  // about another section's label without a search through all of them).
  std::map<std::string, std::vector<int>> label_sections;

  // ---- definitions ----------------------------------------------------------
  //
  // A definition is evaluated in a context: the section whose labels its
  // symbols may name (its own section, or for one made outside a section,
  // the section of the statement that uses it). The definitions a value
  // depends on are worked out first, bottom-up, with a stack of our own, so
  // a chain of any length costs neither recursion depth nor repeated work;
  // a value that depends on no label is kept for later uses.

  struct DefVal {
    bool ok = false;
    Val v;
    bool used = false;  // depends on labels
  };
  enum class Settle { OnStack, Done };
  using DefKey = std::pair<const Def*, int>;
  std::map<DefKey, std::pair<Settle, DefVal>> settling;  // of the evaluation under way
  bool in_settle = false;
  bool frozen = false;  // every definition has been read: values may be kept
  int era = 0;          // counts the passes

  // The definitions the expression names, with their contexts.
  void dependencies(const ExprP& e, int ctx, std::vector<std::pair<Def*, int>>& out);
  bool kept(const Def& d, int ctx, DefVal& r) const;
  DefVal evaluate_def(Def& d, int ctx);
  // Works out d in ctx and everything it depends on, deepest first.
  void settle(Def& root, int ctx);
  // The value of definition d (named n, used at pos) in context ctx.
  bool def_value(Def& d, int ctx, const std::string& n, const Pos& pos, Val& out, bool& used);

  // A number operand in [lo, hi].
  // ins names the instruction, for messages.
  bool number(const Operand& o, const Ctx& c, int64_t lo, int64_t hi, std::string_view what_v, int64_t& v,
              std::string_view ins_v = {}) {
    Val x;
    if (!eval_op(o, c, x)) return false;
    if (x.addr) {
      std::string what(what_v), ins(ins_v);
      err(o.pos, what + (ins.empty() ? "" : " of " + ins) + " must be a number, not an address");
      return false;
    }
    if (x.v < lo || x.v > hi) {
      std::string what(what_v), ins(ins_v);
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
  bool size_number(const Operand& o, const Ctx& c, int64_t lo, int64_t hi, std::string_view what, int64_t& v);

  // An address; what and what2 together name it, for messages.
  bool address(const ExprP& e, const Pos& p, const Ctx& c, std::string_view what, int64_t& v,
               std::string_view what2 = {}) {
    Val x;
    if (!eval(e, c, x)) return false;
    return address_val(x, p, what, what2, v);
  }
  bool address(const Operand& o, const Ctx& c, std::string_view what, std::string_view what2, int64_t& v) {
    Val x;
    if (!eval_op(o, c, x)) return false;
    return address_val(x, o.pos, what, what2, v);
  }
  bool address_val(const Val& x, const Pos& p, std::string_view what, std::string_view what2, int64_t& v);

  // ---- layout -------------------------------------------------------------

  // State of the section being laid out.
  int si = 0;
  std::vector<uint8_t>* bytes = nullptr;
  std::vector<Pend> pend;
  std::vector<int> pending_labels;  // labels by number, and marks m as ~m
  std::vector<int32_t> mark_at;    // by mark number: its offset in the section (-1 until placed)
  bool last_barrier = false;
  int cur_seq = 0;
  // Bytes of the sections laid out so far in this pass, and whether they
  // have gone past max_segment_bytes (said once a pass; the sections after
  // it are still laid out for their errors, but their bytes are dropped).
  uint64_t pass_bytes = 0;
  bool segment_too_big = false;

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
    int guess = -1;  // a short jump to this label, whose place was guessed
  };

  Plan plan(Item& it, uint32_t a);

  bool is_barrier(const Item& it) const;
  // The instruction's name in messages.
  static std::string name_of(int op) { return mnemonic(op); }

  void emit_target16(int64_t target, uint32_t ea, const Pos& pos, const std::string& what);

  void emit_item(Item& it, const Plan& p);

  void emit_instr(InstrItem& it, const Pos& pos, const Plan& p, const Ctx& c);

  // Operand i of an instruction (one the builder made is held in the
  // instruction itself, and given here as an operand).
  Operand scratch;
  const Operand& opnd(const Pos& pos, const InstrItem& it, size_t i) {
    if (it.ops) return (*it.ops)[i];
    scratch.v = it.v();
    scratch.lab = it.lab();
    scratch.pos = pos;
    return scratch;
  }

  void emit_switch(SwitchItem& it, const Pos& pos, const Ctx& c);

  void emit_data(DataItem& it, const Pos& pos, const Ctx& c0);

  bool quick_instr(const Item& item);

  void layout_section(int s);
  // The most bytes the current section may reach: the section's own
  // limit, or less when the segment's total would go past its limit.
  uint64_t section_room() const {
    if (segment_too_big) return max_section_bytes;
    uint64_t left = pass_bytes < max_segment_bytes ? max_segment_bytes - pass_bytes : 0;
    return std::min<uint64_t>(max_section_bytes, left);
  }
  // Says at pos why the section cannot grow to want bytes: the section's
  // own limit, or (once a pass) the segment's.
  void refuse_size(const Pos& pos, uint64_t want);

  void run_passes();

  // ---- results ------------------------------------------------------------

  std::string hexbytes(const std::vector<uint8_t>& b, uint32_t from, uint32_t n);

  std::string listing();

  AsmResult finish();
};

}  // namespace omasm_impl
