// The interpreter of Ombra code, built twice from one source: `interpret`
// (supervised: watchpoint, budget, trace hook, tally, checked accesses) and
// `omfast`. Also the host state of the supervision. Which engine runs a
// nested run is chosen in vm/nested.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "vm/machine.h"
#include "vm/rescodes.h"


// regs: word address of a register block. mem: the memory the run reads and
// writes, which must be W (the host address of word 0 of the current image):
// the bounds checks and the state published for the dump refer to W's block.
int32_t interpret(int32_t regs, word* mem);
int32_t omfast(int32_t regs, word* mem);

// Supervision state shared by every activation. icount and kcount may be
// zeroed from another thread to force an early poll; the interpreter keeps
// its working countdown in a register, so such a write is seen at the latest
// at the next regular poll (a lost update only delays a poll).
inline constexpr std::atomic<int32_t>& icount = machine_state.icount;
inline constexpr std::atomic<int32_t>& kcount = machine_state.kcount;
inline constexpr word*& watchaddr = machine_state.watchaddr;
inline constexpr word& watchval = machine_state.watchval;
inline constexpr int32_t& tracing = machine_state.tracing;
inline constexpr int32_t& slowflag = machine_state.slowflag;

// The debugger's hook (its other, nested_hook, is in vm/nested.h); null
// unless velmor runs under its debugger. insn_hook is called by the
// supervised build before each instruction, after the budget step and
// before the range tests, with the registers in
// register-block form (A, B, C, P and G as byte addresses, ST, PC, Count);
// it may change them.
extern void (*insn_hook)(word* regs);

// The system-call handler: SYS with a number other than -1..5 calls it with
// the frame and global vector word addresses, and its result becomes A.
// Programs install their services at start-up (velmor installs `dosys`);
// tests install their own. While none is installed such a call gives 0.
using SyscallHandler = int32_t (*)(int32_t p, int32_t g);
// Installs h (null: none) and returns the handler it replaces.
SyscallHandler set_syscall_handler(SyscallHandler h);
// Calls the installed handler (for the compiling engine's SYS).
int32_t call_syscall_handler(int32_t p, int32_t g);

// Floating-point sub-operations of FLTOP: this system provides none, result 0.
int32_t doflt(int32_t op, int32_t x, int32_t y);

// Atomic view of a machine word that another thread writes (rtn_sigint).
inline std::atomic_ref<word> shared_word(word a) { return std::atomic_ref<word>(W[a]); }
