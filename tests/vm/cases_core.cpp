// Constants, locals, globals, code-relative data, arithmetic and logic,
// jumps, calls and returns, and SYS: one table per family, each case run in
// both builds.
#include <climits>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

using P = std::function<void(Code&)>;
// Emits one instruction by mnemonic with raw operand bytes. The list is copied into a vector
// because the storage behind an initializer_list is gone by the time the returned function runs.
P one(const char* mn, std::initializer_list<int> bs = {}) {
  std::vector<int> v(bs);
  std::string m(mn);
  return [m, v](Code& c) {
    c.op(m.c_str());
    for (int x : v) c.byte(x);
  };
}
// Emits by opcode number, so a loop can walk a family whose opcodes run upward with n, such as 16
// + k for L0 to L10.
P opnum(int op) {
  return [op](Code& c) { c.op(op); };
}
// Splits a word into four bytes, lowest first: 0x12345678 gives 0x78, 0x56, 0x34, 0x12. The shift
// by 24 needs no mask because v is unsigned.
std::vector<int> le32(uint32_t v) { return {int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)}; }
// Takes the operand unsigned, so negative offsets are passed as casts: (uint32_t)-1999 is
// 0xFFFFF831 and goes out as 0x31, 0xF8, 0xFF, 0xFF.
P with_w(const char* mn, uint32_t v) {
  std::string m(mn);
  return [m, v](Code& c) {
    c.op(m.c_str());
    for (int x : le32(v)) c.byte(x);
  };
}
// For instructions with a halfword operand. The tables use values up to 65535, which the
// instructions read as unsigned.
P with_h(const char* mn, int v) {
  std::string m(mn);
  return [m, v](Code& c) { c.op(m.c_str()).h(v); };
}

}  // namespace

// A constant load pushes: the old A moves to B and the old B is lost. Starting from A = 5 and B =
// 9, the result therefore has B = 5, which tells a push apart from a plain assignment to A.
std::vector<Case> constant_cases() {
  std::vector<Case> t;
  // The opcodes are consecutive, 16 for L0 up to 26 for L10.
  for (int k = 0; k <= 10; k++)
    t.push_back({.name = cat("L", k), .prog = opnum(16 + k), .in = {.a = 5, .b = 9},
                 .out = {.a = k, .b = 5}});
  t.push_back({.name = "LM1", .prog = one("LM1"), .in = {.a = 5, .b = 9}, .out = {.a = -1, .b = 5}});
  t.push_back({.name = "L 0", .prog = one("L", {0}), .in = {.a = 5}, .out = {.a = 0, .b = 5}});
  t.push_back({.name = "L 255 unsigned", .prog = one("L", {255}), .in = {.a = 5}, .out = {.a = 255, .b = 5}});
  t.push_back({.name = "LH low byte first", .prog = one("LH", {0x34, 0x12}), .in = {.a = 5}, .out = {.a = 0x1234, .b = 5}});
  t.push_back({.name = "LH 65535", .prog = one("LH", {255, 255}), .in = {.a = 5}, .out = {.a = 65535, .b = 5}});
  // The sign bit sits in the last byte, so 0x7F there gives INT_MAX and 0x80 in the next case
  // gives INT_MIN.
  t.push_back({.name = "LW max", .prog = one("LW", {0xFF, 0xFF, 0xFF, 0x7F}), .in = {.a = 5}, .out = {.a = INT_MAX, .b = 5}});
  t.push_back({.name = "LW min", .prog = one("LW", {0, 0, 0, 0x80}), .in = {.a = 5}, .out = {.a = INT_MIN, .b = 5}});
  // Four different bytes, so that any wrong byte order gives a different number.
  t.push_back({.name = "LW order", .prog = one("LW", {0x78, 0x56, 0x34, 0x12}), .out = {.a = 0x12345678}});
  // The operand is an unsigned magnitude that is then negated: 255 loads -255, where a signed byte
  // would have loaded 1.
  t.push_back({.name = "LM 255", .prog = one("LM", {255}), .in = {.a = 5}, .out = {.a = -255, .b = 5}});
  t.push_back({.name = "LM 0", .prog = one("LM", {0}), .out = {.a = 0}});
  t.push_back({.name = "LMH 65535", .prog = one("LMH", {255, 255}), .in = {.a = 5}, .out = {.a = -65535, .b = 5}});
  // The bytes 1, 0 mean 1 and load -1. Read high byte first they would mean 256 and load -256.
  t.push_back({.name = "LMH 1", .prog = one("LMH", {1, 0}), .out = {.a = -1}});
  // FHOP: A := 0 without a push, and the byte after it (here L1) is skipped.
  t.push_back({.name = "FHOP skips a byte",
               .prog = [](Code& c) { c.ins("FHOP").ins("L1"); },
               .in = {.a = 5, .b = 9}, .at = "", .pc = 1002, .out = {.a = 0, .b = 9}});
  return t;
}

