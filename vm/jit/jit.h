// The compiling engine: Ombra code translated to x86-64 machine code at run
// time, opt-in with -jit. It runs an activation with the same results as
// omfast (result codes, registers, memory, polls); see docs/jit.md.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vm/hostwrite.h"
#include "vm/machine.h"

// Set by -jit: unsupervised activations run in the compiling engine.
extern int32_t jitflag;

// True when this host can run generated code (x86-64).
bool jit_supported();

// Runs the register block at regs like omfast. With as_interpret, the run
// stands in for an unsupervised `interpret` (the boot run): when the program
// switches supervision on (trace, watch, tally) the activation goes on in
// `interpret` from its current state. On a host without the engine this is
// omfast (or interpret).
int32_t jit_run(int32_t regs, word* mem, bool as_interpret);

// Host writes into machine memory are reported through vm/hostwrite.h.

// After a run in another engine (which stores without reporting): drops
// all compiled code before any of it runs again.
void jit_foreign_run();

// Bytes of generated code kept before everything is flushed (at most the
// 16 MiB the engine maps; tests set it low).
extern size_t jit_code_limit;

// Writes the generated code in use to a file, for reading it with a
// disassembler (objdump -D -b binary -mi386:x86-64). False on failure.
bool jit_dump_code(const char* path);

// Counters for tests and benchmarks.
struct JitStats {
  uint64_t blocks = 0;        // blocks compiled
  uint64_t bytes = 0;         // Ombra code bytes compiled
  uint64_t flushes = 0;       // times the compiled code was dropped
  uint64_t steps = 0;         // instructions run by the single-step fallback
  uint64_t compile_ns = 0;    // time spent compiling
};
extern JitStats jitstats;
