// velc's code generator: builds the assembler's items (tools/asm/build.h)
// for a tree whose names the resolver has bound (tools/velc/resolve.h), one
// function at a time. Its parts: instruction choice (emit.cpp),
// expressions (emit_expr.cpp), statements, frames and functions
// (emit_stmt.cpp), the top level of each file, imports, statics and the
// section's end (emit_top.cpp).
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
#pragma once
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tools/asm/build.h"
#include "tools/velc/ast.h"
#include "tools/velc/debuginfo.h"
#include "tools/velc/resolve.h"

namespace velc {

// Opcodes by mnemonic, looked up once for each place that names one.
#define OPC(m) ([]() { static const int o_ = opcode_of(m); return o_; }())

// The opcodes of a family of short forms: prefix, then n, then suffix
// ("LP" 3 is LP3, "K" 4 "G1" is K4G1); -1 where there is none.
inline std::vector<int> family(const char* prefix, const char* suffix = "") {
  std::vector<int> t(20);
  for (int n = 0; n < 20; n++) t[n] = opcode_of(prefix + std::to_string(n) + suffix);
  return t;
}
#define FAM(prefix, n, ...) ([](int k_) { static const std::vector<int> t_ = family(prefix, ##__VA_ARGS__); return t_[k_]; }(n))

struct Label {
  int id = -1;
  int lab = -1;  // the label in the program
  int refs = 0;
};

struct Loop {
  Label* brk;
  Label* cont;
};

// What the section gathers from its first declaration to its end.
struct SectionState {
  omasm_build::Code out;           // the functions so far
  omasm_build::Code data;          // statics, after the code
  omasm_build::Code fixup_code;    // stores that fix statics' strings and entries
  omasm_build::Code data_strings;  // strings used by static initialisers
  std::vector<std::pair<int, std::string>> exports;
  int max_global = 0;
  int next_label = 0;
  int next_string = 0;
  int n_data_strings = 0;
  int fn_index = 0;
  bool any_fixups = false;
  // The source line of the last statement, for the next instruction made
  // (which may be the next function's when a statement made none).
  std::string note;
  bool resident_read = false;  // resident.velh has been imported
  int unchecked_fns = 0;       // functions made without the stack check before that
  Pos top_import;              // the main file's import being read
};

// The function being made; reset() before each.
struct FnState {
  Decl* decl = nullptr;
  FnNames names;  // its parameters, from the resolver
  omasm_build::Code strings;  // its strings (and its sys routine), after its code
  std::map<std::string, int, std::less<>> string_ids;
  std::vector<Loop> loops;
  std::deque<Label> labels;
  std::deque<Expr> temp_refs;  // names of temporaries made by the generator
  int top_slot = 3;  // the first frame word not in use
  int max_slot = 3;
  int a_slot = -1;   // the frame word whose value A holds, -1 for none
  bool reachable = true;
  bool uses_fixups = false;
  // The sys routine stands after each function that uses it, within reach
  // of its calls however large the section.
  int sys_lab = -1;
  // With far references: the word-aligned label after the function's code
  // from which other functions and the statics are reached, -1 until used.
  int anchor = -1;
  Sym* sym = nullptr;  // the function's own symbol
  void reset() {
    decl = nullptr;
    names.reset();
    strings.clear();
    string_ids.clear();
    loops.clear();
    labels.clear();
    temp_refs.clear();
    top_slot = max_slot = 3;
    a_slot = -1;
    reachable = true;
    uses_fixups = false;
    sys_lab = -1;
    anchor = -1;
    sym = nullptr;
  }
};

// A file's top-level names, and its functions' symbols in their order.
struct FileNames {
  std::map<std::string, Pos> names;
  std::vector<Sym*> fsyms;
  size_t next_fn = 0;
};

// One compilation's generator, owned by generate() or a Generation: the
// names of every file, the section and the function being made.
struct Generator {
  using Code = omasm_build::Code;
  Generator(ImportLoader& i, const VelcOptions& o, Diags& dg, omasm_build::Program& p, DebugRecorder* rec = nullptr);

  ImportLoader& imports;
  const VelcOptions& opt;
  Diags& d;
  omasm_build::Program& prog;
  bool notes;  // comments for the printed text
  DebugRecorder* dbg;  // names and lines for the debugging file, or null
  TopNames top;  // the top-level names of every file read
  Resolver resolver{top};
  SectionState sec;
  FnState cur;
  // A program of several files: the main file being made (0 for the first,
  // whose statics keep the labels a one-file program gives them), and the
  // exported statics, declared before any file is made.
  int main_file = 0;
  std::map<const Decl*, Sym*> predeclared;
  std::string static_label(const std::string& name) const {
    return (main_file == 0 ? "V_" : "V" + std::to_string(main_file) + "_") + name;
  }
  void predeclare_static(Decl* dd, FileNames& file);
  void end_file(const FileNames& file, int id);

  std::string where(Pos p) const {
    return d.names[p.file] + ":" + std::to_string(p.line) + ":" + std::to_string(p.col);
  }

