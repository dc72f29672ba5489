// Indirection, bytes, switches, coroutine change, multiply-divide, bit
// fields, floating point and the control opcodes: one table per family, each
// case run in both builds.
#include <bit>
#include <climits>
#include <cmath>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

using P = std::function<void(Code&)>;
// These helpers are repeated from the other case table. Both copies sit in unnamed namespaces, so
// they do not clash when the programs are linked together.
P opnum(int op) {
  return [op](Code& c) { c.op(op); };
}
P one(const char* mn, std::initializer_list<int> bs = {}) {
  std::vector<int> v(bs);
  std::string m(mn);
  return [m, v](Code& c) {
    c.op(m.c_str());
    for (int x : v) c.byte(x);
  };
}
// Reinterprets the bits without converting the value: 1.0f becomes 0x3F800000, not 1.
word fbits(float f) { return std::bit_cast<word>(f); }

}  // namespace

// A load through A replaces A and leaves B alone, while the loads through a frame word or a global
// push, so the old A moves to B. None of the stores changes a register.
std::vector<Case> indirection_cases() {
  std::vector<Case> t;
  // Through A; data at 5000.
  t.push_back({.name = "RV", .prog = one("RV"), .in = {.a = 5000, .b = 9}, .mem = {{5000, 123}}, .out = {.a = 123, .b = 9}});
  // Opcodes 117 to 122, reading the word at A + n.
  for (int n = 1; n <= 6; n++)
    t.push_back({.name = cat("RV", n), .prog = opnum(116 + n), .in = {.a = 5000, .b = 9},
                 .mem = {{5000 + n, 100 + n}}, .out = {.a = 100 + n, .b = 9}});
  // Opcodes 214 to 218. The address is the frame word plus A: 10 + 5000 = 5010.
  for (int n = 3; n <= 7; n++)
    t.push_back({.name = cat("RVP", n), .prog = opnum(211 + n), .in = {.a = 5000, .b = 9},
                 .mem = {{2000 + n, 10}, {5010, 200 + n}}, .out = {.a = 200 + n, .b = 9}});
  // The frame word is signed: 5010 - 10 = 5000.
  t.push_back({.name = "RVP3 negative offset", .prog = one("RVP3"), .in = {.a = 5010},
               .mem = {{2003, -10}, {5000, 321}}, .out = {.a = 321}});
  // A is the address and B the value, and both are kept.
  t.push_back({.name = "ST", .prog = one("ST"), .in = {.a = 5000, .b = 42}, .out = {.a = 5000, .b = 42},
               .want = {{5000, 42}}});
  // Opcodes 149 to 151, storing at A + n.
  for (int n = 1; n <= 3; n++)
    t.push_back({.name = cat("ST", n), .prog = opnum(148 + n), .in = {.a = 5000, .b = 40 + n},
                 .out = {.a = 5000, .b = 40 + n}, .want = {{5000 + n, 40 + n}}});
  // Opcodes 152 to 154. The frame word 7 is added to A, so B lands in word 5007.
  for (int n = 3; n <= 5; n++)
    t.push_back({.name = cat("STP", n), .prog = opnum(149 + n), .in = {.a = 5000, .b = 50 + n},
                 .mem = {{2000 + n, 7}}, .out = {.a = 5000, .b = 50 + n}, .want = {{5007, 50 + n}}});

  // Through frame words: push W[P!n + k].
  struct LK {
    // k is the offset added to the pointer, and first to last is the range of frame slots that
    // have an opcode of their own.
    int k, first, last, base;  // base: opcode of n = first
  };
  const LK lks[] = {{0, 3, 12, 227}, {1, 3, 6, 243}, {2, 3, 5, 247}, {3, 3, 4, 250}, {4, 3, 4, 252}};
  for (auto& f : lks)
    for (int n = f.first; n <= f.last; n++) {
      // L1P5, for example, is 243 + (5 - 3) = 245. The stored value 600 + op differs for each
      // opcode, so decoding to the wrong k or n gives a wrong number.
      int op = f.base + (n - f.first);
      t.push_back({.name = cat("L", f.k, "P", n), .prog = opnum(op),
                   .in = {.a = 5}, .mem = {{2000 + n, 5000}, {5000 + f.k, 600 + op}},
                   .out = {.a = 600 + op, .b = 5}});
    }
  // Stores exist only for slots 3 and 4: opcodes 219 and 220 for offset 0, then 221 and 222 for
  // offset 1.
  const LK sts[] = {{0, 3, 4, 219}, {1, 3, 4, 221}};
  for (auto& f : sts)
    for (int n = f.first; n <= f.last; n++) {
      int op = f.base + (n - f.first);
      t.push_back({.name = cat("ST", f.k, "P", n), .prog = opnum(op),
                   .in = {.a = 700 + op, .b = 9}, .mem = {{2000 + n, 5000}},
                   .out = {.a = 700 + op, .b = 9}, .want = {{5000 + f.k, 700 + op}}});
    }

  // Through globals: G!g holds the word address.
  struct GF {
    const char* suffix;
    int delta;  // opcode offset from the plain form
    int g;
    bool h;
  };
  // The offset is added to the plain opcode, so L0G is 45, L0G1 is 77 and L0GH is 109. The g
  // column holds the full global number, 276 for the second form, although its operand byte is
  // still 20.
  const GF gfs[] = {{"", 0, 20, false}, {"1", 32, 20 + 256, false}, {"H", 64, 900, true}};
  for (auto& f : gfs) {
    // Returns a builder for one opcode in this form. Both captures are by value because the
    // builder runs after the loop has moved on.
    auto prog = [f](int plain) -> P {
      return [f, plain](Code& c) {
        c.op(plain + f.delta);
        if (f.h) c.h(900); else c.byte(20);
      };
    };
    // Plain opcodes 45 to 47. The word at G!g + k is loaded and the old A goes to B.
    for (int k = 0; k <= 2; k++)
      t.push_back({.name = cat("L", k, "G", f.suffix), .prog = prog(45 + k), .in = {.a = 5},
                   .mem = {{3000 + f.g, 5000}, {5000 + k, 800 + k}}, .out = {.a = 800 + k, .b = 5}});
    // The plain opcode 44 comes just before the loads and stores A through the global.
    t.push_back({.name = std::string("S0G") + f.suffix, .prog = prog(44), .in = {.a = 888, .b = 9},
                 .mem = {{3000 + f.g, 5000}}, .out = {.a = 888, .b = 9}, .want = {{5000, 888}}});
  }
  return t;
}