// Four groups share one address rule, P plus the operand: LP pushes the word found there, SP
// stores A there and keeps A and B, AP adds the word to A without a push, and LLP pushes the
// address itself without reading memory.
std::vector<Case> local_cases() {
  std::vector<Case> t;
  // Frame at 2000.
  t.push_back({.name = "LP b", .prog = one("LP", {200}), .in = {.a = 5}, .mem = {{2200, 77}}, .out = {.a = 77, .b = 5}});
  t.push_back({.name = "LP 0", .prog = one("LP", {0}), .mem = {{2000, 4444}}, .out = {.a = 4444}});
  t.push_back({.name = "LPH", .prog = with_h("LPH", 300), .in = {.a = 5}, .mem = {{2300, 78}}, .out = {.a = 78, .b = 5}});
  // 2000 + 65535 = 67535. A halfword taken as signed would be -1 and read word 1999 instead.
  t.push_back({.name = "LPH 65535", .prog = with_h("LPH", 65535), .mem = {{67535, 79}}, .out = {.a = 79}});
  t.push_back({.name = "LPW", .prog = with_w("LPW", 0x100), .in = {.a = 5}, .mem = {{2256, 80}}, .out = {.a = 80, .b = 5}});
  // The sum is taken modulo 2^32, so 2000 + 0xFFFFFFFF is 1999, the word just below the frame.
  t.push_back({.name = "LPW -1 wraps", .prog = with_w("LPW", 0xFFFFFFFF), .mem = {{1999, 81}}, .out = {.a = 81}});
  t.push_back({.name = "LPW -1999", .prog = with_w("LPW", (uint32_t)-1999), .mem = {{1, 82}}, .out = {.a = 82}});
  // Opcodes 131 to 144. Each n has its own value, 1000 + n, so a load from a neighbouring slot
  // shows up as a wrong number.
  for (int n = 3; n <= 16; n++)
    t.push_back({.name = cat("LP", n), .prog = opnum(128 + n), .in = {.a = 5},
                 .mem = {{2000 + n, 1000 + n}}, .out = {.a = 1000 + n, .b = 5}});

  // A store is not a pop: A keeps 42 and B keeps 9.
  t.push_back({.name = "SP b", .prog = one("SP", {200}), .in = {.a = 42, .b = 9}, .out = {.a = 42, .b = 9}, .want = {{2200, 42}}});
  t.push_back({.name = "SPH", .prog = with_h("SPH", 300), .in = {.a = 43}, .out = {.a = 43}, .want = {{2300, 43}}});
  t.push_back({.name = "SPW -1", .prog = with_w("SPW", 0xFFFFFFFF), .in = {.a = 44}, .want = {{1999, 44}}});
  t.push_back({.name = "SPW", .prog = with_w("SPW", 1000), .in = {.a = 45}, .want = {{3000 + 0, 45}}});
  // Opcodes 163 to 176, again with a separate value for each slot.
  for (int n = 3; n <= 16; n++)
    t.push_back({.name = cat("SP", n), .prog = opnum(160 + n), .in = {.a = 500 + n, .b = 9},
                 .out = {.a = 500 + n, .b = 9}, .want = {{2000 + n, 500 + n}}});

  // 5 + 10 = 15, and B stays 9 because adding does not push.
  t.push_back({.name = "AP b", .prog = one("AP", {200}), .in = {.a = 5, .b = 9}, .mem = {{2200, 10}}, .out = {.a = 15, .b = 9}});
  // INT_MAX + 1 wraps to INT_MIN. Signed overflow is undefined in C++, so an interpreter has to
  // add in unsigned arithmetic to get this result.
  t.push_back({.name = "AP wraps", .prog = one("AP", {3}), .in = {.a = INT_MAX}, .mem = {{2003, 1}}, .out = {.a = INT_MIN}});
  t.push_back({.name = "APH", .prog = with_h("APH", 300), .in = {.a = 5}, .mem = {{2300, -7}}, .out = {.a = -2}});
  t.push_back({.name = "APW -1", .prog = with_w("APW", 0xFFFFFFFF), .in = {.a = 5}, .mem = {{1999, 100}}, .out = {.a = 105}});
  // Opcodes 195 to 204. For n = 3 the slot holds 300 and A becomes 301.
  for (int n = 3; n <= 12; n++)
    t.push_back({.name = cat("AP", n), .prog = opnum(192 + n), .in = {.a = 1, .b = 9},
                 .mem = {{2000 + n, 100 * n}}, .out = {.a = 100 * n + 1, .b = 9}});

  t.push_back({.name = "LLP", .prog = one("LLP", {7}), .in = {.a = 5}, .out = {.a = 2007, .b = 5}});
  t.push_back({.name = "LLPH", .prog = with_h("LLPH", 300), .in = {.a = 5}, .out = {.a = 2300, .b = 5}});
  t.push_back({.name = "LLPW -5", .prog = with_w("LLPW", (uint32_t)-5), .out = {.a = 1995}});
  // 2000 + 2147483647 is 2147485647, which is past INT_MAX and wraps to -2147481649.
  t.push_back({.name = "LLPW wraps", .prog = with_w("LLPW", 0x7FFFFFFF), .out = {.a = -2147481649}});
  return t;
}

