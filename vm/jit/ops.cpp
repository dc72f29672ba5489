// The operation table: what the block compiler knows of each opcode.
#include <string>

#include "vm/jit/compiler.h"
#include "vm/opcodes.h"

// The opcode table is built from mnemonics joined with numbers; GCC 12 warns
// wrongly about overlapping copies inside std::string there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace jit {

// Fills a 256-entry table, indexed by opcode, that gives the block compiler a kind, up to two
// constants, an operand form and, for conditional jumps, a condition. init_ops builds mnemonics as
// text and looks up each one's opcode, so no opcode number is written here. Compiler::scan_count,
// track_p3 and plan_cache read the entries, so init_ops has to run before any block is compiled.
OpInfo ops[256];

namespace {

int opc(const std::string& m) { return opcode_of(m); }
// Writes all four fields, so arguments left out reset theirs to 0. A mnemonic without an opcode is
// skipped, which lets the loops below name whole ranges.
void set(const std::string& m, Kind k, int32_t v = 0, int8_t form = 0, int32_t v2 = 0) {
  int o = opc(m);
  if (o < 0) return;
  ops[o].kind = k;
  ops[o].k = v;
  ops[o].form = form;
  ops[o].k2 = v2;
}
}  // namespace

void init_ops() {
  static bool done = false;
  if (done) return;
  done = true;
  using std::to_string;
  for (int k = 0; k <= 10; k++) set("L" + to_string(k), K_PUSHK, k);
  set("LM1", K_PUSHK, -1);
  set("L", K_PUSHOP, 0, 1);
  set("LH", K_PUSHOP, 0, 2);
  set("LW", K_PUSHOP, 0, 4);
  set("LM", K_PUSHNEGOP, 0, 1);
  set("LMH", K_PUSHNEGOP, 0, 2);
  set("FHOP", K_FHOP);
  // Both calls belong to the loop body, joined by the comma. The constant is the local's index;
  // the plain LP, SP and AP below hold -1 instead, which tells the compiler to read the index from
  // the byte after the opcode.
  for (int k = 3; k <= 16; k++) set("LP" + to_string(k), K_LPN, k), set("SP" + to_string(k), K_SPN, k);
  for (int k = 3; k <= 12; k++) set("AP" + to_string(k), K_APN, k);
  set("LP", K_LPN, -1, 1);
  set("SP", K_SPN, -1, 1);
  set("AP", K_APN, -1, 1);
  for (auto [suf, f] : {std::pair{"H", 2}, std::pair{"W", 4}}) {
    set(std::string("LP") + suf, K_LPX, 0, (int8_t)f);
    set(std::string("SP") + suf, K_SPX, 0, (int8_t)f);
    set(std::string("AP") + suf, K_APX, 0, (int8_t)f);
  }
  set("LLP", K_LLP, 0, 1);
  set("LLPH", K_LLP, 0, 2);
  set("LLPW", K_LLP, 0, 4);
  // Form 3 is a separate tag, not a length: plan_cache takes three bytes for form 2 and two for
  // the others. L2GH, for example, gets k = 2 and form 2.
  for (auto [suf, f] : {std::pair{"", 1}, std::pair{"1", 3}, std::pair{"H", 2}}) {
    std::string s = suf;
    set("LG" + s, K_LG, 0, (int8_t)f);
    set("SG" + s, K_SG, 0, (int8_t)f);
    set("AG" + s, K_AG, 0, (int8_t)f);
    set("LLG" + s, K_LLG, 0, (int8_t)f);
    set("S0G" + s, K_S0G, 0, (int8_t)f);
    for (int k = 0; k <= 2; k++) set("L" + to_string(k) + "G" + s, K_LKG, k, (int8_t)f);
    for (int n = 3; n <= 11; n++) set("K" + to_string(n) + "G" + s, K_KGCALL, n, (int8_t)f);
  }
  set("LF", K_LF);
  set("LF$", K_LFI);
  set("LLL", K_LLL);
  set("LLL$", K_LLLI);
  set("LL", K_LL);
  set("LL$", K_LLI);
  set("SL", K_SL);
  set("SL$", K_SLI);
  set("ADD", K_ADD);
  set("SUB", K_SUB);
  set("MUL", K_MUL);
  set("DIV", K_DIV);
  set("REM", K_REM);
  set("LSH", K_LSH);
  set("RSH", K_RSH);
  set("AND", K_AND);
  set("OR", K_OR);
  set("XOR", K_XOR);
  set("NEG", K_NEG);
  set("NOT", K_NOT);
  for (int k = 1; k <= 5; k++) set("A" + to_string(k), K_ADDK, k);
  for (int k = 1; k <= 4; k++) set("S" + to_string(k), K_SUBK, k);
  set("A", K_ADDOP, 0, 1);
  set("AH", K_ADDOP, 0, 2);
  set("AW", K_ADDOP, 0, 4);
  set("S", K_SUBOP, 0, 1);
  set("SH", K_SUBOP, 0, 2);
  set("XCH", K_XCH);
  set("ATB", K_ATB);
  set("ATC", K_ATC);
  set("BTC", K_BTC);
  set("NOP", K_NOP);
  set("J", K_J);
  set("J$", K_JI);
  set("GOTO", K_GOTO);
  const std::pair<const char*, uint8_t> conds[] = {{"JEQ", CC_E}, {"JNE", CC_NE}, {"JLS", CC_L},
                                                   {"JGR", CC_G}, {"JLE", CC_LE}, {"JGE", CC_GE}};
  for (auto [name, cc] : conds) {
    std::string n = name;
    // The extra bits sit above the condition code: JNE0$ gets CC_NE | 0x30. plan_cache refuses a
    // loop containing a jump with 0x20 set.
    for (auto [suf, bits] : {std::pair{"", 0}, std::pair{"$", 0x20}, std::pair{"0", 0x10}, std::pair{"0$", 0x30}}) {
      int o = opc(n + suf);
      if (o < 0) continue;
      ops[o].kind = K_JCC;
      ops[o].cond = (uint8_t)(cc | bits);
    }
  }
  for (int n = 3; n <= 11; n++) set("K" + to_string(n), K_KCALL, n);
  set("K", K_KCALL, -1, 1);
  set("RTN", K_RTN);
  set("RV", K_RV, 0);
  for (int k = 1; k <= 6; k++) set("RV" + to_string(k), K_RV, k);
  for (int k = 3; k <= 7; k++) set("RVP" + to_string(k), K_RVP, k);
  set("ST", K_ST, 0);
  for (int k = 1; k <= 3; k++) set("ST" + to_string(k), K_ST, k);
  for (int k = 3; k <= 5; k++) set("STP" + to_string(k), K_STP, k);
  // k is the first number and k2 the second: L4P12 gives k = 4, k2 = 12. plan_cache indexes its
  // 17-entry arrays by k2 without a range test, so N must not exceed 16.
  for (int K = 0; K <= 4; K++)
    for (int N = 3; N <= 12; N++) set("L" + to_string(K) + "P" + to_string(N), K_LKP, K, 0, N);
  for (int K = 0; K <= 1; K++)
    for (int N = 3; N <= 4; N++) set("ST" + to_string(K) + "P" + to_string(N), K_STKP, K, 0, N);
  set("GBYT", K_GBYT);
  set("PBYT", K_PBYT);
  set("XPBYT", K_XPBYT);
}

}  // namespace jit