// A byte address is B * 4 + A, and byte 0 is the lowest byte of a word. PBYT writes the low byte
// of C there, and XPBYT does the same with A and B exchanged.
std::vector<Case> byte_cases() {
  std::vector<Case> t;
  // The word holds the bytes 0x41, 0x42, 0x43, 0x44 in address order, so offset 1 gives 0x42.
  t.push_back({.name = "GBYT", .prog = one("GBYT"), .in = {.a = 1, .b = 100, .c = 7}, .mem = {{100, 0x44434241}},
               .out = {.a = 0x42, .b = 100, .c = 7}});
  // 100 * 4 + 5 = 405, which is byte 1 of word 101.
  t.push_back({.name = "GBYT offset past the word", .prog = one("GBYT"), .in = {.a = 5, .b = 100},
               .mem = {{101, 0x0000CD00}}, .out = {.a = 0xCD}});
  // 101 * 4 - 3 = 401, byte 1 of word 100. The offset has to be added before the division into
  // word and byte.
  t.push_back({.name = "GBYT negative offset", .prog = one("GBYT"), .in = {.a = -3, .b = 101},
               .mem = {{100, 0x44434241}}, .out = {.a = 0x42}});
  t.push_back({.name = "GBYT zero-extends", .prog = one("GBYT"), .in = {.a = 3, .b = 100}, .mem = {{100, -1}},
               .out = {.a = 255}});
  // Only 0xFF of 0x1FF is stored, and the other three bytes of the word stay as they were. C
  // itself is not cut.
  t.push_back({.name = "PBYT", .prog = one("PBYT"), .in = {.a = 1, .b = 100, .c = 0x1FF}, .mem = {{100, 0x44434241}},
               .out = {.a = 1, .b = 100, .c = 0x1FF}, .want = {{100, 0x4443FF41}}});
  t.push_back({.name = "XPBYT", .prog = one("XPBYT"), .in = {.a = 100, .b = 1, .c = 0x1FF},
               .mem = {{100, 0x44434241}}, .out = {.a = 100, .b = 1, .c = 0x1FF}, .want = {{100, 0x4443FF41}}});
  // 100 * 4 + 7 = 407 is the top byte of word 101, so storing 0x80 there makes the word negative.
  t.push_back({.name = "PBYT top byte", .prog = one("PBYT"), .in = {.a = 7, .b = 100, .c = 0x80},
               .mem = {{101, 0x00112233}}, .want = {{101, (word)0x80112233}}});
  t.push_back({.name = "ATB", .prog = one("ATB"), .in = {.a = 5, .b = 9, .c = 1}, .out = {.a = 5, .b = 5, .c = 1}});
  t.push_back({.name = "ATC", .prog = one("ATC"), .in = {.a = 5, .b = 9, .c = 1}, .out = {.a = 5, .b = 9, .c = 5}});
  t.push_back({.name = "BTC", .prog = one("BTC"), .in = {.a = 5, .b = 9, .c = 1}, .out = {.a = 5, .b = 9, .c = 9}});
  return t;
}