// Same load, store, add and address groups as for locals, but relative to G. The forms differ in
// reach: the plain form covers globals 0 to 255, the form ending in 1 adds 256 to its byte, and
// the form ending in H takes a halfword.
std::vector<Case> global_cases() {
  std::vector<Case> t;
  // Global vector at 3000.
  t.push_back({.name = "LG", .prog = one("LG", {5}), .in = {.a = 5}, .mem = {{3005, 55}}, .out = {.a = 55, .b = 5}});
  // Word 3255 is the last one the plain form reaches. SG1 with operand 0 below continues at 3256.
  t.push_back({.name = "LG 255", .prog = one("LG", {255}), .mem = {{3255, 56}}, .out = {.a = 56}});
  // 3000 + 256 + 5 = 3261.
  t.push_back({.name = "LG1", .prog = one("LG1", {5}), .in = {.a = 5}, .mem = {{3261, 57}}, .out = {.a = 57, .b = 5}});
  t.push_back({.name = "LGH", .prog = with_h("LGH", 700), .in = {.a = 5}, .mem = {{3700, 58}}, .out = {.a = 58, .b = 5}});
  t.push_back({.name = "LGH 65535", .prog = with_h("LGH", 65535), .mem = {{68535, 59}}, .out = {.a = 59}});
  t.push_back({.name = "SG", .prog = one("SG", {5}), .in = {.a = 60, .b = 9}, .out = {.a = 60, .b = 9}, .want = {{3005, 60}}});
  t.push_back({.name = "SG1", .prog = one("SG1", {0}), .in = {.a = 61}, .want = {{3256, 61}}});
  t.push_back({.name = "SGH", .prog = with_h("SGH", 700), .in = {.a = 62}, .want = {{3700, 62}}});
  t.push_back({.name = "AG", .prog = one("AG", {5}), .in = {.a = 5, .b = 9}, .mem = {{3005, 10}}, .out = {.a = 15, .b = 9}});
  t.push_back({.name = "AG1", .prog = one("AG1", {5}), .in = {.a = 5}, .mem = {{3261, 10}}, .out = {.a = 15}});
  // INT_MIN + -1 wraps round to INT_MAX.
  t.push_back({.name = "AGH", .prog = with_h("AGH", 700), .in = {.a = INT_MIN}, .mem = {{3700, -1}}, .out = {.a = INT_MAX}});
  t.push_back({.name = "LLG", .prog = one("LLG", {5}), .in = {.a = 5}, .out = {.a = 3005, .b = 5}});
  t.push_back({.name = "LLG1", .prog = one("LLG1", {5}), .out = {.a = 3261}});
  t.push_back({.name = "LLGH", .prog = with_h("LLGH", 700), .out = {.a = 3700}});
  return t;
}

// Operands here count from the instruction's own place in the code. A direct operand is a signed
// byte added to the operand's address. A $ form instead finds a halfword entry at the operand's
// address rounded down to even plus twice the operand, and adds that signed halfword to the
// entry's own address.
std::vector<Case> coderel_cases() {
  std::vector<Case> t;
  // The relative base is the operand byte itself: 1001 + (-2) = 999.
  t.push_back({.name = "LF back", .prog = one("LF", {0xFE}), .in = {.a = 5}, .out = {.a = 999, .b = 5}});
  // The operand is at 1001 and the BRK at 1002, so d is at 1003 and the assembled distance is 2.
  t.push_back({.name = "LF forward",
               .prog = [](Code& c) { c.op("LF").rel("d").label("end").ins("BRK").label("d"); },
               .out = {.a = 1003}});
  // LF$ at 1000 with operand 1: the entry is at 1002. Its halfword 0x0210
  // is also code: L0 at 1002 and BRK at 1003.
  t.push_back({.name = "LF$ entry after operand",
               .prog = [](Code& c) { c.ins("LF$", {1}).h(0x0210); },
               .in = {.a = 5}, .at = "", .pc = 1003, .out = {.a = 0, .b = 1002 + 0x210}});
  // At 1001 with operand 1 the entry is at 1004.
  t.push_back({.name = "LF$ odd PC",
               .prog = [](Code& c) { c.ins("LF$", {1}).label("end").ins("BRK").h(10); },
               .out = {.a = 1014}, .org = 1001});
  // The target lies before the entry, so the halfword is negative and has to be sign-extended.
  t.push_back({.name = "LF$ negative entry",
               .prog = [](Code& c) {
                 // The two BRKs put data at 1000 and s at 1002. The run has to begin at s, because
                 // beginning at 1000 would stop on the first BRK.
                 c.label("data").ins("BRK").ins("BRK").label("s").op("LF$").ind("e").label("end").ins("BRK");
                 c.ientry("e", "data");
               },
               .out = {.a = 1000}, .start = "s"});
  // LLL yields a word address, so the byte address is divided by four: 1001 + 7 = 1008, and 1008 /
  // 4 = 252.
  t.push_back({.name = "LLL", .prog = one("LLL", {7}), .in = {.a = 5}, .out = {.a = 252, .b = 5}});
  // 1001 + 10 = 1011. The division drops the remainder, so the result is again 252.
  t.push_back({.name = "LLL drops low bits", .prog = one("LLL", {10}), .out = {.a = 252}});
  t.push_back({.name = "LLL$",
               .prog = [](Code& c) {
                 // Padding to 1020 fixes d on a word boundary, which gives 1020 / 4 = 255 however
                 // much room the entry takes.
                 c.op("LLL$").ind("e").label("end").ins("BRK").ientry("e", "d").pad_to(1020).label("d");
               },
               .out = {.a = 255}});
  // LL at 1000 with operand 3 reads the word at 1004 / 4 = 251.
  t.push_back({.name = "LL", .prog = [](Code& c) { c.ins("LL", {3}).label("end").ins("BRK").byte(0).w(0x11223344); },
               .in = {.a = 5}, .out = {.a = 0x11223344, .b = 5}});
  // 1001 + 5 = 1006 lies inside the word that starts at 1004. The low bits are dropped, so the
  // whole word 251 is read.
  t.push_back({.name = "LL unaligned", .prog = [](Code& c) { c.ins("LL", {5}).label("end").ins("BRK").byte(0).w(0x55); },
               .out = {.a = 0x55}});
  t.push_back({.name = "LL$",
               .prog = [](Code& c) {
                 // The data has to start on a word boundary. Otherwise dividing its address by
                 // four would name a word that holds only part of it.
                 c.op("LL$").ind("e").label("end").ins("BRK").ientry("e", "d").align(4).label("d").w(-77);
               },
               .in = {.a = 5}, .out = {.a = -77, .b = 5}});
  // The BRK at 1002 and the zero byte at 1003 bring the target word to 1004, which is word 251.
  // The store leaves A and B as they were.
  t.push_back({.name = "SL", .prog = [](Code& c) { c.ins("SL", {3}).label("end").ins("BRK").byte(0).w(0); },
               .in = {.a = 0x55667788, .b = 9}, .out = {.a = 0x55667788, .b = 9}, .want = {{251, 0x55667788}}});
  t.push_back({.name = "SL$",
               .prog = [](Code& c) {
                 // 1016 / 4 = 254, the word checked afterwards.
                 c.op("SL$").ind("e").label("end").ins("BRK").ientry("e", "d").pad_to(1016).label("d").w(0);
               },
               .in = {.a = 1234}, .want = {{254, 1234}}});
  return t;
}

