// The assembler. A source is read line by line into statements (labels,
// definitions, directives, instructions); each section keeps its statements
// as a list of items. Layout then runs in passes: each pass places every item,
// chooses the relative or "$" form of each jump-like instruction, places the
// 16-bit "$" entries in pools after the code that uses them, and records the
// label addresses. Passes repeat until no label moves and no choice changes;
// the bytes and errors of the last pass are the result. Choices only ever
// grow (relative to "$", short constant loads to longer ones), so the passes
// settle.
#include "tools/omasm.h"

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

#include "vm/abi.h"
#include "vm/opcodes.h"

std::string AsmMessage::str() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + text;
}

std::string AsmResult::error_text() const {
  std::string s;
  for (auto& e : errors) s += e.str() + "\n";
  return s;
}

namespace {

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

bool is_ident_start(int c) { return std::isalpha(c) || c == '_'; }
bool is_ident_char(int c) { return std::isalnum(c) || c == '_'; }

std::string upper(std::string s) {
  for (auto& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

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
const OpInfo& opinfo() {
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

  bool read(const std::string& path, std::string& text) {
    if (opt.read_file) return opt.read_file(path, text);
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return false;
    text = ss.str();
    return true;
  }

  static std::string dir_of(const std::string& path) {
    size_t i = path.rfind('/');
    return i == std::string::npos ? std::string() : path.substr(0, i + 1);
  }

  std::vector<int> include_stack;

  void read_text(const std::string& text, const std::string& name) {
    int fi = (int)files.size();
    files.push_back(name);
    file_lines.emplace_back();
    std::vector<std::string> lines;  // file_lines grows with includes: fill it at the end of reading
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      std::string l = text.substr(i, j - i);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
      i = j + 1;
    }
    file_lines[fi] = lines;
    include_stack.push_back(fi);
    std::vector<Tok> stmt;
    for (size_t ln = 0; ln < lines.size(); ln++) {
      Pos base;
      base.file = fi;
      base.line = (int)ln + 1;
      base.seq = (int)seqs.size();
      seqs.push_back({fi, (int)ln + 1});
      std::vector<Tok> toks;
      if (!lex(lines[ln], base, toks)) {
        stmt.clear();
        continue;
      }
      stmt.insert(stmt.end(), toks.begin(), toks.end());
      // A statement whose last token is a comma goes on on the next line.
      if (!stmt.empty() && stmt.back().k == TK::Punct && stmt.back().s == "," && ln + 1 < lines.size())
        continue;
      if (!stmt.empty()) statement(stmt);
      stmt.clear();
    }
    include_stack.pop_back();
  }

  // ---- lexer --------------------------------------------------------------

  bool escape(const std::string& s, size_t& i, const Pos& p, int& out) {
    // s[i] is the backslash.
    if (i + 1 >= s.size()) {
      err(p, "unfinished escape sequence");
      return false;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out = 10; break;
      case 't': out = 9; break;
      case 'r': out = 13; break;
      case '0': out = 0; break;
      case 'e': out = 27; break;
      case '\\': out = '\\'; break;
      case '\'': out = '\''; break;
      case '"': out = '"'; break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < s.size() && std::isxdigit((unsigned char)s[i + 1])) {
          char d = s[++i];
          v = v * 16 + (std::isdigit((unsigned char)d) ? d - '0' : std::toupper((unsigned char)d) - 'A' + 10);
          n++;
        }
        if (n == 0) {
          err(p, "\\x needs hexadecimal digits");
          return false;
        }
        out = v;
        break;
      }
      default:
        err(p, std::string("unknown escape sequence \\") + c);
        return false;
    }
    i++;
    return true;
  }