// SWB searches a table of key and entry pairs laid out as a binary tree, and SWL indexes a plain
// list of entries. Both go to the default entry on a miss and leave A and B alone. The table
// begins at the first even address after the opcode.
std::vector<Case> switch_cases() {
  std::vector<Case> t;
  // SWB at 200: T = 202; n = 3; keys 20, 30, 10 in cases 1, 2, 3 (case 2
  // holds the greater keys, case 3 the smaller ones).
  auto swb = [](Code& c) {
    // Aligning after the opcode at 200 skips byte 201 and puts n at 202. The default entry and the
    // pairs follow directly.
    c.op("SWB").align(2).h(3).entry("dflt").h(20).entry("c20").h(30).entry("c30").h(10).entry("c10");
    c.label("dflt").ins("BRK").label("c20").ins("BRK").label("c30").ins("BRK").label("c10").ins("BRK");
  };
  // 25 and 31 miss inside and beyond the keys. 65536 + 20 has the low half of a valid key but must
  // miss, so the whole of A takes part in the comparison.
  const std::pair<word, const char*> swbs[] = {
      {20, "c20"}, {30, "c30"}, {10, "c10"}, {25, "dflt"}, {-1, "dflt"}, {5, "dflt"}, {31, "dflt"}, {65536 + 20, "dflt"},
  };
  for (auto [a, tgt] : swbs)
    t.push_back({.name = cat("SWB ", a), .prog = swb, .in = {.a = a, .b = 9}, .at = tgt,
                 .out = {.a = a, .b = 9}, .org = 200});
  // The table layout itself: entries at 204 (default), 212 (case 2) and 216 (case 3).
  t.push_back({.name = "SWB table addresses", .prog = swb, .in = {.a = 30}, .at = "c30", .org = 200,
               .extra = [](const Run& r) {
                 // Picks a halfword out of word memory: byte address 202 is word 50 shifted down
                 // by 16. The cast through int16_t keeps the sign, as entries are signed
                 // distances.
                 auto half = [&](int ba) { return (int)(int16_t)(uint16_t)(r.mem[ba / 4] >> (8 * (ba % 4))); };
                 EXPECT_EQ(half(202), 3);
                 // An entry counts from its own address, so 212 plus its value must be the address
                 // of c30.
                 EXPECT_EQ(212 + half(212), (int)r.expect_pc);
               }});
  // The table still contains a pair for 7, and A is 7, so looking at a pair without checking n
  // first would go to x.
  t.push_back({.name = "SWB n 0",
               .prog = [](Code& c) { c.op("SWB").align(2).h(0).entry("dflt").h(7).entry("x").label("dflt").ins("BRK").label("x").ins("BRK"); },
               .in = {.a = 7}, .at = "dflt", .org = 200});
  t.push_back({.name = "SWB odd PC key 65535",
               .prog = [](Code& c) {
                 // With the opcode at 201 the table follows at once at 202. The key must be read
                 // as unsigned, since as a signed halfword it would be -1 and not match.
                 c.op("SWB").align(2).h(1).entry("dflt").h(65535).entry("x").label("dflt").ins("BRK").label("x").ins("BRK");
               },
               .in = {.a = 65535}, .at = "x", .org = 201});
  // A deeper tree: 7 cases in heap order (root 40; greater 60 / smaller 20; ...).
  auto swb7 = [](Code& c) {
    c.op("SWB").align(2).h(7).entry("dflt");
    // Case i has its greater keys under 2i and its smaller keys under 2i + 1. For 30 the search
    // goes from 40 in case 1 to 20 in case 3 and finds it in case 6.
    const int keys[] = {40, 60, 20, 70, 50, 30, 10};
    for (int k : keys) c.h(k).entry(cat("k", k));
    c.label("dflt").ins("BRK");
    for (int k : keys) c.label(cat("k", k)).ins("BRK");
  };
  for (word a : {10, 20, 30, 40, 50, 60, 70})
    t.push_back({.name = cat("SWB deep ", a), .prog = swb7, .in = {.a = a}, .at = cat("k", a)});
  // For 45 the search visits 40, 60 and 50, then needs case 11, which is past n = 7, and so takes
  // the default.
  for (word a : {0, 15, 45, 65, 75, INT_MIN, INT_MAX})
    t.push_back({.name = cat("SWB deep miss ", a), .prog = swb7, .in = {.a = a}, .at = "dflt"});

  // SWL at 301: T = 302; n = 2; entries at 304 (default), 306, 308.
  auto swl = [](Code& c) {
    c.op("SWL").align(2).h(2).entry("dflt").entry("t0").entry("t1");
    c.label("dflt").ins("BRK").label("t0").ins("BRK").label("t1").ins("BRK");
  };
  // The valid values are 0 to n - 1. The negative ones must also miss rather than index in front
  // of the list.
  const std::pair<word, const char*> swls[] = {{0, "t0"}, {1, "t1"}, {2, "dflt"}, {-1, "dflt"}, {INT_MIN, "dflt"}};
  for (auto [a, tgt] : swls) {
    t.push_back({.name = cat("SWL ", a), .prog = swl, .in = {.a = a, .b = 9}, .at = tgt,
                 .out = {.a = a, .b = 9}, .org = 301});
    // From an even address one byte is skipped, and the table lands at 302 just as it does for
    // 301.
    t.push_back({.name = cat("SWL even PC ", a), .prog = swl, .in = {.a = a}, .at = tgt, .org = 300});
  }
  // An entry for 0 is present, but n = 0 leaves no valid value, so even A = 0 goes to the default.
  t.push_back({.name = "SWL n 0", .prog = [](Code& c) { c.op("SWL").align(2).h(0).entry("dflt").entry("t0").label("t0").ins("BRK").label("dflt").ins("BRK"); },
               .in = {.a = 0}, .at = "dflt"});
  return t;
}

