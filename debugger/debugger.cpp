#include "debugger/state.h"
#include "vm/interp.h"

int32_t debugger_run(int32_t regs) { return interpret(regs, W); }