  // ---- items (emit.cpp) ----
  void put_note() {
    if (!sec.note.empty()) {
      sec.out.note(std::move(sec.note), false);
      sec.note.clear();
    }
  }
  void emit(int op) {
    sec.out.op(op);
    put_note();
    cur.a_slot = -1;
  }
  void emitn(int op, long n) {
    sec.out.op(op, n);
    put_note();
    cur.a_slot = -1;
  }
  void emitl(int op, int lab) {
    sec.out.op_label(op, lab);
    put_note();
    cur.a_slot = -1;
  }
  int labof(Sym* s) {
    if (s->lab < 0) s->lab = prog.named_label(s->label);
    return s->lab;
  }
  // A reference to a label outside the function being made: op is LF, LLL,
  // LL or SL. With far references it goes through the function's anchor.
  void code_ref(int op, int lab);
  int anchor();
  bool far_fn(Sym* s) const { return opt.far_refs && s != cur.sym; }
  Label* new_label();
  void jump(int op, Label* l);
  void place(Label* l, bool backward = false);
  void form(int shortop, int b, int h, int w, long n);
  void lp(int n, bool fresh);
  void sp(int n);
  void llp(int n);
  void ap(int n);
  void lit(uint32_t v);
  void add_const(uint32_t c);
  void note_global(int g) { sec.max_global = std::max(sec.max_global, g); }
  // A global's instruction: base for 0..255, base1 for 256..511, baseH above.
  void gform(int base, int base1, int baseh, int g);
#define GFORM(base, g) gform(OPC(base), OPC(base "1"), OPC(base "H"), g)
  void call_k(int n);
  void frame_use(int n) { cur.max_slot = std::max(cur.max_slot, n); }
  void note_static(Sym* s) {
    if (s->fixups) cur.uses_fixups = true;
  }

  // ---- expressions (emit_expr.cpp) ----
  Sym* local_of(Expr* e);
  int slot_of(Expr* e);
  bool leaf(Expr* e);
  bool pure(Expr* e);
  Expr* temp_ref(int slot, Pos p);
  int temp() {
    int t = cur.top_slot++;
    frame_use(cur.top_slot);
    return t;
  }
  void push(Expr* e);
  int string_label(std::string_view s);
  void gen_name(Expr* e, bool fresh);
  void gen_addr(Expr* e);
  bool gen_pair(Expr* x, Expr* y, bool may_swap);
  void gen_binary(Expr* e);
  void gen_truth(Expr* e);
  void gen_cond(Expr* e, bool sense, Label* l);
  void gen_index(Expr* e);
  void gen(Expr* e);
  void gen_args(const std::vector<Expr*>& args, int T);
  void gen_call(Expr* e, bool want_value = true);
  void gen_builtin(Expr* e, bool want_value);
  // writef: the resident library's global, and the arguments it reads.
  static constexpr int kWritefGlobal = 39;
  static constexpr size_t kWritefArgs = 8;
  void check_format(Expr* e);
  static Expr binary_node(Op op, Pos p, Expr* a, Expr* b);

  // ---- statements and functions (emit_stmt.cpp) ----
  void declared(Sym* s, int slot);
  void warn_unused(const Block& b);
  int alloc_slots(int n) {
    int s = cur.top_slot;
    cur.top_slot += n;
    frame_use(cur.top_slot);
    return s;
  }
  // The -S text shows each statement's line beside its first instruction;
  // the debugging file gets the line too.
  void line_note(Pos p) {
    if (notes) set_line_note(p);
    debug_line(p);
  }
  void set_line_note(Pos p);
  // A statement's line for the debugging file (without a comment in the
  // text); nothing is recorded for the line of the record before.
  void debug_line(Pos p) {
    if (dbg && (p.line != dbg->last_line || p.file != dbg->last_file)) dbg->statement(prog, sec.out, p.file, p.line);
  }
  void gen_block(const Block& b, bool new_scope = true);
  void warn_const_cond(Expr* c);
  void gen_assign(Stmt* s);
  void store_at(Expr* v, Expr* i);
  void gen_stmt(Stmt* s);
  void gen_for(Stmt* s);
  // Dense tables up to this many words, binary search tables (SWB) up to
  // this many keys: a larger table would leave its targets out of reach.
  static constexpr int64_t kMaxSwitchTable = 8192;
  static constexpr int64_t kMaxSwitchSearch = 4096;
  struct Run {
    int64_t lo, hi;  // the labels lo..hi all go to target
    Label* target;
  };
  void compare_tree(const std::vector<Run>& runs, size_t from, size_t to, int64_t lo, int64_t hi, int tmp,
                    Label* miss);
  void gen_switch(Stmt* s);
  int stack_check() const;
  void gen_function(Decl* f, Sym* sym);

  // ---- top level (emit_top.cpp) ----
  Sym* declare_top(SymK k, const std::string& n, Pos p, std::map<std::string, Pos>& file_names);
  void define_global(Decl* dd, std::map<std::string, Pos>& names);
  void export_fn(Sym* f, int g);
  int64_t static_item(Expr* e, Sym* vec, int index, bool& fix);
  void fixup_store(Sym* vec, int index);
  void fixup_ref(int op, int lab);
  void declare_fns(const std::vector<FnHead>& fns, FileNames& file);
  void process(const std::vector<Decl*>& decls, int depth);
  void process_decl(Decl* dd, FileNames& file, int depth);
  void finish();
  static constexpr int kStartGlobal = 2;  // the entry that run calls
};

}  // namespace velc