// CHGCO copies P!0 into the word that G!7 points to, puts P!4 into G!7, and takes the new P from
// the word P!4 points to: 12000 / 4 = 3000. MDIV takes three arguments from P!3 to P!5, leaves the
// quotient in A and the remainder in G!10, and returns to its caller.
std::vector<Case> frame_cases() {
  std::vector<Case> t;
  // CHGCO with G!7 = 5000, P!0 = 8000, P!4 = 6000, W[6000] = 12000.
  t.push_back({.name = "CHGCO", .prog = one("CHGCO"), .in = {.a = 99, .b = 9},
               .mem = {{3007, 5000}, {2000, 8000}, {2001, 1001}, {2003, 99}, {2004, 6000}, {6000, 12000}},
               .out = {.a = 99, .b = 9, .p = 3000}, .want = {{5000, 8000}, {3007, 6000}}});
  // MDIV: the product is exact in 64 bits; the call returns like RTN.
  struct Md {
    word a, b, c, quot, rem;
  };
  // The quotient is cut to 32 bits: 10000000000 / 3 is 3333333333, which appears as -961633963
  // with remainder 1. A zero divisor acts as 1 and does not stop the machine. Quotients truncate
  // toward zero, so -7 by 2 gives -3 and -1.
  const Md mds[] = {
      {100000, 100000, 3, -961633963, 1},
      {100000, 100000, 0, 1410065408, 0},
      {-7, 1, 2, -3, -1},
      {7, 1, -2, -3, 1},
      {INT_MIN, -1, -1, INT_MIN, 0},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0},
      {0x40000000, 8, 3, (word)0xAAAAAAAA, 2},
  };
  // The instruction does not fall through: the saved return address 1100 becomes PC and 4 * 1900
  // becomes P = 1900.
  for (auto& m : mds)
    t.push_back({.name = cat("MDIV ", m.a, " ", m.b, " ", m.c),
                 .prog = [](Code& c) { c.ins("MDIV").pad_to(1100).label("end").ins("BRK"); },
                 .in = {.a = 5, .b = 6},
                 .mem = {{2000, 4 * 1900}, {2001, 1100}, {2003, m.a}, {2004, m.b}, {2005, m.c}},
                 .out = {.a = m.quot, .b = 6, .p = 1900}, .want = {{3010, m.rem}}});
  return t;
}

