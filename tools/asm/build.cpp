// Items made by a program: building them, printing them as assembler text
// and assembling them without going through text.
#include "tools/asm/build.h"

#include <cstdio>
#include <functional>

namespace omasm_build {

using namespace omasm_impl;

namespace {

// With e null and lab left at -1, Asm::eval_op takes the operand as the plain number v. Its
// position stays unset until Program::assemble fills it in.
std::unique_ptr<Operand> num_operand(int64_t n) {
  auto o = std::make_unique<Operand>();
  o->v = n;
  return o;
}

// A lab of 0 or more takes precedence over v in Asm::eval_op, so v needs no value here.
std::unique_ptr<Operand> label_operand(int lab) {
  auto o = std::make_unique<Operand>();
  o->lab = lab;
  return o;
}

// The node form of a label, for places that hold an ExprP rather than an Operand: switch targets
// and the two sides of a distance. The index in v is what text() prints through label_name and
// what assemble() checks for a placement.
ExprP label_expr(int lab) {
  auto e = std::make_shared<Expr>();
  e->kind = Expr::Lab;
  e->v = lab;
  return e;
}

ExprP num_expr(int64_t v) {
  auto e = std::make_shared<Expr>();
  e->kind = Expr::Num;
  e->v = v;
  return e;
}

// A string in double quotes as the assembler reads it back.
std::string quoted(const std::string& s) {
  std::string o = "\"";
  // Reading the bytes as unsigned keeps values from 128 up out of the negative range, so they
  // reach the hex escape: byte 10 becomes \x0A and byte 200 becomes \xC8.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c >= 32 && c < 127) {
      o += (char)c;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      o += b;
    }
  }
  return o + "\"";
}

}  // namespace

// An instruction with n (0 or 1) operands: label lab, or else the number v.
void Code::instr(int opcode, uint8_t n, int64_t v, int lab) {
  // Made in place: this is by far the most common item.
  InstrItem& it = items_.emplace_back().k.emplace<InstrItem>();
  it.op = (uint8_t)opcode;
  it.n = n;
  // Label and number share the one arg field, and is_lab tells them apart; this is what keeps the
  // item at 16 bytes.
  if (lab >= 0) {
    it.is_lab = true;
    it.arg = lab;
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    it.arg = (int32_t)v;
  } else {  // (its position is set when assembled)
    // A number such as 2147483648, one past INT32_MAX, does not fit arg and goes into a separately
    // allocated operand.
    Operand o;
    o.v = v;
    // push() counts the operand itself, so n starts again from 0; left at 1 it would end as 2 for
    // a single operand.
    it.n = 0;
    it.push(std::move(o));
  }
}

void Code::op(int opcode) { instr(opcode, 0, 0, -1); }

void Code::op(int opcode, int64_t n) { instr(opcode, 1, n, -1); }

void Code::op_label(int opcode, int label) { instr(opcode, 1, 0, label); }

// Builds the tree target - base, or (target - base) / 4 when words is set. With target at offset
// 48 and base at 16 the operand is 32 bytes, or 8 words. The labels stay symbolic, so the value
// follows them as the layout moves them.
void Code::op_distance(int opcode, int target, int base, bool words) {
  auto e = std::make_shared<Expr>();
  e->kind = Expr::Bin;
  e->name = "-";
  e->a = label_expr(target);
  e->b = label_expr(base);
  if (words) {
    auto q = std::make_shared<Expr>();
    q->kind = Expr::Bin;
    q->name = "/";
    q->a = e;
    q->b = num_expr(4);
    // The quotient node already shares ownership of the subtraction through q->a, so e can be
    // pointed at the new root.
    e = q;
  }
  InstrItem& it = items_.emplace_back().k.emplace<InstrItem>();
  it.op = (uint8_t)opcode;
  Operand o;
  o.e = e;
  it.push(std::move(o));
}

void Code::label(int label) { items_.emplace_back().k.emplace<LabelItem>().lab = label; }

// The cases carry no key: a target's position in the list is what selects it, so the caller's
// order must be kept.
void Code::swl(int deflt, const std::vector<int>& targets) {
  SwitchItem it;
  it.op = op_SWL;
  it.t = std::make_unique<SwitchTable>();
  it.t->deflt = label_expr(deflt);
  for (int t : targets) {
    Case c;
    c.target = label_expr(t);
    it.t->cases.push_back(std::move(c));
  }
  items_.push_back({Pos(), std::move(it)});
}

