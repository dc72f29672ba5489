// velc's code generator: resolves names, folds constants with the machine's
// wrapping rules and builds the assembler's items (tools/asm/build.h), one
// function at a time; they are assembled directly, and -S prints them as
// assembler text.
//
// Frame layout of a Vel function (word n is P!n):
//   0..2   the call's link words (caller's P, return address, entry)
//   3..    the parameters, in order (the first arrives in A as well)
//   then   the locals, by block: a block's words are reused after it ends
//   then   temporaries, and the frames of the calls this function makes: a
//          call with its frame at word n stores arguments 2, 3, ... in words
//          n+4, n+5, ... and its first argument goes in A.
// Values live in A, with B holding the left operand of a dyadic operation;
// what does not fit goes in a temporary frame word.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

#include "tools/asm/build.h"
#include "tools/velc/ast.h"

namespace velc {

namespace {

// Walks each function's syntax tree and writes assembler items, using A and B as a stack two deep
// and frame words for what does not fit. gen leaves a value in A and promises nothing about B,
// while push also moves the old A to B. A file's functions are declared first, then process_decl
// takes its declarations in order, and finish joins code, run-time fixes and statics into the
// program. top_slot, a_slot and reachable describe the point reached in the current function, so
// whatever emits code must keep them true.
enum class SymK { Global, Const, Static, StaticVec, Fn, Local, LocalVec, Temp };

struct Sym {
  SymK kind;
  std::string name;
  Pos pos;
  int global = -1;       // Global: its number; Fn: the global that exports it
  uint32_t value = 0;    // Const
  std::string label;     // Static, StaticVec, Fn: the assembler label
  int lab = -1;          // its number in the program, once used
  int slot = 0;          // Local, LocalVec: frame word
  bool fixups = false;   // Static, StaticVec: holds strings or entries set at run time
  bool used = false;     // Local: read somewhere
  bool warn_unused = false;
  bool addr_taken = false;
  int param = 0;         // Local: 1.. for parameters
  int depth = 0;         // Local, LocalVec: the block nesting it was declared at
};

// Opcodes by mnemonic, looked up once for each place that names one.
#define OPC(m) ([]() { static const int o_ = opcode_of(m); return o_; }())

// The jump taken when B o A holds or, with zero, when A o 0 holds. Ge falls to the default, so o
// must be a comparison.
int jump_op(Op o, bool zero) {
  switch (o) {
    case Op::Eq: return zero ? OPC("JEQ0") : OPC("JEQ");
    case Op::Ne: return zero ? OPC("JNE0") : OPC("JNE");
    case Op::Lt: return zero ? OPC("JLS0") : OPC("JLS");
    case Op::Gt: return zero ? OPC("JGR0") : OPC("JGR");
    case Op::Le: return zero ? OPC("JLE0") : OPC("JLE");
    default: return zero ? OPC("JGE0") : OPC("JGE");
  }
}
// These are exact opposites, since two signed words are always ordered: an 'if' on a < b leaves
// its block out with JGE.
Op invert(Op o) {
  switch (o) {
    case Op::Eq: return Op::Ne;
    case Op::Ne: return Op::Eq;
    case Op::Lt: return Op::Ge;
    case Op::Ge: return Op::Lt;
    case Op::Gt: return Op::Le;
    default: return Op::Gt;  // Le
  }
}
Op mirror(Op o) {  // a op b == b mirror(op) a
  switch (o) {
    case Op::Lt: return Op::Gt;
    case Op::Gt: return Op::Lt;
    case Op::Le: return Op::Ge;
    case Op::Ge: return Op::Le;
    default: return o;
  }
}
bool is_compare(Op o) { return o == Op::Eq || o == Op::Ne || o == Op::Lt || o == Op::Le || o == Op::Gt || o == Op::Ge; }

// Settles counts that C++ leaves undefined: above 31 gives 0, and a negative count is cut to its
// low 8 bits. So -1 becomes 255 and gives 0, while -255 becomes 1 and shifts by one.
uint32_t shift_left(uint32_t v, uint32_t count) {
  int32_t s = (int32_t)count;
  uint32_t amt = s > 31 ? 32 : s >= 0 ? (uint32_t)s : (count & 255);
  return amt >= 32 ? 0 : v << amt;
}
// The same rule for counts, with a logical shift: v is unsigned, so zeros come in at the top and
// -1 shifted by 28 gives 15.
uint32_t shift_right(uint32_t v, uint32_t count) {
  int32_t s = (int32_t)count;
  uint32_t amt = s > 31 ? 32 : s >= 0 ? (uint32_t)s : (count & 255);
  return amt >= 32 ? 0 : v >> amt;
}

// refs counts the jumps made so far, which is how place tells whether control can arrive from
// elsewhere. The tables and case lists of gen_switch add to it by hand.
struct Label {
  int id = -1;
  int lab = -1;  // the label in the program
  int refs = 0;
};

// The opcodes of a family of short forms: prefix, then n, then suffix
// ("LP" 3 is LP3, "K" 4 "G1" is K4G1); -1 where there is none.
std::vector<int> family(const char* prefix, const char* suffix = "") {
  // The table covers n from 0 to 19, so whoever uses FAM must check the range first.
  std::vector<int> t(20);
  for (int n = 0; n < 20; n++) t[n] = opcode_of(prefix + std::to_string(n) + suffix);
  return t;
}
// Each place that uses this has its own static table, filled on first use, so names are not looked
// up again for each instruction. Prefix and suffix must therefore be the same each time that place
// is reached; only n may vary.
#define FAM(prefix, n, ...) ([](int k_) { static const std::vector<int> t_ = family(prefix, ##__VA_ARGS__); return t_[k_]; }(n))

// The jump targets of one enclosing loop; the innermost is last in Gen::loops. A switch adds no
// entry, so 'break' in a case leaves the loop around the switch.
struct Loop {
  Label* brk;
  Label* cont;
};

struct Gen {
  ImportLoader& imports;
  const VelcOptions& opt;
  Diags& d;
  omasm_build::Program& prog;
  bool notes;  // comments for the printed text
  Gen(ImportLoader& i, const VelcOptions& o, Diags& dg, omasm_build::Program& p)
      : imports(i), opt(o), d(dg), prog(p), notes(o.asm_text) {
    // About one item for every four bytes of the main source (48 bytes an
    // item: less than the room the lexer's tokens had, which it reuses).
    if (!d.texts.empty() && d.texts[0]) out.reserve(d.texts[0]->size() / 4);
  }
  using Code = omasm_build::Code;

  // Top-level names and the names each file declares at its top level.
  // Looked up by the names in the syntax tree, which are views of the source.
  struct NameHash {
    using is_transparent = void;
    // A view and a string of equal text hash alike, so find can take a view without a string being
    // made for it.
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Sym*, NameHash, std::equal_to<>> top;
  // A deque, because top, fsyms and the tree's nodes keep pointers to its elements, and adding at
  // the end must not move them.
  std::deque<Sym> syms;
  Code out;         // the section's items so far (functions)
  Code data;        // statics, after the code
  Code fixup_code;  // stores that fix statics' strings and entries
  // Global number and entry label of each exported function, written out by finish.
  std::vector<std::pair<int, std::string>> exports;
  // Raised when a global is used or exported; a mere declaration does not raise it.
  int max_global = 0;
  int next_label = 0;
  int next_string = 0;
  // The sys routine stands after each function that uses it, within reach
  // of its calls however large the section.
  int fn_sys_lab = -1;
  int fn_index = 0;
  bool any_fixups = false;
  Code data_strings;  // strings used by static initialisers
  int n_data_strings = 0;

  // ---- the function being generated ----
  Code& body = out;  // the function's code goes straight into the section's
  Code strings;
  // Holds one label for each distinct string of a function. It is emptied per function, since
  // strings are placed right behind the function that loads them.
  std::map<std::string, int, std::less<>> string_ids;
  // For each name a stack of symbols, the innermost declaration last. A name with an empty stack
  // is not declared at the moment.
  std::unordered_map<std::string, std::vector<Sym*>, NameHash, std::equal_to<>> locals;
  // The names declared in each open block, in order. It grows and shrinks together with locals:
  // scope_close pops one symbol for each name listed.
  std::vector<std::vector<std::string>> scopes;
  std::vector<Loop> loops;
  // Gathered by scan_stmt before any code is made, because an '@' or an assignment further down
  // matters to code that is generated earlier.
  std::set<std::string, std::less<>> addr_names, assigned_names;
  std::deque<Label> labels;
  int top_slot = 3;  // the first frame word not in use
  int max_slot = 3;
  // Holds only along straight code: the emitting methods clear it, lp and sp set it anew, and
  // place clears it where paths meet.
  int a_slot = -1;   // the frame word whose value A holds, -1 for none
  // False from a return or an unconditional jump up to the next label that can be jumped to. It
  // decides whether a closing jump or the implied return is needed; statements that cannot be
  // reached are still generated.
  bool reachable = true;
  bool uses_fixups = false;
  Decl* fn = nullptr;

  // The symbols of the function being generated: used again for the next.
  std::deque<Sym> local_syms;
  // Symbols of locals live until the next gen_function clears local_syms, those of the top level
  // as long as the Gen.
  Sym* new_sym(SymK k, const std::string& n, Pos p, bool local = false) {
    std::deque<Sym>& in = local ? local_syms : syms;
    in.emplace_back();
    Sym* s = &in.back();
    s->kind = k;
    s->name = n;
    s->pos = p;
    return s;
  }

  std::string where(Pos p) {
    return d.names[p.file] + ":" + std::to_string(p.line) + ":" + std::to_string(p.col);
  }