// A field is given by its length and its shift from the low end of the word at A. Length 0, or one
// too large to fit, means all bits from the shift upward. SELLD reads the field and SELST combines
// it with B and writes it back.
std::vector<Case> field_cases() {
  std::vector<Case> t;
  struct Ld {
    int len, sh;
    word w, res;
  };
  // The shift copies the sign bit down before the mask is applied: INT_MIN shifted by 28 with
  // length 0 is -8. A shift of 32 or more leaves only copies of the sign, so -5 gives -1 at full
  // width and 15 when cut to four bits.
  const Ld lds[] = {
      {4, 8, (word)0xFFFFF2FF, 2},
      {0, 28, INT_MIN, -8},
      {0, 0, (word)0x80000001, (word)0x80000001},
      {32, 4, INT_MIN, (word)0xF8000000},
      {200, 0, 0x1234, 0x1234},
      {0, 32, -5, -1},
      {0, 40, 5, 0},
      {4, 40, -5, 15},
      {31, 0, -1, INT_MAX},
      {1, 31, INT_MIN, 1},
  };
  // The value replaces the address in A without a push, and the word in memory stays as it was.
  for (auto& x : lds)
    t.push_back({.name = cat("SELLD ", x.len, " ", x.sh),
                 .prog = one("SELLD", {x.len, x.sh}), .in = {.a = 5000, .b = 9}, .mem = {{5000, x.w}},
                 .out = {.a = x.res, .b = 9}, .want = {{5000, x.w}}});

  // SELST on the field of 8 bits at bit 8 of 0x12345678 (f = 0x56 = 86).
  struct St {
    int op;
    word b, field;  // new field value (cut to 8 bits)
  };
  // With f = 86, multiplying by 3 gives 258, stored as 2. The right operand is B, so operation 10
  // computes 86 - 100 = -14, stored as 242. Shifts count by the low byte of B: -255 shifts by 1,
  // giving 0xAC, and -1 shifts by 255, giving 0.
  const St sts[] = {
      {0, 0x1AB, 0xAB},        {6, 3, (86 * 3) & 255},  {7, 5, 17},        {7, -5, (-17) & 255},
      {8, 5, 1},               {8, -5, 1},              {9, 3, 89},        {10, 100, (86 - 100) & 255},
      {11, 1, 0xAC},           {11, 32, 0},             {11, -255, 0xAC},  {11, -1, 0},
      {12, 2, 21},             {12, 33, 0},             {12, -254, 21},    {13, 0x0F, 0x06},
      {14, 0x0F, 0x5F},        {15, 0x0F, 0xA6},        {16, 0x0F, 0x59},
  };
  // The expected word has the bits outside 8 to 15 unchanged. A and B are kept.
  for (auto& x : sts)
    t.push_back({.name = cat("SELST ", x.op, " ", x.b),
                 .prog = one("SELST", {x.op, 8, 8}), .in = {.a = 5000, .b = x.b}, .mem = {{5000, 0x12345678}},
                 .out = {.a = 5000, .b = x.b}, .want = {{5000, (word)(0x12340078 | (x.field << 8))}}});
  // Sub-operation 1: the word at B + f.
  t.push_back({.name = "SELST 1", .prog = one("SELST", {1, 8, 8}), .in = {.a = 5000, .b = 4000},
               .mem = {{5000, 0x12345678}, {4086, 0x199}}, .want = {{5000, 0x12349978}}});
  // 15 + 3 = 18, of which four bits keep 2. The carry must not reach bit 12.
  t.push_back({.name = "SELST 9 cuts to width", .prog = one("SELST", {9, 4, 8}), .in = {.a = 5000, .b = 3},
               .mem = {{5000, 0x00000F00}}, .want = {{5000, 0x00000200}}});
  // Length 0 at shift 28 selects the top four bits. They hold 8, and adding 1 makes 9, hence
  // 0x90000000.
  t.push_back({.name = "SELST 9 len 0 unsigned", .prog = one("SELST", {9, 0, 28}), .in = {.a = 5000, .b = 1},
               .mem = {{5000, INT_MIN}}, .want = {{5000, (word)0x90000000}}});
  // Only 28 bits lie above the shift, so the top digit of B is lost and the low digit 8 of the old
  // word is kept.
  t.push_back({.name = "SELST len 40 full width", .prog = one("SELST", {0, 40, 4}), .in = {.a = 5000, .b = (word)0xABCDEF01},
               .mem = {{5000, 0x12345678}}, .want = {{5000, (word)0xBCDEF018}}});
  // The shift puts the field outside the word, so no bit may change. A host shift by 40 would be
  // undefined in C++ and has to be avoided.
  t.push_back({.name = "SELST sh 40 changes nothing", .prog = one("SELST", {0, 4, 40}), .in = {.a = 5000, .b = -1},
               .mem = {{5000, 0x12345678}}, .out = {.a = 5000}, .want = {{5000, 0x12345678}}});
  t.push_back({.name = "SELST len 0 sh 32 changes nothing", .prog = one("SELST", {0, 0, 32}), .in = {.a = 5000, .b = -1},
               .mem = {{5000, 0x12345678}}, .want = {{5000, 0x12345678}}});
  // Numbers above 16 have no operation: the word is left alone and A becomes 0.
  for (int op : {17, 200, 255})
    t.push_back({.name = cat("SELST ", op, " stores nothing"), .prog = one("SELST", {op, 8, 8}),
                 .in = {.a = 5000, .b = 3}, .mem = {{5000, 0x12345678}}, .out = {.a = 0, .b = 3},
                 .want = {{5000, 0x12345678}}});
  // The stop comes before the store, with PC still at the instruction and the word and registers
  // unchanged.
  for (int op : {7, 8})
    t.push_back({.name = cat("SELST ", op, " by zero"), .prog = [op](Code& c) { c.label("op").ins("SELST", {op, 8, 8}); },
                 .in = {.a = 5000, .b = 0}, .mem = {{5000, 0x12345678}}, .rc = rc_divzero, .at = "op",
                 .out = {.a = 5000, .b = 0}, .want = {{5000, 0x12345678}}});
  // Single precision on the whole word (len 0, sh 0).
  struct Fl {
    int op;
    float f, b, res;
  };
  // The stored word is the left operand, so operation 5 gives 1.5 - 2 = -0.5. Unlike the integer
  // operations, dividing by 0.0 gives an infinity and the run goes on. The sum of 3.0e38 and
  // itself exceeds the largest float and also becomes infinite.
  const Fl fls[] = {
      {2, 1.5f, 2.0f, 3.0f}, {3, 1.5f, 2.0f, 0.75f}, {4, 1.5f, 2.0f, 3.5f}, {5, 1.5f, 2.0f, -0.5f},
      {3, 1.5f, 0.0f, INFINITY}, {3, -1.5f, 0.0f, -INFINITY}, {4, 3.0e38f, 3.0e38f, INFINITY},
      {4, 1.0f, 1.0e-8f, 1.0f},  // rounds to nearest
  };
  // Operands and results are compared as bit patterns, so a result that is off by one rounding
  // step fails.
  for (auto& x : fls)
    t.push_back({.name = cat("SELST float ", x.op, " ", x.f, " ", x.b),
                 .prog = one("SELST", {x.op, 0, 0}), .in = {.a = 5000, .b = fbits(x.b)}, .mem = {{5000, fbits(x.f)}},
                 .want = {{5000, fbits(x.res)}}});
  // Many bit patterns are NaNs, so the result is tested with isnan instead of being compared with
  // one fixed word.
  t.push_back({.name = "SELST float 0 over 0 is NaN", .prog = one("SELST", {3, 0, 0}), .in = {.a = 5000, .b = fbits(0.0f)},
               .mem = {{5000, fbits(0.0f)}},
               .extra = [](const Run& r) { EXPECT_TRUE(std::isnan(std::bit_cast<float>(r.mem[5000]))); }});
  return t;
}

