// The opcode map: the mnemonic and operand form of each of the 256 opcodes,
// and the facts derived from it (instruction length by form, the opcodes
// that never fall through, the global operand of the global forms, the
// order of an SWB table). The interpreter, the trace output, the assembler
// and the disassembler all read this one table. The names are kept as 32
// rows of 48 characters, eight names per row right-aligned in 6-character
// fields: opcode op is field op/32 of row op%32.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class OpForm : uint8_t {
  None,   // no operand
  B,      // one unsigned byte
  H,      // two bytes, unsigned 16-bit, low byte first
  W,      // four bytes, a 32-bit word, low byte first
  Rel,    // one signed byte d: target (PC+1)+d
  Ind,    // one unsigned byte b selecting a 16-bit entry ("$" forms)
  Flt,    // FLTOP: sub-operation byte, and a signed byte after it for x = 1
  SelLd,  // SELLD: len, sh
  SelSt,  // SELST: op, len, sh
  Swb,    // SWB: aligned binary-tree switch table follows
  Swl,    // SWL: aligned label-vector switch table follows
};

#include "vm/opcodes_table.inc"

// The mnemonic of op without padding, usable at compile time.
constexpr std::string_view mnemonic_of(int op) {
  std::string_view f(opnamerows[op % 32] + 6 * (op / 32), 6);
  size_t i = f.find_first_not_of(' ');
  return i == std::string_view::npos ? std::string_view() : f.substr(i);
}

// The 6-character field of op as the trace prints it (leading spaces kept).
std::string opfield(int op);
// The mnemonic without padding, e.g. "LP3", "JEQ0$", "-".
std::string mnemonic(int op);
// Opcode of a mnemonic (case-insensitive), or -1.
int opcode_of(const std::string& name);

// Named opcodes used by the host and the tools.
enum Op : uint8_t {
  op_FLTOP = 1, op_BRK = 2, op_K3 = 3, op_LF = 12, op_LFI = 13, op_LM = 14, op_LM1 = 15,
  op_L0 = 16, op_FHOP = 27, op_JEQ = 28, op_JEQI = 29, op_JEQ0 = 30, op_JEQ0I = 31,
  op_K = 32, op_KH = 33, op_KW = 34, op_K3G = 35, op_S0G = 44, op_L0G = 45, op_L1G = 46,
  op_L2G = 47, op_LG = 48, op_SG = 49, op_LLG = 50, op_AG = 51, op_MUL = 52, op_DIV = 53,
  op_REM = 54, op_XOR = 55, op_SL = 56, op_SLI = 57, op_LL = 58, op_LLI = 59, op_JNE = 60,
  op_LLP = 64, op_K3G1 = 67, op_ADD = 84, op_SUB = 85, op_LSH = 86, op_RSH = 87, op_AND = 88,
  op_OR = 89, op_LLL = 90, op_LLLI = 91, op_JLS = 92, op_L = 96, op_LH = 97, op_LW = 98,
  op_K3GH = 99, op_RV = 116, op_RTN = 123, op_JGR = 124, op_LP = 128, op_LPH = 129,
  op_LPW = 130, op_LP3 = 131, op_SYS = 145, op_SWB = 146, op_SWL = 147, op_ST = 148,
  op_GOTO = 155, op_JLE = 156, op_SP = 160, op_SPH = 161, op_SPW = 162, op_SP3 = 163,
  op_S1 = 177, op_XCH = 181, op_GBYT = 182, op_PBYT = 183, op_ATC = 184, op_ATB = 185,
  op_J = 186, op_JI = 187, op_JGE = 188, op_AP = 192, op_APH = 193, op_APW = 194,
  op_AP3 = 195, op_XPBYT = 205, op_LMH = 206, op_BTC = 207, op_NOP = 208, op_A1 = 209,
  op_MW = 223, op_A = 224, op_AH = 225, op_AW = 226, op_L0P3 = 227, op_S = 237, op_SH = 238,
  op_MDIV = 239, op_CHGCO = 240, op_NEG = 241, op_NOT = 242, op_L1P3 = 243, op_SELLD = 254,
  op_SELST = 255,
};

// Length in bytes of an instruction of form f whose first operand byte is
// byte1 (FLTOP with sub-operation 1 carries one more byte). 0 for SWB and
// SWL, whose length depends on the table that follows them.
constexpr int instr_length(OpForm f, int byte1 = 0) {
  switch (f) {
    case OpForm::None: return 1;
    case OpForm::B: case OpForm::Rel: case OpForm::Ind: return 2;
    case OpForm::H: return 3;
    case OpForm::W: return 5;
    case OpForm::SelLd: return 3;
    case OpForm::SelSt: return 4;
    case OpForm::Flt: return byte1 == 1 ? 3 : 2;
    case OpForm::Swb: case OpForm::Swl: return 0;
  }
  return 0;
}

// True for the opcodes after which execution never goes on at the next
// byte: jumps, returns, switches, BRK, the function bodies MDIV and CHGCO,
// and the two non-instructions.
constexpr bool op_barrier(int op) {
  std::string_view m = mnemonic_of(op);
  for (std::string_view b : {"J", "J$", "GOTO", "RTN", "SWB", "SWL", "MDIV", "CHGCO", "BRK", "MW", "-"})
    if (m == b) return true;
  return false;
}

// The global operand of the global forms: the global number is the operand
// plus op_global_base (256 for the "G1" forms, 0 for the "G" and "GH"
// forms); -1 for an opcode that names no global. op_global_half is true for
// the "GH" forms, whose operand is 16 bits wide.
constexpr int op_global_base(int op) {
  std::string_view m = mnemonic_of(op);
  auto ends = [&](std::string_view s) { return m.size() > s.size() && m.ends_with(s); };
  if (ends("G1")) return 256;
  if (ends("GH") || ends("G")) return 0;
  return -1;
}
constexpr bool op_global_half(int op) {
  std::string_view m = mnemonic_of(op);
  return m.size() > 2 && m.ends_with("GH") && !m.ends_with("G1");
}

// The order of an SWB table of n cases: a heap-shaped binary search tree
// over the keys sorted ascending, case 1 the root, case 2i holding the
// greater keys below case i and case 2i+1 the lesser ones. Entry i of the
// result is the index, in the sorted keys, of the key at case i + 1.
std::vector<size_t> swb_order(size_t n);
