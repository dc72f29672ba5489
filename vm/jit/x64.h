// A small x86-64 assembler for the compiling engine: a named function for
// every instruction form the block compiler needs (the compiler writes no
// raw bytes or ModRM digits of its own), emitted into a byte vector whose final
// address is known in advance (so that RIP-relative operands and jumps to
// code outside the vector are encoded directly), with forward labels.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace jit::x64 {

enum Reg : int { RAX = 0, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
constexpr int NOREG = -1;
constexpr int RIP = -2;

// [base + index * 2^scale + disp], or RIP-relative to an absolute address.
struct Mem {
  int base = NOREG;
  int index = NOREG;
  int scale = 0;
  int64_t disp = 0;  // for RIP: the absolute target address
};
inline Mem mem(int base, int32_t disp) { return Mem{base, NOREG, 0, disp}; }
inline Mem mem(int base, int index, int scale, int32_t disp) { return Mem{base, index, scale, disp}; }
inline Mem rip(const void* target) { return Mem{RIP, NOREG, 0, (int64_t)(uintptr_t)target}; }

// The ALU group's operations, as the digit of the ModRM reg field.
enum Alu : int { ADD = 0, OR = 1, AND = 4, SUB = 5, XOR = 6, CMP = 7 };
// The shift group's operations.
enum Shift : int { SHL = 4, SHR = 5, SAR = 7 };

enum Cond : uint8_t { CC_B = 0x2, CC_BE = 0x6, CC_E = 0x4, CC_NE = 0x5, CC_A = 0x7, CC_S = 0x8, CC_L = 0xC, CC_GE = 0xD, CC_LE = 0xE, CC_G = 0xF };

// The bytes of the code being assembled: a growable buffer whose append is
// one compare and a store (the compiler appends a byte at a time).
class Bytes {
 public:
  Bytes() : v_(new uint8_t[4096]), cur_(v_.get()), lim_(v_.get() + 4096) {}
  size_t size() const { return (size_t)(cur_ - v_.get()); }
  uint8_t* data() { return v_.get(); }
  const uint8_t* data() const { return v_.get(); }
  uint8_t& operator[](size_t i) { return v_[i]; }
  __attribute__((always_inline)) void push_back(uint8_t x) {
    if (__builtin_expect(cur_ == lim_, 0)) grow();
    *cur_++ = x;
  }
  void resize(size_t n) {  // shrinks only
    if (n < size()) cur_ = v_.get() + n;
  }
  // Takes out the k bytes at i.
  void erase_at(size_t i, size_t k) {
    std::memmove(&v_[i], &v_[i + k], size() - i - k);
    cur_ -= k;
  }

 private:
  __attribute__((noinline)) void grow() {
    const size_t n = size(), cap = (size_t)(lim_ - v_.get());
    std::unique_ptr<uint8_t[]> w(new uint8_t[2 * cap]);
    std::memcpy(w.get(), v_.get(), n);
    v_ = std::move(w);
    cur_ = v_.get() + n;
    lim_ = v_.get() + 2 * cap;
  }
  std::unique_ptr<uint8_t[]> v_;
  uint8_t* cur_;
  uint8_t* lim_;
};

class Asm {
 public:
  explicit Asm(uintptr_t base) : base_(base) {}
  Bytes b;
  uintptr_t addr() const { return base_ + b.size(); }
  uintptr_t base() const { return base_; }