// Unlike swl(), each case carries its own key as a number node, and text() prints it as "key:
// target". Cases are stored in the caller's order.
void Code::swb(int deflt, const std::vector<std::pair<int64_t, int>>& cases) {
  SwitchItem it;
  it.op = op_SWB;
  it.swb = true;
  it.keyed = true;
  it.t = std::make_unique<SwitchTable>();
  it.t->deflt = label_expr(deflt);
  for (auto& [k, t] : cases) {
    Case c;
    c.key = num_expr(k);
    c.target = label_expr(t);
    it.t->cases.push_back(std::move(c));
  }
  items_.push_back({Pos(), std::move(it)});
}

void Code::align(int n) {
  AlignItem it;
  it.n = num_operand(n);
  items_.push_back({Pos(), std::move(it)});
}

// All the values go into one packed element, so a long table costs four bytes a word rather than
// an expression node for each.
void Code::words(const std::vector<int64_t>& values) {
  DataItem it;
  it.dk = 'w';
  DataEl run;
  for (int64_t v : values) {
    // Lowest byte first, from the low 32 bits of v: 258 is stored as 02 01 00 00, and -1 as four
    // FF bytes. Higher bits are dropped.
    for (int k = 0; k < 4; k++) run.str += (char)(uint8_t)((uint64_t)v >> (8 * k));
    // packed counts words, not bytes, so str is four times as long as this number.
    run.packed++;
  }
  it.els = std::make_unique<std::vector<DataEl>>();
  it.els->push_back(std::move(run));
  items_.push_back({Pos(), std::move(it)});
}

void Code::space(int64_t bytes) {
  SpaceItem it;
  it.n = num_operand(bytes);
  items_.push_back({Pos(), std::move(it)});
}

// The bytes are kept raw; escaping happens in quoted() when the item is printed.
void Code::string(const std::string& bytes) {
  DataItem it;
  it.dk = 's';
  DataEl el;
  el.is_str = true;
  el.str = bytes;
  it.els = std::make_unique<std::vector<DataEl>>();
  it.els->push_back(std::move(el));
  items_.push_back({Pos(), std::move(it)});
}

void Code::entry(int64_t global, int label) {
  ExportItem it;
  it.g = num_operand(global);
  it.at = label_operand(label);
  items_.push_back({Pos(), std::move(it)});
}

void Code::maxglobal(int64_t g) { items_.push_back({Pos(), MaxGlobalItem{num_operand(g)}}); }

void Code::note(std::string text, bool own_line) {
  items_.push_back({Pos(), NoteItem{std::make_unique<std::string>(std::move(text)), own_line}});
}

// Adds the items and marks of more at the end and leaves more empty. A mark is stored as the
// number of items before it, so base must be taken before any item moves in: with 10 items here, a
// mark at 3 in more becomes 13.
void Code::append(Code&& more) {
  uint32_t base = (uint32_t)items_.size();
  if (items_.empty()) {
    items_ = std::move(more.items_);
  } else {
    items_.reserve(items_.size() + more.items_.size());
    for (auto& it : more.items_) items_.push_back(std::move(it));
  }
  more.items_.clear();
  if (!more.marks_.empty()) {
    // The marks can be taken over unchanged just when no items came before them; an empty mark
    // list alone is not enough, since base may still be above 0.
    if (marks_.empty() && base == 0) {
      marks_ = std::move(more.marks_);
    } else {
      marks_.reserve(marks_.size() + more.marks_.size());
      for (auto& m : more.marks_) marks_.push_back({m.first + base, m.second});
    }
    more.marks_.clear();
  }
}

// The place gives both an item index and a mark index, because several marks can share one item
// position and the item index alone would not say which of them stay in front. For a place of 5
// items and 2 marks and 3 new items, marks from index 2 on move up by 3, and the new marks by 5.
void Code::insert(Place at, Code&& more) {
  if (more.items_.empty() && more.marks_.empty()) return;
  uint32_t n = (uint32_t)more.items_.size();
  items_.insert(items_.begin() + (ptrdiff_t)at.items, std::make_move_iterator(more.items_.begin()),
                std::make_move_iterator(more.items_.end()));
  more.items_.clear();
  // The marks after the place move past the new items; the new marks go
  // between them and those before.
  for (size_t k = at.marks; k < marks_.size(); k++) marks_[k].first += n;
  // This must follow the shift above, or the new marks would be moved by n as well. The list stays
  // in item order, as Sect::marks requires.
  if (!more.marks_.empty()) {
    for (auto& m : more.marks_) m.first += (uint32_t)at.items;
    marks_.insert(marks_.begin() + (ptrdiff_t)at.marks, more.marks_.begin(), more.marks_.end());
    more.marks_.clear();
  }
}

