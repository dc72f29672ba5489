// Runs the instruction tables in both builds, checks that together they
// execute all 256 opcodes, and tests the checked and the bounded accesses.
#include <climits>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

// Runs small programs held in the shared word store W and compares the machine state they leave.
// The case tables reach run_all_builds through a parametrised fixture, and the same tables run
// again in the tallying build to collect the opcodes executed. The access tests assemble their
// programs by hand: build a TestMachine, place the code, set the registers, apply an arrange step,
// run, then compare return code, PC and fault address cell. That order matters, because arrange
// steps write straight into the register block that set_regs has filled.
class Instr : public ::testing::TestWithParam<Case> {};
TEST_P(Instr, BothBuilds) { run_all_builds(GetParam()); }

// The first argument prefixes the test names, so cases of different tables may share a name
// without clashing. A table instantiated here also has to appear in all_cases below, or its
// opcodes do not count towards coverage.
INSTANTIATE_TEST_SUITE_P(Constants, Instr, ::testing::ValuesIn(constant_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Locals, Instr, ::testing::ValuesIn(local_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Globals, Instr, ::testing::ValuesIn(global_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(CodeRelative, Instr, ::testing::ValuesIn(coderel_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Arithmetic, Instr, ::testing::ValuesIn(arith_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Jumps, Instr, ::testing::ValuesIn(jump_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Calls, Instr, ::testing::ValuesIn(call_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Sys, Instr, ::testing::ValuesIn(sys_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Indirection, Instr, ::testing::ValuesIn(indirection_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Bytes, Instr, ::testing::ValuesIn(byte_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Switches, Instr, ::testing::ValuesIn(switch_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Frames, Instr, ::testing::ValuesIn(frame_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Fields, Instr, ::testing::ValuesIn(field_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Control, Instr, ::testing::ValuesIn(control_cases()), case_name);

// ---- Opcode map ------------------------------------------------------------
// The map as published: 32 rows of eight 6-character fields; the mnemonic of
// opcode op is field op / 32 of row op % 32.
const char* const published_rows[32] = {
    "     -     K   LLP     L    LP    SP    AP     A",
    " FLTOP    KH  LLPH    LH   LPH   SPH   APH    AH",
    "   BRK    KW  LLPW    LW   LPW   SPW   APW    AW",
    "    K3   K3G  K3G1  K3GH   LP3   SP3   AP3  L0P3",
    "    K4   K4G  K4G1  K4GH   LP4   SP4   AP4  L0P4",
    "    K5   K5G  K5G1  K5GH   LP5   SP5   AP5  L0P5",
    "    K6   K6G  K6G1  K6GH   LP6   SP6   AP6  L0P6",
    "    K7   K7G  K7G1  K7GH   LP7   SP7   AP7  L0P7",
    "    K8   K8G  K8G1  K8GH   LP8   SP8   AP8  L0P8",
    "    K9   K9G  K9G1  K9GH   LP9   SP9   AP9  L0P9",
    "   K10  K10G K10G1 K10GH  LP10  SP10  AP10 L0P10",
    "   K11  K11G K11G1 K11GH  LP11  SP11  AP11 L0P11",
    "    LF   S0G  S0G1  S0GH  LP12  SP12  AP12 L0P12",
    "   LF$   L0G  L0G1  L0GH  LP13  SP13 XPBYT     S",
    "    LM   L1G  L1G1  L1GH  LP14  SP14   LMH    SH",
    "   LM1   L2G  L2G1  L2GH  LP15  SP15   BTC  MDIV",
    "    L0    LG   LG1   LGH  LP16  SP16   NOP CHGCO",
    "    L1    SG   SG1   SGH   SYS    S1    A1   NEG",
    "    L2   LLG  LLG1  LLGH   SWB    S2    A2   NOT",
    "    L3    AG   AG1   AGH   SWL    S3    A3  L1P3",
    "    L4   MUL   ADD    RV    ST    S4    A4  L1P4",
    "    L5   DIV   SUB   RV1   ST1   XCH    A5  L1P5",
    "    L6   REM   LSH   RV2   ST2  GBYT  RVP3  L1P6",
    "    L7   XOR   RSH   RV3   ST3  PBYT  RVP4  L2P3",
    "    L8    SL   AND   RV4  STP3   ATC  RVP5  L2P4",
    "    L9   SL$    OR   RV5  STP4   ATB  RVP6  L2P5",
    "   L10    LL   LLL   RV6  STP5     J  RVP7  L3P3",
    "  FHOP   LL$  LLL$   RTN  GOTO    J$ ST0P3  L3P4",
    "   JEQ   JNE   JLS   JGR   JLE   JGE ST0P4  L4P3",
    "  JEQ$  JNE$  JLS$  JGR$  JLE$  JGE$ ST1P3  L4P4",
    "  JEQ0  JNE0  JLS0  JGR0  JLE0  JGE0 ST1P4 SELLD",
    " JEQ0$ JNE0$ JLS0$ JGR0$ JLE0$ JGE0$    MW SELST",
};

// Checks the name table as text, then both directions of the lookup. Opcode 145, for example, is
// row 145 % 32 = 17 and field 145 / 32 = 4, which starts at character 24 of the row and reads SYS.
TEST(OpcodeMap, MatchesThePublishedRows) {
  for (int r = 0; r < 32; r++) {
    // An assertion rather than an expectation: a row of the wrong length shifts its fields, so the
    // checks after it would report nothing useful.
    ASSERT_EQ(std::strlen(opnamerows[r]), 48u) << "row " << r;
    EXPECT_STREQ(opnamerows[r], published_rows[r]) << "row " << r;
  }
  for (int op = 0; op < 256; op++) {
    std::string f(published_rows[op % 32] + 6 * (op / 32), 6);
    EXPECT_EQ(opfield(op), f) << op;
    // Fields are right-aligned, so the mnemonic starts at the first non-blank. Even opcode 0 has
    // one, the "-", so the search cannot fail.
    std::string m = f.substr(f.find_first_not_of(' '));
    EXPECT_EQ(mnemonic(op), m) << op;
    // The way back from name to number works only while no two opcodes share a mnemonic.
    EXPECT_EQ(opcode_of(m), op) << m;
  }
  // Fixed numbers that do not depend on the row and field arithmetic of the loop above.
  EXPECT_EQ(opcode_of("K"), 32);
  EXPECT_EQ(opcode_of("LP"), 128);
  EXPECT_EQ(opcode_of("SYS"), 145);
  EXPECT_EQ(opcode_of("MW"), 223);
  EXPECT_EQ(opcode_of("SELST"), 255);
}

// ---- Coverage ----------------------------------------------------------------
std::vector<Case> all_cases() {
  std::vector<Case> all;
  for (auto f : {constant_cases, local_cases, global_cases, coderel_cases, arith_cases, jump_cases, call_cases,
                 sys_cases, indirection_cases, byte_cases, switch_cases, frame_cases, field_cases, control_cases}) {
    auto v = f();
    all.insert(all.end(), v.begin(), v.end());
  }
  return all;
}

TEST(Coverage, TablesExecuteEveryOpcode) {
  // Union over all the cases: an opcode counts as covered if one case anywhere executes it.
  std::set<int> seen;
  for (const Case& k : all_cases()) {
    vt::Run r = run_case(k, Build::SupTally);
    seen.insert(r.executed.begin(), r.executed.end());
  }
  // The gaps are gathered into one string, so a single failure names them all, as in " LF$(13)".
  std::string missing;
  for (int op = 0; op < 256; op++)
    if (!seen.count(op)) missing += cat(" ", mnemonic(op), "(", op, ")");
  EXPECT_EQ(missing, "") << "opcodes no table case executes";
}

// ---- Checked accesses --------------------------------------------------------
// Each case arranges for its instruction's checked word address to be X.
struct Checked {
  // Becomes part of the test name, so it must stay unique in the table; googletest rejects
  // duplicate names.
  std::string name;
  // Emits just the instruction under test; the test itself appends the BRK that ends a run without
  // a fault.
  std::function<void(Code&)> prog;
  std::function<void(word x)> arrange;  // registers in the block at 11, memory
  bool loads;                           // pushes before the check
  bool stores;                          // writes the word at X
};

// Writes the saved register block directly, so it has to come after set_regs, which would
// overwrite the value.
void set_a(word v) { W[TestMachine::regs + r_a] = v; }
void set_b(word v) { W[TestMachine::regs + r_b] = v; }

std::vector<Checked> checked_cases() {
  std::vector<Checked> t;
  // Word addresses of the frame and the global vector. They must equal the frame and glob of
  // TestMachine, or the values arranged at P + n and G + n would lie where the instruction does
  // not look.
  const word P = 2000, G = 3000;
  t.push_back({"RV", [](Code& c) { c.ins("RV"); }, [](word x) { set_a(x); }, false, false});
  // RV1 to RV6 are opcodes 117 to 122. The offset is taken off A beforehand so that A + n comes
  // out as x; the subtraction is unsigned, so it wraps instead of overflowing.
  for (int n = 1; n <= 6; n++)
    t.push_back({cat("RV", n), [n](Code& c) { c.op(116 + n); }, [n](word x) { set_a((word)((uword)x - n)); }, false, false});
  // The address is the sum of P!n and A: 10 + (x - 10) = x. RVP3 is opcode 211 + 3 = 214.
  for (int n = 3; n <= 7; n++)
    t.push_back({cat("RVP", n), [n](Code& c) { c.op(211 + n); },
                 [n](word x) { W[P + n] = 10; set_a((word)((uword)x - 10)); }, false, false});
  t.push_back({"ST", [](Code& c) { c.ins("ST"); }, [](word x) { set_a(x); set_b(42); }, false, true});
  for (int n = 1; n <= 3; n++)
    t.push_back({cat("ST", n), [n](Code& c) { c.op(148 + n); },
                 [n](word x) { set_a((word)((uword)x - n)); set_b(42); }, false, true});
  for (int n = 3; n <= 5; n++)
    t.push_back({cat("STP", n), [n](Code& c) { c.op(149 + n); },
                 [n](word x) { W[P + n] = 10; set_a((word)((uword)x - 10)); set_b(42); }, false, true});
  // A run of opcodes with the same offset k: frame slots first to last, with base the opcode of
  // slot first. {1, 3, 6, 243} gives L1P3 = 243 up to L1P6 = 246.
  struct LK {
    int k, first, last, base;
  };
  // The pointer is in P!n, so A is free to hold 31, the value that must turn up in B once the
  // instruction has pushed.
  for (auto f : {LK{0, 3, 12, 227}, LK{1, 3, 6, 243}, LK{2, 3, 5, 247}, LK{3, 3, 4, 250}, LK{4, 3, 4, 252}})
    for (int n = f.first; n <= f.last; n++)
      t.push_back({cat("L", f.k, "P", n), [=](Code& c) { c.op(f.base + n - f.first); },
                   [=](word x) { W[P + n] = (word)((uword)x - f.k); set_a(31); }, true, false});
  // These store A itself, so the 42 goes into A and not, as for ST, into B.
  for (auto f : {LK{0, 3, 4, 219}, LK{1, 3, 4, 221}})
    for (int n = f.first; n <= f.last; n++)
      t.push_back({cat("ST", f.k, "P", n), [=](Code& c) { c.op(f.base + n - f.first); },
                   [=](word x) { W[P + n] = (word)((uword)x - f.k); set_a(42); }, false, true});
  // One operand form of the global-indirect opcodes: delta is the distance from the plain opcode,
  // g the global that the operand selects, and h tells whether the operand is a halfword. In the
  // "1" form the operand byte 20 selects global 256 + 20 = 276.
  struct GF {
    const char* suffix;
    int delta, g;
    bool h;
  };
  for (auto f : {GF{"", 0, 20, false}, GF{"1", 32, 276, false}, GF{"H", 64, 900, true}}) {
    for (int k = 0; k <= 3; k++) {
      // k = 3 stands for S0G, opcode 44, just before L0G to L2G at 45 to 47. L1GH, for example, is
      // 46 + 64 = 110.
      int plain = k == 3 ? 44 : 45 + k;  // L0G, L1G, L2G, S0G
      int off = k == 3 ? 0 : k;
      std::string name = k == 3 ? std::string("S0G") + f.suffix : cat("L", k, "G", f.suffix);
      t.push_back({name,
                   [=](Code& c) {
                     c.op(plain + f.delta);
                     if (f.h) c.h(900); else c.byte(20);
                   },
                   [=](word x) { W[G + f.g] = (word)((uword)x - off); set_a(k == 3 ? 42 : 31); }, k != 3, k == 3});
    }
  }
  // Bytes: the checked address is the byte address divided by 4.
  t.push_back({"GBYT", [](Code& c) { c.ins("GBYT"); }, [](word x) { set_b(0); set_a((word)((uword)x * 4 + 1)); }, false, false});
  // The byte address is 4x + 1, not 4x, so the division has to round downwards: for x = -1 it is
  // -3, which must give word -1, while rounding towards zero would give word 0, inside the block.
  t.push_back({"PBYT", [](Code& c) { c.ins("PBYT"); },
               [](word x) { set_b(0); set_a((word)((uword)x * 4 + 1)); W[TestMachine::regs + r_c] = 0x55; }, false, true});
  // As PBYT with the roles of A and B exchanged: here the base is in A and the byte offset in B.
  t.push_back({"XPBYT", [](Code& c) { c.ins("XPBYT"); },
               [](word x) { set_a(0); set_b((word)((uword)x * 4 + 1)); W[TestMachine::regs + r_c] = 0x55; }, false, true});
  // CHGCO checks P!4, the new coroutine; its return address is the BRK.
  t.push_back({"CHGCO", [](Code& c) { c.ins("CHGCO"); },
               [](word x) {
                 // The current coroutine must itself lie inside the block, or the instruction
                 // would stop on it before x matters.
                 W[G + 7] = 5000;
                 // P!0 holds a byte address: 8000 / 4 = 2000 leads back to the same frame, so P
                 // stays in range after the change.
                 W[P] = 8000;
                 W[P + 1] = 1001;
                 W[P + 4] = x;
               },
               false, false});
  return t;
}

// Addresses on both sides of the two limits. AboveMemupb and BlockTop are where the builds differ:
// interpret stops there and omfast goes on.
enum class Where { AtMemupb, AboveMemupb, BlockTop, AboveBlock, Minus1, FarNegative };
struct CheckedParam {
  Checked c;
  Where w;
};
// Found by googletest when it prints a parameter; it shows the name in place of the raw bytes of
// the struct.
void PrintTo(const CheckedParam& p, std::ostream* os) { *os << p.c.name; }

// The parameters carry the enumerator and not the address, and the test calls this after building
// its machine, so the limits are read during the test.
word where_addr(Where w) {
  switch (w) {
    case Where::AtMemupb: return memupb;
    case Where::AboveMemupb: return memupb + 1;
    case Where::BlockTop: return blockupb;
    case Where::AboveBlock: return blockupb + 1;
    case Where::Minus1: return -1;
    // Four times this is -2^31, the lowest 32-bit value, so the byte cases can still express it as
    // a byte address.
    case Where::FarNegative: return -(1 << 29);
  }
  return 0;
}
const char* where_name(Where w) {
  switch (w) {
    case Where::AtMemupb: return "AtMemupb";
    case Where::AboveMemupb: return "AboveMemupb";
    case Where::BlockTop: return "BlockTop";
    case Where::AboveBlock: return "AboveBlock";
    case Where::Minus1: return "Minus1";
    case Where::FarNegative: return "FarNegative";
  }
  return "?";
}

class CheckedAccess : public ::testing::TestWithParam<CheckedParam> {};

// The supervised build stops with 12 beyond memupb; the fast build does not
// check against memupb, but nothing may leave the host block: beyond it both
// stop with 12 and word 3 set.
TEST_P(CheckedAccess, StopsWhereTheBuildRequires) {
  const Checked& k = GetParam().c;
  for (bool sup : {true, false}) {
    SCOPED_TRACE(sup ? "interpret" : "omfast");
    TestMachine m(case_memupb, 1000);
    const word x = where_addr(GetParam().w);
    Code c(1000);
    k.prog(c);
    c.label("end").ins("BRK");
    c.place();
    m.set_regs(0, 0, 0, m.frame, m.glob, 0, 1000, -1);
    // Must follow set_regs, and a0 and b0 must be read after it, since it may change A and B.
    k.arrange(x);
    const word a0 = m.A(), b0 = m.B();
    // Guards the reads of W[x] here and after the run; outside the block there is no such word.
    const bool inside = x >= 0 && x <= blockupb;
    const word before = inside ? W[x] : 0;
    // A marker that shows whether the run wrote the fault address cell.
    W[fault_addr_cell] = 0x3333;
    const int32_t rc = m.run(sup);
    // The unsigned comparison puts negative addresses beyond memupb too: -1 becomes the largest
    // unsigned value.
    const bool stops = sup ? (uword)x > (uword)memupb : !inside;
    if (stops) {
      EXPECT_EQ(rc, rc_addr);
      EXPECT_EQ(W[fault_addr_cell], x) << "word 3";
      EXPECT_EQ(m.PC(), 1000) << "PC stays on the instruction";
      EXPECT_EQ(m.B(), k.loads ? a0 : b0) << (k.loads ? "a loading instruction has pushed" : "B unchanged");
      // Applies to interpret between memupb and the block's end, where a store that came before
      // the check would show.
      if (inside) {
        EXPECT_EQ(W[x], before) << "nothing stored";
      }
    } else {
      EXPECT_EQ(rc, rc_brk);
      EXPECT_EQ(W[fault_addr_cell], 0x3333);
    }
  }
}

// Crosses the instructions with the six addresses, giving names such as RV_AtMemupb.
std::vector<CheckedParam> checked_params() {
  std::vector<CheckedParam> v;
  for (auto& c : checked_cases())
    for (Where w : {Where::AtMemupb, Where::AboveMemupb, Where::BlockTop, Where::AboveBlock, Where::Minus1, Where::FarNegative})
      v.push_back({c, w});
  return v;
}
INSTANTIATE_TEST_SUITE_P(All, CheckedAccess, ::testing::ValuesIn(checked_params()),
                         [](const ::testing::TestParamInfo<CheckedParam>& i) {
                           std::string n = cat(i.param.c.name, "_", where_name(i.param.w));
                           for (char& ch : n)
                             if (!std::isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

TEST(CheckedAccess, L1P3AtMemupbReportsTheWordAbove) {
  TestMachine m(case_memupb, 1000);
  Code c(1000);
  c.label("op").ins("L1P3").ins("BRK");
  c.place();
  m.set_regs(17, 0, 0, m.frame, m.glob, 0, 1000, -1);
  // The pointer itself is still in range; the offset of 1 carries it over, so the check must be
  // made on the sum.
  W[m.frame + 3] = memupb;
  EXPECT_EQ(m.run(true), rc_addr);
  EXPECT_EQ(W[fault_addr_cell], memupb + 1);
  EXPECT_EQ(m.B(), 17);
  EXPECT_EQ(m.PC(), 1000);
}

// ---- Unchecked accesses --------------------------------------------------------
// Frame, global and code-relative words, call frames, register blocks, bit
// fields and switch tables are not tested against memupb, but they must stay
// inside the host block; outside it this system stops with code 12.
TEST(UncheckedAccess, AboveMemupbInsideTheBlockIsNotAFault) {
  // LPW reaching word memupb + 1 (the tally vector's word 0, tallyupb).
  for (bool sup : {true, false}) {
    TestMachine m(case_memupb, 1000);
    Code c(1000);
    // The operand is relative to P: frame + (memupb + 1 - frame) = memupb + 1.
    c.op("LPW").w(memupb + 1 - m.frame).ins("BRK");
    c.place();
    m.set_regs(0, 0, 0, m.frame, m.glob, 0, 1000, -1);
    EXPECT_EQ(m.run(sup), rc_brk);
    EXPECT_EQ(m.A(), tallyupb);
  }
  // SELLD on W[memupb + 1].
  for (bool sup : {true, false}) {
    TestMachine m(case_memupb, 1000);
    Code c(1000);
    c.ins("SELLD", {0, 0}).ins("BRK");
    c.place();
    m.set_regs(memupb + 1, 0, 0, m.frame, m.glob, 0, 1000, -1);
    EXPECT_EQ(m.run(sup), rc_brk);
    EXPECT_EQ(m.A(), tallyupb);
  }
}

TEST(UncheckedAccess, OutsideTheBlockStopsBothBuildsWithCode12) {
  struct U {
    const char* name;
    std::function<void(Code&)> prog;
    std::function<void(TestMachine&)> arrange;
  };
  // Far above the block, yet still positive after P is added. As a byte offset it is 4 * 2^30 =
  // 2^32, which in 32-bit arithmetic would wrap round to P itself, so the bound has to hold before
  // any such wrap.
  const word far = 0x40000000;
  // Values put into r_p and r_g are byte addresses, hence the factors of 4. Where P is moved, it
  // stays at memupb - 1, so the access and not P is what stops the run. An operand of -2001 from
  // the frame at 2000 gives word -1, and blocks at blockupb - 3 begin inside the host block but
  // run over its end.
  const std::vector<U> us = {
      {"LPW", [&](Code& c) { c.op("LPW").w(far); }, [](TestMachine&) {}},
      {"SPW", [&](Code& c) { c.op("SPW").w(far); }, [](TestMachine&) {}},
      {"APW", [&](Code& c) { c.op("APW").w(-2001); }, [](TestMachine&) {}},
      {"LPH", [](Code& c) { c.op("LPH").h(65535); }, [](TestMachine& m) { W[m.regs + r_p] = 4 * (memupb - 1); }},
      {"SPH", [](Code& c) { c.op("SPH").h(65535); }, [](TestMachine& m) { W[m.regs + r_p] = 4 * (memupb - 1); }},
      {"APH", [](Code& c) { c.op("APH").h(65535); }, [](TestMachine& m) { W[m.regs + r_p] = 4 * (memupb - 1); }},
      {"LGH", [](Code& c) { c.op("LGH").h(65535); }, [](TestMachine& m) { W[m.regs + r_g] = 4 * (memupb - 1); }},
      {"SGH", [](Code& c) { c.op("SGH").h(65535); }, [](TestMachine& m) { W[m.regs + r_g] = 4 * (memupb - 1); }},
      {"AGH", [](Code& c) { c.op("AGH").h(65535); }, [](TestMachine& m) { W[m.regs + r_g] = -4 * 70000; }},
      {"LG negative G", [](Code& c) { c.ins("LG", {0}); }, [](TestMachine& m) { W[m.regs + r_g] = -40; }},
      {"SG1 negative G", [](Code& c) { c.ins("SG1", {0}); }, [](TestMachine& m) { W[m.regs + r_g] = -4 * 300; }},
      {"L0G through G", [](Code& c) { c.ins("L0G", {0}); }, [](TestMachine& m) { W[m.regs + r_g] = -4; }},
      {"K4G through G", [](Code& c) { c.ins("K4G", {0}); }, [](TestMachine& m) { W[m.regs + r_g] = -4; }},
      {"KH frame", [](Code& c) { c.op("KH").h(65535); }, [](TestMachine& m) { W[m.regs + r_p] = 4 * (memupb - 1); W[m.regs + r_a] = 1000; }},
      {"KW frame", [&](Code& c) { c.op("KW").w(far); }, [](TestMachine& m) { W[m.regs + r_a] = 1000; }},
      {"KW frame below 0", [&](Code& c) { c.op("KW").w(-2001); }, [](TestMachine& m) { W[m.regs + r_a] = 1000; }},
      {"SYS 1 block", [](Code& c) { c.ins("SYS"); }, [](TestMachine& m) { W[m.regs + r_a] = 1; W[m.frame + 4] = blockupb - 3; }},
      {"SYS 2 block", [](Code& c) { c.ins("SYS"); }, [](TestMachine& m) { W[m.regs + r_a] = 2; W[m.frame + 4] = -1; }},
      {"SYS 5 word", [](Code& c) { c.ins("SYS"); }, [](TestMachine& m) { W[m.regs + r_a] = 5; W[m.frame + 4] = blockupb + 1; }},
      {"SELLD", [](Code& c) { c.ins("SELLD", {4, 4}); }, [](TestMachine& m) { W[m.regs + r_a] = blockupb + 1; }},
      {"SELST", [](Code& c) { c.ins("SELST", {0, 4, 4}); }, [](TestMachine& m) { W[m.regs + r_a] = -7; }},
      {"SELST 1 source", [](Code& c) { c.ins("SELST", {1, 8, 0}); },
       [](TestMachine& m) { W[m.regs + r_a] = 5000; W[5000] = 0x10; W[m.regs + r_b] = blockupb - 3; }},
      {"CHGCO current coroutine", [](Code& c) { c.ins("CHGCO"); },
       [](TestMachine& m) { W[m.glob + 7] = -100; W[m.frame + 4] = 5000; W[m.frame + 1] = 1001; }},
      {"SWB table", [](Code& c) { c.op("SWB").align(2).h(65535); }, [](TestMachine&) {}},
  };
  for (auto& u : us) {
    for (bool sup : {true, false}) {
      SCOPED_TRACE(std::string(u.name) + (sup ? " in interpret" : " in omfast"));
      TestMachine m(case_memupb, 1000);
      // The SWB case places its code in word memupb: the opcode, a pad byte and the count 65535
      // fill that word, so the table that the count announces runs out of the block. PC must start
      // at the same origin.
      uint32_t org = std::string(u.name) == "SWB table" ? 4 * (uint32_t)memupb : 1000;
      Code c(org);
      u.prog(c);
      c.ins("BRK");
      c.place();
      m.set_regs(0, 0, 0, m.frame, m.glob, 0, (word)org, -1);
      u.arrange(m);
      W[fault_addr_cell] = 0x3333;
      EXPECT_EQ(m.run(sup), rc_addr);
      // The table gives no expected address, so the check is just that the marker was replaced.
      EXPECT_NE(W[fault_addr_cell], 0x3333) << "word 3 is set";
      // Holds for the calls as well: the new frame must be found bad before control passes to the
      // callee.
      EXPECT_EQ(m.PC(), (word)org);
    }
  }
}

}  // namespace
}  // namespace vt