// In the two-operand instructions B is the left operand and A the right: SUB with B = 5 and A = 7
// leaves -2 in A. B and C are expected to survive, apart from the shift cases that name another B.
std::vector<Case> arith_cases() {
  std::vector<Case> t;
  struct Bin {
    const char* op;
    word b, a, res;
    // Set to 0 for the shifts by a positive amount of 32 or more, which clear B as well as A. A
    // negative amount counts by its low byte only and leaves B alone: -255 shifts by 1 and turns 5
    // into 10, while -224 shifts by 32 and gives 0.
    std::optional<word> bout;  // default: B unchanged
  };
  // Products keep their low 32 bits: 100000 * 100000 is 10000000000, which leaves 1410065408.
  // Division truncates toward zero and the remainder takes the sign of B, so -7 by 2 gives -3 and
  // -1. INT_MIN by -1 overflows in C++ and can trap on the host, so it needs its own path to give
  // INT_MIN and remainder 0. RSH fills with zeros: -2 shifted by 1 is INT_MAX.
  const Bin bins[] = {
      {"ADD", 5, 7, 12, {}},
      {"ADD", INT_MAX, 1, INT_MIN, {}},
      {"ADD", -1, -1, -2, {}},
      {"SUB", 5, 7, -2, {}},
      {"SUB", INT_MIN, 1, INT_MAX, {}},
      {"MUL", -3, 7, -21, {}},
      {"MUL", 100000, 100000, 1410065408, {}},
      {"MUL", INT_MIN, -1, INT_MIN, {}},
      {"DIV", 7, 2, 3, {}},
      {"DIV", 7, -2, -3, {}},
      {"DIV", -7, 2, -3, {}},
      {"DIV", -7, -2, 3, {}},
      {"DIV", INT_MIN, -1, INT_MIN, {}},
      {"REM", 7, -2, 1, {}},
      {"REM", -7, 2, -1, {}},
      {"REM", -7, -2, -1, {}},
      {"REM", INT_MIN, -1, 0, {}},
      {"LSH", 1, 31, INT_MIN, {}},
      {"LSH", 0x0F0F0F0F, 4, (word)0xF0F0F0F0, {}},
      {"LSH", 5, 0, 5, {}},
      {"LSH", 1, 32, 0, 0},
      {"LSH", 3, INT_MAX, 0, 0},
      {"LSH", 5, -1, 0, {}},      // amount 255
      {"LSH", 5, -256, 5, {}},    // amount 0
      {"LSH", 5, -255, 10, {}},   // amount 1
      {"LSH", 3, -224, 0, {}},    // amount 32
      {"LSH", -1, -225, INT_MIN, {}},  // amount 31
      {"RSH", -2, 1, INT_MAX, {}},
      {"RSH", INT_MIN, 31, 1, {}},
      {"RSH", -1, 0, -1, {}},
      {"RSH", -1, 32, 0, 0},
      {"RSH", -1, -1, 0, {}},
      {"RSH", -1, -225, 1, {}},
      {"RSH", -1, -224, 0, {}},
      {"AND", 0x0FF0, 0x00FF, 0x00F0, {}},
      {"OR", 0x0FF0, 0x00FF, 0x0FFF, {}},
      {"XOR", 0x0FF0, 0x00FF, 0x0F0F, {}},
      {"XOR", -1, 0x0F0F0F0F, (word)0xF0F0F0F0, {}},
  };
  for (auto& x : bins) {
    // C starts as 3 and is expected back as 3, which catches an operation that uses it as scratch
    // space.
    t.push_back({.name = cat(x.op, " ", x.b, " ", x.a),
                 .prog = one(x.op), .in = {.a = x.a, .b = x.b, .c = 3},
                 .out = {.a = x.res, .b = x.bout ? *x.bout : x.b, .c = 3}});
  }
  // The stop happens before anything changes: PC is still at the dividing instruction, not after
  // it, and A and B hold their operands.
  for (const char* op : {"DIV", "REM"})
    t.push_back({.name = cat(op, " by zero"), .prog = [op](Code& c) { c.label("op").op(op); },
                 .in = {.a = 0, .b = 7}, .rc = rc_divzero, .at = "op", .out = {.a = 0, .b = 7}});
  struct Un {
    const char* op;
    word a, res;
  };
  // NEG of INT_MIN has no positive counterpart in 32 bits and stays INT_MIN. NOT flips every bit,
  // so 0 becomes -1.
  const Un uns[] = {
      {"NEG", 5, -5}, {"NEG", INT_MIN, INT_MIN}, {"NOT", 0, -1}, {"NOT", 0x0F0F0F0F, (word)0xF0F0F0F0},
  };
  for (auto& x : uns)
    t.push_back({.name = cat(x.op, " ", x.a), .prog = one(x.op),
                 .in = {.a = x.a, .b = 9}, .out = {.a = x.res, .b = 9}});
  // Opcodes 209 to 213.
  for (int k = 1; k <= 5; k++)
    t.push_back({.name = cat("A", k), .prog = opnum(208 + k), .in = {.a = 10, .b = 9},
                 .out = {.a = 10 + k, .b = 9}});
  // Opcodes 177 to 180.
  for (int k = 1; k <= 4; k++)
    t.push_back({.name = cat("S", k), .prog = opnum(176 + k), .in = {.a = 10, .b = 9},
                 .out = {.a = 10 - k, .b = 9}});
  // INT_MAX + 2 wraps to one above INT_MIN.
  t.push_back({.name = "A2 wraps", .prog = one("A2"), .in = {.a = INT_MAX}, .out = {.a = INT_MIN + 1}});
  t.push_back({.name = "S1 wraps", .prog = one("S1"), .in = {.a = INT_MIN}, .out = {.a = INT_MAX}});
  t.push_back({.name = "A b", .prog = one("A", {200}), .in = {.a = 5, .b = 9}, .out = {.a = 205, .b = 9}});
  // The halfword is unsigned: 5 + 65535 = 65540. As a signed value it would be -1 and give 4.
  t.push_back({.name = "AH", .prog = one("AH", {255, 255}), .in = {.a = 5}, .out = {.a = 65540}});
  // A full word of ones is -1, so here the sum really is 4.
  t.push_back({.name = "AW", .prog = one("AW", {255, 255, 255, 255}), .in = {.a = 5}, .out = {.a = 4}});
  // 5 - 255 = -250, since the byte is unsigned.
  t.push_back({.name = "S b", .prog = one("S", {255}), .in = {.a = 5, .b = 9}, .out = {.a = -250, .b = 9}});
  t.push_back({.name = "SH", .prog = one("SH", {255, 255}), .in = {.a = 5}, .out = {.a = 5 - 65535}});
  t.push_back({.name = "XCH", .prog = one("XCH"), .in = {.a = 1, .b = 2}, .out = {.a = 2, .b = 1}});
  return t;
}

