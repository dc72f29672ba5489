// The fixed stubs at the start of the code part: the entry trampoline, the
// common exits, the poll's host call, the computed-target lookup and the
// shorter-block lookup of a declining segment.
#include <cstring>

#include "vm/jit/compiler.h"

namespace jit {

// The fixed stubs: entry trampoline, the common exits, the computed-target
// lookup. Rewritten at every flush (they hold the memory bounds).
bool write_stubs() {
  Asm a((uintptr_t)C.region);
  // The machine's registers (A, B, P, G, C, the countdown) from and into
  // the state.
  static constexpr std::pair<int, Mem> machine[] = {{RA, f_a}, {RB, f_b}, {RP, f_p},
                                                    {RG, f_g}, {RCr, f_c}, {RIC, f_ic}};
  auto load_machine = [&] {
    for (auto [r, off] : machine) a.load(r, off);
  };
  auto store_machine = [&] {
    for (auto [r, off] : machine) a.store(off, r);
  };
  // void enter(State* s, const void* code)
  for (int r : {RBX, RBP, R12, R13, R14, R15}) a.push(r);
  a.mov64(RS, RDI);
  a.mov64(RAX, RSI);
  // The sentinel return entry at the base of the entries: a return that
  // finds no entry of its own takes it and goes to the lookup.
  const size_t sentinel_fix = a.movi64(RCX, 0);
  a.push(RCX);
  a.store64(f_stackbase, RSP);
  load_machine();
  a.load64(RM, f_mem);
  a.load64(RMAP, f_map);
  a.jmpr(RAX);
  C.exit_common = a.addr();
  a.load64(RSP, f_stackbase);
  a.alui64(ADD, RSP, 8);
  store_machine();
  for (int r : {R15, R14, R13, R12, RBP, RBX}) a.pop(r);
  a.ret();
  // A poll due at pc (set): poll_in_code makes it with the registers in
  // the state and the return entries kept on the host stack, and returns
  // the code to go on in (the registers then as it left them), or null to
  // leave. r13 (P, saved) keeps the stack pointer while the stack is
  // aligned for the call.
  C.poll_common = a.addr();
  store_machine();
  a.mov64(RDI, RS);
  a.mov64(RSI, RSP);
  a.mov64(RP, RSP);
  a.alui64(AND, RSP, -16);
  a.movi64(RAX, (uint64_t)(uintptr_t)&poll_in_code);
  a.callr(RAX);
  a.mov64(RSP, RP);
  load_machine();
  a.load64(RMAP, f_map);
  a.test64(RAX, RAX);
  a.jcc_abs(CC_E, C.exit_common);
  a.jmpr(RAX);
  // Side exit: pc is set, ecx holds the instructions not run.
  C.side_common = a.addr();
  a.add(RIC, RCX);
  a.storei(f_reason, 1);
  a.storei64(f_slot, 0);
  a.jmp_abs(C.exit_common);
  // Static exit: pc and slot are set.
  C.static_common = a.addr();
  a.storei(f_reason, 0);
  a.jmp_abs(C.exit_common);
  // Block declined (the poll falls inside it): pc is set.
  C.decline_common = a.addr();
  a.storei(f_reason, 0);
  a.storei64(f_slot, 0);
  a.jmp_abs(C.exit_common);
  // Computed target in eax. P must be in range for compiled code to go on.
  C.dyn = a.addr();
  int slow = a.label();
  a.cmpi(RP, C.mupb);
  a.jcc(CC_A, slow);
  a.mov(RCX, RAX);
  a.alui(AND, RCX, (int32_t)(table_entries - 1));
  a.shifti(SHL, RCX, 4);
  a.load64(RDX, f_table);
  a.cmpm32r(mem(RDX, RCX, 0, 0), RAX);
  a.jcc(CC_NE, slow);
  a.jmpm(mem(RDX, RCX, 0, 8));
  a.bind(slow);
  C.dyn_slow = a.addr();
  a.store(f_pc, RAX);
  a.storei(f_reason, 0);
  a.storei64(f_slot, 0);
  a.jmp_abs(C.exit_common);
  // The sentinel entry taken: put it back, then the lookup.
  C.sentinel = a.addr();
  a.alui64(SUB, RSP, 8);
  // A return whose continuation cannot take the short way (P is still the
  // callee's, in range): the return target and the frame word from P!1
  // and P!0, P from the frame word, then the lookup (which tests P's
  // range).
  C.ret_load = a.addr();
  a.load(RAX, mem(RM, RP, 2, 4));
  a.load(RCX, mem(RM, RP, 2, 0));
  C.ret_slow = a.addr();
  a.mov(RP, RCX);
  a.shifti(SAR, RP, 2);
  a.jmp_abs(C.dyn);
  // A segment that declines (pc in edx, the countdown given back) goes on
  // in the shorter block of (countdown - 1) instructions from pc when the
  // recent blocks hold it (the key pc | limit << 32 | the setting's bit,
  // hashed as recent_index), makes the poll itself when it falls at pc, and else
  // leaves to the dispatcher. (P is in range at every segment's start, and
  // G never changes in compiled code.)
  {
    C.shorter_common = a.addr();
    int plain = a.label(), here = a.label();
    a.lea(RCX, mem(RIC, -1));
    a.test(RCX, RCX);
    a.jcc(CC_LE, here);
    a.mov(RAX, RCX);
    a.shifti(SHL, RAX, 32, true);
    a.alu64(OR, RAX, RDX);  // rdx's upper half is zero
    a.load64(R9, f_keybits);
    a.alu64(OR, RAX, R9);
    a.imuli(RCX, RCX, (int32_t)0x9E3779B1u);
    a.alu(XOR, RCX, RDX);
    a.alui(AND, RCX, (int32_t)(recent_size - 1));
    a.shifti(SHL, RCX, 4);
    static_assert(sizeof(RecentBlock) == 16 && offsetof(RecentBlock, b) == 8);
    static_assert(offsetof(Block, n) == 4 && offsetof(Block, entry) == 8);
    a.movi64(R9, (uint64_t)(uintptr_t)&recent_blocks[0]);  // far from the code mapping
    a.cmp64m(RAX, mem(R9, RCX, 0, 0));
    a.jcc(CC_NE, plain);
    a.load64(R9, mem(R9, RCX, 0, 8));
    a.cmpm32(mem(R9, 4), 0);
    a.jcc(CC_LE, plain);
    a.jmpm(mem(R9, 8));
    // The poll falls at pc itself: made here, by a host call.
    a.bind(here);
    a.store(f_pc, RDX);
    a.jmp_abs(C.poll_common);
    a.bind(plain);
    a.store(f_pc, RDX);
    a.jmp_abs(C.decline_common);
  }
  a.patch64(sentinel_fix, C.sentinel);
  if (!a.finish()) return false;
  if (!install(0, a.b)) return false;
  C.enter = reinterpret_cast<void (*)(State*, const void*)>(C.region);
  C.used = (a.b.size() + 63) & ~(size_t)63;
  return true;
}

}  // namespace jit
