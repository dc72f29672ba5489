// The engine chooser for nested runs.
#include "vm/nested.h"

#include "vm/interp.h"
#include "vm/jit/jit.h"

int32_t (*nested_hook)(int32_t regs) = nullptr;

bool nested_uses_interpret(int32_t regs) {
  return slowflag != 0 || (in_block(regs, 9) && W[regs + r_count] >= 0);
}

int32_t run_nested(int32_t regs) {
  if (nested_hook) return nested_hook(regs);
  if (!jitflag) return nested_uses_interpret(regs) ? interpret(regs, W) : omfast(regs, W);
  // -slow: the plain supervised interpreter, which stores without telling
  // the compiling engine: what it compiled is dropped before any of it runs
  // again.
  if (slowflag) {
    int32_t rc = interpret(regs, W);
    jit_foreign_run();
    return rc;
  }
  // The engine stands in for whichever build the run takes.
  return jit_run(regs, W, nested_uses_interpret(regs));
}
