// The block compiler's emitters for pushes, divisions by a constant and the
// check that the compiled bytes are still in memory.
#include <algorithm>
#include <cstring>

#include "vm/jit/compiler.h"

namespace jit {

bool Compiler::unchanged(const uint8_t* m8) const {
  for (auto [lo, hi] : words)
    for (word w = lo; w <= hi; w++)
      for (int k = 0; k < 4; k++) {
        uint32_t x = (uint32_t)w * 4 + (uint32_t)k;
        if (!readable(x, 1)) continue;
        if (at(x) != std::atomic_ref<uint8_t>(const_cast<uint8_t&>(m8[x])).load(std::memory_order_relaxed))
          return false;
      }
  return true;
}

void Compiler::drop_dead_b() {
  if (push_end == a.b.size() && push_b_at != npos) {
    const size_t k = push_b_len;
    a.b.erase_at(push_b_at, k);
    if (imm_at != npos && imm_at > push_b_at) imm_at -= k;
    if (copied.at != npos && copied.at > push_b_at) copied.at -= k;
    push_end -= k;
    push_b_at = npos;
  }
}

bool Compiler::push_b_exitless() {
  drop_dead_b();
  if (push_end == a.b.size() && imm_at != npos && imm_at + 5 == a.b.size()) {
    a.b.resize(imm_at);
    imm_at = npos;
    push_b_at = npos;  // not the 3-byte form: never taken out
    a.movi(RB, imm_value);
    return false;
  }
  push_b_at = a.b.size();
  push_b_len = 3;
  a.mov(RB, RA);  // 3 bytes
  return true;
}

bool Compiler::keeps_push_end(uint32_t pc) const {
  const OpInfo& o = ops[at(pc)];
  if (o.kind == K_SPN) return cached_reg(o.k < 0 ? (int)rd8(pc + 1) : o.k) >= 0;
  return has(o.kind, P_KEEPS_PUSH);
}

void Compiler::push_imm(uint32_t v) {
  const bool ba = push_b_exitless();
  imm_at = a.b.size();
  imm_value = v;
  a.movi(RA, v);  // 5 bytes
  push_end = a.b.size();
  a_known = true;
  a_value = v;
  note_push(ba, 3, 0, v);
}

bool Compiler::plain_push(uint32_t x, int* len) const {
  const OpInfo& o = ops[at(x)];
  if (!has(o.kind, P_PUSHES)) return false;
  *len = o.len();
  return true;
}

void Compiler::div_by_constant(uint32_t d, bool rem) {
  int l = 0;
  while ((1ull << l) < d) l++;
  if ((1ull << l) != d) {
    // d is not a power of 2 (2^(l-1) < d < 2^l). With M = ceil(2^(31+l)
    // / d) < 2^32, the signed product B * M fits in 64 bits, and its
    // floor after a shift by 31 + l is floor(B / d) for B >= 0 and one
    // below trunc(B / d) for B < 0 (the error B * (M - 2^(31+l)/d) /
    // 2^(31+l) stays below 1/d): adding the sign bit gives trunc(B / d).
    uint64_t m = (((uint64_t)1 << (31 + l)) + d - 1) / d;
    a.movsxd(RAX, RB);
    a.movi64(RDX, m);
    a.imul64(RAX, RDX);
    a.shifti(SAR, RAX, (uint8_t)(31 + l), true);
    a.mov(RCX, RB);
    a.shifti(SHR, RCX, 31);
    a.add(RAX, RCX);
    if (rem) {
      a.imuli(RAX, RAX, -(int32_t)d);
      a.add(RAX, RB);
    }
    a.mov(RA, RAX);
    return;
  }
  // d = 2^l (1 <= l <= 30): B + (2^l - 1 when B < 0), shifted right
  // arithmetically by l, is trunc(B / d).
  a.mov(RAX, RB);
  a.shifti(SAR, RAX, 31);
  a.shifti(SHR, RAX, (uint8_t)(32 - l));
  a.add(RAX, RB);
  if (rem) {
    a.alui(AND, RAX, -(int32_t)d);  // trunc(B / d) * d
    a.mov(RCX, RB);
    a.sub(RCX, RAX);
    a.mov(RA, RCX);
  } else {
    a.shifti(SAR, RAX, (uint8_t)l);
    a.mov(RA, RAX);
  }
}

}  // namespace jit