// Text: the section's line first, then one line an item; a note that
// follows its item shares the item's line.
std::string Program::text() const {
  // A std::function, since the lambda calls itself for the sides of a binary node.
  std::function<std::string(const ExprP&)> expr = [&](const ExprP& e) -> std::string {
    if (e->kind == Expr::Lab) return label_name((int)e->v);
    if (e->kind == Expr::Sym) return e->name;
    if (e->kind == Expr::Bin) {
      // A nested operation gets parentheses, so a word distance prints as (a - b) / 4 and keeps
      // its grouping when read back.
      auto side = [&](const ExprP& x) { return x->kind == Expr::Bin ? "(" + expr(x) + ")" : expr(x); };
      return side(e->a) + " " + e->name + " " + side(e->b);
    }
    return std::to_string(e->v);
  };
  auto operand = [&](const Operand& o) -> std::string {
    if (o.e) return expr(o.e);
    return o.lab >= 0 ? label_name(o.lab) : std::to_string(o.v);
  };
  std::string s = "\t.section " + section + "\n";
  for (const Item& item : code.items_) {
    std::visit(
        [&](const auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, NoteItem>) {
            if (it.own_line) {
              s.append("; ").append(*it.text).append("\n");
            } else {
              // Taking back the newline puts the note on the line before it, which for a note
              // ahead of every item is the .section line.
              if (!s.empty() && s.back() == '\n') s.pop_back();
              s.append("\t; ").append(*it.text).append("\n");
            }
            // Notes have written their own newline, so they leave before the shared one at the
            // end.
            return;
          } else if constexpr (std::is_same_v<T, LabelItem>) {
            s.append(label_name(it.lab)).append(":");
          } else if constexpr (std::is_same_v<T, InstrItem>) {
            s += '\t';
            s += mnemonic_of(it.op);
            // ops is set for a distance expression or for a number beyond 32 bits; other operands
            // are in arg.
            if (it.ops) s.append(" ").append((*it.ops)[0].e ? expr((*it.ops)[0].e) : std::to_string((*it.ops)[0].v));
            else if (it.n) s.append(" ").append(it.is_lab ? label_name(it.arg) : std::to_string(it.arg));
          } else if constexpr (std::is_same_v<T, SwitchItem>) {
            s += '\t';
            s += mnemonic_of(it.op);
            s.append(" ").append(expr(it.t->deflt));
            for (auto& c : it.t->cases) {
              s.append(", ");
              if (c.key) s.append(expr(c.key)).append(": ");
              s.append(expr(c.target));
            }
          } else if constexpr (std::is_same_v<T, DataItem>) {
            if (it.dk == 's') {
              s.append("\t.string ").append(quoted(it.els->empty() ? std::string() : (*it.els)[0].str));
            } else {
              s += "\t.word ";
              bool first = true;
              for (auto& el : *it.els) {
                for (size_t k = 0; k + 4 <= el.str.size(); k += 4) {
                  uint32_t w = 0;
                  for (int b = 0; b < 4; b++) w |= (uint32_t)(uint8_t)el.str[k + b] << (8 * b);
                  // Printed as signed: four FF bytes give -1, which encodes to the same word.
                  s.append(first ? "" : ", ").append(std::to_string((int32_t)w));
                  first = false;
                }
              }
            }
          } else if constexpr (std::is_same_v<T, AlignItem>) {
            s.append("\t.align ").append(operand(*it.n));
          } else if constexpr (std::is_same_v<T, SpaceItem>) {
            s.append("\t.space ").append(operand(*it.n));
          } else if constexpr (std::is_same_v<T, ExportItem>) {
            s.append("\t.entry ").append(operand(*it.g)).append(", ").append(operand(*it.at));
          } else if constexpr (std::is_same_v<T, MaxGlobalItem>) {
            s.append("\t.maxglobal ").append(operand(*it.n));
          } else if constexpr (std::is_same_v<T, PoolItem>) {
            s += "\t.pool";
          }
          s += '\n';
        },
        item.k);
  }
  return s;
}

