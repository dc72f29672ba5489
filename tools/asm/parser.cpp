// Statements: labels, instructions, data and directives, as items.
#include "tools/asm/asm.h"

namespace omasm_impl {

auto Asm::section() -> Sect& {
  if (cur_sect < 0) {
    Sect s;
    s.implicit = true;
    sects.push_back(s);
    cur_sect = (int)sects.size() - 1;
  }
  return sects[cur_sect];
}

auto Asm::check_name(const Tok& t) -> bool {
  if (t.s.back() == '$') {
    err(t.pos, "a name cannot end in $: " + quote(t.s));
    return false;
  }
  return true;
}

auto Asm::define_label(const Tok& t) -> void {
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

auto Asm::define(const Tok& name, Cursor& c, bool global) -> void {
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

auto Asm::statement(std::vector<Tok>& toks) -> void {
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

auto Asm::data_list(Cursor& c, std::vector<DataEl>& els, bool strings_ok) -> bool {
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

// The directives, by name: the statement after the name is read by the
// directive's own routine; kind and dk say which item a routine that serves
// several directives makes.
namespace {
struct Directive {
  const char* name;
  void (Asm::*read)(const Tok& t, Asm::Cursor& c, Item& it, IK kind, char dk);
  IK kind;
  char dk;
};
const Directive directives[] = {
    {".SECTION", &Asm::dir_section, IK::Label, 0},    {".GLOBAL", &Asm::dir_global, IK::Label, 0},
    {".INCLUDE", &Asm::dir_include, IK::Label, 0},    {".ENTRY", &Asm::dir_entry, IK::Export, 0},
    {".MAXGLOBAL", &Asm::dir_sized, IK::MaxGlobal, 0}, {".ALIGN", &Asm::dir_sized, IK::Align, 0},
    {".SPACE", &Asm::dir_sized, IK::Space, 0},        {".POOL", &Asm::dir_pool, IK::Pool, 0},
    {".BYTE", &Asm::dir_data, IK::Data, 'b'},         {".HALF", &Asm::dir_data, IK::Data, 'h'},
    {".WORD", &Asm::dir_data, IK::Data, 'w'},         {".REL", &Asm::dir_data, IK::Data, 'r'},
    {".STRING", &Asm::dir_data, IK::Data, 's'},
};
}  // namespace

auto Asm::directive(const Tok& t, Cursor& c) -> void {
  std::string d = upper(t.s);
  for (const Directive& x : directives) {
    if (d != x.name) continue;
    Item it;
    it.pos = t.pos;
    (this->*x.read)(t, c, it, x.kind, x.dk);
    return;
  }
  err(t.pos, "unknown directive " + quote(t.s));
}

auto Asm::dir_section(const Tok& t, Cursor& c, Item&, IK, char) -> void {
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
}

auto Asm::dir_global(const Tok&, Cursor& c, Item&, IK, char) -> void {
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

auto Asm::dir_include(const Tok&, Cursor& c, Item&, IK, char) -> void {
  const Tok* n = c.peek();
  if (!n || n->k != TK::Str) {
    err(c.pos(), "expected a file name in double quotes after .include");
    return;
  }
  c.i++;
  if (!expect_end(c)) return;
  include(n->s, n->pos);
}

auto Asm::dir_entry(const Tok& t, Cursor& c, Item& it, IK, char) -> void {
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
}

auto Asm::dir_sized(const Tok&, Cursor& c, Item& it, IK kind, char) -> void {
  it.k = kind;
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
}

auto Asm::dir_pool(const Tok&, Cursor& c, Item& it, IK, char) -> void {
  if (!expect_end(c)) return;
  it.k = IK::Pool;
  add(it);
}

auto Asm::dir_data(const Tok&, Cursor& c, Item& it, IK, char dk) -> void {
  it.k = IK::Data;
  it.dk = dk;
  if (!data_list(c, it.els, it.dk == 'b' || it.dk == 's')) return;
  add(it);
}

auto Asm::include(const std::string& name, const Pos& p) -> void {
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

auto Asm::switch_operands(Item& it, Cursor& c) -> void {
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

}  // namespace omasm_impl