std::vector<Case> control_cases() {
  std::vector<Case> t;
  // FLTOP: no push; doflt gives 0 for every defined sub-operation.
  t.push_back({.name = "FLTOP 0", .prog = one("FLTOP", {0}), .in = {.a = 5, .b = 9}, .out = {.a = -1, .b = 9}});
  // This sub-operation is given a second operand byte, which must be consumed and not run as the
  // next opcode.
  t.push_back({.name = "FLTOP 1", .prog = one("FLTOP", {1, 0x80}), .in = {.a = 5, .b = 9}, .out = {.a = 0, .b = 9}});
  // Number 2 is left out here because it belongs to the undefined ones below.
  for (int x : {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})
    t.push_back({.name = cat("FLTOP ", x), .prog = one("FLTOP", {x}), .in = {.a = 5, .b = 9},
                 .out = {.a = 0, .b = 9}});
  // An undefined number stops the run at the FLTOP itself, before A is changed.
  for (int x : {2, 18, 100, 255})
    t.push_back({.name = cat("FLTOP ", x, " undefined"), .prog = [x](Code& c) { c.label("op").ins("FLTOP", {x}); },
                 .in = {.a = 5, .b = 9}, .rc = rc_sigint, .at = "op", .out = {.a = 5, .b = 9}});
  t.push_back({.name = "BRK", .prog = [](Code&) {}, .in = {.a = 5, .b = 9}, .out = {.a = 5, .b = 9}});
  t.push_back({.name = "NOP", .prog = one("NOP"), .in = {.a = 5, .b = 9, .c = 1}, .out = {.a = 5, .b = 9, .c = 1}});
  // The NOP in front moves the bad opcode to 1001, so the reported PC can be told apart from the
  // starting address.
  for (int op : {0, 223})
    t.push_back({.name = cat("opcode ", op), .prog = [op](Code& c) { c.ins("NOP").label("op").op(op); },
                 .in = {.a = 5, .b = 9}, .rc = rc_badop, .at = "op", .out = {.a = 5, .b = 9}});
  return t;
}

}  // namespace vt