AsmResult Program::assemble(const std::string& name, std::vector<int32_t>* mark_at) {
  // The items move into the assembler: the program is empty afterwards.
  Asm a;
  // The name becomes file 0, the index that the section's and the items' positions refer to.
  a.files.push_back(name);
  a.keep_label_names = false;
  a.one_pass = true;
  Sect sc;
  sc.name = section;
  sc.pos.file = 0;
  sc.pos.line = sc.pos.col = 1;
  // Each item gets the position of its line in text(); a label must be
  // placed once, and where it is used at all (checked in a second walk, once
  // every placement is known).
  std::vector<uint8_t> placed(labels.size(), 0);
  int line = 1;
  for (Item& item : code.items_) {
    if (auto* n = std::get_if<NoteItem>(&item.k); !n || n->own_line) line++;
    Pos p;
    p.file = 0;
    p.line = p.seq = line;
    p.col = 1;
    item.pos = p;
    if (auto* in = std::get_if<InstrItem>(&item.k)) {  // the most common, with nothing more to set
      // A builder instruction has at most one operand in ops. One held in arg gets the item's
      // position later, in Asm::opnd.
      if (in->ops) (*in->ops)[0].pos = p;
      continue;
    }
    std::visit(
        [&](auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, LabelItem>) {
            // Label numbers index placed directly, so each must be below labels.size().
            if (placed[(size_t)it.lab]) a.perrs.push_back({p, "label " + quote(label_name(it.lab)) + " placed twice"});
            placed[(size_t)it.lab] = 1;
          } else if constexpr (std::is_same_v<T, SwitchItem>) {
            for (auto& c : it.t->cases) c.pos = p;
          } else if constexpr (std::is_same_v<T, DataItem>) {
            for (auto& el : *it.els) el.pos = p;
          } else if constexpr (std::is_same_v<T, AlignItem> || std::is_same_v<T, SpaceItem>) {
            it.n->pos = p;
          } else if constexpr (std::is_same_v<T, ExportItem>) {
            it.g->pos = it.at->pos = p;
          } else if constexpr (std::is_same_v<T, MaxGlobalItem>) {
            it.n->pos = p;
          }
        },
        item.k);
  }
  auto use = [&](int lab, const Pos& p) {
    if (lab >= 0 && !placed[(size_t)lab]) a.perrs.push_back({p, "undefined symbol " + quote(label_name(lab))});
  };
  std::function<void(const ExprP&, const Pos&)> use_expr = [&](const ExprP& e, const Pos& p) {
    // Null for an instruction whose ops holds a large number instead of an expression.
    if (!e) return;
    if (e->kind == Expr::Lab) use((int)e->v, p);
    if (e->kind == Expr::Bin) {
      use_expr(e->a, p);
      use_expr(e->b, p);
    }
  };
  for (const Item& item : code.items_) {
    if (auto* in = std::get_if<InstrItem>(&item.k)) {
      if (in->is_lab) use(in->arg, item.pos);  // the operand's position is the item's
      else if (in->ops) use_expr((*in->ops)[0].e, item.pos);
    } else if (auto* sw = std::get_if<SwitchItem>(&item.k)) {
      use_expr(sw->t->deflt, item.pos);
      // Keys are plain numbers made by swb(), so just the targets can name a label.
      for (auto& c : sw->t->cases) use_expr(c.target, item.pos);
    } else if (auto* ex = std::get_if<ExportItem>(&item.k)) {
      use(ex->at->lab, item.pos);
    }
  }
  sc.items = std::move(code.items_);
  code.items_.clear();
  sc.marks = std::move(code.marks_);
  code.marks_.clear();
  // Sized before marks_made is reset; a mark that never gets placed keeps -1.
  a.mark_at.assign((size_t)marks_made, -1);
  marks_made = 0;
  // The section's labels by number; their names are not needed to assemble.
  sc.labs.resize(labels.size());
  // Cleared only now, since the two walks need the label count and the names for their messages.
  labels.clear();
  texts.clear();
  by_name.clear();
  a.sects.push_back(std::move(sc));
  a.cur_sect = 0;
  AsmResult r = a.finish();
  // Taken after finish(), when the layout has filled in the offsets.
  if (mark_at) *mark_at = std::move(a.mark_at);
  return r;
}

}  // namespace omasm_build