  // ---- emission ----
  std::string note;  // the source line of the statement, for the next instruction
  void put_note() {
    if (!note.empty()) {
      body.note(std::move(note), false);
      note.clear();
    }
  }
  // Forgetting what A holds is the cautious default; lp, sp and conditional jumps put the
  // knowledge back afterwards.
  void emit(int op) {
    body.op(op);
    put_note();
    a_slot = -1;
  }
  void emitn(int op, long n) {
    body.op(op, n);
    put_note();
    a_slot = -1;
  }
  void emitl(int op, int lab) {
    body.op_label(op, lab);
    put_note();
    a_slot = -1;
  }
  // The label is made on first use, so a call can name a function whose code is placed later.
  int labof(Sym* s) {
    if (s->lab < 0) s->lab = prog.named_label(s->label);
    return s->lab;
  }
  // The labels sit in a deque, so the pointers given out stay good until gen_function clears it.
  // next_label is not reset there, which keeps the numbers apart across the section.
  Label* new_label() {
    labels.emplace_back();
    labels.back().id = next_label++;
    labels.back().lab = prog.new_label('L', (uint32_t)labels.back().id);
    return &labels.back();
  }
  void jump(int op, Label* l) {
    int keep = a_slot;
    l->refs++;
    emitl(op, l->lab);
    if (op == op_J) reachable = false;
    else a_slot = keep;  // a conditional jump changes neither A nor B
  }
  // Places l; what A held is known only when nothing jumps here.
  void place(Label* l, bool backward = false) {
    // backward is for labels whose jumps come later, when refs cannot show them yet. Without it
    // and with no refs the state simply carries on: after a 'loop' with no 'break' the exit label
    // leaves reachable false, and no return is added.
    body.label(l->lab);
    if (backward || l->refs > 0) {
      a_slot = -1;
      reachable = true;
    }
  }

  // The short form op3.. for n in [lo, hi] (the family's own numbers),
  // else the byte, halfword or word form.
  void form(int shortop, int b, int h, int w, long n) {
    if (shortop >= 0) emit(shortop);
    else emitn(n >= 0 && n <= 255 ? b : n >= 0 && n <= 65535 ? h : w, n);
  }
  // Push frame word n. fresh: the old A and B are dead, so when A already
  // holds the word nothing need be done.
  void lp(int n, bool fresh) {
    if (fresh && a_slot == n) return;
    form(n >= 3 && n <= 16 ? FAM("LP", n) : -1, op_LP, op_LPH, op_LPW, n);
    a_slot = n;
  }
  void sp(int n) {
    form(n >= 3 && n <= 16 ? FAM("SP", n) : -1, op_SP, op_SPH, op_SPW, n);
    a_slot = n;
  }
  // The address of frame word n (a frame has at most 65536 words).
  void llp(int n) { emitn(n <= 255 ? op_LLP : OPC("LLPH"), n); }
  void ap(int n) { form(n >= 3 && n <= 12 ? FAM("AP", n) : -1, op_AP, op_APH, op_APW, n); }
  // The shortest load of a constant, chosen here (the assembler's LIT would
  // choose the same, at the cost of an item it has to size on every pass).
  void lit(uint32_t v) {
    int32_t n = (int32_t)v;
    if (n >= 0 && n <= 10) emit(FAM("L", n));
    else if (n == -1) emit(op_LM1);
    else if (n > 0 && n <= 255) emitn(op_L, n);
    else if (n < 0 && n >= -255) emitn(op_LM, -(long)n);
    else if (n > 0 && n <= 65535) emitn(op_LH, n);
    else if (n < 0 && n >= -65535) emitn(op_LMH, -(long)n);
    else emitn(op_LW, n);
  }
  void add_const(uint32_t c) {
    int32_t v = (int32_t)c;
    if (v == 0) return;
    if (v >= 1 && v <= 5) emit(FAM("A", v));
    else if (v <= -1 && v >= -4) emit(FAM("S", -v));
    else if (v > 0 && v <= 255) emitn(op_A, v);
    else if (v > 0 && v <= 65535) emitn(op_AH, v);
    else if (v < 0 && v >= -255) emitn(op_S, -(long)v);
    else if (v < 0 && v >= -65535) emitn(op_SH, -(long)v);
    else emitn(op_AW, v);
  }
  void note_global(int g) { max_global = std::max(max_global, g); }
  // A global's instruction: base for 0..255, base1 for 256..511, baseH above.
  void gform(int base, int base1, int baseh, int g) {
    note_global(g);
    emitn(g < 256 ? base : g < 512 ? base1 : baseh, g);
  }
#define GFORM(base, g) gform(OPC(base), OPC(base "1"), OPC(base "H"), g)
  void call_k(int n) { form(n >= 3 && n <= 11 ? FAM("K", n) : -1, op_K, op_KH, op_KW, n); }
  void frame_use(int n) { max_slot = std::max(max_slot, n); }

  // ---- names ----
  Sym* lookup(std::string_view n) {
    // A local hides a top-level name. Names of earlier functions stay in the table with an empty
    // stack, hence the second test.
    auto it = locals.find(n);
    if (it != locals.end() && !it->second.empty()) return it->second.back();
    auto t = top.find(n);
    return t == top.end() ? nullptr : t->second;
  }
  bool is_builtin(std::string_view n) {
    // A declaration takes the name over: with a function or local called byte, byte(...) is an
    // ordinary call.
    return (n == "byte" || n == "setbyte" || n == "sys" || n == "sysframe") && !lookup(n);
  }
  // The symbol a name expression means now; worked out once while the
  // declarations stay the same.
  int decl_epoch = 0;
  Sym* lookup(Expr* e) {
    // A null result is kept too. The cache holds only because declare_local, scope_close and
    // gen_function raise decl_epoch; new code that changes what a name means inside a function
    // must do the same.
    if (e->sym_epoch != decl_epoch) {
      e->sym = lookup(e->text);
      e->sym_epoch = decl_epoch;
    }
    return static_cast<Sym*>(e->sym);
  }
  Sym* resolve(Expr* e) {
    if (e->temp_slot >= 0) return nullptr;
    return lookup(e);
  }

  // ---- constants ----
  // Folds e; with report, an expression that is not constant is an error.
  bool fold(Expr* e, uint32_t& v, bool report) {
    // The kept answer serves only quiet calls. With report the tree is walked again so that the
    // message points at the node at fault, and a failure found that way is not kept.
    if (!report && e->fold_state) {
      v = e->fold_value;
      return e->fold_state == 1;
    }
    bool ok = fold_node(e, v, report);
    if (!report || ok) {
      e->fold_state = ok ? 1 : 2;
      e->fold_value = v;
    }
    return ok;
  }
  // Writes v only on success, and const_value counts on that to give 0 after an error. With
  // report, a failure leaves a message.
  bool fold_node(Expr* e, uint32_t& v, bool report) {
    switch (e->kind) {
      case EK::Num: v = e->num; return true;
      case EK::Name: {
        Sym* s = resolve(e);
        if (s && s->kind == SymK::Const) {
          v = s->value;
          return true;
        }
        if (report) {
          if (!s && e->temp_slot < 0 && !is_builtin(e->text)) d.error(e->pos, "'" + std::string(e->text) + "' is not declared");
          else if (s && (s->kind == SymK::StaticVec || s->kind == SymK::LocalVec))
            d.error(e->pos, "'" + std::string(e->text) + "' is a vector whose address is known only when the program runs: it is not a constant");
          else d.error(e->pos, "'" + std::string(e->text) + "' is not a constant");
        }
        return false;
      }
      case EK::Str:
        if (report) d.error(e->pos, "a string is not a constant here");
        return false;
      case EK::Call:
      case EK::Index:
        if (report) d.error(e->pos, "not a constant expression");
        return false;
      case EK::Unary: {
        if (e->op == Op::Addr) {
          if (report) d.error(e->pos, "an address is not a constant");
          return false;
        }
        uint32_t a;
        if (!fold(e->a, a, report)) return false;
        // True is the word of all ones, so !0 folds to 0xFFFFFFFF; as an operand any nonzero word
        // counts as true.
        v = e->op == Op::Neg ? 0u - a : e->op == Op::Cpl ? ~a : (a == 0 ? 0xFFFFFFFFu : 0);
        return true;
      }
      case EK::Cond: {
        uint32_t c, x, y;
        if (!fold(e->a, c, report)) return false;
        // Only the chosen side has to be constant, and only that side may complain: 1 ? 5 : 1/0
        // folds to 5.
        bool okx = fold(e->b, x, report && c != 0);
        bool oky = fold(e->c, y, report && c == 0);
        if (c != 0 ? !okx : !oky) return false;
        v = c != 0 ? x : y;
        return true;
      }
      case EK::Binary: {
        uint32_t a, b;
        // Both sides are folded even for && and ||. So 0 && x with a variable x is not a constant,
        // and errors in both sides are reported.
        bool oka = fold(e->a, a, report);
        bool okb = fold(e->b, b, report);
        if (!oka || !okb) return false;
        int32_t sa = (int32_t)a, sb = (int32_t)b;
        switch (e->op) {
          case Op::Add: v = a + b; break;
          case Op::Sub: v = a - b; break;
          // The low 32 bits of a product are the same for signed and unsigned operands, so no sign
          // handling is needed.
          case Op::Mul: v = (uint32_t)((uint64_t)a * b); break;
          case Op::Div:
          case Op::Rem:
            // Without report a division by zero is merely not constant: the instruction is
            // generated and the machine meets it when it runs.
            if (b == 0) {
              if (report) d.error(e->pos, "division by zero in a constant expression");
              return false;
            }
            // INT32_MIN / -1 does not fit in a word and is undefined in C++, so the result is
            // given directly: INT32_MIN for the quotient, 0 for the remainder.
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
          case Op::LAnd: v = (a && b) ? ~0u : 0; break;
          case Op::LOr: v = (a || b) ? ~0u : 0; break;
          default: return false;
        }
        return true;
      }
    }
    return false;
  }
  bool is_const(Expr* e, uint32_t& v) { return fold(e, v, false); }
  uint32_t const_value(Expr* e, bool& ok) {
    uint32_t v = 0;
    ok = fold(e, v, true);
    return v;
  }

