// The generator's construction and its instruction choice: labels and
// jumps, and the shortest form of each frame, constant, global and call
// instruction.
#include "tools/velc/emit.h"

namespace velc {

Generator::Generator(ImportLoader& i, const VelcOptions& o, Diags& dg, omasm_build::Program& p, DebugRecorder* rec)
    : imports(i), opt(o), d(dg), prog(p), notes(o.asm_text), dbg(rec) {
  // About one item for every four bytes of the main source (48 bytes an
  // item: less than the room the lexer's tokens had, which it reuses).
  if (!d.texts.empty() && d.texts[0]) {
    sec.out.reserve(d.texts[0]->size() / 4);
    if (rec) {
      rec->reserve(d.texts[0]->size());
      sec.out.reserve_marks(d.texts[0]->size() / 24 + 16);
    }
  }
}

int Generator::anchor() {
  if (cur.anchor < 0) cur.anchor = prog.new_label('L', (uint32_t)sec.next_label++);
  return cur.anchor;
}

// Far: the anchor's address (a byte address for LF, a word address
// otherwise) plus the distance to the target, then the load or the store.
// The stack ends as the near instruction leaves it, except that after a
// store B holds the value stored and A its address.
void Generator::code_ref(int op, int lab) {
  if (!opt.far_refs) return emitl(op, lab);
  int an = anchor();
  bool bytes = op == op_LF;
  emitl(bytes ? op_LF : op_LLL, an);
  sec.out.op_distance(op_AW, lab, an, !bytes);
  if (op == op_LL) emit(OPC("RV"));
  else if (op == op_SL) emit(op_ST);
}

Label* Generator::new_label() {
  cur.labels.emplace_back();
  cur.labels.back().id = sec.next_label++;
  cur.labels.back().lab = prog.new_label('L', (uint32_t)cur.labels.back().id);
  return &cur.labels.back();
}

void Generator::jump(int op, Label* l) {
  int keep = cur.a_slot;
  l->refs++;
  emitl(op, l->lab);
  if (op == op_J) cur.reachable = false;
  else cur.a_slot = keep;  // a conditional jump changes neither A nor B
}

// Places l; what A held is known only when nothing jumps here.
void Generator::place(Label* l, bool backward) {
  sec.out.label(l->lab);
  if (backward || l->refs > 0) {
    cur.a_slot = -1;
    cur.reachable = true;
  }
}

// The short form op3.. for n in [lo, hi] (the family's own numbers),
// else the byte, halfword or word form.
void Generator::form(int shortop, int b, int h, int w, long n) {
  if (shortop >= 0) emit(shortop);
  else emitn(n >= 0 && n <= 255 ? b : n >= 0 && n <= 65535 ? h : w, n);
}

// Push frame word n. fresh: the old A and B are dead, so when A already
// holds the word nothing need be done.
void Generator::lp(int n, bool fresh) {
  if (fresh && cur.a_slot == n) return;
  form(n >= 3 && n <= 16 ? FAM("LP", n) : -1, op_LP, op_LPH, op_LPW, n);
  cur.a_slot = n;
}

void Generator::sp(int n) {
  form(n >= 3 && n <= 16 ? FAM("SP", n) : -1, op_SP, op_SPH, op_SPW, n);
  cur.a_slot = n;
}

// The address of frame word n (a frame has at most 65536 words).
void Generator::llp(int n) { emitn(n <= 255 ? op_LLP : OPC("LLPH"), n); }

void Generator::ap(int n) { form(n >= 3 && n <= 12 ? FAM("AP", n) : -1, op_AP, op_APH, op_APW, n); }

// The shortest load of a constant, chosen here (the assembler's LIT would
// choose the same, at the cost of an item it has to size on every pass).
void Generator::lit(uint32_t v) {
  int32_t n = (int32_t)v;
  if (n >= 0 && n <= 10) emit(FAM("L", n));
  else if (n == -1) emit(op_LM1);
  else if (n > 0 && n <= 255) emitn(op_L, n);
  else if (n < 0 && n >= -255) emitn(op_LM, -(long)n);
  else if (n > 0 && n <= 65535) emitn(op_LH, n);
  else if (n < 0 && n >= -65535) emitn(op_LMH, -(long)n);
  else emitn(op_LW, n);
}

void Generator::add_const(uint32_t c) {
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

void Generator::gform(int base, int base1, int baseh, int g) {
  note_global(g);
  emitn(g < 256 ? base : g < 512 ? base1 : baseh, g);
}

void Generator::call_k(int n) { form(n >= 3 && n <= 11 ? FAM("K", n) : -1, op_K, op_KH, op_KW, n); }

// ---- expression classes ----

}  // namespace velc