  __attribute__((always_inline)) void u8(uint8_t v) { b.push_back(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8((uint8_t)(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    u32((uint32_t)v);
    u32((uint32_t)(v >> 32));
  }
  void patch32(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
  void patch64(size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

  // ---- Encoding ------------------------------------------------------------
  void rex(bool w, int reg, int index, int base, bool force = false) {
    uint8_t r = 0x40 | (w ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index >= 0 && (index & 8)) ? 2 : 0) |
                ((base >= 0 && (base & 8)) ? 1 : 0);
    if (r != 0x40 || force) u8(r);
  }
  // Opcode bytes, then ModRM/SIB/disp for reg and a memory operand.
  // trailing: bytes of immediate that follow (for RIP-relative operands).
  void opm(std::initializer_list<uint8_t> opc, int reg, const Mem& m, bool w = false, bool bytereg = false,
           int trailing = 0) {
    int rb = m.base == RIP ? NOREG : m.base;
    rex(w, reg, m.index, rb, bytereg && reg >= 4 && reg <= 7);
    for (uint8_t o : opc) u8(o);
    int r = reg & 7;
    if (m.base == RIP) {
      u8((uint8_t)(0x05 | (r << 3)));
      int64_t next = (int64_t)addr() + 4 + trailing;
      u32((uint32_t)(int32_t)(m.disp - next));
      return;
    }
    if (m.base == NOREG) {  // [index*s + disp32] or [disp32]
      u8((uint8_t)(0x04 | (r << 3)));
      int idx = m.index >= 0 ? (m.index & 7) : 4;
      u8((uint8_t)((m.scale << 6) | (idx << 3) | 5));
      u32((uint32_t)(int32_t)m.disp);
      return;
    }
    // A displacement that fits in a byte takes the short form.
    const bool d8 = m.disp >= -128 && m.disp <= 127;
    const uint8_t mod = d8 ? 0x40 : 0x80;
    if (m.index >= 0 || (m.base & 7) == 4) {
      u8((uint8_t)(mod | 0x04 | (r << 3)));
      int idx = m.index >= 0 ? (m.index & 7) : 4;
      u8((uint8_t)((m.scale << 6) | (idx << 3) | (m.base & 7)));
    } else {
      u8((uint8_t)(mod | (r << 3) | (m.base & 7)));
    }
    if (d8) u8((uint8_t)(int8_t)m.disp);
    else u32((uint32_t)(int32_t)m.disp);
  }
  void oprr(std::initializer_list<uint8_t> opc, int reg, int rm, bool w = false) {
    rex(w, reg, NOREG, rm);
    for (uint8_t o : opc) u8(o);
    u8((uint8_t)(0xC0 | ((reg & 7) << 3) | (rm & 7)));
  }

  // ---- Instructions (32-bit operands unless named 64) ------------------------
  void mov(int dst, int src) { oprr({0x89}, src, dst); }
  void mov64(int dst, int src) { oprr({0x89}, src, dst, true); }
  void xchg(int x, int y) { oprr({0x87}, x, y); }
  void movi(int dst, uint32_t imm) {
    rex(false, 0, NOREG, dst);
    u8((uint8_t)(0xB8 | (dst & 7)));
    u32(imm);
  }
  size_t movi64(int dst, uint64_t imm) {  // returns the immediate's offset (for patch64)
    rex(true, 0, NOREG, dst);
    u8((uint8_t)(0xB8 | (dst & 7)));
    const size_t at = b.size();
    u64(imm);
    return at;
  }
  void load(int dst, const Mem& m) { opm({0x8B}, dst, m); }
  void load64(int dst, const Mem& m) { opm({0x8B}, dst, m, true); }
  void store(const Mem& m, int src) { opm({0x89}, src, m); }
  void store64(const Mem& m, int src) { opm({0x89}, src, m, true); }
  void store8(const Mem& m, int src) { opm({0x88}, src, m, false, true); }
  void movzx8(int dst, const Mem& m) { opm({0x0F, 0xB6}, dst, m); }
  void lea(int dst, const Mem& m) { opm({0x8D}, dst, m); }
  void lea64(int dst, const Mem& m) { opm({0x8D}, dst, m, true); }
  void storei(const Mem& m, uint32_t imm) {
    opm({0xC7}, 0, m, false, false, 4);
    u32(imm);
  }
  void storei8(const Mem& m, uint8_t imm) {
    opm({0xC6}, 0, m, false, false, 1);
    u8(imm);
  }
  void storei64(const Mem& m, int32_t imm) {
    opm({0xC7}, 0, m, true, false, 4);
    u32((uint32_t)imm);
  }
  // The ALU group: dst op= src, dst op= imm (the short form when imm fits
  // in a byte).
  void alu(Alu op, int dst, int src) { oprr({(uint8_t)(op * 8 + 1)}, src, dst); }
  void alu64(Alu op, int dst, int src) { oprr({(uint8_t)(op * 8 + 1)}, src, dst, true); }
  void alui(Alu op, int dst, int32_t imm) {
    if (imm >= -128 && imm <= 127) {
      oprr({0x83}, op, dst);
      u8((uint8_t)imm);
    } else {
      oprr({0x81}, op, dst);
      u32((uint32_t)imm);
    }
  }
  void alui64(Alu op, int dst, int32_t imm) {
    if (imm >= -128 && imm <= 127) {
      oprr({0x83}, op, dst, true);
      u8((uint8_t)imm);
    } else {
      oprr({0x81}, op, dst, true);
      u32((uint32_t)imm);
    }
  }
  // The same always with a 32-bit immediate, whatever its value, so that it
  // can be patched later: returns the immediate's offset (for patch32).
  size_t alui32(Alu op, int dst, int32_t imm) {
    oprr({0x81}, op, dst);
    const size_t at = b.size();
    u32((uint32_t)imm);
    return at;
  }
  void alum(Alu op, int dst, const Mem& m) { opm({(uint8_t)(op * 8 + 3)}, dst, m); }  // dst op= [m]
  void cmpm8(const Mem& m, uint8_t imm) {
    opm({0x80}, CMP, m, false, false, 1);
    u8(imm);
  }
  void cmpm64(const Mem& m, int8_t imm) {
    opm({0x83}, CMP, m, true, false, 1);
    u8((uint8_t)imm);
  }
  void cmpm32(const Mem& m, int8_t imm) {
    opm({0x83}, CMP, m, false, false, 1);
    u8((uint8_t)imm);
  }
  void cmpm32r(const Mem& m, int reg) { opm({0x39}, reg, m); }  // cmp [m], reg
  void cmpm32i(const Mem& m, uint32_t imm) {  // cmp dword [m], imm32
    opm({0x81}, CMP, m, false, false, 4);
    u32(imm);
  }
  void add(int d, int s) { alu(ADD, d, s); }
  void sub(int d, int s) { alu(SUB, d, s); }
  void cmp(int d, int s) { alu(CMP, d, s); }
  void cmp64(int d, int s) { oprr({0x39}, s, d, true); }
  void cmpi(int d, int32_t imm) { alui(CMP, d, imm); }
  void test(int a, int b2) { oprr({0x85}, b2, a); }
  void test64(int a, int b2) { oprr({0x85}, b2, a, true); }
  void imul(int dst, int src) { oprr({0x0F, 0xAF}, dst, src); }
  void imul64(int dst, int src) { oprr({0x0F, 0xAF}, dst, src, true); }
  void imuli(int dst, int src, int32_t imm) {
    oprr({0x69}, dst, src);
    u32((uint32_t)imm);
  }
  void neg(int r) { oprr({0xF7}, 3, r); }
  void not_(int r) { oprr({0xF7}, 2, r); }
  void idiv(int r) { oprr({0xF7}, 7, r); }
  void cdq() { u8(0x99); }
  void shl_cl(int r) { oprr({0xD3}, SHL, r); }
  void shr_cl(int r) { oprr({0xD3}, SHR, r); }
  void shifti(Shift op, int r, uint8_t n, bool w = false) {
    oprr({0xC1}, op, r, w);
    u8(n);
  }
  void movsxd(int dst, int src) { oprr({0x63}, dst, src, true); }
  void push(int r) {
    rex(false, 0, NOREG, r);
    u8((uint8_t)(0x50 | (r & 7)));
  }
  void pop(int r) {
    rex(false, 0, NOREG, r);
    u8((uint8_t)(0x58 | (r & 7)));
  }
  void ret() { u8(0xC3); }
  void ret_pop(uint16_t n) {  // ret imm16: return, then drop n more bytes
    u8(0xC2);
    u8((uint8_t)n);
    u8((uint8_t)(n >> 8));
  }
  void pushi(int32_t imm) {  // push imm32, sign-extended to 64 bits
    u8(0x68);
    u32((uint32_t)imm);
  }
  void callm(const Mem& m) { opm({0xFF}, 2, m); }
  void callr(int r) { oprr({0xFF}, 2, r); }
  void call(int l) {
    u8(0xE8);
    ref(l);
  }
  void cmp64m(int reg, const Mem& m) { opm({0x3B}, reg, m, true); }  // cmp reg, [m] (64-bit)
  void jmpr(int r) { oprr({0xFF}, 4, r, false); }
  void jmpm(const Mem& m) { opm({0xFF}, 4, m); }

  // ---- Jumps -----------------------------------------------------------------
  int label() {
    labels_.push_back(-1);
    return (int)labels_.size() - 1;
  }
  void bind(int l) {
    labels_[l] = (int64_t)b.size();
    binds++;
  }
  int binds = 0;  // labels bound so far (code after the last bind may be taken out)
  bool bound(int l) const { return labels_[l] >= 0; }
  void jmp(int l) {
    u8(0xE9);
    ref(l);
  }
  void jcc(Cond c, int l) {
    u8(0x0F);
    u8((uint8_t)(0x80 | c));
    ref(l);
  }
  void jmp_abs(uintptr_t target) {
    u8(0xE9);
    u32((uint32_t)(int32_t)((int64_t)target - (int64_t)(addr() + 4)));
  }
  void jcc_abs(Cond c, uintptr_t target) {
    u8(0x0F);
    u8((uint8_t)(0x80 | c));
    u32((uint32_t)(int32_t)((int64_t)target - (int64_t)(addr() + 4)));
  }
  // Resolves every reference; false if a label was left unbound.
  bool finish() {
    for (auto& [at, l] : fix_) {
      if (labels_[l] < 0) return false;
      patch32(at, (uint32_t)(int32_t)(labels_[l] - (int64_t)(at + 4)));
    }
    fix_.clear();
    return true;
  }

 private:
  void ref(int l) {
    fix_.push_back({b.size(), l});
    u32(0);
  }
  uintptr_t base_;
  std::vector<int64_t> labels_;
  std::vector<std::pair<size_t, int>> fix_;
};

}  // namespace jit::x64
