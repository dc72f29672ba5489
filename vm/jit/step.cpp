// The single-step fallback of the compiling engine: executes one Ombra
// instruction with exactly omfast's semantics (same checks, same code 12
// rule, same order of effects; the checked accesses against memupb when
// the run stands in for `interpret`), from the interpreter's own instruction
// bodies (vm/interp_insns.inc). Each store also reports itself to the
// code-word map, so that a write into compiled code is never missed.
#include "vm/insn_ops.h"
#include "vm/interp.h"
#include "vm/jit/engine.h"
#include "vm/opcodes.h"
#include "vm/poll.h"

namespace jit {

using namespace insn;

bool step(State& s, int32_t regs, word* const M) {
  uint8_t* const M8 = reinterpret_cast<uint8_t*>(M);
  const uword mupb = (uword)memupb;
  const uword bupb = (uword)blockupb;
  const uword lchk = s.checked ? mupb : bupb;
  uword a = s.a, b = s.b, c = s.c;
  word p = s.p, g = s.g, st = s.st;
  uintptr_t pc = s.pc;
  word cnt = s.cnt, mw = s.mw;
  int32_t ic = s.ic;
  word* wp = M + p;
  int32_t rc = 0;
  word fa = 0;
  jitstats.steps++;

#define LBL(name) &&L_##name
  static void* const labels[256] = {
#include "vm/interp_labels.inc"
  };
#undef LBL

  goto* labels[M8[pc]];

  // After one instruction the dispatcher takes the steps between
  // instructions itself, P range test included.
full:
next:
  SAVE();
  return true;

fault:
  M[fault_addr_cell] = fa;
  note_host_store(&M[fault_addr_cell]);
  rc = rc_addr;
  goto stop;

stop:
  SAVE();
  s.rc = rc;
  return false;

#define NEXT goto next
#define STORED(q) note_host_store(q)
#define STORED_FRAME(q) (note_host_store(q), note_host_store((q) + 1), note_host_store((q) + 2), note_host_store((q) + 3))
#define SYS_ENTER() ((void)0)
#define SET_COUNT(v) (cnt = (v))
#define REAL_IC() (ic)
#define SET_IC(v) (ic = (v))
#include "vm/interp_insns.inc"
}

}  // namespace jit