  // ---- expression classes ----
  Sym* local_of(Expr* e) {
    if (e->kind != EK::Name) return nullptr;
    if (e->temp_slot >= 0) return nullptr;
    Sym* s = lookup(e);
    return s && s->kind == SymK::Local ? s : nullptr;
  }
  int slot_of(Expr* e) {
    // Gives the frame word an instruction can read directly, for a temporary or a plain local. A
    // local vector gives -1, since its name means an address and not the content of its first
    // word.
    if (e->kind != EK::Name) return -1;
    if (e->temp_slot >= 0) return e->temp_slot;
    Sym* s = local_of(e);
    return s ? s->slot : -1;
  }
  // One instruction pushes its value.
  bool leaf(Expr* e) {
    // This says nothing about order: a global or a static is a leaf, yet a call evaluated in
    // between may change it. Code that moves an operand must ask pure as well.
    uint32_t v;
    if (is_const(e, v)) return true;
    if (e->kind == EK::Str) return true;
    if (e->kind == EK::Name) {
      if (e->temp_slot >= 0) return true;
      Sym* s = lookup(e);
      return s && s->kind != SymK::Const;
    }
    if (e->kind == EK::Unary && e->op == Op::Addr && e->a->kind == EK::Name) return true;
    return false;
  }
  // No side effect can change its value, and it has none of its own: it can
  // be evaluated out of order.
  bool pure(Expr* e) {
    uint32_t v;
    if (is_const(e, v)) return true;
    switch (e->kind) {
      case EK::Num:
      case EK::Str: return true;
      case EK::Name: {
        if (e->temp_slot >= 0) return true;
        Sym* s = lookup(e);
        if (!s) return false;
        switch (s->kind) {
          // Assignment is a statement, so within an expression a local can change only through a
          // pointer, and that needs its address taken. Globals and statics fall to the default,
          // because a called function may write them.
          case SymK::Local: return !s->addr_taken;
          case SymK::LocalVec:
          case SymK::StaticVec:
          case SymK::Fn:
          case SymK::Const: return true;
          default: return false;
        }
      }
      case EK::Unary: return e->op == Op::Addr || pure(e->a);
      case EK::Binary:
        if (e->op == Op::Div || e->op == Op::Rem) return false;  // may stop the machine
        return pure(e->a) && pure(e->b);
      case EK::Cond: return pure(e->a) && pure(e->b) && pure(e->c);
      default: return false;
    }
  }

  std::deque<Expr> temp_refs;
  // Makes a name node that stands for a frame word and has no symbol; the deque keeps it in place
  // for callers that hold the pointer. With fold_state 2 the constant test is answered before any
  // lookup.
  Expr* temp_ref(int slot, Pos p) {
    temp_refs.emplace_back();
    Expr* e = &temp_refs.back();
    e->kind = EK::Name;
    e->pos = p;
    e->temp_slot = slot;
    e->fold_state = 2;
    return e;
  }
  int temp() {
    // Words are taken like a stack: the caller gives them back with top_slot-- in reverse order.
    // With top_slot at 5 this returns 5, and max_slot becomes at least 6.
    int t = top_slot++;
    frame_use(top_slot);
    return t;
  }

  // ---- expressions ----
  // Pushes a leaf: B := A, A := its value.
  void push(Expr* e) {
    // e must be a leaf. Names are loaded with fresh false, because the caller relies on the old A
    // arriving in B.
    uint32_t v;
    if (is_const(e, v)) return lit(v);
    if (e->kind == EK::Str) return emitl(OPC("LLL"), string_label(e->text));
    if (e->kind == EK::Unary) return gen_addr(e);
    gen_name(e, false);
  }

  // The label of a string of this function, placed among its strings.
  int string_label(std::string_view s) {
    // The same text gives the first label again, so the test of a 'while', which is generated
    // twice, places its strings once.
    auto it = string_ids.find(s);
    if (it != string_ids.end()) return it->second;
    int lab = prog.new_label('S', (uint32_t)next_string++);
    string_ids.emplace(s, lab);
    strings.label(lab);
    strings.string(std::string(s));
    return lab;
  }

  void gen_name(Expr* e, bool fresh) {
    if (e->temp_slot >= 0) return lp(e->temp_slot, fresh);
    Sym* s = lookup(e);
    if (!s) {
      if (is_builtin(e->text)) d.error(e->pos, "'" + std::string(e->text) + "' is a built-in function: it can only be called");
      else d.error(e->pos, "'" + std::string(e->text) + "' is not declared");
      return emit(OPC("L0"));
    }
    switch (s->kind) {
      case SymK::Local: s->used = true; return lp(s->slot, fresh);
      case SymK::LocalVec: s->used = true; return llp(s->slot);
      case SymK::Global: return GFORM("LG", s->global);
      case SymK::Const: return lit(s->value);
      case SymK::Static: note_static(s); return emitl(OPC("LL"), labof(s));
      case SymK::StaticVec: note_static(s); return emitl(OPC("LLL"), labof(s));
      case SymK::Fn: return emitl(OPC("LF"), labof(s));
      default: return emit(OPC("L0"));
    }
  }
  void note_static(Sym* s) {
    if (s->fixups) uses_fixups = true;
  }

  void gen_addr(Expr* e) {
    Expr* x = e->a;
    if (x->kind != EK::Name) {
      d.error(e->pos, "'@' takes the name of a variable, a static or a global");
      return emit(OPC("L0"));
    }
    Sym* s = lookup(x);
    if (!s) {
      d.error(x->pos, "'" + std::string(x->text) + "' is not declared");
      return emit(OPC("L0"));
    }
    switch (s->kind) {
      case SymK::Local: s->used = true; return llp(s->slot);
      case SymK::Global: note_global(s->global); return GFORM("LLG", s->global);
      case SymK::Static: note_static(s); return emitl(OPC("LLL"), labof(s));
      case SymK::StaticVec:
      case SymK::LocalVec:
        d.error(e->pos, "'" + std::string(x->text) + "' is a vector: its name is already its address, so it has no '@'");
        return emit(OPC("L0"));
      default:
        d.error(e->pos, "'@' needs a variable, a static or a global; '" + std::string(x->text) + "' is " +
                            (s->kind == SymK::Const ? "a constant" : "a function"));
        return emit(OPC("L0"));
    }
  }

  // Leaves B = x and A = y (or, when swapped is allowed and comes cheaper,
  // B = y and A = x; the result says which).
  bool gen_pair(Expr* x, Expr* y, bool may_swap) {
    // x is worked out first and the single push of y moves it to B, so source order is kept.
    if (leaf(y)) {
      gen(x);
      push(y);
      return false;
    }
    // y cannot change x, so x is pushed last and no temporary is needed. The operands then stand
    // the wrong way round, which the caller either accepts or pays an XCH for.
    if (pure(x) && leaf(x)) {
      gen(y);
      push(x);
      if (may_swap) return true;
      emit(OPC("XCH"));
      return false;
    }
    if (pure(x)) {  // y first cannot change x: B = x, A = y with no exchange
      gen(y);
      int t = temp();
      sp(t);
      gen(x);
      lp(t, false);
      top_slot--;
      return false;
    }
    // Both sides may have effects, so x goes first. For f() - g() the frame word keeps f's result;
    // after the reload B holds g's and A holds f's, and XCH puts them right.
    gen(x);
    int t = temp();
    sp(t);
    gen(y);
    lp(t, false);
    top_slot--;
    if (may_swap) return true;
    emit(OPC("XCH"));
    return false;
  }

  void gen_binary(Expr* e) {
    Expr* x = e->a;
    Expr* y = e->b;
    uint32_t c;
    switch (e->op) {
      case Op::LAnd:
      case Op::LOr:
      case Op::Eq:
      case Op::Ne:
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: return gen_truth(e);
      case Op::Add:
      case Op::Sub: {
        bool add = e->op == Op::Add;
        // Subtracting a constant is adding its negative, so x - 3 goes to add_const as -3 and
        // comes out as S3.
        if (is_const(y, c)) {
          gen(x);
          return add_const(add ? c : 0u - c);
        }
        if (add && is_const(x, c)) {
          gen(y);
          return add_const(c);
        }
        Sym* s = local_of(y);
        // AP adds a frame word to A without a push. The read bypasses gen_name, so used must be
        // set here or a false warning would follow.
        if (add && (slot_of(y) >= 0)) {
          gen(x);
          if (s) s->used = true;
          return ap(slot_of(y));
        }
        if (add && y->kind == EK::Name) {
          Sym* g = lookup(y);
          if (g && g->kind == SymK::Global) {
            gen(x);
            return GFORM("AG", g->global);
          }
        }
        if (add && slot_of(x) >= 0 && pure(x)) {  // x + y as y + x: AP reads x
          gen(y);
          if (Sym* xs = local_of(x)) xs->used = true;
          return ap(slot_of(x));
        }
        // For f() + g() the first result waits in a frame word and one AP does the work of a load
        // and an ADD.
        if (add && !leaf(y) && !pure(x)) {
          gen(x);
          int t = temp();
          sp(t);
          gen(y);
          ap(t);
          top_slot--;
          return;
        }
        gen_pair(x, y, add);
        return emit(add ? op_ADD : op_SUB);
      }
      default: break;
    }
    // For these a swapped pair gives the same result, so gen_pair may leave out the XCH.
    bool comm = e->op == Op::Mul || e->op == Op::And || e->op == Op::Or || e->op == Op::Xor;
    gen_pair(x, y, comm);
    switch (e->op) {
      case Op::Mul: return emit(OPC("MUL"));
      case Op::Div: return emit(OPC("DIV"));
      case Op::Rem: return emit(OPC("REM"));
      case Op::And: return emit(OPC("AND"));
      case Op::Or: return emit(OPC("OR"));
      case Op::Xor: return emit(OPC("XOR"));
      case Op::Shl: return emit(OPC("LSH"));
      case Op::Shr: return emit(OPC("RSH"));
      default: return;
    }
  }

