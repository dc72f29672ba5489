// Nested runs (SYS 7, sys_interpret): which engine runs a register block
// the machine hands to the host. Apart from the interpreter and the
// compiling engine so that neither includes the other.
#pragma once
#include <cstdint>

// True when a nested run of the block at regs takes the supervised build:
// Count >= 0 or slowflag set.
bool nested_uses_interpret(int32_t regs);

// Runs the block at regs with the build a nested run uses: `interpret`
// when nested_uses_interpret, else `omfast`; under -jit (and not -slow) the
// compiling engine stands in for either. nested_hook instead when it is
// set.
int32_t run_nested(int32_t regs);

// The debugger's hook: when set, it runs every nested run in place of
// run_nested's own choice of engine.
extern int32_t (*nested_hook)(int32_t regs);