  bool lex(const std::string& s, const Pos& base, std::vector<Tok>& out) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = (unsigned char)s[i];
      Pos p = base;
      p.col = (int)i + 1;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
        i++;
        continue;
      }
      if (c == ';') break;
      Tok t;
      t.pos = p;
      if (is_ident_start(c) || (c == '.' && i + 1 < s.size() && is_ident_start((unsigned char)s[i + 1]))) {
        size_t j = i + 1;
        while (j < s.size() && is_ident_char((unsigned char)s[j])) j++;
        if (j < s.size() && s[j] == '$') j++;
        t.k = TK::Ident;
        t.s = s.substr(i, j - i);
        i = j;
      } else if (std::isdigit(c)) {
        size_t j = i;
        int radix = 10;
        if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) radix = 16, j += 2;
        else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B')) radix = 2, j += 2;
        uint64_t v = 0;
        size_t start = j;
        bool big = false;
        while (j < s.size() && std::isxdigit((unsigned char)s[j])) {
          char d = s[j];
          int dv = std::isdigit((unsigned char)d) ? d - '0' : std::toupper((unsigned char)d) - 'A' + 10;
          if (dv >= radix) break;
          if (v > (UINT64_MAX >> 5)) big = true;
          v = v * radix + dv;
          j++;
        }
        if (j == start || (j < s.size() && (is_ident_char((unsigned char)s[j]) || s[j] == '$'))) {
          size_t e = j;
          while (e < s.size() && (is_ident_char((unsigned char)s[e]) || s[e] == '$')) e++;
          err(p, "bad number " + quote(s.substr(i, e - i)));
          return false;
        }
        if (big || v > (uint64_t)INT64_MAX / 2) {
          err(p, "number too large: " + s.substr(i, j - i));
          return false;
        }
        t.k = TK::Num;
        t.v = (int64_t)v;
        i = j;
      } else if (c == '\'') {
        int v = 0;
        size_t j = i + 1;
        if (j >= s.size() || s[j] == '\'') {
          err(p, "empty character literal");
          return false;
        }
        if (s[j] == '\\') {
          if (!escape(s, j, p, v)) return false;
        } else {
          v = (unsigned char)s[j++];
        }
        if (j >= s.size() || s[j] != '\'') {
          err(p, "character literal needs a closing '");
          return false;
        }
        t.k = TK::Num;
        t.v = v;
        i = j + 1;
      } else if (c == '"') {
        size_t j = i + 1;
        std::string str;
        bool closed = false;
        while (j < s.size()) {
          if (s[j] == '"') {
            closed = true;
            j++;
            break;
          }
          if (s[j] == '\\') {
            int v;
            if (!escape(s, j, p, v)) return false;
            str += (char)v;
          } else {
            str += s[j++];
          }
        }
        if (!closed) {
          err(p, "string needs a closing \"");
          return false;
        }
        t.k = TK::Str;
        t.s = str;
        i = j;
      } else if ((c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == (char)c) {
        t.k = TK::Punct;
        t.s = s.substr(i, 2);
        i += 2;
      } else if (std::strchr(",:=()[]+-*/%&|^~.", c) && c != 0) {
        t.k = TK::Punct;
        t.s = std::string(1, (char)c);
        i++;
      } else {
        char buf[64];
        if (c >= 32 && c < 127) std::snprintf(buf, sizeof buf, "unexpected character '%c'", c);
        else std::snprintf(buf, sizeof buf, "unexpected byte 0x%02X", c);
        err(p, buf);
        return false;
      }
      out.push_back(t);
    }
    return true;
  }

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

  std::string describe(const Cursor& c) {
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

  int parse_depth = 0;
  ExprP primary(Cursor& c) {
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

  static int prec(const std::string& op) {
    if (op == "|") return 1;
    if (op == "^") return 2;
    if (op == "&") return 3;
    if (op == "<<" || op == ">>") return 4;
    if (op == "+" || op == "-") return 5;
    if (op == "*" || op == "/" || op == "%") return 6;
    return 0;
  }

  ExprP binary(Cursor& c, int minprec) {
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

  ExprP expr(Cursor& c) { return binary(c, 1); }

  // Text of tokens [from, to) for comparing repeated definitions.
  static std::string text_of(const std::vector<Tok>& t, size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; i++) {
      if (t[i].k == TK::Num) s += std::to_string(t[i].v);
      else if (t[i].k == TK::Str) s += "\"" + t[i].s + "\"";
      else s += t[i].s;
      s += ' ';
    }
    return s;
  }

  // ---- statements ---------------------------------------------------------

  Sect& section() {
    if (cur_sect < 0) {
      Sect s;
      s.implicit = true;
      sects.push_back(s);
      cur_sect = (int)sects.size() - 1;
    }
    return sects[cur_sect];
  }

  void add(Item it) { section().items.push_back(std::move(it)); }

  bool check_name(const Tok& t) {
    if (t.s.back() == '$') {
      err(t.pos, "a name cannot end in $: " + quote(t.s));
      return false;
    }
    return true;
  }

  void define_label(const Tok& t) {
    if (!check_name(t)) return;
    Sect& s = section();
    auto it = s.labels.find(t.s);
    if (it != s.labels.end()) {
      err(t.pos, "duplicate label " + quote(t.s) + " (first defined at " + where(it->second.pos) + ")");
      return;
    }
    Lab l;
    l.pos = t.pos;
    s.labels[t.s] = l;
    Item item;
    item.k = IK::Label;
    item.pos = t.pos;
    item.name = t.s;
    add(item);
  }

  void define(const Tok& name, Cursor& c, bool global) {
    if (!check_name(name)) return;
    size_t from = c.i;
    ExprP e = expr(c);
    if (!e) return;
    if (!c.at_end()) {
      err(c.pos(), "unexpected " + describe(c) + " after the expression");
      return;
    }
    std::string text = text_of(c.t, from, c.i);
    auto it = defs.find(name.s);
    if (it != defs.end()) {
      // The same definition repeated (a file of definitions included twice) is harmless.
      if (it->second.global == global && it->second.text == text) return;
      err(name.pos, "duplicate definition of " + quote(name.s) + " (first defined at " +
                        where(it->second.pos) + ")");
      return;
    }
    Def d;
    d.global = global;
    d.e = e;
    d.section = cur_sect;
    d.pos = name.pos;
    d.text = text;
    defs[name.s] = d;
  }

  bool expect_end(Cursor& c) {
    if (c.at_end()) return true;
    err(c.pos(), "unexpected " + describe(c) + " at the end of the statement");
    return false;
  }

  bool comma(Cursor& c, const char* what) {
    if (c.punct(",")) {
      c.i++;
      return true;
    }
    err(c.pos(), std::string("expected ',' ") + what + ", found " + describe(c));
    return false;
  }

  void statement(std::vector<Tok>& toks) {
    Cursor c{toks, 0, Pos()};
    c.endpos = toks.back().pos;
    c.endpos.col = toks.back().pos.col + (int)std::max<size_t>(1, toks.back().s.size());
    // Labels.
    while (c.i + 1 < toks.size() && toks[c.i].k == TK::Ident && toks[c.i].s[0] != '.' &&
           toks[c.i + 1].k == TK::Punct && toks[c.i + 1].s == ":") {
      define_label(toks[c.i]);
      c.i += 2;
    }
    if (c.at_end()) return;
    const Tok& t = toks[c.i];
    if (t.k == TK::Ident && t.s[0] != '.' && c.i + 1 < toks.size() && toks[c.i + 1].k == TK::Punct &&
        toks[c.i + 1].s == "=") {
      c.i += 2;
      define(t, c, false);
      return;
    }
    if (t.k != TK::Ident) {
      err(t.pos, "expected a label, an instruction or a directive, found " + describe(c));
      return;
    }
    c.i++;
    if (t.s[0] == '.') directive(t, c);
    else instruction(t, c);
  }

  // Reads a comma-separated list of data elements (expressions or strings).
  bool data_list(Cursor& c, std::vector<DataEl>& els, bool strings_ok) {
    if (c.at_end()) {
      err(c.pos(), "expected a value, found end of line");
      return false;
    }
    for (;;) {
      DataEl d;
      d.pos = c.pos();
      const Tok* t = c.peek();
      if (t && t->k == TK::Str && strings_ok &&
          (c.i + 1 >= c.t.size() || (c.t[c.i + 1].k == TK::Punct && c.t[c.i + 1].s == ","))) {
        d.is_str = true;
        d.str = t->s;
        c.i++;
      } else {
        d.e = expr(c);
        if (!d.e) return false;
      }
      els.push_back(d);
      if (c.at_end()) return true;
      if (!comma(c, "between values")) return false;
    }
  }

  void directive(const Tok& t, Cursor& c) {
    std::string d = upper(t.s);
    Item it;
    it.pos = t.pos;
    if (d == ".SECTION") {
      std::string name;
      if (!c.at_end()) {
        const Tok* n = c.peek();
        if (n->k == TK::Ident || n->k == TK::Str) {
          name = n->s;
          c.i++;
        }
      }
      if (!expect_end(c)) return;
      if (cur_sect >= 0 && sects[cur_sect].implicit && sects[cur_sect].items.empty() &&
          sects[cur_sect].labels.empty()) {
        sects.pop_back();
      }
      Sect s;
      s.name = name;
      s.pos = t.pos;
      sects.push_back(s);
      cur_sect = (int)sects.size() - 1;
      return;
    }
    if (d == ".GLOBAL") {
      const Tok* n = c.peek();
      if (!n || n->k != TK::Ident || n->s[0] == '.') {
        err(c.pos(), "expected a name after .global, found " + describe(c));
        return;
      }
      c.i++;
      if (!c.punct("=")) {
        err(c.pos(), "expected '=' and a global number after .global " + n->s + ", found " + describe(c));
        return;
      }
      c.i++;
      define(*n, c, true);
      return;
    }
    if (d == ".INCLUDE") {
      const Tok* n = c.peek();
      if (!n || n->k != TK::Str) {
        err(c.pos(), "expected a file name in double quotes after .include");
        return;
      }
      c.i++;
      if (!expect_end(c)) return;
      include(n->s, n->pos);
      return;
    }
    if (d == ".ENTRY") {
      it.k = IK::Export;
      Operand g;
      g.pos = c.pos();
      g.e = expr(c);
      if (!g.e) return;
      it.ops.push_back(g);
      if (c.at_end()) {
        // The entry is the next byte placed: an anonymous label marks it.
        std::string hn = "\x01entry" + std::to_string(hidden_count++);
        Lab l;
        l.pos = t.pos;
        l.hidden = true;
        section().labels[hn] = l;
        Item li;
        li.k = IK::Label;
        li.pos = t.pos;
        li.name = hn;
        add(li);
        auto e = std::make_shared<Expr>();
        e->kind = Expr::Sym;
        e->name = hn;
        e->pos = t.pos;
        Operand a;
        a.e = e;
        a.pos = t.pos;
        it.ops.push_back(a);
      } else {
        if (!comma(c, "between the global and the entry address")) return;
        Operand a;
        a.pos = c.pos();
        a.e = expr(c);
        if (!a.e) return;
        it.ops.push_back(a);
        if (!expect_end(c)) return;
      }
      add(it);
      return;
    }
    if (d == ".MAXGLOBAL" || d == ".ALIGN" || d == ".SPACE") {
      it.k = d == ".MAXGLOBAL" ? IK::MaxGlobal : d == ".ALIGN" ? IK::Align : IK::Space;
      Operand a;
      a.pos = c.pos();
      a.e = expr(c);
      if (!a.e) return;
      it.ops.push_back(a);
      if (it.k != IK::MaxGlobal && c.punct(",")) {
        c.i++;
        Operand f;
        f.pos = c.pos();
        f.e = expr(c);
        if (!f.e) return;
        it.ops.push_back(f);
      }
      if (!expect_end(c)) return;
      add(it);
      return;
    }
    if (d == ".POOL") {
      if (!expect_end(c)) return;
      it.k = IK::Pool;
      add(it);
      return;
    }
    static const std::map<std::string, char> data = {
        {".BYTE", 'b'}, {".HALF", 'h'}, {".WORD", 'w'}, {".REL", 'r'}, {".STRING", 's'}};
    auto di = data.find(d);
    if (di != data.end()) {
      it.k = IK::Data;
      it.dk = di->second;
      if (!data_list(c, it.els, it.dk == 'b' || it.dk == 's')) return;
      add(it);
      return;
    }
    err(t.pos, "unknown directive " + quote(t.s));
  }

  void include(const std::string& name, const Pos& p) {
    if (include_stack.size() >= 40) {
      err(p, "includes nested too deeply");
      return;
    }
    std::vector<std::string> tries;
    if (!name.empty() && name[0] == '/') tries.push_back(name);
    else {
      tries.push_back(dir_of(files[p.file]) + name);
      for (auto& d : opt.include_dirs) tries.push_back(d.empty() || d.back() == '/' ? d + name : d + "/" + name);
    }
    for (auto& path : tries) {
      std::string text;
      if (!read(path, text)) continue;
      for (int f : include_stack) {
        if (files[f] == path) {
          err(p, "include cycle: " + path + " is already being read");
          return;
        }
      }
      read_text(text, path);
      return;
    }
    err(p, "cannot find include file \"" + name + "\"");
  }

  bool operand(Cursor& c, Operand& o, bool entry_ok) {
    o.pos = c.pos();
    if (c.punct("[")) {
      c.i++;
      o.e = expr(c);
      if (!o.e) return false;
      if (!c.punct("]")) {
        err(c.pos(), "expected ']', found " + describe(c));
        return false;
      }
      c.i++;
      o.entry = true;
      if (!entry_ok) {
        err(o.pos, "an [entry] operand needs a \"$\" instruction");
        return false;
      }
      return true;
    }
    o.e = expr(c);
    return o.e != nullptr;
  }

  void instruction(const Tok& t, Cursor& c) {
    Item it;
    it.pos = t.pos;
    it.name = upper(t.s);
    if (it.name == "LIT") {
      it.k = IK::Lit;
      Operand o;
      if (!operand(c, o, false)) return;
      it.ops.push_back(o);
      if (!expect_end(c)) return;
      add(it);
      return;
    }
    int op = opcode_of(t.s);
    if (op < 0) {
      err(t.pos, "unknown mnemonic " + quote(t.s) + (c.at_end() ? " (a label ends in ':')" : ""));
      return;
    }
    it.op = op;
    it.k = IK::Instr;
    OpForm f = opforms[op];
    int nops = 0, maxops = 0;
    switch (f) {
      case OpForm::None: nops = maxops = 0; break;
      case OpForm::B: case OpForm::H: case OpForm::W: case OpForm::Rel: case OpForm::Ind:
        nops = maxops = 1; break;
      case OpForm::Flt: nops = 1; maxops = 2; break;
      case OpForm::SelLd: nops = maxops = 2; break;
      case OpForm::SelSt: nops = maxops = 3; break;
      case OpForm::Swb: case OpForm::Swl: switch_operands(it, c); return;
    }
    if (maxops == 0) {
      if (!c.at_end()) {
        err(c.pos(), it.name + " takes no operand");
        return;
      }
      add(it);
      return;
    }
    while (!c.at_end() || (int)it.ops.size() < nops) {
      if (c.at_end()) {
        err(c.pos(), it.name + " needs " + std::to_string(nops) + (nops == 1 ? " operand" : " operands"));
        return;
      }
      if ((int)it.ops.size() == maxops) {
        err(c.pos(), it.name + " takes " + (maxops == 1 ? std::string("one operand") : std::to_string(maxops) + " operands") +
                         ", found " + describe(c));
        return;
      }
      if (!it.ops.empty() && !comma(c, "between operands")) return;
      if (c.at_end()) {
        err(c.pos(), it.name + " needs " + std::to_string(nops) + (nops == 1 ? " operand" : " operands"));
        return;
      }
      Operand o;
      if (!operand(c, o, f == OpForm::Ind)) return;
      it.ops.push_back(o);
    }
    add(it);
  }

  void switch_operands(Item& it, Cursor& c) {
    it.k = IK::Switch;
    it.swb = opforms[it.op] == OpForm::Swb;
    // SWB.TREE is not lexed as one word; "SWB" then a ".TREE" directive-like
    // word marks a table stored in the order written.
    if (c.peek() && c.peek()->k == TK::Ident && upper(c.peek()->s) == ".TREE") {
      if (!it.swb) {
        err(c.pos(), ".tree applies only to SWB");
        return;
      }
      it.as_given = true;
      c.i++;
    }
    if (c.at_end()) {
      err(c.pos(), it.name + " needs a default label and its cases");
      return;
    }
    it.deflt = expr(c);
    if (!it.deflt) return;
    int keyed = -1;
    while (!c.at_end()) {
      if (!comma(c, "between cases")) return;
      Case cs;
      cs.pos = c.pos();
      ExprP a = expr(c);
      if (!a) return;
      if (c.punct(":")) {
        c.i++;
        cs.key = a;
        cs.target = expr(c);
        if (!cs.target) return;
      } else {
        cs.target = a;
      }
      int k = cs.key ? 1 : 0;
      if (it.swb && !k) {
        err(cs.pos, "an SWB case needs a key: write key: label");
        return;
      }
      if (keyed >= 0 && keyed != k) {
        err(cs.pos, "SWL cases must be all positional or all written key: label");
        return;
      }
      keyed = k;
      it.cases.push_back(cs);
    }
    it.keyed = keyed == 1;
    add(it);
  }

  // ---- evaluation ---------------------------------------------------------

  struct Ctx {
    int sect = -1;
    int64_t here = 0;
    bool here_ok = false;
    bool* used_label = nullptr;
  };

  int eval_depth = 0;
  bool eval(const ExprP& e, const Ctx& c, Val& out) {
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

  bool lookup(const ExprP& e, const Ctx& c, Val& out) {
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
  bool size_number(const Operand& o, const Ctx& c, int64_t lo, int64_t hi, const std::string& what, int64_t& v) {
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

  bool address(const ExprP& e, const Pos& p, const Ctx& c, const std::string& what, int64_t& v) {
    Val x;
    if (!eval(e, c, x)) return false;
    if (!x.addr) {
      err(p, what + " must be an address (a label, or . plus a number), not the number " + std::to_string(x.v));
      return false;
    }
    v = x.v;
    return true;
  }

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
  void put16(int64_t v) {
    put((int)(v & 255));
    put((int)((v >> 8) & 255));
  }
  void put32(int64_t v) {
    for (int i = 0; i < 4; i++) put((int)((v >> (8 * i)) & 255));
  }
  void emit_rec(uint32_t from, const std::string& note = "") {
    if (cur() == from && note.empty()) return;
    Emit e;
    e.sect = si;
    e.seq = cur_seq;
    e.addr = from;
    e.n = cur() - from;
    e.note = note;
    emits.push_back(e);
  }

  void tentative_labels() {
    uint32_t a = cur();
    for (auto& n : pending_labels) {
      Lab& l = sects[si].labels[n];
      l.cur = a;
      l.bound = true;
    }
  }

  void bind_labels() {
    for (auto& n : pending_labels) {
      Lab& l = sects[si].labels[n];
      l.cur = cur();
      l.bound = true;
    }
    pending_labels.clear();
  }

  static uint32_t even(uint32_t a) { return (a + 1) & ~1u; }

  // Places the pending "$" entries here, after a jump over them when the
  // code before could fall into them.
  void flush_pool(bool jump) {
    if (pend.empty()) return;
    uint32_t m = (uint32_t)pend.size();
    if (jump) {
      uint32_t jpos = cur();
      uint32_t a0 = even(jpos + 2);
      uint32_t over = a0 + 2 * m;
      if ((int64_t)over - (jpos + 1) <= 127) {
        put(opcode_of("J"));
        put((int)(over - (jpos + 1)));
      } else {
        Pend p;
        p.target = over + 2;
        p.first_base = (jpos + 1) & ~1u;
        p.pos = pend[0].pos;
        p.mnem = "J";
        p.users.push_back({jpos + 1, p.first_base});
        pend.push_back(p);
        put(opcode_of("J$"));
        put(0);
      }
      emit_rec(jpos, "jump over the pool");
    }
    uint32_t from = cur();
    if (cur() & 1) put(0);
    for (auto& p : pend) {
      uint32_t ea = cur();
      int64_t off = p.target - (int64_t)ea;
      if (off < -32768 || off > 32767) {
        err(p.pos, "target of " + p.mnem + " is out of reach of its \"$\" entry (" + std::to_string(off) +
                       " bytes from the entry; the reach is -32768..32767)");
        off = 0;
      }
      put16(off);
      for (auto& u : p.users) {
        int64_t b = ((int64_t)ea - u.second) / 2;
        if (b < 0 || b > 255) {
          err(p.pos, "\"$\" entry of " + p.mnem + " placed out of reach");
          b = 0;
        }
        (*bytes)[u.first] = (uint8_t)b;
      }
    }
    emit_rec(from, "pool of " + std::to_string(pend.size()) + (pend.size() == 1 ? " entry" : " entries"));
    pend.clear();
  }

  // Would a pool placed right after an item of size s at cur() (adding one
  // new entry when newent) still reach every pending user?
  bool pool_fits_after(uint32_t s, bool newent, bool barrier) {
    if (pend.empty() && !newent) return true;
    uint32_t start = cur() + s;
    uint32_t m = (uint32_t)pend.size() + (newent ? 1 : 0);
    bool jump = !barrier;
    uint32_t a0 = jump ? even(start + 2) : even(start);
    for (uint32_t i = 0; i < pend.size(); i++)
      if (a0 + 2 * i > pend[i].first_base + 510) return false;
    if (newent && a0 + 2 * (m - 1) > ((cur() + 1) & ~1u) + 510) return false;
    if (jump && (int64_t)(a0 + 2 * m) - (start + 1) > 127 && a0 + 2 * m > ((start + 1) & ~1u) + 510) return false;
    return true;
  }

  static int lit_natural(int64_t v) {
    if (v >= -1 && v <= 10) return 1;
    if (v >= -255 && v <= 255) return 2;
    if (v >= -65535 && v <= 65535) return 3;
    return 5;
  }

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

  Plan plan(Item& it, uint32_t a) {
    Plan p;
    Ctx c;
    c.sect = si;
    c.here = a;
    c.here_ok = true;
    switch (it.k) {
      case IK::Instr: {
        OpForm f = opforms[it.op];
        switch (f) {
          case OpForm::None: case OpForm::B: case OpForm::H: case OpForm::W:
          case OpForm::SelLd: case OpForm::SelSt:
            p.size = (uint32_t)instr_length(f);
            break;
          case OpForm::Flt: {
            Val x;
            quiet++;
            p.size = (uint32_t)instr_length(f, eval(it.ops[0].e, c, x) && x.v == 1 ? 1 : 0);
            quiet--;
            break;
          }
          case OpForm::Rel: case OpForm::Ind: {
            p.size = (uint32_t)instr_length(f);
            const Operand& o = it.ops[0];
            int64_t t = a + 1;
            bool ok = address(o.e, o.pos, c, (o.entry ? "entry of " : "target of ") + it.name, t);
            if (!ok) t = a + 1;
            p.target = t;
            if (o.entry) p.mode = 3;
            else if (f == OpForm::Ind) p.mode = 2;
            else {
              int64_t d = t - (a + 1);
              bool reach = d >= -128 && d <= 127;
              bool ind = sticky ? (it.ind || !reach) : !reach;
              if (ind != it.ind) changed = true;
              it.ind = ind;
              p.mode = ind ? 2 : 1;
            }
            if (p.mode == 2) {
              p.newent = true;
              for (auto& e : pend)
                if (e.target == t) p.newent = false;
            }
            break;
          }
          case OpForm::Swb: case OpForm::Swl: break;
        }
        break;
      }
      case IK::Lit: {
        int64_t v = 0;
        number(it.ops[0], c, INT32_MIN, UINT32_MAX, "operand", v, "LIT");
        v = (int32_t)(uint32_t)v;  // 0xFFFFFFFF is the word -1
        p.lit = v;
        int n = lit_natural(v);
        if (sticky) n = std::max(n, it.litsize);
        if (n != it.litsize) {
          if (it.litsize) changed = true;
          it.litsize = n;
        }
        p.size = it.litsize;
        break;
      }
      case IK::Switch: {
        uint32_t ents = 2;
        if (it.swb) ents += 2 * (uint32_t)it.cases.size();
        else if (!it.keyed) ents += (uint32_t)it.cases.size();
        else {
          int64_t top = -1;
          for (auto& cs : it.cases) {
            int64_t k;
            Operand o;
            o.e = cs.key;
            o.pos = cs.pos;
            quiet++;
            if (size_number(o, c, 0, 65534, "SWL case", k)) top = std::max(top, k);
            quiet--;
          }
          ents += (uint32_t)(top + 1);
        }
        p.size = 1 + ((a & 1) ? 0 : 1) + 2 * ents;
        break;
      }
      case IK::Data: {
        uint32_t pad = 0, unit = 1, n = 0;
        if (it.dk == 'h' || it.dk == 'r') pad = a & 1, unit = 2;
        if (it.dk == 'w' || it.dk == 's') pad = (4 - (a & 3)) & 3, unit = it.dk == 'w' ? 4 : 1;
        for (auto& e : it.els) n += e.is_str ? (uint32_t)e.str.size() : 1;
        p.size = pad + unit * n + (it.dk == 's' ? 1 : 0);
        break;
      }
      case IK::Align: {
        int64_t n = 1;
        quiet++;
        size_number(it.ops[0], c, 1, 4, ".align", n);
        quiet--;
        if (n != 1 && n != 2 && n != 4) n = 1;
        p.size = (uint32_t)((n - (a % n)) % n);
        break;
      }
      case IK::Space: {
        int64_t n = 0;
        quiet++;
        size_number(it.ops[0], c, 0, max_section_bytes, ".space count", n);
        quiet--;
        p.size = (uint32_t)n;
        break;
      }
      default: break;
    }
    return p;
  }

  bool is_barrier(const Item& it) const {
    return (it.k == IK::Instr || it.k == IK::Switch) && opinfo().barrier[it.op];
  }

  void emit_target16(int64_t target, uint32_t ea, const Pos& pos, const std::string& what) {
    int64_t off = target - (int64_t)ea;
    if (off < -32768 || off > 32767) {
      err(pos, what + " is out of reach of its table entry (" + std::to_string(off) +
                   " bytes; the reach is -32768..32767)");
      off = 0;
    }
    put16(off);
  }

  void emit_item(Item& it, const Plan& p) {
    uint32_t a = cur();
    Ctx c;
    c.sect = si;
    c.here = a;
    c.here_ok = true;
    switch (it.k) {
      case IK::Instr: {
        OpForm f = opforms[it.op];
        const OpInfo& oi = opinfo();
        int64_t v = 0;
        switch (f) {
          case OpForm::None: put(it.op); break;
          case OpForm::B: {
            put(it.op);
            if (oi.gbase[it.op] >= 0) {
              int64_t lo = oi.gbase[it.op];
              std::string hint = lo ? " (" + it.name.substr(0, it.name.size() - 1) + " reaches 0..255)"
                                    : " (" + it.name + "1 reaches 256..511, " + it.name + "H 0..65535)";
              Val x;
              if (eval(it.ops[0].e, c, x)) {
                if (x.addr) err(it.ops[0].pos, "global number for " + it.name + " must be a number, not an address");
                else if (x.v < lo || x.v > lo + 255)
                  err(it.ops[0].pos, "global number " + std::to_string(x.v) + " out of range " + std::to_string(lo) +
                                         ".." + std::to_string(lo + 255) + " for " + it.name + hint);
                else v = x.v - lo;
              }
            } else {
              number(it.ops[0], c, 0, 255, "operand", v, it.name);
            }
            put((int)v);
            break;
          }
          case OpForm::H:
            put(it.op);
            number(it.ops[0], c, 0, 65535, oi.gbase[it.op] >= 0 ? "global number" : "operand", v, it.name);
            put16(v);
            break;
          case OpForm::W:
            put(it.op);
            number(it.ops[0], c, INT32_MIN, UINT32_MAX, "operand", v, it.name);
            put32(v);
            break;
          case OpForm::SelLd: case OpForm::SelSt: {
            put(it.op);
            static const char* names[2][3] = {{"len", "sh", ""}, {"sub-operation", "len", "sh"}};
            for (size_t i = 0; i < it.ops.size(); i++) {
              v = 0;
              number(it.ops[i], c, 0, 255, names[f == OpForm::SelSt][i], v, it.name);
              put((int)v);
            }
            break;
          }
          case OpForm::Flt: {
            put(it.op);
            number(it.ops[0], c, 0, 255, "sub-operation", v, "FLTOP");
            put((int)v);
            if (v == 1) {
              if (it.ops.size() < 2) {
                err(it.pos, "FLTOP 1 needs a second operand, a signed byte");
                put(0);
              } else {
                int64_t e = 0;
                number(it.ops[1], c, -128, 255, "second operand", e, "FLTOP 1");
                put((int)e);
              }
            } else if (it.ops.size() > 1) {
              err(it.ops[1].pos, "only FLTOP 1 takes a second operand");
            }
            if (cur() - a != p.size) {  // the sub-operation was not known when sized
              err(it.ops[0].pos, "FLTOP sub-operation must be known where it is written");
            }
            break;
          }
          case OpForm::Rel: case OpForm::Ind: {
            if (p.mode == 1) {
              put(it.op);
              put((int)(p.target - (a + 1)));
            } else if (p.mode == 2) {
              put(f == OpForm::Rel ? oi.indop[it.op] : it.op);
              put(0);
              uint32_t base = (a + 1) & ~1u;
              bool found = false;
              for (auto& e : pend) {
                if (e.target == p.target) {
                  e.users.push_back({a + 1, base});
                  found = true;
                  break;
                }
              }
              if (!found) {
                Pend e;
                e.target = p.target;
                e.first_base = base;
                e.pos = it.ops[0].pos;
                e.mnem = it.name;
                e.users.push_back({a + 1, base});
                pend.push_back(e);
              }
            } else {
              put(it.op);
              uint32_t base = (a + 1) & ~1u;
              int64_t d = p.target - (int64_t)base;
              if (p.target & 1) err(it.ops[0].pos, "entry of " + it.name + " must be at an even address");
              else if (d < 0 || d > 510)
                err(it.ops[0].pos, "entry of " + it.name + " out of reach (" + std::to_string(d) +
                                       " bytes from the operand; the reach is 0..510, forward)");
              else v = d / 2;
              put((int)v);
            }
            break;
          }
          case OpForm::Swb: case OpForm::Swl: break;
        }
        break;
      }
      case IK::Lit: {
        int64_t v = p.lit;
        int s = it.litsize;
        if (s == 1) {
          put(v == -1 ? op_LM1 : op_L0 + (int)v);
        } else if (s == 2) {
          if (v >= 0) put(op_L), put((int)v);
          else put(op_LM), put((int)-v);
        } else if (s == 3) {
          if (v >= 0) put(op_LH), put16(v);
          else put(op_LMH), put16(-v);
        } else {
          put(op_LW);
          put32(v);
        }
        break;
      }
      case IK::Switch: emit_switch(it, c); break;
      case IK::Data: emit_data(it, c); break;
      case IK::Align: {
        int64_t fill = 0;
        if (it.ops.size() > 1) number(it.ops[1], c, -128, 255, ".align fill byte", fill);
        int64_t n = 1;
        if (size_number(it.ops[0], c, 1, 4, ".align", n) && n == 3)
          err(it.ops[0].pos, ".align takes 1, 2 or 4 (a section is only word-aligned when loaded)");
        for (uint32_t i = 0; i < p.size; i++) put((int)fill);
        break;
      }
      case IK::Space: {
        int64_t fill = 0, n = 0;
        size_number(it.ops[0], c, 0, max_section_bytes, ".space count", n);
        if (it.ops.size() > 1) number(it.ops[1], c, -128, 255, ".space fill byte", fill);
        for (uint32_t i = 0; i < p.size; i++) put((int)fill);
        break;
      }
      default: break;
    }
    // Sizes are decided before the bytes; keep them in step even after errors.
    while (cur() - a < p.size) put(0);
    if (cur() - a > p.size) bytes->resize(a + p.size);
  }

  void emit_switch(Item& it, const Ctx& c) {
    uint32_t a = cur();
    put(it.op);
    if (!(a & 1)) put(0);
    int64_t deflt = 0;
    address(it.deflt, it.pos, c, "default target of " + it.name, deflt);
    struct KT {
      int64_t key;
      int64_t target;
      Pos pos;
    };
    std::vector<KT> cases;
    for (auto& cs : it.cases) {
      KT k{0, 0, cs.pos};
      if (cs.key) {
        Operand o;
        o.e = cs.key;
        o.pos = cs.pos;
        if (it.swb) number(o, c, 0, 65535, "SWB key", k.key);
        else size_number(o, c, 0, 65534, "SWL case", k.key);
      }
      if (!address(cs.target, cs.pos, c, "case target", k.target)) k.target = deflt;
      cases.push_back(k);
    }
    if (it.swb) {
      std::vector<KT> order = cases;
      if (!it.as_given) {
        std::vector<KT> sorted = cases;
        std::stable_sort(sorted.begin(), sorted.end(), [](const KT& x, const KT& y) { return x.key < y.key; });
        for (size_t i = 1; i < sorted.size(); i++)
          if (sorted[i].key == sorted[i - 1].key)
            err(sorted[i].pos, "duplicate SWB key " + std::to_string(sorted[i].key));
        std::vector<size_t> at = swb_order(sorted.size());
        for (size_t i = 0; i < at.size(); i++) order[i] = sorted[at[i]];
      }
      put16((int64_t)order.size());
      emit_target16(deflt, cur(), it.pos, "default target of SWB");
      for (auto& k : order) {
        put16(k.key);
        emit_target16(k.target, cur(), k.pos, "case target of SWB");
      }
    } else {
      std::vector<int64_t> targets;
      if (!it.keyed) {
        for (auto& k : cases) targets.push_back(k.target);
      } else {
        int64_t top = -1;
        for (auto& k : cases) top = std::max(top, k.key);
        targets.assign((size_t)(top + 1), deflt);
        std::vector<bool> seen(targets.size(), false);
        for (auto& k : cases) {
          if (seen[(size_t)k.key]) err(k.pos, "duplicate SWL case " + std::to_string(k.key));
          seen[(size_t)k.key] = true;
          targets[(size_t)k.key] = k.target;
        }
      }
      if (targets.size() > 65535) err(it.pos, "SWL table too large");
      put16((int64_t)targets.size());
      emit_target16(deflt, cur(), it.pos, "default target of SWL");
      for (size_t i = 0; i < targets.size(); i++)
        emit_target16(targets[i], cur(), it.keyed ? cases[0].pos : cases[i].pos, "case target of SWL");
    }
  }

  void emit_data(Item& it, const Ctx& c0) {
    uint32_t unit = it.dk == 'h' || it.dk == 'r' ? 2 : it.dk == 'w' || it.dk == 's' ? 4 : 1;
    while (cur() % unit) put(0);
    Ctx c = c0;
    c.here = cur();
    if (it.dk == 's') {
      std::string s;
      for (auto& e : it.els) {
        if (e.is_str) s += e.str;
        else {
          int64_t v = 0;
          Operand o;
          o.e = e.e;
          o.pos = e.pos;
          number(o, c, 0, 255, "string byte", v);
          s += (char)v;
        }
      }
      if (s.size() > 255) err(it.pos, "machine string too long (" + std::to_string(s.size()) + " characters; at most 255)");
      put((int)std::min<size_t>(s.size(), 255));
      for (char ch : s) put((unsigned char)ch);
      return;
    }
    for (auto& e : it.els) {
      if (e.is_str) {
        for (char ch : e.str) put((unsigned char)ch);
        continue;
      }
      c.here = cur();
      Operand o;
      o.e = e.e;
      o.pos = e.pos;
      int64_t v = 0;
      switch (it.dk) {
        case 'b': number(o, c, -128, 255, ".byte value", v); put((int)v); break;
        case 'h': number(o, c, -32768, 65535, ".half value", v); put16(v); break;
        case 'w': {
          Val x;
          if (eval(o.e, c, x)) {
            if (x.v < INT32_MIN || x.v > (int64_t)UINT32_MAX)
              err(o.pos, ".word value " + std::to_string(x.v) + " out of range -2147483648..4294967295");
            else v = x.v;
          }
          put32(v);
          break;
        }
        case 'r': {
          int64_t t = cur();
          if (!address(o.e, o.pos, c, ".rel target", t)) t = cur();
          emit_target16(t, cur(), o.pos, ".rel target");
          break;
        }
      }
    }
  }

  void layout_section(int s) {
    si = s;
    Sect& sc = sects[s];
    SectOut& out = outs[s];
    out = SectOut();
    bytes = &out.bytes;
    bytes->assign(4, 0);
    pend.clear();
    pending_labels.clear();
    last_barrier = false;
    std::vector<std::pair<const Item*, uint32_t>> exports_at;
    const Item* maxglobal = nullptr;
    bool too_big = false;
    for (auto& it : sc.items) {
      cur_seq = it.pos.seq;
      switch (it.k) {
        case IK::Label: pending_labels.push_back(it.name); continue;
        case IK::Export: exports_at.push_back({&it, 0}); continue;
        case IK::MaxGlobal:
          if (maxglobal) err(it.pos, "second .maxglobal in this section");
          maxglobal = &it;
          continue;
        case IK::Pool:
          flush_pool(!last_barrier);
          last_barrier = false;
          continue;
        default: break;
      }
      // Labels are bound where the item goes (so that its own operands see
      // them), and again if a pool must go first.
      tentative_labels();
      Plan p = plan(it, cur());
      bool barrier = is_barrier(it);
      if (!pool_fits_after(p.size, p.newent, barrier)) {
        flush_pool(!last_barrier);
        tentative_labels();
        p = plan(it, cur());
      }
      // Data that aligns itself is padded before its labels are bound, so
      // that the labels name the aligned data.
      uint32_t from = cur();
      if (it.k == IK::Data) {
        uint32_t unit = it.dk == 'h' || it.dk == 'r' ? 2 : it.dk == 'w' || it.dk == 's' ? 4 : 1;
        while (cur() % unit) put(0), p.size--;
      }
      bind_labels();
      emit_item(it, p);
      emit_rec(from);
      last_barrier = barrier;
      if (barrier) flush_pool(false);
      if (cur() > max_section_bytes) {
        err(it.pos, "section too large (more than " + std::to_string(max_section_bytes) + " bytes)");
        too_big = true;
        break;
      }
    }
    bind_labels();
    out.content_end = cur();
    if (!sc.items.empty()) cur_seq = sc.items.back().pos.seq;
    if (!too_big) flush_pool(false);
    uint32_t from = cur();
    while (cur() & 3) put(0);
    // Global table.
    Ctx c;
    c.sect = s;
    int64_t highest = 0;
    std::map<int64_t, Pos> seen;
    for (auto& ex : exports_at) {
      const Item& it = *ex.first;
      int64_t g = 0, t = 0;
      if (!number(it.ops[0], c, 0, 65535, "global number", g)) continue;
      if (!address(it.ops[1].e, it.ops[1].pos, c, "entry of global " + std::to_string(g), t)) continue;
      if (t < 4 || t >= (int64_t)out.content_end) {
        err(it.ops[1].pos, "entry of global " + std::to_string(g) + " lies outside the section's code");
        continue;
      }
      auto si2 = seen.find(g);
      if (si2 != seen.end()) {
        err(it.pos, "global " + std::to_string(g) + " already has an entry in this section (at " + where(si2->second) + ")");
        continue;
      }
      seen[g] = it.pos;
      highest = std::max(highest, g);
      out.exports.push_back({g, (uint32_t)t, it.pos});
    }
    if (maxglobal) {
      int64_t m = 0;
      if (number(maxglobal->ops[0], c, 0, 65535, ".maxglobal", m)) highest = std::max(highest, m);
    }
    out.highest = highest;
    put32(0);
    for (auto& e : out.exports) {
      put32(e.g);
      put32(e.off);
    }
    put32(highest);
    uint32_t nwords = cur() / 4;
    (*bytes)[0] = (uint8_t)(nwords & 255);
    (*bytes)[1] = (uint8_t)((nwords >> 8) & 255);
    (*bytes)[2] = (uint8_t)((nwords >> 16) & 255);
    (*bytes)[3] = (uint8_t)((nwords >> 24) & 255);
    emit_rec(from, "global table");
  }

  void run_passes() {
    in_pass = true;
    outs.assign(sects.size(), SectOut());
    for (int pass = 0;; pass++) {
      sticky = pass >= 4;
      lerrs.clear();
      emits.clear();
      changed = false;
      for (int s = 0; s < (int)sects.size(); s++) layout_section(s);
      for (auto& sc : sects) {
        for (auto& [n, l] : sc.labels) {
          if (l.cur != l.prev) changed = true;
          l.prev = l.cur;
          l.known = true;
          l.bound = false;
        }
      }
      if (!changed) break;
      if (pass == 100) {
        lerrs.push_back({sects.empty() ? Pos() : sects[0].pos, "layout did not settle after 100 passes"});
        break;
      }
    }
    in_pass = false;
  }

  // ---- results ------------------------------------------------------------

  std::string hexbytes(const std::vector<uint8_t>& b, uint32_t from, uint32_t n) {
    std::string s;
    char buf[4];
    for (uint32_t i = 0; i < n; i++) {
      std::snprintf(buf, sizeof buf, "%02X", b[from + i]);
      if (i) s += ' ';
      s += buf;
    }
    return s;
  }

  std::string listing() {
    std::string out;
    std::map<int, std::vector<const Emit*>> byseq;
    for (auto& e : emits) byseq[e.seq].push_back(&e);
    int lastfile = -1, lastsect = -1;
    char buf[128];
    for (int q = 0; q < (int)seqs.size(); q++) {
      auto [f, ln] = seqs[q];
      if (f != lastfile) {
        out += "; file " + files[f] + "\n";
        lastfile = f;
      }
      const std::string& text = file_lines[f][ln - 1];
      auto it = byseq.find(q);
      bool printed = false;
      if (it != byseq.end()) {
        for (const Emit* e : it->second) {
          if (e->sect != lastsect) {
            const Sect& s = sects[e->sect];
            out += "; section " + std::to_string(e->sect + 1) + (s.name.empty() ? "" : " " + s.name) + "\n";
            lastsect = e->sect;
          }
          const auto& b = outs[e->sect].bytes;
          uint32_t n = e->n;
          for (uint32_t i = 0; i < std::max<uint32_t>(n, 1); i += 8) {
            if (i == 16 && n > 32) {  // long runs: the first rows and the size
              std::snprintf(buf, sizeof buf, "%06X  ... (%u bytes in all)\n", e->addr + i, n);
              out += buf;
              break;
            }
            uint32_t k = std::min<uint32_t>(8, n - std::min(n, i));
            std::snprintf(buf, sizeof buf, "%06X  %-24s", e->addr + i, hexbytes(b, e->addr + i, k).c_str());
            out += buf;
            if (i == 0 && !e->note.empty()) out += "        ; (" + e->note + ")";
            else if (i == 0 && !printed) {
              std::snprintf(buf, sizeof buf, "%6d  ", ln);
              out += buf + text;
              printed = true;
            }
            out += "\n";
          }
        }
      }
      if (!printed) {
        std::snprintf(buf, sizeof buf, "%32s%6d  ", "", ln);
        out += buf + text + "\n";
      }
    }
    for (size_t s = 0; s < sects.size(); s++) {
      const SectOut& o = outs[s];
      out += "\n; section " + std::to_string(s + 1) + (sects[s].name.empty() ? "" : " " + sects[s].name) + ": " +
             std::to_string(o.bytes.size() / 4) + " words, code and data to " + std::to_string(o.content_end) + "\n";
      for (auto& e : o.exports) {
        std::snprintf(buf, sizeof buf, ";   global %lld -> %06X\n", (long long)e.g, e.off);
        out += buf;
      }
      std::snprintf(buf, sizeof buf, ";   highest global %lld\n", (long long)o.highest);
      out += buf;
      std::vector<std::pair<int64_t, std::string>> labs;
      for (auto& [n, l] : sects[s].labels)
        if (!l.hidden) labs.push_back({l.cur, n});
      std::sort(labs.begin(), labs.end());
      for (auto& [a, n] : labs) {
        std::snprintf(buf, sizeof buf, ";   %06llX  %s\n", (long long)a, n.c_str());
        out += buf;
      }
    }
    return out;
  }

  AsmResult finish() {
    AsmResult r;
    r.files = files;
    // Drop an implicit first section that holds nothing.
    if (!sects.empty() && sects.back().implicit && sects.back().items.empty() && sects.back().labels.empty())
      sects.pop_back();
    if (sects.empty() && perrs.empty()) {
      Pos p;
      p.file = 0;
      p.line = 1;
      p.col = 1;
      perrs.push_back({p, "nothing to assemble: no section holds code or data"});
    }
    for (auto& s : sects) {
      for (auto& [n, l] : s.labels) {
        auto d = defs.find(n);
        if (!l.hidden && d != defs.end())
          err(l.pos, "label " + quote(n) + " has the name of a " + (d->second.global ? "global" : "constant") +
                         " defined at " + where(d->second.pos));
      }
    }
    run_passes();
    std::vector<std::pair<Pos, std::string>> all = perrs;
    all.insert(all.end(), lerrs.begin(), lerrs.end());
    std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
      if (x.first.seq != y.first.seq) return x.first.seq < y.first.seq;
      return x.first.col < y.first.col;
    });
    std::set<std::string> dedup;
    for (auto& [p, m] : all) {
      AsmMessage e;
      e.file = p.file >= 0 ? files[p.file] : "?";
      e.line = p.line;
      e.col = p.col;
      e.text = m;
      if (!dedup.insert(e.str()).second) continue;
      r.errors.push_back(e);
    }
    r.ok = r.errors.empty();
    for (size_t s = 0; s < sects.size(); s++) {
      AsmSection as;
      as.name = sects[s].name;
      const auto& b = outs[s].bytes;
      as.words.resize(b.size() / 4);
      for (size_t i = 0; i < as.words.size(); i++)
        as.words[i] = (uint32_t)b[4 * i] | (uint32_t)b[4 * i + 1] << 8 | (uint32_t)b[4 * i + 2] << 16 |
                      (uint32_t)b[4 * i + 3] << 24;
      for (auto& [n, l] : sects[s].labels)
        if (!l.hidden) as.labels[n] = (uint32_t)l.cur;
      r.sections.push_back(std::move(as));
    }
    if (!r.ok) r.sections.clear();
    // Values of the definitions, for tools and tests.
    for (auto& [n, d] : defs) {
      Val v;
      Ctx c;
      c.sect = d.section;
      quiet++;
      bool ok = eval(d.e, c, v);
      quiet--;
      if (!ok) continue;
      (d.global ? r.globals : r.constants)[n] = v.v;
    }
    if (opt.listing && r.ok) r.listing = listing();
    return r;
  }
};

}  // namespace

AsmResult assemble_source(const std::string& text, const std::string& name, const AsmOptions& opt) {
  Asm a;
  a.opt = opt;
  a.read_text(text, name);
  return a.finish();
}

AsmResult assemble_file(const std::string& path, const AsmOptions& opt) {
  Asm a;
  a.opt = opt;
  std::string text;
  if (!a.read(path, text)) {
    AsmResult r;
    AsmMessage m;
    m.file = path;
    m.line = 0;
    m.col = 0;
    m.text = std::string("cannot read the file: ") + std::strerror(errno);
    r.errors.push_back(m);
    return r;
  }
  a.read_text(text, path);
  return a.finish();
}

// ---------------------------------------------------------------------------
// Segment files

std::vector<std::vector<uint32_t>> section_words(const std::vector<AsmSection>& sections) {
  std::vector<std::vector<uint32_t>> v;
  for (auto& s : sections) v.push_back(s.words);
  return v;
}

std::string segment_text(const std::vector<std::vector<uint32_t>>& sections) {
  std::string out;
  char buf[16];
  for (auto& w : sections) {
    std::snprintf(buf, sizeof buf, "%08X\n", (unsigned)seg_text);
    out += buf;
    std::snprintf(buf, sizeof buf, "%08X\n", (unsigned)w.size());
    out += buf;
    for (size_t i = 0; i < w.size(); i++) {
      std::snprintf(buf, sizeof buf, "%08X", w[i]);
      out += buf;
      out += (i % 8 == 7 || i + 1 == w.size()) ? '\n' : ' ';
    }
  }
  return out;
}

std::string segment_binary(const std::vector<std::vector<uint32_t>>& sections) {
  std::string out;
  char buf[16];
  auto le = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) out += (char)((v >> (8 * i)) & 255);
  };
  for (auto& w : sections) {
    std::snprintf(buf, sizeof buf, "%08X\n", (unsigned)seg_binary);
    out += buf;
    le((uint32_t)w.size());
    for (uint32_t x : w) le(x);
    out += '\n';
  }
  return out;
}

bool write_file_atomic(const std::string& path, const std::string& data, std::string& err) {
  std::string tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) {
    err = "cannot create " + tmpl + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(name.data());
      return false;
    }
    done += (size_t)n;
  }
  // mkstemp makes the file private; give it the usual permissions.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0) {
    err = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(name.data());
    return false;
  }
  if (std::rename(name.data(), path.c_str()) != 0) {
    err = "cannot rename " + std::string(name.data()) + " to " + path + ": " + std::strerror(errno);
    ::unlink(name.data());
    return false;
  }
  return true;
}