  // A truth value as a word: -1 or 0.
  void gen_truth(Expr* e) {
    // gen_cond does the testing, so && and || stop at the first operand that settles them, here as
    // in an 'if'.
    Label* f = new_label();
    Label* end = new_label();
    gen_cond(e, false, f);
    emit(OPC("LM1"));
    jump(OPC("J"), end);
    place(f);
    emit(OPC("L0"));
    place(end);
  }

  // Jumps to l when e's truth is sense; falls through otherwise.
  void gen_cond(Expr* e, bool sense, Label* l) {
    uint32_t c;
    // A known condition becomes a plain jump or no code at all.
    if (is_const(e, c)) {
      if ((c != 0) == sense) jump(OPC("J"), l);
      return;
    }
    // Negation costs no instruction: only the wanted sense is turned over.
    if (e->kind == EK::Unary && e->op == Op::Not) return gen_cond(e->a, !sense, l);
    if (e->kind == EK::Binary && (e->op == Op::LAnd || e->op == Op::LOr)) {
      bool is_and = e->op == Op::LAnd;
      if (is_and == sense) {  // both must hold (and-true) or both fail (or-false)
        // For a && b with sense true, a false a jumps over the test of b to skip. The other case,
        // such as an 'if' on a && b, needs no label of its own, because either operand alone may
        // send control to l.
        Label* skip = new_label();
        gen_cond(e->a, !sense, skip);
        gen_cond(e->b, sense, l);
        place(skip);
      } else {
        gen_cond(e->a, sense, l);
        gen_cond(e->b, sense, l);
      }
      return;
    }
    if (e->kind == EK::Binary && is_compare(e->op)) {
      Op op = sense ? e->op : invert(e->op);
      Expr* x = e->a;
      Expr* y = e->b;
      // A test against 0 needs no literal: x < 0 is JLS0 on x, and 0 < y is turned round to y > 0,
      // which is JGR0.
      if (is_const(y, c) && c == 0) {
        gen(x);
        return jump(jump_op(op, true), l);
      }
      if (is_const(x, c) && c == 0) {
        gen(y);
        return jump(jump_op(mirror(op), true), l);
      }
      // After a swap B holds y and A holds x, so the mirrored comparison asks the same question.
      bool swapped = gen_pair(x, y, true);
      return jump(jump_op(swapped ? mirror(op) : op, false), l);
    }
    // What is not a comparison counts as true when its word is not 0, so the value need not be -1.
    gen(e);
    jump(sense ? OPC("JNE0") : OPC("JEQ0"), l);
  }

  void gen_index(Expr* e) {
    uint32_t c;
    Expr* v = e->a;
    Expr* i = e->b;
    // v[0] is a bare RV, v[4] is RV4, and v[9] adds 9 to the address first. A negative index takes
    // that last way too, through add_const.
    if (is_const(i, c)) {
      gen(v);
      if (c == 0) return emit(OPC("RV"));
      if (c >= 1 && c <= 6) return emit(FAM("RV", c));
      add_const(c);
      return emit(OPC("RV"));
    }
    int s = slot_of(i);
    Sym* ls = local_of(i);
    // RVP adds frame word s to the address by itself, for words 3 to 7. gen_name is not called for
    // the index, so used is set here.
    if (s >= 3 && s <= 7 && pure(i)) {
      gen(v);
      if (ls) ls->used = true;
      return emit(FAM("RVP", s));
    }
    // sum lives only for this call, but its operands are the tree's own nodes, so their kept
    // lookups and folds still serve.
    Expr sum = binary_node(Op::Add, e->pos, v, i);
    gen_binary(&sum);
    emit(OPC("RV"));
  }

  void gen(Expr* e) {
    uint32_t c;
    // A constant subtree becomes one literal, however large. Names are left to gen_name, which
    // loads a Const itself.
    if (e->kind != EK::Name && is_const(e, c)) return lit(c);
    switch (e->kind) {
      case EK::Num: return lit(e->num);
      case EK::Str: return emitl(OPC("LLL"), string_label(e->text));
      case EK::Name: return gen_name(e, true);
      case EK::Unary:
        switch (e->op) {
          case Op::Neg: gen(e->a); return emit(OPC("NEG"));
          case Op::Cpl: gen(e->a); return emit(OPC("NOT"));
          case Op::Not: return gen_truth(e);
          default: return gen_addr(e);
        }
      case EK::Binary: return gen_binary(e);
      case EK::Cond: {
        Label* el = new_label();
        Label* end = new_label();
        gen_cond(e->a, false, el);
        gen(e->b);
        jump(OPC("J"), end);
        place(el);
        gen(e->c);
        place(end);
        return;
      }
      case EK::Index: return gen_index(e);
      case EK::Call: return gen_call(e);
    }
  }

  // ---- calls ----
  // Places a call's arguments for a frame at word T: the second and later
  // in words T+4, T+5, ..., the first in A (kept in word T+3 meanwhile when
  // a later argument could change what it reads).
  void gen_args(const std::vector<Expr*>& args, int T) {
    // With T = 10 and three arguments, the second goes in word 14 and the third in word 15, and
    // the first is worked out last, into A. Words 10 to 12 will be the new frame's links and word
    // 13 belongs to its first parameter.
    int m = (int)args.size();
    bool later_pure = true;
    for (int k = 1; k < m; k++) later_pure = later_pure && pure(args[k]);
    bool first_saved = false;
    // If the first argument is pure, or all the later ones are, evaluating it last makes no
    // difference. Otherwise it is computed now and kept in the word that will be its own in the
    // new frame.
    if (m >= 2 && !later_pure && !pure(args[0])) {
      top_slot = T + 2;
      frame_use(T + 4);
      gen(args[0]);
      sp(T + 3);
      first_saved = true;
    }
    for (int k = 2; k <= m; k++) {
      // Temporaries for argument k start at the very word it will be stored in, which is above the
      // arguments already placed.
      top_slot = T + 2 + k;
      frame_use(T + 3 + k);
      gen(args[k - 1]);
      sp(T + 2 + k);
    }
    // Now above all stored arguments, so working out the first one cannot overwrite them. Without
    // arguments word T+3 is still reserved.
    top_slot = T + 3 + std::max(m, 1);
    frame_use(top_slot);
    if (first_saved) lp(T + 3, false);
    else if (m >= 1) gen(args[0]);
  }

  void gen_call(Expr* e, bool want_value = true) {
    Expr* callee = e->a;
    auto& args = *e->args;
    if (callee->kind == EK::Name && callee->temp_slot < 0 && is_builtin(callee->text))
      return gen_builtin(e, want_value);  // setbyte alone must not give a value
    // The called function's frame starts at the first free word, so the words in use here all lie
    // below it.
    int T = top_slot;
    enum { kGlobal, kDirect, kValue } how = kValue;
    Sym* s = callee->kind == EK::Name ? lookup(callee) : nullptr;
    if (callee->kind == EK::Name && callee->temp_slot < 0 && !s) {
      d.error(callee->pos, "'" + std::string(callee->text) + "' is not declared");
      return emit(OPC("L0"));
    }
    if (s && s->kind == SymK::Global) how = kGlobal;
    else if (s && s->kind == SymK::Fn) how = kDirect;
    else if (s && s->kind == SymK::Const) {
      d.error(callee->pos, "'" + std::string(callee->text) + "' is a constant, not a function");
    }
    bool callee_saved = false;
    // A function value that is not a pure leaf is computed before the arguments, as written, and
    // waits in word T+1. That is a link word of the new frame and free until the call itself.
    if (how == kValue && !(pure(callee) && leaf(callee))) {
      top_slot = T;
      gen(callee);
      sp(T + 1);
      callee_saved = true;
    }
    gen_args(args, T);
    top_slot = T;
    frame_use(T + 4);
    switch (how) {
      case kGlobal: {
        int g = s->global;
        note_global(g);
        // Frames at words 3 to 11 have a form that loads the global and calls it at once.
        // Otherwise the entry is pushed on top of the first argument, which moves to B, and the
        // call takes both.
        if (T >= 3 && T <= 11) {
          emitn(g < 256 ? FAM("K", T, "G") : g < 512 ? FAM("K", T, "G1") : FAM("K", T, "GH"), g);
        } else {
          GFORM("LG", g);
          call_k(T);
        }
        break;
      }
      case kDirect:
        emitl(OPC("LF"), labof(s));
        call_k(T);
        break;
      case kValue:
        if (callee_saved) lp(T + 1, false);
        else push(callee);
        call_k(T);
        break;
    }
  }

