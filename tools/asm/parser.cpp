// Statements: labels, instructions, data and directives, as items.
#include "tools/asm/asm.h"

namespace omasm_impl {

auto Asm::section() -> Sect& {
  if (cur_sect < 0) {
    Sect s;
    s.implicit = true;
    sects.push_back(std::move(s));
    cur_sect = (int)sects.size() - 1;
  }
  return sects[cur_sect];
}

// The token must be non-empty, as back() is called on it; lexed identifiers are.
auto Asm::check_name(const Tok& t) -> bool {
  if (t.s.back() == '$') {
    err(t.pos, "a name cannot end in $: " + quote(t.s));
    return false;
  }
  return true;
}

// Names are unique within a section only, so two sections may both have a label loop;
// label_sections records every section that defines the name. The item holds the label's index, so
// add_label has to come first.
auto Asm::define_label(const Tok& t) -> void {
  if (!check_name(t)) return;
  Sect& s = section();
  int old = s.find_label(t.s);
  if (old >= 0) {
    err(t.pos, "duplicate label " + quote(t.s) + " (first defined at " + where(s.lab_pos[old]) + ")");
    return;
  }
  int k = s.add_label(t.s, t.pos);
  label_sections[t.s].push_back(cur_sect);
  add({t.pos, LabelItem{k}});
}

// Serves both name = expr and .global name = expr. The cursor must stand just after the equals
// sign.
auto Asm::define(const Tok& name, Cursor& c, bool global) -> void {
  if (!check_name(name)) return;
  size_t from = c.i;
  ExprP e = expr(c);
  if (!e) return;
  if (!c.at_end()) {
    err(c.pos(), "unexpected " + describe(c) + " after the expression");
    return;
  }
  // The wording of the expression decides whether a repeat is accepted: x = 2 twice passes, but x
  // = 2 followed by x = 1+1 is a duplicate even though the values agree.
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
  // Remembers where the definition was written, since finish evaluates it in the context of that
  // section. The value is -1 before any section exists.
  d.section = cur_sect;
  d.pos = name.pos;
  d.text = text;
  defs[name.s] = d;
}

auto Asm::expect_end(Cursor& c) -> bool {
  if (c.at_end()) return true;
  err(c.pos(), "unexpected " + describe(c) + " at the end of the statement");
  return false;
}

auto Asm::comma(Cursor& c, const char* what) -> bool {
  if (c.punct(",")) {
    c.i++;
    return true;
  }
  err(c.pos(), std::string("expected ',' ") + what + ", found " + describe(c));
  return false;
}

// toks must not be empty. The caller's vector stays alive during the call, so references to its
// tokens hold even while an include is read.
auto Asm::statement(std::vector<Tok>& toks) -> void {
  Cursor c{toks, 0, Pos()};
  c.endpos = toks.back().pos;
  // Errors at the end of a statement point just past the last token: foo in column 5 gives column
  // 8. Number tokens carry no text, hence the minimum of 1.
  c.endpos.col = toks.back().pos.col + (int)std::max<size_t>(1, toks.back().s.size());
  // Labels.
  while (c.i + 1 < toks.size() && toks[c.i].k == TK::Ident && toks[c.i].s[0] != '.' &&
         toks[c.i + 1].k == TK::Punct && toks[c.i + 1].s == ":") {
    // Several labels may stand before one instruction, as in a: b: followed by a mnemonic; a line
    // with labels alone is complete.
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

// True if e is a plain number, or one with a minus sign, that fits n bytes read as either signed
// or unsigned: one byte takes -128 to 255. A value out of range returns false, and data_list then
// keeps it as an expression.
auto Asm::literal(const ExprP& e, int n, int64_t& v) -> bool {
  if (e->kind == Expr::Num) v = e->v;
  else if (e->kind == Expr::Un && e->name == "-" && e->a->kind == Expr::Num && e->a->v != INT64_MIN) v = -e->a->v;
  else return false;
  int64_t lo = n == 1 ? -128 : n == 2 ? -32768 : INT32_MIN;
  int64_t hi = n == 1 ? 255 : n == 2 ? 65535 : (int64_t)UINT32_MAX;
  return v >= lo && v <= hi;
}

// Reads a comma-separated list into els. unit is the byte width of a value, or 0 when values must
// not be packed. Neighbouring literals share one element, so a long table does not need an element
// per number.
auto Asm::data_list(Cursor& c, std::vector<DataEl>& els, bool strings_ok, int unit) -> bool {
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
      // A string counts as text only when it is the whole element; followed by anything but a
      // comma or the end, it goes to expr as part of an expression.
      d.is_str = true;
      d.str = t->s;
      c.i++;
    } else {
      d.e = expr(c);
      if (!d.e) return false;
      int64_t v;
      if (unit && literal(d.e, unit, v)) {
        // A string or a non-literal expression ends the run: .byte 1, 2, "ab", 3 gives a run of
        // two values, a string and a run of one.
        if (els.empty() || !els.back().packed) {
          els.push_back(DataEl());
          els.back().pos = d.pos;
        }
        DataEl& run = els.back();
        // Low byte first: .half 1, 258 stores 01 00 02 01 with packed = 2. Going through uint64_t
        // gives negative values their two's complement bytes, so -1 becomes FF FF.
        for (int k = 0; k < unit; k++) run.str += (char)(uint8_t)((uint64_t)v >> (8 * k));
        run.packed++;
        if (c.at_end()) return true;
        if (!comma(c, "between values")) return false;
        continue;
      }
    }
    els.push_back(d);
    if (c.at_end()) return true;
    if (!comma(c, "between values")) return false;
  }
}

// The directives, by name: the statement after the name is read by the
// directive's own routine; kind and dk say which item a routine that serves
// several directives makes.
namespace {
struct Directive {
  const char* name;
  void (Asm::*read)(const Tok& t, Asm::Cursor& c, char dk);
  char dk;
};
// Names are in upper case because directive converts the word before comparing, which makes
// directives case-insensitive.
const Directive directives[] = {
    {".SECTION", &Asm::dir_section, 0},  {".GLOBAL", &Asm::dir_global, 0}, {".INCLUDE", &Asm::dir_include, 0},
    {".ENTRY", &Asm::dir_entry, 0},      {".MAXGLOBAL", &Asm::dir_sized, 'm'}, {".ALIGN", &Asm::dir_sized, 'a'},
    {".SPACE", &Asm::dir_sized, 's'},    {".POOL", &Asm::dir_pool, 0},     {".BYTE", &Asm::dir_data, 'b'},
    {".HALF", &Asm::dir_data, 'h'},      {".WORD", &Asm::dir_data, 'w'},   {".REL", &Asm::dir_data, 'r'},
    {".STRING", &Asm::dir_data, 's'},
};
}  // namespace

auto Asm::directive(const Tok& t, Cursor& c) -> void {
  std::string d = upper(t.s);
  for (const Directive& x : directives) {
    if (d != x.name) continue;
    (this->*x.read)(t, c, x.dk);
    return;
  }
  err(t.pos, "unknown directive " + quote(t.s));
}

// The name is optional and may be a word or a string. Each .section starts a new section, even
// when the name was used before.
auto Asm::dir_section(const Tok& t, Cursor& c, char) -> void {
  std::string name;
  if (!c.at_end()) {
    const Tok* n = c.peek();
    if (n->k == TK::Ident || n->k == TK::Str) {
      name = n->s;
      c.i++;
    }
  }
  if (!expect_end(c)) return;
  // An implicit section that received nothing is replaced rather than left as an empty first
  // section. It is the last one in sects, so pop_back removes the right one, and cur_sect is set
  // again below.
  if (cur_sect >= 0 && sects[cur_sect].implicit && sects[cur_sect].items.empty() &&
      sects[cur_sect].labs.empty()) {
    sects.pop_back();
  }
  Sect s;
  s.name = name;
  s.pos = t.pos;
  sects.push_back(std::move(s));
  cur_sect = (int)sects.size() - 1;
}

auto Asm::dir_global(const Tok&, Cursor& c, char) -> void {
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
}

auto Asm::dir_include(const Tok&, Cursor& c, char) -> void {
  const Tok* n = c.peek();
  if (!n || n->k != TK::Str) {
    err(c.pos(), "expected a file name in double quotes after .include");
    return;
  }
  c.i++;
  // The end is checked before the file is read, so a malformed .include line pulls nothing in.
  if (!expect_end(c)) return;
  include(n->s, n->pos);
}

// Takes the global's number and optionally an address. Without an address, a hidden label is
// placed here and the export refers to it by name, so both forms yield the same kind of item.
auto Asm::dir_entry(const Tok& t, Cursor& c, char) -> void {
  ExportItem it;
  it.g = std::make_unique<Operand>();
  it.at = std::make_unique<Operand>();
  it.g->pos = c.pos();
  it.g->e = expr(c);
  if (!it.g->e) return;
  if (c.at_end()) {
    // The entry is the next byte placed: an anonymous label marks it.
    std::string hn = "\x01entry" + std::to_string(hidden_count++);
    int k = section().add_label(hn, t.pos);
    // Hidden labels are left out of the listing, the result's label map and the clash check
    // against definitions.
    section().labs[k].hidden = true;
    add({t.pos, LabelItem{k}});
    auto e = std::make_shared<Expr>();
    e->kind = Expr::Sym;
    e->name = hn;
    e->pos = t.pos;
    it.at->e = e;
    it.at->pos = t.pos;
  } else {
    if (!comma(c, "between the global and the entry address")) return;
    it.at->pos = c.pos();
    it.at->e = expr(c);
    if (!it.at->e) return;
    if (!expect_end(c)) return;
  }
  add({t.pos, std::move(it)});
}

// dk selects the item: 'm' for .MAXGLOBAL, 'a' for .ALIGN, otherwise .SPACE. Only the last two
// take a fill value; a comma after .MAXGLOBAL's number is left for expect_end to reject. A missing
// fill becomes a null pointer.
auto Asm::dir_sized(const Tok& t, Cursor& c, char dk) -> void {
  Operand a, f;
  bool has_fill = false;
  a.pos = c.pos();
  a.e = expr(c);
  if (!a.e) return;
  if (dk != 'm' && c.punct(",")) {
    c.i++;
    f.pos = c.pos();
    f.e = expr(c);
    if (!f.e) return;
    has_fill = true;
  }
  if (!expect_end(c)) return;
  auto n = std::make_unique<Operand>(std::move(a));
  auto fill = has_fill ? std::make_unique<Operand>(std::move(f)) : nullptr;
  if (dk == 'm') add({t.pos, MaxGlobalItem{std::move(n)}});
  else if (dk == 'a') add({t.pos, AlignItem{std::move(n), std::move(fill)}});
  else add({t.pos, SpaceItem{std::move(n), std::move(fill)}});
}

auto Asm::dir_pool(const Tok& t, Cursor& c, char) -> void {
  if (!expect_end(c)) return;
  add({t.pos, PoolItem{}});
}

auto Asm::dir_data(const Tok& t, Cursor& c, char dk) -> void {
  DataItem it;
  it.dk = dk;
  it.els = std::make_unique<std::vector<DataEl>>();
  // .REL and .STRING get unit 0, so their values stay as expressions; the other three pack
  // literals at their width.
  int unit = it.dk == 'b' ? 1 : it.dk == 'h' ? 2 : it.dk == 'w' ? 4 : 0;
  if (!data_list(c, *it.els, it.dk == 'b' || it.dk == 's', unit)) return;
  // Lists grow by doubling and are kept until the passes run, so spare capacity is released before
  // the item is stored.
  it.els->shrink_to_fit();
  for (auto& e : *it.els) e.str.shrink_to_fit();
  add({t.pos, std::move(it)});
}

auto Asm::include(const std::string& name, const Pos& p) -> void {
  // The stack includes the file now being read, so at most 40 files can be open at once, the
  // outermost among them.
  if (include_stack.size() >= 40) {
    err(p, "includes nested too deeply");
    return;
  }
  // A file that includes another several times, nested, multiplies: the
  // number of files read is bounded as well as their bytes.
  if (files.size() >= max_files_read) {
    err(p, "too many includes (" + std::to_string(max_files_read) + " files read already)");
    return;
  }
  std::vector<std::string> tries;
  if (!name.empty() && name[0] == '/') tries.push_back(name);
  else {
    // The directory of the file holding the directive comes first, then include_dirs in their
    // given order. A name starting with a slash is tried only as written.
    tries.push_back(dir_of(files[p.file]) + name);
    for (auto& d : opt.include_dirs) tries.push_back(d.empty() || d.back() == '/' ? d + name : d + "/" + name);
  }
  for (auto& path : tries) {
    std::string text, why;
    bool absent = false;
    if (!read(path, text, why, &absent)) {
      // Only an absent file lets the search go on. Any other failure ends it, so a file that
      // exists but cannot be read is not silently replaced by one from a later directory.
      if (absent) continue;
      err(p, "cannot include " + path + ": " + why);
      return;
    }
    // Only files still being read count as a cycle. One that has been finished may be included
    // again and then gets a new entry in files.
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

// Reads an expression, or one in square brackets, which sets entry. The brackets are parsed in
// full before entry_ok is tested, so a bracket mistake is reported first.
auto Asm::operand(Cursor& c, Operand& o, bool entry_ok) -> bool {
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

auto Asm::instruction(const Tok& t, Cursor& c) -> void {
  std::string name = upper(t.s);
  // LIT is handled before the opcode lookup because it becomes an item of its own kind, holding
  // just the value.
  if (name == "LIT") {
    LitItem it;
    it.v = std::make_unique<Operand>();
    if (!operand(c, *it.v, false)) return;
    if (!expect_end(c)) return;
    add({t.pos, std::move(it)});
    return;
  }
  int op = opcode_of(t.s);
  if (op < 0) {
    // A lone unknown word may be a label whose colon was forgotten, hence the hint when nothing
    // follows.
    err(t.pos, "unknown mnemonic " + quote(t.s) + (c.at_end() ? " (a label ends in ':')" : ""));
    return;
  }
  InstrItem it;
  it.op = (uint8_t)op;
  OpForm f = opforms[op];
  int nops = 0, maxops = 0;
  switch (f) {
    case OpForm::None: nops = maxops = 0; break;
    case OpForm::B: case OpForm::H: case OpForm::W: case OpForm::Rel: case OpForm::Ind:
      nops = maxops = 1; break;
    case OpForm::Flt: nops = 1; maxops = 2; break;
    case OpForm::SelLd: nops = maxops = 2; break;
    case OpForm::SelSt: nops = maxops = 3; break;
    // Switches take a list of any length, so they leave here and build their own item; the
    // InstrItem made above is dropped.
    case OpForm::Swb: case OpForm::Swl: switch_operands(t, op, c); return;
  }
  if (maxops == 0) {
    if (!c.at_end()) {
      err(c.pos(), name + " takes no operand");
      return;
    }
    add({t.pos, std::move(it)});
    return;
  }
  // Runs while tokens remain or operands are missing. A SelLd form with one operand comes round
  // again with n = 1, finds the end and reports that it needs 2.
  while (!c.at_end() || (int)it.n < nops) {
    if (c.at_end()) {
      err(c.pos(), name + " needs " + std::to_string(nops) + (nops == 1 ? " operand" : " operands"));
      return;
    }
    if ((int)it.n == maxops) {
      err(c.pos(), name + " takes " + (maxops == 1 ? std::string("one operand") : std::to_string(maxops) + " operands") +
                       ", found " + describe(c));
      return;
    }
    if (it.n && !comma(c, "between operands")) return;
    // Catches a trailing comma, which would otherwise have operand start at the end of the
    // statement.
    if (c.at_end()) {
      err(c.pos(), name + " needs " + std::to_string(nops) + (nops == 1 ? " operand" : " operands"));
      return;
    }
    Operand o;
    if (!operand(c, o, f == OpForm::Ind)) return;
    it.push(std::move(o));
  }
  add({t.pos, std::move(it)});
}

auto Asm::switch_operands(const Tok& t, int op, Cursor& c) -> void {
  SwitchItem it;
  it.op = (uint8_t)op;
  it.t = std::make_unique<SwitchTable>();
  // The table lives on the heap behind it.t, so this reference stays valid while the cases are
  // filled in.
  SwitchTable& tb = *it.t;
  std::string name = upper(t.s);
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
    err(c.pos(), name + " needs a default label and its cases");
    return;
  }
  tb.deflt = expr(c);
  if (!tb.deflt) return;
  // -1 until the first case is read, then 0 for positional or 1 for keyed. In SWL d, 1: a, b the
  // first case sets 1, so b is reported as a mix.
  int keyed = -1;
  while (!c.at_end()) {
    if (!comma(c, "between cases")) return;
    Case cs;
    cs.pos = c.pos();
    // Whether this is a key or a target is known only once the next token is seen: a colon makes
    // it the key and a second expression the target.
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
    tb.cases.push_back(cs);
  }
  // With a default and no cases, keyed is still -1 and the item is marked as not keyed.
  it.keyed = keyed == 1;
  add({t.pos, std::move(it)});
}

}  // namespace omasm_impl