// Crosses six conditions with direct and $ forms, and with comparing B to A or A to zero. The
// lambdas in the table work out whether a jump is due, and the final PC shows whether it was
// taken. A and B must come through unchanged either way.
std::vector<Case> jump_cases() {
  std::vector<Case> t;
  struct Cond {
    const char* name;
    std::function<bool(word, word)> two;  // (B, A)
    std::function<bool(word)> zero;       // (A)
  };
  // These are signed C++ comparisons with B on the left, so JLS jumps when B < A.
  const Cond conds[] = {
      {"JEQ", [](word b, word a) { return b == a; }, [](word a) { return a == 0; }},
      {"JNE", [](word b, word a) { return b != a; }, [](word a) { return a != 0; }},
      {"JLS", [](word b, word a) { return b < a; }, [](word a) { return a < 0; }},
      {"JGR", [](word b, word a) { return b > a; }, [](word a) { return a > 0; }},
      {"JLE", [](word b, word a) { return b <= a; }, [](word a) { return a <= 0; }},
      {"JGE", [](word b, word a) { return b >= a; }, [](word a) { return a >= 0; }},
  };
  // Covers less, equal and greater, then mixed signs, where an unsigned comparison goes wrong. The
  // last pair catches a test made by subtraction: INT_MIN - INT_MAX wraps to 1, which looks as if
  // B were the greater.
  const std::pair<word, word> pairs[] = {{1, 2}, {2, 2}, {3, 2}, {-1, 1}, {1, -1}, {INT_MIN, INT_MAX}};
  const word zeros[] = {-3, 0, 4, INT_MIN};
  // Builds a jump with a separate BRK for each outcome. With a two-byte jump at 1000, fall is at
  // 1002 and tgt at 1003, so the stopping place alone tells which way it went.
  auto fwd = [](std::string op, bool ind) -> P {
    return [op, ind](Code& c) {
      c.op(op.c_str());
      if (ind) c.ind("e"); else c.rel("tgt");
      c.label("fall").ins("BRK").label("tgt").ins("BRK");
      // The entry goes after both BRKs, where it cannot be executed as code.
      if (ind) c.ientry("e", "tgt");
    };
  };
  for (auto& cd : conds) {
    for (bool ind : {false, true}) {
      std::string op = std::string(cd.name) + (ind ? "$" : "");
      for (auto [b, a] : pairs)
        t.push_back({.name = cat(op, " ", b, " ", a), .prog = fwd(op, ind),
                     .in = {.a = a, .b = b}, .at = cd.two(b, a) ? "tgt" : "fall", .out = {.a = a, .b = b}});
      // The 0 comes before the $, as in JEQ0$.
      std::string op0 = cat(cd.name, "0", (ind ? "$" : ""));
      // B is 0, so an ordering jump that wrongly compared B with A would show: JLS0 with A = 4
      // must fall through, although 0 < 4.
      for (word a : zeros)
        t.push_back({.name = cat(op0, " ", a), .prog = fwd(op0, ind), .in = {.a = a, .b = 0},
                     .at = cd.zero(a) ? "tgt" : "fall", .out = {.a = a, .b = 0}});
    }
  }
  t.push_back({.name = "J", .prog = fwd("J", false), .in = {.a = 1, .b = 2}, .at = "tgt", .out = {.a = 1, .b = 2}});
  t.push_back({.name = "J$", .prog = fwd("J$", true), .in = {.a = 1, .b = 2}, .at = "tgt", .out = {.a = 1, .b = 2}});
  // Backward targets, relative and through a negative entry.
  t.push_back({.name = "JNE0 backward",
               .prog = [](Code& c) { c.label("end").ins("BRK").label("s").op("JNE0").rel("end").ins("BRK"); },
               .in = {.a = 1}, .start = "s"});
  t.push_back({.name = "J$ backward",
               .prog = [](Code& c) {
                 // The entry lies ahead of the jump while end is at 1000 behind it, so the jump
                 // goes forward to the entry and back through its negative offset.
                 c.label("end").ins("BRK").label("s").op("J$").ind("e").ins("BRK").ientry("e", "end");
               },
               .start = "s"});
  // Both operands are 2, so the jump is taken on equality.
  t.push_back({.name = "JGE$ backward",
               .prog = [](Code& c) {
                 c.label("end").ins("BRK").label("s").op("JGE$").ind("e").ins("BRK").ientry("e", "end");
               },
               .in = {.a = 2, .b = 2}, .start = "s"});
  // GOTO takes a byte address from A.
  t.push_back({.name = "GOTO", .prog = [](Code& c) { c.ins("GOTO").ins("BRK").pad_to(1010).label("end").ins("BRK"); },
               .in = {.a = 1010, .b = 9}, .out = {.a = 1010, .b = 9}});
  return t;
}