  void gen_builtin(Expr* e, bool want_value) {
    std::string_view n = e->a->text;
    auto& args = *e->args;
    // A wrong count is reported and L0 stands in for the call, so whoever wanted the value still
    // finds one in A.
    auto need = [&](size_t lo, size_t hi) {
      if (args.size() < lo || args.size() > hi) {
        std::string want = lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi);
        d.error(e->pos, "'" + std::string(n) + "' takes " + want + " argument" + (hi == 1 ? "" : "s") + ", not " +
                            std::to_string(args.size()));
        emit(OPC("L0"));
        return false;
      }
      return true;
    };
    if (n == "byte") {
      if (!need(2, 2)) return;
      gen_pair(args[0], args[1], false);
      return emit(OPC("GBYT"));
    }
    if (n == "setbyte") {
      if (!need(3, 3)) return;
      if (want_value) d.error(e->pos, "'setbyte' gives no value: call it as a statement");
      // The value is set aside by ATC, outside A and B. With a pure vector and index it can be
      // worked out first; otherwise source order is kept with two temporaries, loaded back so that
      // B is the vector and A the index.
      if (pure(args[0]) && pure(args[1])) {
        gen(args[2]);
        emit(OPC("ATC"));
        gen_pair(args[0], args[1], false);
      } else {
        gen(args[0]);
        int t1 = temp();
        sp(t1);
        gen(args[1]);
        int t2 = temp();
        sp(t2);
        gen(args[2]);
        emit(OPC("ATC"));
        lp(t1, false);
        lp(t2, false);
        top_slot -= 2;
      }
      return emit(OPC("PBYT"));
    }
    if (n == "sys") {
      if (!need(1, 6)) return;
      Expr callee;
      callee.kind = EK::Name;
      callee.text = "sys";
      // Called like a local function whose label is the routine's.
      int T = top_slot;
      // The call goes to a short routine, SYS and RTN, which gen_function appends after the
      // function's code. SYS there finds the arguments in the frame laid out here.
      gen_args(args, T);  // at least one argument
      top_slot = T;
      if (fn_sys_lab < 0) fn_sys_lab = prog.new_label("X_sys" + std::to_string(fn_index));
      emitl(OPC("LF"), fn_sys_lab);
      call_k(T);
      return;
    }
    // sysframe(n, a): SYS n in this function's own frame, a in frame word 4.
    if (!need(2, 2)) return;
    if (fn && fn->params.size() >= 2)
      d.error(e->pos, "'sysframe' writes frame word 4, which holds this function's second parameter '" +
                          fn->params[1] + "'");
    uint32_t c;
    // A constant n can be loaded last. Any other is computed first, as written, and waits in a
    // temporary while a goes to word 4; gen_function has kept that word out of the temporaries'
    // reach.
    if (is_const(args[0], c)) {
      gen(args[1]);
      sp(4);
      lit(c);
    } else {
      gen(args[0]);
      int t = temp();
      sp(t);
      gen(args[1]);
      sp(4);
      lp(t, false);
      top_slot--;
    }
    emit(OPC("SYS"));
  }

  // ---- statements ----
  void scope_open() { scopes.emplace_back(); }
  void scope_close() {
    decl_epoch++;
    for (auto it = scopes.back().rbegin(); it != scopes.back().rend(); ++it) {
      auto& v = locals[*it];
      Sym* s = v.back();
      if (s->warn_unused && !s->used && d.errors == 0) d.warning(s->pos, "local '" + s->name + "' is never used");
      v.pop_back();
    }
    scopes.pop_back();
  }
  Sym* declare_local(SymK k, const std::string& n, Pos p, int slot) {
    decl_epoch++;
    // The name's innermost declaration is this block's when its depth is
    // this block's: a block's declarations go when it closes.
    std::vector<Sym*>& same = locals[n];
    int depth = (int)scopes.size();
    if (!same.empty() && same.back()->depth == depth)
      d.error(p, "'" + n + "' is already declared in this block (at " + where(same.back()->pos) + ")");
    Sym* s = new_sym(k, n, p, true);
    s->slot = slot;
    s->depth = depth;
    s->addr_taken = addr_names.count(n) > 0;
    same.push_back(s);
    scopes.back().push_back(n);
    return s;
  }
  int alloc_slots(int n) {
    int s = top_slot;
    top_slot += n;
    frame_use(top_slot);
    return s;
  }

  // The -S text shows each statement's line beside its first instruction.
  void line_note(Pos p) {
    if (notes) note = "line " + std::to_string(p.line);
  }

  void gen_block(const Block& b, bool new_scope = true) {
    // A function's body is generated with new_scope false and shares the scope of the parameters,
    // so declaring a parameter's name again at its top level is an error.
    if (new_scope) scope_open();
    int saved_top = top_slot;
    bool warned = false;
    SK prev = SK::Block;
    bool have_prev = false;
    for (Stmt* s : b) {
      // Gives one warning per block; the statements after it are generated all the same.
      if (have_prev && !warned && (prev == SK::Return || prev == SK::Break || prev == SK::Continue)) {
        d.warning(s->pos, std::string("code after '") +
                              (prev == SK::Return ? "return" : prev == SK::Break ? "break" : "continue") +
                              "' is never run");
        warned = true;
      }
      gen_stmt(s);
      prev = s->kind;
      have_prev = true;
      if (d.too_many) break;
    }
    if (new_scope) scope_close();
    // The next block uses the same words again, while max_slot keeps the largest extent.
    top_slot = saved_top;
  }

  void warn_const_cond(Expr* c) {
    uint32_t v;
    if (is_const(c, v)) d.warning(c->pos, std::string("the condition is always ") + (v ? "true" : "false"));
  }

  // A node made for the moment, outside the tree: a op b, at p.
  static Expr binary_node(Op op, Pos p, Expr* a, Expr* b) {
    // The node only points at its operands and is held in the caller's own variables, so no
    // pointer to it may outlive the statement.
    Expr e;
    e.kind = EK::Binary;
    e.op = op;
    e.pos = p;
    e.a = a;
    e.b = b;
    return e;
  }

  void gen_assign(Stmt* s) {
    Expr* t = s->target;
    Expr* value = s->e;
    Expr combined;
    // x += e becomes x = x + e. An indexed target is left for later, because a vector or index
    // with effects must not be evaluated twice.
    if (s->compound && t->kind != EK::Index) {
      combined = binary_node(s->op, s->pos, t, value);
      value = &combined;
    }
    if (t->kind == EK::Name) {
      Sym* sym = lookup(t);
      if (!sym) {
        d.error(t->pos, "'" + std::string(t->text) + "' is not declared");
        return;
      }
      switch (sym->kind) {
        case SymK::Local: {
          uint32_t c;
          // This short way reads the local with lp and not gen_name, so it does not count as a
          // use: a local that is only stepped by constants is still reported as never used.
          if (s->compound && (s->op == Op::Add || s->op == Op::Sub) && is_const(s->e, c)) {
            lp(sym->slot, true);
            add_const(s->op == Op::Add ? c : 0u - c);
          } else {
            gen(value);
          }
          return sp(sym->slot);
        }
        case SymK::Global: gen(value); return GFORM("SG", sym->global);
        case SymK::Static: note_static(sym); gen(value); return emitl(OPC("SL"), labof(sym));
        case SymK::StaticVec:
        case SymK::LocalVec:
          d.error(t->pos, "'" + std::string(t->text) + "' names a vector's address and cannot be assigned; assign its words with " + std::string(t->text) + "[i]");
          return;
        case SymK::Const: d.error(t->pos, "'" + std::string(t->text) + "' is a constant and cannot be assigned"); return;
        case SymK::Fn: d.error(t->pos, "'" + std::string(t->text) + "' is a function and cannot be assigned"); return;
        default: return;
      }
    }
    if (t->kind != EK::Index) {
      d.error(t->pos, "cannot assign to this: the target must be a variable, a static, a global or v[i]");
      return;
    }
    Expr* v = t->a;
    Expr* i = t->b;
    if (s->compound) {
      // Pure operands may be worked out twice, once to read the word and once to store it.
      if (pure(v) && pure(i)) {
        combined = binary_node(s->op, s->pos, t, s->e);
        gen(&combined);
        return store_at(v, i);
      }
      // For v[f()] += 1 the address is computed once into a frame word, and idx reads the old
      // value through it as tmp[0]. At the end B holds the new value and A the address, as ST
      // wants them.
      Expr sum = binary_node(Op::Add, t->pos, v, i);
      gen(&sum);
      int tmp = temp();
      sp(tmp);
      Expr zero;
      zero.kind = EK::Num;
      zero.num = 0;
      Expr idx;
      idx.kind = EK::Index;
      idx.pos = t->pos;
      idx.a = temp_ref(tmp, t->pos);
      idx.b = &zero;
      combined = binary_node(s->op, s->pos, &idx, s->e);
      gen(&combined);
      lp(tmp, false);
      top_slot--;
      return emit(OPC("ST"));
    }
    if (pure(v) && pure(i)) {
      gen(value);
      return store_at(v, i);
    }
    // The address is computed before the value, as written, and its frame word keeps it while the
    // value is worked out.
    Expr sum = binary_node(Op::Add, t->pos, v, i);
    gen(&sum);
    int tmp = temp();
    sp(tmp);
    gen(value);
    lp(tmp, false);
    top_slot--;
    emit(OPC("ST"));
  }

  // Stores A at v + i, where v and i are pure: B keeps the value while the
  // address is formed.
  void store_at(Expr* v, Expr* i) {
    uint32_t c;
    int s = slot_of(i);
    // After the push of v the value is in B. v[2] = e then ends in ST2, and v[i] = e with i in
    // frame word 4 ends in STP4.
    if (leaf(v) && (is_const(i, c) || s >= 0)) {
      push(v);
      if (is_const(i, c)) {
        if (c >= 1 && c <= 3) return emit(FAM("ST", c));
        add_const(c);
        return emit(OPC("ST"));
      }
      if (Sym* ls = local_of(i)) ls->used = true;
      if (s >= 3 && s <= 5) return emit(FAM("STP", s));
      ap(s);
      return emit(OPC("ST"));
    }
    // A general pure address: keep the value in a temporary.
    int tmp = temp();
    sp(tmp);
    // Working out the sum would lose the value from B, hence the temporary. After its reload B is
    // the address and A the value, so XCH turns them round for ST.
    Expr sum = binary_node(Op::Add, v->pos, v, i);
    gen(&sum);
    lp(tmp, false);
    emit(OPC("XCH"));
    top_slot--;
    emit(OPC("ST"));
  }

