// The opcode map: the mnemonic and operand form of each of the 256 opcodes.
// The trace output, the assembler and the disassembler all read this one
// table. The names are kept as 32 rows of 48 characters, eight names per row
// right-aligned in 6-character fields: opcode op is field op/32 of row op%32.
#pragma once
#include <cstdint>
#include <string>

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

extern const char* const opnamerows[32];
extern const OpForm opforms[256];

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