// A call by K takes the entry in A and the argument in B. The new frame starts at P plus the
// operand and receives four words: the old P times 4, the return address, the entry and the
// argument. P then moves there and A becomes the argument. RTN reads the first two words back.
std::vector<Case> call_cases() {
  std::vector<Case> t;
  // K3 at 500 with P = 1000, A = 6000, B = 77.
  t.push_back({.name = "K3 frame",
               .prog = [](Code& c) { c.ins("K3").pad_to(6000).label("end").ins("BRK"); },
               .in = {.a = 6000, .b = 77, .p = 1000}, .out = {.a = 77, .b = 77, .p = 1003},
               .want = {{1003, 4000}, {1004, 501}, {1005, 6000}, {1006, 77}}, .org = 500});
  // The callee at 6000 is a lone RTN. It returns to 501 with P back at 1000, and A still holds the
  // argument 77 as the result.
  t.push_back({.name = "K3 then RTN",
               .prog = [](Code& c) { c.ins("K3").label("end").ins("BRK").pad_to(6000).ins("RTN"); },
               .in = {.a = 6000, .b = 77, .p = 1000}, .out = {.a = 77, .p = 1000}, .org = 500});
  // The opcode is n itself, 3 to 11. The old P is saved as 2000 * 4 = 8000, and the return address
  // is 1001 because the instruction is one byte long.
  for (int n = 3; n <= 11; n++)
    t.push_back({.name = cat("K", n),
                 .prog = [n](Code& c) { c.op(n).pad_to(1100).label("end").ins("BRK"); },
                 .in = {.a = 1100, .b = 77}, .out = {.a = 77, .b = 77, .p = 2000 + n},
                 .want = {{2000 + n, 8000}, {2001 + n, 1001}, {2002 + n, 1100}, {2003 + n, 77}}});
  // With an operand byte the return address becomes 1002. KH below saves 1003 and KW saves 1005.
  t.push_back({.name = "K b", .prog = [](Code& c) { c.ins("K", {20}).pad_to(1100).label("end").ins("BRK"); },
               .in = {.a = 1100, .b = 66}, .out = {.a = 66, .p = 2020},
               .want = {{2020, 8000}, {2021, 1002}, {2022, 1100}, {2023, 66}}});
  t.push_back({.name = "K 255", .prog = [](Code& c) { c.ins("K", {255}).pad_to(1100).label("end").ins("BRK"); },
               .in = {.a = 1100, .b = 66}, .out = {.a = 66, .p = 2255}, .want = {{2255, 8000}, {2256, 1002}}});
  t.push_back({.name = "KH", .prog = [](Code& c) { c.op("KH").h(300).pad_to(1100).label("end").ins("BRK"); },
               .in = {.a = 1100, .b = 65}, .out = {.a = 65, .p = 2300},
               .want = {{2300, 8000}, {2301, 1003}, {2302, 1100}, {2303, 65}}});
  // The offset is unsigned, so the frame goes to 2000 + 65535 = 67535.
  t.push_back({.name = "KH 65535", .prog = [](Code& c) { c.op("KH").h(65535).pad_to(1100).label("end").ins("BRK"); },
               .in = {.a = 1100, .b = 65}, .out = {.a = 65, .p = 67535}, .want = {{67535, 8000}, {67536, 1003}}});
  t.push_back({.name = "KW", .prog = [](Code& c) { c.op("KW").w(1000).pad_to(1100).label("end").ins("BRK"); },
               .in = {.a = 1100, .b = 64}, .out = {.a = 64, .p = 3000},
               .want = {{3000, 8000}, {3001, 1005}, {3002, 1100}, {3003, 64}}});
  // 2000 - 4 = 1996. The four frame words fill 1996 to 1999 and end just below the caller's frame.
  t.push_back({.name = "KW negative wraps", .prog = [](Code& c) { c.op("KW").w(-4).pad_to(1100).label("end").ins("BRK"); },
               .in = {.a = 1100, .b = 63}, .out = {.a = 63, .p = 1996},
               .want = {{1996, 8000}, {1997, 1005}, {1998, 1100}, {1999, 63}}});
  // Negative entry: the frame is built, PC = the entry, A = the argument.
  struct Neg {
    const char* name;
    P prog;
    // n is the frame offset, and ret is 1000 plus the length of the instruction.
    int n, ret;
  };
  const Neg negs[] = {
      {"K3", one("K3"), 3, 1001},
      {"K11", one("K11"), 11, 1001},
      {"K", one("K", {40}), 40, 1002},
      {"KH", with_h("KH", 400), 400, 1003},
      {"KW", with_w("KW", 500), 500, 1005},
  };
  // The frame is complete before the run stops with rc_negentry, so the return address is still
  // saved. The expected PC is a number because no label can stand at -8.
  for (auto& x : negs)
    t.push_back({.name = cat(x.name, " negative entry"), .prog = x.prog, .in = {.a = -8, .b = 77},
                 .rc = rc_negentry, .at = "", .pc = -8, .out = {.a = 77, .b = 77, .p = 2000 + x.n},
                 .want = {{2000 + x.n, 8000}, {2001 + x.n, x.ret}, {2002 + x.n, -8}, {2003 + x.n, 77}}});
  // Calls through a global: entry G!g, argument in A (unchanged).
  for (int n = 3; n <= 11; n++) {
    // One way of naming the global: g is its full number, and len is the instruction length, which
    // fixes the return address.
    struct Form {
      const char* suffix;
      int op;
      int g;
      int len;
    };
    // For n = 3 the opcodes are 35, 67 and 99. G1 also carries the byte 9 but means global 265, so
    // its entry is read from word 3265.
    const Form forms[] = {{"G", 32 + n, 9, 2}, {"G1", 64 + n, 9 + 256, 2}, {"GH", 96 + n, 700, 3}};
    for (auto& f : forms) {
      std::string name = cat("K", n, f.suffix);
      // The form is captured by value, because the builder runs after this loop's table has gone.
      P prog = [f](Code& c) {
        c.op(f.op);
        // These operands must agree with g in the table above: 9 for G and G1, 700 for GH.
        if (f.len == 2) c.byte(9); else c.h(700);
        c.pad_to(1100).label("end").ins("BRK");
      };
      // The entry comes from memory, so A already holds the argument. It goes into the fourth
      // frame word, and both A and B keep their values.
      t.push_back({.name = name, .prog = prog, .in = {.a = 42, .b = 7}, .mem = {{3000 + f.g, 1100}},
                   .out = {.a = 42, .b = 7, .p = 2000 + n},
                   .want = {{2000 + n, 8000}, {2001 + n, 1000 + f.len}, {2002 + n, 1100}, {2003 + n, 42}}});
      if (n == 4 || n == 11)
        t.push_back({.name = cat(name, " negative entry"), .prog = prog, .in = {.a = 42, .b = 7},
                     .mem = {{3000 + f.g, -5}}, .rc = rc_negentry, .at = "", .pc = -5,
                     .out = {.a = 42, .b = 7, .p = 2000 + n},
                     .want = {{2000 + n, 8000}, {2001 + n, 1000 + f.len}, {2002 + n, -5}, {2003 + n, 42}}});
    }
  }
  // The saved P is a byte address whose low two bits are dropped: 4 * 1500 + 2 gives P = 1500. PC
  // is taken from the next word, 1100.
  t.push_back({.name = "RTN", .prog = [](Code& c) { c.ins("RTN").pad_to(1100).label("end").ins("BRK"); },
               .in = {.a = 5, .b = 6}, .mem = {{2000, 4 * 1500 + 2}, {2001, 1100}}, .out = {.a = 5, .b = 6, .p = 1500}});
  return t;
}