  void gen_stmt(Stmt* s) {
    switch (s->kind) {
      case SK::Var: {
        // The word is taken before the initial value is worked out, so temporaries and calls stay
        // above it. The name is declared only afterwards: in 'var x = x + 1' the x on the right is
        // the outer one.
        int slot = alloc_slots(1);
        if (s->e) gen(s->e);
        else emit(OPC("L0"));
        sp(slot);
        Sym* sym = declare_local(SymK::Local, s->name, s->pos, slot);
        sym->warn_unused = true;
        return;
      }
      case SK::VarVec: {
        bool ok;
        uint32_t n = const_value(s->e, ok);
        // After an error the vector counts as one word, so the rest of the function can still be
        // checked.
        if (ok && ((int32_t)n < 1 || n > 65535)) {
          d.error(s->e->pos, "a local vector takes 1 to 65535 words, not " + std::to_string((int32_t)n));
          n = 1;
        }
        if (!ok) n = 1;
        int slot = alloc_slots((int)n);
        Sym* sym = declare_local(SymK::LocalVec, s->name, s->pos, slot);
        sym->warn_unused = true;
        return;
      }
      case SK::Assign: line_note(s->pos); return gen_assign(s);
      case SK::Call: line_note(s->pos); return gen_call(s->e, false);
      case SK::Return:
        line_note(s->pos);
        if (s->e) gen(s->e);
        else emit(OPC("L0"));
        emit(OPC("RTN"));
        reachable = false;
        return;
      case SK::Break:
      case SK::Continue:
        if (loops.empty()) {
          d.error(s->pos, std::string("'") + (s->kind == SK::Break ? "break" : "continue") + "' outside a loop");
          return;
        }
        jump(OPC("J"), s->kind == SK::Break ? loops.back().brk : loops.back().cont);
        return;
      case SK::Block: return gen_block(s->body);
      case SK::If: {
        line_note(s->pos);
        Label* end = new_label();
        auto& arms = *s->arms;
        for (size_t k = 0; k < arms.size(); k++) {
          auto& arm = arms[k];
          warn_const_cond(arm.first);
          // The last arm of an 'if' without else can jump straight to end. An arm that ends in a
          // return or a jump needs no J over the arms after it.
          bool last = k + 1 == arms.size() && !s->has_else;
          Label* next = last ? end : new_label();
          gen_cond(arm.first, false, next);
          gen_block(arm.second);
          if (!last) {
            if (reachable) jump(OPC("J"), end);
            place(next);
          }
        }
        if (s->has_else) gen_block(s->body);
        place(end);
        return;
      }
      case SK::While: {
        // The test stands before the loop and again at its end, so each
        // round takes one conditional jump.
        line_note(s->pos);
        warn_const_cond(s->e);
        Label* exit = new_label();
        Label* bodyl = new_label();
        Label* cont = new_label();
        // For 'while true' this makes no code. If there is no 'break' either, exit gets no refs
        // and what follows the loop is taken as not reached.
        gen_cond(s->e, false, exit);
        // The jump back is made only after the body, hence backward: what A holds may differ from
        // one round to the next.
        place(bodyl, true);
        loops.push_back({exit, cont});
        gen_block(s->body);
        loops.pop_back();
        place(cont);
        gen_cond(s->e, true, bodyl);
        place(exit);
        return;
      }
      case SK::Loop: {
        Label* exit = new_label();
        Label* topl = new_label();
        place(topl, true);
        // 'continue' goes to the top itself, so no third label is needed.
        loops.push_back({exit, topl});
        gen_block(s->body);
        loops.pop_back();
        jump(OPC("J"), topl);
        place(exit);
        return;
      }
      case SK::For: return gen_for(s);
      case SK::Switch: return gen_switch(s);
    }
  }

  void gen_for(Stmt* s) {
    line_note(s->pos);
    scope_open();
    int saved_top = top_slot;
    uint32_t step = 1;
    if (s->step) {
      bool ok;
      step = const_value(s->step, ok);
      if (ok && step == 0) d.error(s->step->pos, "the step of a 'for' loop must not be 0");
      if (!ok || step == 0) step = 1;
    }
    // The sign of the step picks the test, which is why the step must be constant. The end value
    // itself is left out: from 0 to 3 by 1 runs 0, 1, 2, and from 3 to 0 by -1 runs 3, 2, 1.
    bool down = (int32_t)step < 0;
    int islot = alloc_slots(1);
    // Start and end are worked out before the loop's variable is declared, so the same name in
    // them means the outer one.
    gen(s->e);
    sp(islot);
    // The end: a constant, an unassigned local, or a frame word of its own.
    Expr* limit = s->e2;
    uint32_t c;
    Expr* lim_ref = limit;
    // A local read afresh each round must not change during the loop. An outer loop's variable
    // qualifies unless something assigns it, since it is stepped only outside this loop. A local
    // with the new variable's name does not, as the name means the new one once that is declared.
    Sym* ls = local_of(limit);
    bool fixed = is_const(limit, c) ||
                 (ls && !ls->addr_taken && assigned_names.count(limit->text) == 0 && limit->text != s->name);
    if (!fixed) {
      int lslot = alloc_slots(1);
      gen(limit);
      sp(lslot);
      lim_ref = temp_ref(lslot, limit->pos);
    }
    Sym* iv = declare_local(SymK::Local, s->name, s->pos, islot);
    Expr ivar;
    ivar.kind = EK::Name;
    ivar.pos = s->pos;
    ivar.text = s->name;
    Expr test;
    test.kind = EK::Binary;
    test.pos = s->pos;
    test.op = down ? Op::Gt : Op::Lt;
    test.a = &ivar;
    test.b = lim_ref;
    // The test depends on the variable and cannot be constant, so folding is not even tried.
    test.fold_state = 2;
    Label* exit = new_label();
    Label* bodyl = new_label();
    Label* cont = new_label();
    gen_cond(&test, false, exit);
    (void)iv;
    place(bodyl, true);
    loops.push_back({exit, cont});
    gen_block(s->body);
    loops.pop_back();
    place(cont);
    // After the sp below A still holds the new value, so the closing test can use it without a
    // load.
    lp(islot, true);
    add_const(step);
    sp(islot);
    gen_cond(&test, true, bodyl);
    place(exit);
    scope_close();
    top_slot = saved_top;
  }

  // Dense tables up to this many words, binary search tables (SWB) up to
  // this many keys: a larger table would leave its targets out of reach.
  static constexpr int64_t kMaxSwitchTable = 8192;
  static constexpr int64_t kMaxSwitchSearch = 4096;
  struct Run {
    int64_t lo, hi;  // the labels lo..hi all go to target
    Label* target;
  };
  // Jumps to the target of runs [from, to) for the value in frame word tmp,
  // known to lie in lo..hi, and to miss when no run holds it.
  void compare_tree(const std::vector<Run>& runs, size_t from, size_t to, int64_t lo, int64_t hi, int tmp,
                    Label* miss) {
    auto test = [&](int64_t k, const char* op, Label* l) {
      lp(tmp, true);
      lit((uint32_t)k);
      jump(opcode_of(op), l);
    };
    if (from == to) return jump(op_J, miss);
    if (to - from == 1) {
      const Run& r = runs[from];
      if (r.lo == r.hi && (lo < r.lo || hi > r.hi)) {
        test(r.lo, "JEQ", r.target);
        return jump(op_J, miss);
      }
      if (r.lo > lo) test(r.lo, "JLS", miss);
      if (r.hi < hi) test(r.hi, "JGR", miss);
      return jump(op_J, r.target);
    }
    size_t mid = from + (to - from) / 2;
    Label* upper = new_label();
    test(runs[mid].lo, "JGE", upper);
    compare_tree(runs, from, mid, lo, runs[mid].lo - 1, tmp, miss);
    place(upper);
    compare_tree(runs, mid, to, runs[mid].lo, hi, tmp, miss);
  }

  void gen_switch(Stmt* s) {
    line_note(s->pos);
    struct Key {
      int64_t key;
      Label* target;
    };
    std::vector<Key> keys;
    std::map<uint32_t, Pos> seen;
    Label* end = new_label();
    Label* dflt = nullptr;
    std::vector<Label*> targets;
    for (auto& c : *s->cases) {
      Label* l = new_label();
      targets.push_back(l);
      if (c.labels.empty()) {
        if (dflt) d.error(c.pos, "a second 'default' in this switch");
        dflt = l;
        continue;
      }
      for (Expr* k : c.labels) {
        bool ok;
        uint32_t v = const_value(k, ok);
        if (!ok) continue;
        auto it = seen.find(v);
        if (it != seen.end()) {
          d.error(k->pos, "duplicate case label " + std::to_string((int32_t)v) + " (also at " + where(it->second) + ")");
          continue;
        }
        seen[v] = k->pos;
        keys.push_back({(int32_t)v, l});
      }
    }
    Label* miss = dflt ? dflt : end;
    gen(s->e);
    if (!keys.empty()) {
      int64_t lo = keys[0].key, hi = keys[0].key;
      for (auto& k : keys) lo = std::min(lo, k.key), hi = std::max(hi, k.key);
      int64_t n = (int64_t)keys.size();
      auto table = [&](int64_t base) {
        miss->refs++;
        std::vector<Label*> slot((size_t)(hi - base + 1), miss);
        for (auto& k : keys) slot[(size_t)(k.key - base)] = k.target;
        std::vector<int> targets;
        for (Label* l : slot) {
          targets.push_back(l->lab);
          l->refs++;
        }
        body.swl(miss->lab, targets);
        put_note();
        a_slot = -1;
      };
      if (lo >= 0 && hi - 0 <= 2 * n + 8 && hi < 4096) {
        table(0);
      } else if (hi - lo <= 2 * n + 8 && hi - lo < kMaxSwitchTable) {
        add_const((uint32_t)(-(int32_t)lo));
        table(lo);
      } else if (lo >= 0 && hi <= 65535 && n <= kMaxSwitchSearch) {
        miss->refs++;
        std::vector<std::pair<int64_t, int>> cases;
        for (auto& k : keys) {
          cases.push_back({k.key, k.target->lab});
          k.target->refs++;
        }
        body.swb(miss->lab, cases);
        put_note();
        a_slot = -1;
      } else if (n <= 8) {
        int tmp = temp();
        sp(tmp);
        for (size_t j = 0; j < keys.size(); j++) {
          if (j > 0) lp(tmp, false);
          lit((uint32_t)keys[j].key);
          jump(OPC("JEQ"), keys[j].target);
        }
        jump(OPC("J"), miss);
        top_slot--;
      } else {
        // Too many labels for a table the machine can hold or reach: a
        // binary search over runs of consecutive labels that share a case.
        std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) { return x.key < y.key; });
        std::vector<Run> runs;
        for (auto& k : keys) {
          if (!runs.empty() && runs.back().hi + 1 == k.key && runs.back().target == k.target) runs.back().hi = k.key;
          else runs.push_back({k.key, k.key, k.target});
        }
        int tmp = temp();
        sp(tmp);
        compare_tree(runs, 0, runs.size(), INT32_MIN, INT32_MAX, tmp, miss);
        top_slot--;
      }
      reachable = false;
    }
    if (keys.empty() || miss) {
      if (keys.empty()) jump(OPC("J"), miss);
    }
    for (size_t j = 0; j < s->cases->size(); j++) {
      place(targets[j], true);
      gen_block((*s->cases)[j].body);
      if (reachable) jump(OPC("J"), end);
    }
    place(end, true);
  }

