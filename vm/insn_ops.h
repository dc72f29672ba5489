// Helpers of the instruction bodies (vm/interp_insns.inc): operand reads,
// the machine's shifts and divisions, float views of a word. Shared by the
// interpreter loop and the compiling engine's single step, which run the
// same bodies.
#pragma once
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "vm/machine.h"
#include "vm/userrun.h"

namespace insn {

// A host pointer to word x, formed without pointer arithmetic so that an out
// of range x (published for the dump only) is not undefined behaviour.
inline word* hostptr(word* m, word x) {
  return reinterpret_cast<word*>(reinterpret_cast<uintptr_t>(m) + (intptr_t)x * 4);
}

inline uint32_t rd16(const uint8_t* m, uword a) {
  uint16_t v;
  std::memcpy(&v, m + a, 2);
  return v;
}
inline uint32_t rd32(const uint8_t* m, uword a) {
  uint32_t v;
  std::memcpy(&v, m + a, 4);
  return v;
}

// The indirect target I(b) of the instruction at byte address at: the
// 16-bit self-relative entry b halfwords past the next even address.
inline uword ind_target(const uint8_t* m, uword at) {
  uword e = ((at + 1) & ~1u) + 2 * (uword)m[at + 1];
  return e + (uword)(word)(int16_t)rd16(m, e);
}

inline uword shift_left(uword v, word s) {
  uword amt = s < 0 ? ((uword)s & 255) : (uword)s;
  return amt > 31 ? 0 : v << amt;
}
inline uword shift_right(uword v, word s) {
  uword amt = s < 0 ? ((uword)s & 255) : (uword)s;
  return amt > 31 ? 0 : v >> amt;
}
inline word div32(word x, word y) { return (x == INT_MIN && y == -1) ? INT_MIN : x / y; }
inline word rem32(word x, word y) { return (y == -1) ? 0 : x % y; }
inline float asfloat(uword v) { return std::bit_cast<float>(v); }
inline uword asbits(float f) { return std::bit_cast<uword>(f); }

}  // namespace insn

// The registers from the host locals of a loop (a, b, c, p, g, st, pc, cnt
// and the poll countdown ic) into a state s with fields of the same names,
// and back: around a call out of the loop, so that no register is live
// across the call.
#define SAVE()   \
  do {           \
    s.a = a;     \
    s.b = b;     \
    s.c = c;     \
    s.p = p;     \
    s.g = g;     \
    s.st = st;   \
    s.pc = pc;   \
    s.cnt = cnt; \
    s.ic = ic;   \
  } while (0)
#define LOAD()   \
  do {           \
    a = s.a;     \
    b = s.b;     \
    c = s.c;     \
    p = s.p;     \
    g = s.g;     \
    st = s.st;   \
    pc = s.pc;   \
    cnt = s.cnt; \
    ic = s.ic;   \
  } while (0)
