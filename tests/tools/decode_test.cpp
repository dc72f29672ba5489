// The one instruction decoder of the tools and the debugger: lengths and
// operand fields of each form, and instructions cut short by a missing
// byte, which every caller must be able to tell from whole ones.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "vm/decode.h"

namespace {

// Bytes from pc on; -1 stands for a byte that is not at hand, and so does
// every byte after the list.
struct Code {
  uint32_t pc;
  std::vector<int> bytes;
  int operator()(int64_t a) const {
    if (a < pc || a - pc >= (int64_t)bytes.size()) return -1;
    return bytes[(size_t)(a - pc)];
  }
};

int op(const char* name) { return opcode_of(name); }

struct Case {
  const char* what;
  Code code;
  bool whole;
  uint32_t len;
  int32_t value;
  int global;
  int64_t target;
};

TEST(Decode, FormsGiveLengthsAndFields) {
  const Case cases[] = {
      {"global byte form", {0, {op("K4G"), 200}}, true, 2, 200, 200, 0},
      {"G1 form adds 256", {0, {op("K4G1"), 5}}, true, 2, 5, 261, 0},
      {"GH form", {0, {op("LGH"), 0x34, 0x12}}, true, 3, 0x1234, 0x1234, 0},
      {"halfword, no global", {0, {op("LH"), 0x34, 0x12}}, true, 3, 0x1234, -1, 0},
      {"word", {0, {op("KW"), 0xFE, 0xFF, 0xFF, 0xFF}}, true, 5, -2, -1, 0},
      {"NEG names no global", {0, {op("NEG")}}, true, 1, 0, -1, 0},
      {"relative back", {10, {op("J"), 0xFD}}, true, 2, 0xFD, -1, 8},
      {"indirect through its entry", {5, {op("J$"), 2, 0, 0, 0, 0xFE, 0xFF}}, true, 2, 2, -1, 8},
      {"FLTOP 1 takes a signed byte", {0, {op("FLTOP"), 1, 0xFE}}, true, 3, 1, -1, 0},
      {"FLTOP other", {0, {op("FLTOP"), 7}}, true, 2, 7, -1, 0},
      {"SELST", {0, {op("SELST"), 3, 4, 5}}, true, 4, 3, -1, 0},
      // Table at 8: count 2, default +4 (8 + 2 + 4), two cases.
      {"SWL at an odd address", {7, {op("SWL"), 2, 0, 4, 0, 0, 0, 0, 0}}, true, 9, 0, -1, 14},
      // Padding byte at 7, table at 8: count 1, default -2, one key and destination.
      {"SWB at an even address", {6, {op("SWB"), 0, 1, 0, 0xFE, 0xFF, 9, 0, 2, 0}}, true, 10, 0, -1, 8},
      {"word cut short", {0, {op("KW"), 1, 2, 3}}, false, 1, 0, -1, 0},
      {"FLTOP 1 cut short", {0, {op("FLTOP"), 1}}, false, 1, 0, -1, 0},
      {"switch without its default", {1, {op("SWL"), 2, 0}}, false, 1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodedInsn d = decode_insn(c.code, c.code.pc);
    EXPECT_EQ(d.op, c.code.bytes[0]);
    EXPECT_EQ(d.whole, c.whole);
    EXPECT_EQ(d.len, c.len);
    if (!c.whole) continue;
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.global, c.global);
    EXPECT_EQ(d.target, c.target);
  }
}

TEST(Decode, FieldsOfTablesAndEntries) {
  DecodedInsn s = decode_insn(Code{7, {op("SWL"), 2, 0, 4, 0, 0, 0, 0, 0}}, 7);
  EXPECT_EQ(s.entry, 8u);
  EXPECT_EQ(s.cases, 2u);
  DecodedInsn f = decode_insn(Code{0, {op("FLTOP"), 1, 0xFE}}, 0);
  EXPECT_EQ(f.value2, -2);
  DecodedInsn sel = decode_insn(Code{0, {op("SELST"), 3, 4, 5}}, 0);
  EXPECT_EQ(sel.value2, 4);
  EXPECT_EQ(sel.value3, 5);
}

TEST(Decode, MissingBytesAreReported) {
  // No opcode at all.
  EXPECT_EQ(decode_insn(Code{0, {}}, 0).op, -1);
  // A "$" form whose entry is not at hand is itself whole: its length is
  // known, its destination is not.
  DecodedInsn d = decode_insn(Code{5, {op("J$"), 2}}, 5);
  EXPECT_TRUE(d.whole);
  EXPECT_FALSE(d.entry_ok);
  EXPECT_EQ(d.entry, 10u);
  EXPECT_EQ(d.len, 2u);
  // At the top of the address space nothing wraps round to address 0.
  Code low{0, {op("K"), 9}};
  DecodedInsn top = decode_insn([&](int64_t a) { return a == 0xFFFFFFFF ? op("K") : low(a); }, 0xFFFFFFFFu);
  EXPECT_FALSE(top.whole);
}

}  // namespace