  // ---- functions ----
  void scan_stmt(Stmt* s) {
    if (!s) return;
    scan_expr(s->e);
    scan_expr(s->e2);
    scan_expr(s->step);
    if (s->target) {
      // Only a name written as the target counts; v[i] = e assigns no name. The variable of a
      // 'for' is not entered by its loop.
      if (s->target->kind == EK::Name) assigned_names.insert(std::string(s->target->text));
      scan_expr(s->target);
    }
    if (s->arms)
      for (auto& a : *s->arms) {
        scan_expr(a.first);
        for (Stmt* x : a.second) scan_stmt(x);
      }
    for (Stmt* x : s->body) scan_stmt(x);
    if (s->cases)
      for (auto& c : *s->cases)
        for (Stmt* x : c.body) scan_stmt(x);
  }
  void scan_expr(Expr* e) {
    if (!e) return;
    // Goes by name without regard to blocks, so a local may be treated as having its address taken
    // when only a namesake has; that costs some shorter code but no correctness.
    if (e->kind == EK::Unary && e->op == Op::Addr && e->a->kind == EK::Name) addr_names.insert(std::string(e->a->text));
    if (e->kind == EK::Call && e->a->kind == EK::Name && e->a->text == "sysframe") uses_sysframe = true;
    scan_expr(e->a);
    scan_expr(e->b);
    scan_expr(e->c);
    if (e->args)
      for (Expr* x : *e->args) scan_expr(x);
  }
  bool uses_sysframe = false;