// SYS selects its action by A and takes its argument from P!4, word 2004 here. Loading the number
// with L0 to L5 also pushes, so B ends up with the A the case started from.
std::vector<Case> sys_cases() {
  std::vector<Case> t;
  // SYS -1: A := Count, Count := P!4, stop with -1 after the SYS.
  t.push_back({.name = "SYS -1", .prog = [](Code& c) { c.ins("LM1").ins("SYS").label("end"); },
               .in = {.count = -1}, .mem = {{2004, 10}}, .rc = rc_setcount, .out = {.a = -1, .count = 10}});
  // The argument itself is the stop code, zero and negative values included. The 9 that was in A
  // has moved to B.
  for (word code : {0, 77, -5, 1})
    t.push_back({.name = cat("SYS 0 code ", code), .prog = [](Code& c) { c.ins("L0").ins("SYS").label("end"); },
                 .in = {.a = 9}, .mem = {{2004, code}}, .rc = code, .out = {.a = 0, .b = 9}});
  // SYS 1 loads A, B, C, P, G, ST and PC; Count and MW stay.
  t.push_back({.name = "SYS 1 load",
               .prog = [](Code& c) { c.ins("L1").ins("SYS").ins("BRK").pad_to(1100).label("end").ins("BRK"); },
               .in = {.count = -1, .mw = 0x4D57},
               .mem = {{2004, 500}, {500, 11}, {501, 22}, {502, 33}, {503, 4 * 2500 + 3}, {504, 4 * 3100 + 1},
                       {505, 7}, {506, 1100}, {507, 999}, {508, 888}},
               .out = {.a = 11, .b = 22, .c = 33, .p = 2500, .g = 3100, .st = 7, .count = -1, .mw = 0x4D57}});
  // SYS 2 saves 2, B, C, P!0, G*4, ST, PC+1, Count; word k+8 is not written.
  t.push_back({.name = "SYS 2 save",
               .prog = [](Code& c) { c.ins("L2").ins("SYS").label("end").ins("BRK"); },
               .in = {.a = 22, .c = 33, .st = 0, .count = -1},
               .mem = {{2000, 4 * 1900}, {2004, 500}, {508, 0x77}},
               .out = {.a = 2, .b = 22, .c = 33, .p = 2000},
               .want = {{500, 2}, {501, 22}, {502, 33}, {503, 4 * 1900}, {504, 12000}, {505, 0}, {506, 1002},
                        {507, -1}, {508, 0x77}}});
  // SYS 2, then SYS 1 on the same block: back after the first SYS, in the
  // caller's frame.
  t.push_back({.name = "SYS 2 then SYS 1 resumes",
               .prog = [](Code& c) {
                 // The first SYS saves the state in the block at 500, with 1002 as the place to
                 // resume and the P taken from P!0, 1900.
                 c.ins("L2").ins("SYS");
                 // This line runs twice. The first time P is 2000 and P!5 is 0, so the jump falls
                 // through. After the reload P is 1900, where the same slot holds 1, and the jump
                 // ends the program. Without that difference the code would loop.
                 c.label("resume").ins("LP5").op("JNE0").rel("end");
                 // SYS 1 finds the same block through P!4. It reloads A with the saved 2, which
                 // LP5 then pushes into B, hence the final B = 2.
                 c.ins("L1").ins("SYS").label("end").ins("BRK");
               },
               .mem = {{2000, 4 * 1900}, {2004, 500}, {2005, 0}, {1905, 1}},
               .out = {.a = 1, .b = 2, .p = 1900}, .want = {{506, 1002}}});
  t.push_back({.name = "SYS 3", .prog = [](Code& c) { c.ins("L3").ins("SYS"); }, .mem = {{2004, 9}},
               .out = {.a = 3, .st = 9}});
  t.push_back({.name = "SYS 4 off", .prog = [](Code& c) { c.ins("L4").ins("SYS"); }, .mem = {{2004, 0}},
               .out = {.a = 4}});
  t.push_back({.name = "SYS 5", .prog = [](Code& c) { c.ins("L5").ins("SYS"); }, .mem = {{2004, 600}},
               .out = {.a = 5}});
  // Numbers outside the -1 to 5 handled above, two of them directly next to that range. The host
  // routine's result replaces A, and B is kept.
  for (word n : {6, -2, 1000, INT_MIN})
    t.push_back({.name = cat("SYS ", n, " goes to dosys"),
                 .prog = [](Code& c) { c.ins("SYS"); }, .in = {.a = n, .b = 9},
                 .out = {.a = dosys_default, .b = 9}});
  return t;
}

}  // namespace vt
