// The result codes with which a run of the interpreter ends: the
// interpreter's own, and what the services give back for a nested run.
#pragma once
#include <cstdint>

// Result codes the interpreter itself produces (SYS 0 returns any code).
enum ResultCode : int32_t {
  rc_setcount = -1,   // SYS -1: new budget
  rc_badop = 1,       // opcode 0 or MW
  rc_brk = 2,         // BRK
  rc_budget = 3,      // instruction budget exhausted
  rc_negentry = 4,    // call with a negative entry address
  rc_divzero = 5,     // DIV/REM/SELST divide by zero
  rc_watch = 11,      // watched word changed
  rc_addr = 12,       // access outside the checked bounds
  rc_sigint = 13,     // SIGINT noticed, or undefined FLTOP sub-operation
  rc_badpc = 15,      // PC outside the memory
  rc_badp = 16,       // P outside the memory
};