  // The global a function's frame is checked against, -1 for none.
  bool resident_read = false;  // resident.velh has been imported
  int unchecked_fns = 0;       // functions made without the check before that
  int stack_check() const {
    if (opt.stack_check_global >= 0) return opt.stack_check_global;
    return resident_read ? opt.resident_stack_check : -1;
  }
  static bool is_resident_header(const std::string& name) {
    size_t slash = name.rfind('/');
    return name.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "resident.velh") == 0;
  }

  void gen_function(Decl* f, Sym* sym) {
    fn = f;
    // The function's name and entry, then its code; the prologue is put
    // before the code when the frame's size is known.
    if (notes) out.note("fn " + f->name, true);
    out.label(labof(sym));
    size_t code_start = out.size();
    strings.clear();
    string_ids.clear();
    labels.clear();
    // The names of the last function's locals stay in the table (most
    // functions use the same few), each with no symbol left.
    for (auto& sc : scopes)
      for (auto& n : sc) locals[n].clear();
    decl_epoch++;
    scopes.clear();
    local_syms.clear();
    addr_names.clear();
    assigned_names.clear();
    uses_sysframe = false;
    uses_fixups = false;
    for (Stmt* s : f->body) scan_stmt(s);
    scope_open();
    int np = (int)f->params.size();
    for (int k = 0; k < np; k++) {
      Sym* p = declare_local(SymK::Local, f->params[k], f->param_pos[k], 3 + k);
      p->param = k + 1;
    }
    top_slot = 3 + np;
    if (uses_sysframe && np < 2) top_slot = 5;  // frame word 4 is sysframe's
    max_slot = top_slot;
    a_slot = np >= 1 ? 3 : -1;  // the first argument arrives in A
    reachable = true;
    gen_block(f->body, false);
    if (reachable) {
      emit(OPC("L0"));
      emit(OPC("RTN"));
    }
    scope_close();
    if (max_slot > 65536) {
      d.error(f->pos, "function '" + f->name + "' needs " + std::to_string(max_slot) +
                          " frame words; a frame instruction reaches at most 65536 (words 0 to 65535)");
    }
    // The prologue comes last, when the frame's size is known.
    Code pro;
    bool reload = false;
    int g = stack_check();
    if (g < 0 && opt.resident_stack_check >= 0) unchecked_fns++;
    if (g >= 0) {
      note_global(g);
      int lab = prog.new_label('L', (uint32_t)next_label++);
      pro.op(max_slot <= 255 ? op_LLP : OPC("LLPH"), max_slot);
      pro.op(g < 256 ? op_LG : g < 512 ? OPC("LG1") : OPC("LGH"), g);
      pro.op_label(op_JLE, lab);
      pro.op(op_BRK);
      pro.label(lab);
      reload = true;
    }
    if (uses_fixups) {
      int lab = prog.new_label('L', (uint32_t)next_label++);
      int n = std::max(3, max_slot);
      pro.op_label(op_LL, prog.named_label("X_fixed"));
      pro.op_label(OPC("JNE0"), lab);
      pro.op_label(op_LF, prog.named_label("X_fixup"));
      if (n <= 11) pro.op(FAM("K", n));
      else pro.op(n <= 255 ? op_K : op_KH, n);
      pro.label(lab);
      reload = true;
    }
    if (reload && np >= 1) pro.op(op_LP3);
    if (fn_sys_lab >= 0) {  // sys(n, a, b, c, d, e): SYS reads its arguments from this frame
      strings.label(fn_sys_lab);
      strings.op(op_SYS);
      strings.op(op_RTN);
    }
    out.insert(code_start, std::move(pro));
    out.append(std::move(strings));
    fn_sys_lab = -1;
    fn_index++;
    fn = nullptr;
  }

  // ---- top level ----
  Sym* declare_top(SymK k, const std::string& n, Pos p, std::map<std::string, Pos>& file_names) {
    // file_names tells a clash within one file from one between files, which the callers settle
    // themselves. top is left to the caller too, which enters the symbol once its other fields are
    // set.
    auto fit = file_names.find(n);
    auto it = top.find(n);
    if (fit != file_names.end()) {
      Sym* old = it != top.end() ? it->second : nullptr;
      // A function and a global of one name are how a function is exported, not a clash.
      bool export_pair = old && ((old->kind == SymK::Global && k == SymK::Fn) || (old->kind == SymK::Fn && k == SymK::Global));
      if (!export_pair) {
        // Functions are declared first; the message goes to the later one.
        Pos a = fit->second, b = p;
        if (a.line > b.line || (a.line == b.line && a.col > b.col)) std::swap(a, b);
        d.error(b, "'" + n + "' is already declared at the top level of this file (at " + where(a) + ")");
        return nullptr;
      }
    }
    file_names[n] = p;
    Sym* s = new_sym(k, n, p);
    return s;
  }

  void define_global(Decl* dd, std::map<std::string, Pos>& names) {
    bool ok;
    uint32_t v = const_value(dd->value, ok);
    if (!ok) return;
    int32_t g = (int32_t)v;
    if (g < 0 || g > 65535) {
      d.error(dd->value->pos, "global number " + std::to_string(g) + " out of range 0..65535");
      return;
    }
    // GLOBAL_MAX is an ordinary constant of the program being compiled; it limits the global
    // numbers declared after it.
    auto mx = top.find("GLOBAL_MAX");
    if (mx != top.end() && mx->second->kind == SymK::Const && (uint32_t)g > mx->second->value) {
      d.error(dd->value->pos, "global number " + std::to_string(g) + " is above GLOBAL_MAX (" +
                                  std::to_string((int32_t)mx->second->value) + ")");
      return;
    }
    auto it = top.find(dd->name);
    // The name comes from another file. The same number again is accepted, so files may repeat a
    // declaration, and a function not yet exported becomes exported here.
    if (it != top.end() && names.find(dd->name) == names.end()) {
      Sym* old = it->second;
      if (old->kind == SymK::Global && old->global == g) {
        names[dd->name] = dd->pos;
        return;
      }
      if (old->kind == SymK::Fn && old->global < 0) {  // a function exported by a later global
        names[dd->name] = dd->pos;
        export_fn(old, g);
        return;
      }
      d.error(dd->pos, "'" + dd->name + "' is already declared (at " + where(old->pos) + ")");
      return;
    }
    if (it != top.end() && it->second->kind == SymK::Fn) {  // same file, function first
      names[dd->name] = dd->pos;
      export_fn(it->second, g);
      return;
    }
    Sym* s = declare_top(SymK::Global, dd->name, dd->pos, names);
    if (!s) return;
    s->global = g;
    top[dd->name] = s;
  }

  // A function whose name is a global: the function's calls and reads go
  // through the global, which the segment's table sets to the entry.
  void export_fn(Sym* f, int g) {
    // f stays in use for placing the code, while top now leads to the Global symbol. That symbol's
    // label shows that a function stands behind the global: declare_fns takes a new function only
    // for a global without one.
    f->global = g;
    exports.push_back({g, f->label});
    note_global(g);
    Sym* gs = new_sym(SymK::Global, f->name, f->pos);
    gs->global = g;
    gs->label = f->label;
    top[f->name] = gs;
  }

  // A static initialiser: a constant, a string or a function's entry. The
  // latter two are fixed when the program first runs.
  int64_t static_item(Expr* e, Sym* vec, int index, bool& fix) {
    // The result is the word to put in the data now. For a string or an entry that is 0, and
    // instructions that store the real value are added to fixup_code.
    if (e->kind == EK::Str) {
      fix = true;
      int sl = prog.new_label('D', (uint32_t)n_data_strings++);
      data_strings.label(sl);
      data_strings.string(std::string(e->text));
      fixup_code.op_label(op_LLL, sl);
      fixup_store(vec, index);
      return 0;
    }
    if (e->kind == EK::Name) {
      Sym* s = lookup(e->text);
      // An exported function is found as a Global, but its label still leads to the entry.
      if (s && (s->kind == SymK::Fn || (s->kind == SymK::Global && !s->label.empty()))) {
        fix = true;
        fixup_code.op_label(op_LF, labof(s));
        fixup_store(vec, index);
        return 0;
      }
      if (s && (s->kind == SymK::StaticVec || s->kind == SymK::Static || s->kind == SymK::LocalVec)) {
        d.error(e->pos, "'" + std::string(e->text) + "' is a static whose address is known only when the segment is loaded: it cannot start another static");
        return 0;
      }
    }
    bool ok;
    uint32_t v = const_value(e, ok);
    // The word is widened with its sign; after an error it is 0.
    return (int64_t)(int32_t)v;
  }
  // Stores A (loaded just before) in word index of the static vector.
  void fixup_store(Sym* vec, int index) {
    any_fixups = true;
    fixup_code.op_label(op_LLL, labof(vec));
    // The address is pushed over the value, so B holds what ST stores. Item 2 ends in ST2, item 7
    // in AH 7 and ST.
    if (index >= 1 && index <= 3) fixup_code.op(FAM("ST", index));
    else {
      if (index > 0) fixup_code.op(op_AH, index);
      fixup_code.op(op_ST);
    }
  }

  // A file's top-level names, and its functions' symbols in their order.
  struct FileNames {
    std::map<std::string, Pos> names;
    // Matched to the function declarations by position, with null where a function was refused, so
    // that next_fn stays in step.
    std::vector<Sym*> fsyms;
    size_t next_fn = 0;
  };

  // Functions may be called before their definition in the same file: they
  // are all declared before anything of the file is generated.
  void declare_fns(const std::vector<FnHead>& fns, FileNames& file) {
    auto& names = file.names;
    for (const FnHead& h : fns) {
      // Entered before the checks, so that each early exit below leaves the null in its place.
      file.fsyms.push_back(nullptr);
      auto it = top.find(h.name);
      if (it != top.end() && names.find(h.name) == names.end() && it->second->kind == SymK::Global &&
          it->second->label.empty()) {
        // Exported through a global declared earlier (usually in a header).
        names[h.name] = h.pos;
        Sym* f = new_sym(SymK::Fn, h.name, h.pos);
        f->label = "F_" + h.name;
        export_fn(f, it->second->global);
        file.fsyms.back() = f;
        continue;
      }
      if (it != top.end() && names.find(h.name) == names.end()) {
        d.error(h.pos, "'" + h.name + "' is already declared (at " + where(it->second->pos) + ")");
        continue;
      }
      Sym* f = declare_top(SymK::Fn, h.name, h.pos, names);
      if (!f) continue;
      f->label = "F_" + h.name;
      top[h.name] = f;
      file.fsyms.back() = f;
    }
  }

  void process(const std::vector<Decl*>& decls, int depth) {
    // Each file has its own set of names, while top is shared by them all.
    FileNames file;
    std::vector<FnHead> fns;
    for (Decl* dd : decls)
      if (dd->kind == DK::Fn) fns.push_back({dd->name, dd->pos});
    declare_fns(fns, file);
    for (size_t k = 0; k < decls.size() && !d.too_many; k++) process_decl(decls[k], file, depth);
  }

  Pos top_import;  // the main file's import being read
  void process_decl(Decl* dd, FileNames& file, int depth) {
    auto& names = file.names;
    {
      switch (dd->kind) {
        case DK::Import: {
          if (depth >= kMaxImportDepth) {
            d.error(dd->pos, "imports nested too deeply (more than " + std::to_string(kMaxImportDepth) + ")");
            break;
          }
          std::vector<Decl*> sub;
          bool skip = false;
          std::string err;
          if (!imports.load(dd->name, dd->pos, sub, skip, err)) {
            d.error(dd->pos, err);
            break;
          }
          if (is_resident_header(dd->name) && !resident_read) {
            resident_read = true;
            if (unchecked_fns > 0 && opt.stack_check_global < 0 && opt.resident_stack_check >= 0) {
              d.warning(depth == 0 ? dd->pos : top_import, "the functions before this import are built without the stack check");
              unchecked_fns = 0;
            }
          }
          if (skip) break;
          if (depth == 0) top_import = dd->pos;
          process(sub, depth + 1);
          imports.done(dd->pos);
          break;
        }
        case DK::Global: define_global(dd, names); break;
        case DK::Const: {
          bool ok;
          uint32_t v = const_value(dd->value, ok);
          auto it = top.find(dd->name);
          if (it != top.end() && names.find(dd->name) == names.end() && it->second->kind == SymK::Const &&
              ok && it->second->value == v) {
            names[dd->name] = dd->pos;
            break;
          }
          if (it != top.end() && names.find(dd->name) == names.end()) {
            d.error(dd->pos, "'" + dd->name + "' is already declared (at " + where(it->second->pos) + ")");
            break;
          }
          Sym* s = declare_top(SymK::Const, dd->name, dd->pos, names);
          if (!s) break;
          s->value = v;
          top[dd->name] = s;
          break;
        }
        case DK::Static:
        case DK::StaticVec:
        case DK::StaticBuf: {
          auto it = top.find(dd->name);
          if (it != top.end() && names.find(dd->name) == names.end()) {
            d.error(dd->pos, "'" + dd->name + "' is already declared (at " + where(it->second->pos) + ")");
            break;
          }
          Sym* s = declare_top(dd->kind == DK::Static ? SymK::Static : SymK::StaticVec, dd->name, dd->pos, names);
          if (!s) break;
          s->label = "V_" + dd->name;
          data.align(4);
          data.label(labof(s));
          bool fix = false;
          if (dd->kind == DK::Static) {
            data.words({dd->value ? static_item(dd->value, s, 0, fix) : 0});
          } else if (dd->kind == DK::StaticVec) {
            if (dd->items.empty()) d.error(dd->pos, "a static vector needs at least one word");
            std::vector<int64_t> words;
            for (size_t j = 0; j < dd->items.size(); j++) words.push_back(static_item(dd->items[j], s, (int)j, fix));
            if (dd->items.empty()) words.push_back(0);
            data.words(words);
          } else {
            bool ok;
            uint32_t n = const_value(dd->value, ok);
            if (ok && ((int32_t)n < 1 || n > 1u << 20)) {
              d.error(dd->value->pos, "a static vector takes 1 to 1048576 words, not " + std::to_string((int32_t)n));
              n = 1;
            }
            if (!ok) n = 1;
            data.space((int64_t)(4 * (uint64_t)n));
          }
          s->fixups = fix;
          top[dd->name] = s;
          break;
        }
        case DK::Fn: {
          Sym* f = file.fsyms[file.next_fn++];
          if (!f) break;
          gen_function(dd, f);
          break;
        }
      }
    }
  }

  // Must come last and only once, since it moves the buffers away. The functions go first, then
  // the fixup routine with its flag word, the statics, the strings of the statics and the entries.
  void finish() {
    prog.section = "vel";
    prog.code.append(std::move(out));
    if (any_fixups) {
      if (notes) prog.code.note("sets the statics that hold strings and entries, once", true);
      Code& c = prog.code;
      int fixed = prog.named_label("X_fixed");
      c.label(prog.named_label("X_fixup"));
      c.append(std::move(fixup_code));
      // The flag is set after all the stores, so later prologues skip the call.
      c.op(op_LM1);
      c.op_label(op_SL, fixed);
      c.op(op_RTN);
      c.align(4);
      c.label(fixed);
      c.words({0});
    }
    prog.code.append(std::move(data));
    prog.code.append(std::move(data_strings));
    // Puts the entries in order of their global numbers.
    std::sort(exports.begin(), exports.end());
    for (auto& e : exports) prog.code.entry(e.first, prog.named_label(e.second));
    if (max_global > 0) prog.code.maxglobal(max_global);
  }
};

}  // namespace

void generate(const std::vector<Decl*>& main, ImportLoader& imports, const VelcOptions& opt, Diags& d,
              omasm_build::Program& prog) {
  // For a complete list of declarations: process finds and declares the functions by itself, so
  // nothing has to be passed in beforehand.
  Gen g{imports, opt, d, prog};
  g.process(main, 0);
  g.finish();
}

// file lasts through all calls of add, so clashes are found across the whole main file and the
// position in fsyms is kept.
struct Generation::Impl {
  Gen g;
  Gen::FileNames file;
  Impl(ImportLoader& i, const VelcOptions& o, Diags& d, omasm_build::Program& p) : g{i, o, d, p} {}
};

Generation::Generation(ImportLoader& imports, const VelcOptions& opt, Diags& d, omasm_build::Program& prog,
                       const std::vector<FnHead>& fns)
    : impl_(std::make_unique<Impl>(imports, opt, d, prog)) {
  // fns must name the same functions that add will bring, in the same order, since the two are
  // matched by position.
  impl_->g.declare_fns(fns, impl_->file);
}

Generation::~Generation() = default;

void Generation::add(Decl* decl) { impl_->g.process_decl(decl, impl_->file, 0); }

void Generation::finish() { impl_->g.finish(); }

}  // namespace velc
