// What the assembler writes for each operand form, the constant loads,
// expressions, data directives, switch tables and the section frame.
#include <map>

#include "tests/tools/asmtest.h"

namespace {

struct BytesCase {
  const char* src;
  std::vector<uint8_t> bytes;  // code bytes from offset 4, before padding
};

void check_cases(const std::vector<BytesCase>& cases) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(code_of(c.src), padded(c.bytes));
  }
}

TEST(AsmEncoding, OperandForms) {
  check_cases({
      // No operand.
      {"RTN", {0x7B}},
      {"L0\nLM1\nL10", {0x10, 0x0F, 0x1A}},
      {"rtn ; mnemonics in any case", {0x7B}},
      {"MW", {0xDF}},
      // b
      {"LP 200", {0x80, 0xC8}},
      {"L 255", {0x60, 0xFF}},
      {"LM 255", {0x0E, 0xFF}},
      {"K 9", {0x20, 0x09}},
      {"A 0", {0xE0, 0x00}},
      // Globals: the operand is the global number; the "1" forms reach 256..511.
      {"LG 255", {0x30, 0xFF}},
      {"SG 7", {0x31, 0x07}},
      {"LG1 256", {0x50, 0x00}},
      {"LG1 511", {0x50, 0xFF}},
      {"K3G1 300", {0x43, 0x2C}},
      {"LGH 300", {0x70, 0x2C, 0x01}},
      {".global fib = 200\nK4G fib", {0x24, 0xC8}},
      // h
      {"LH 65535", {0x61, 0xFF, 0xFF}},
      {"KH 513", {0x21, 0x01, 0x02}},
      {"SPH 0", {0xA1, 0x00, 0x00}},
      // w
      {"LW -1", {0x62, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"LW 0x7FFFFFFF", {0x62, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"LW 0xFFFFFFFF", {0x62, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"LW -2147483648", {0x62, 0x00, 0x00, 0x00, 0x80}},
      {"AW 0x01020304", {0xE2, 0x04, 0x03, 0x02, 0x01}},
      // d: relative to the operand byte.
      {"x: J x", {0xBA, 0xFF}},
      {"J y\ny: RTN", {0xBA, 0x01, 0x7B}},
      {"LF .+1", {0x0C, 0x00}},
      {"JEQ0 z\nL1\nz: RTN", {0x1E, 0x02, 0x11, 0x7B}},
      // "$" with the entry given: the operand counts halfwords from the
      // operand byte rounded down to even.
      {"J$ [e]\ne: .rel x\nx: RTN", {0xBB, 0x01, 0x02, 0x00, 0x7B}},
      {"RTN\nLF$ [e]\nRTN\ne: .rel .", {0x7B, 0x0D, 0x01, 0x7B, 0x00, 0x00}},
      // FLTOP, SELLD, SELST byte operands.
      {"FLTOP 0", {0x01, 0x00}},
      {"FLTOP 6", {0x01, 0x06}},
      {"FLTOP 1, -3", {0x01, 0x01, 0xFD}},
      {"SELLD 4, 8", {0xFE, 0x04, 0x08}},
      {"SELST 9, 4, 8", {0xFF, 0x09, 0x04, 0x08}},
  });
}

TEST(AsmEncoding, LitPicksTheShortestLoad) {
  check_cases({
      {"LIT 0", {0x10}},
      {"LIT 10", {0x1A}},
      {"LIT 11", {0x60, 0x0B}},
      {"LIT 255", {0x60, 0xFF}},
      {"LIT 256", {0x61, 0x00, 0x01}},
      {"LIT 65535", {0x61, 0xFF, 0xFF}},
      {"LIT 65536", {0x62, 0x00, 0x00, 0x01, 0x00}},
      {"LIT -1", {0x0F}},
      {"LIT 0xFFFFFFFF", {0x0F}},
      {"LIT -2", {0x0E, 0x02}},
      {"LIT -255", {0x0E, 0xFF}},
      {"LIT -256", {0xCE, 0x00, 0x01}},
      {"LIT -65535", {0xCE, 0xFF, 0xFF}},
      {"LIT -65536", {0x62, 0x00, 0x00, 0xFF, 0xFF}},
      {"LIT -2147483648", {0x62, 0x00, 0x00, 0x00, 0x80}},
  });
  // Every value loads as itself: check the encodings by decoding them.
  for (int64_t v : {-65537LL, -65536LL, -300LL, -3LL, 3LL, 12LL, 1000LL, 70000LL, 2147483647LL}) {
    auto b = code_of("LIT " + std::to_string(v));
    ASSERT_FALSE(b.empty());
    int64_t got = 0;
    switch (b[0]) {
      case 0x60: got = b[1]; break;
      case 0x0E: got = -b[1]; break;
      case 0x61: got = b[1] | b[2] << 8; break;
      case 0xCE: got = -(b[1] | b[2] << 8); break;
      case 0x62: got = (int32_t)(b[1] | b[2] << 8 | b[3] << 16 | (uint32_t)b[4] << 24); break;
      default: got = b[0] == 0x0F ? -1 : b[0] - 0x10;
    }
    EXPECT_EQ(got, v);
  }
  // A size that depends on labels settles over the passes.
  auto b = code_of("LIT e - s\ns: .space 300\ne:");
  ASSERT_GE(b.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 3), (std::vector<uint8_t>{0x61, 0x2C, 0x01}));
}

TEST(AsmEncoding, Expressions) {
  check_cases({
      {"LIT 2+3*4", {0x60, 14}},
      {"LIT (2+3)*4", {0x60, 20}},
      {"LIT (1 << 4) | 3", {0x60, 19}},
      {"LIT 0x10 >> 2", {0x14}},
      {"LIT 7 / 2", {0x13}},
      {"LIT -7 / 2", {0x0E, 3}},
      {"LIT 7 % 3", {0x11}},
      {"LIT -7 % 2", {0x0F}},
      {"LIT ~0", {0x0F}},
      {"LIT 6 & 3 ^ 1", {0x12 + 1}},
      {"LIT 'a' - 'A'", {0x60, 32}},
      {"LIT '\\n'", {0x1A}},
      {"LIT '\\''", {0x60, 39}},
      {"LIT 0b1011", {0x60, 11}},
      {"K = 3\nLIT K*K", {0x19}},
      {"LIT N\nN = M + 1\nM = 40", {0x60, 41}},
      // The same definition twice (a file of definitions included twice).
      {"N = 5\nN = 5\nLIT N", {0x15}},
      // Label differences are numbers.
      {"a: RTN\nRTN\nb: LIT b - a", {0x7B, 0x7B, 0x12}},
  });
}

TEST(AsmEncoding, DataDirectives) {
  check_cases({
      {".byte 1, 255, -1, \"ab\"", {1, 255, 255, 'a', 'b'}},
      {".half 0x1234", {0x34, 0x12}},
      {".byte 1\n.half 2", {1, 0, 2, 0}},
      {".word 0x11223344", {0x44, 0x33, 0x22, 0x11}},
      {".byte 9\n.word 1", {9, 0, 0, 0, 1, 0, 0, 0}},
      {".word -1", {255, 255, 255, 255}},
      // Label values are byte offsets from the start of the section.
      {".word lab\nlab: RTN", {8, 0, 0, 0, 0x7B}},
      {".word lab / 4\nlab: RTN", {2, 0, 0, 0, 0x7B}},
      {".word .", {4, 0, 0, 0}},
      // Machine strings: length byte, characters, word-aligned.
      {".string \"hi\"", {2, 'h', 'i'}},
      {".byte 1\n.string \"a\", 10", {1, 0, 0, 0, 2, 'a', 10}},
      {".string \"\"", {0}},
      {".string \"q\\\"\\\\\\x41\"", {4, 'q', '"', '\\', 'A'}},
      {".byte 1\n.align 4", {1, 0, 0, 0}},
      {".byte 1\n.align 2\n.byte 2", {1, 0, 2}},
      {".byte 1\n.align 4, 0xFF", {1, 0xFF, 0xFF, 0xFF}},
      {".align 4\n.byte 3", {3}},
      {".space 3", {0, 0, 0}},
      {".space 2, 7", {7, 7}},
      {".rel x\nx: RTN", {2, 0, 0x7B}},
      {"RTN\nback: RTN\n.rel back", {0x7B, 0x7B, 0xFF, 0xFF}},
      // A label before self-aligning data names the aligned data.
      {"RTN\nw: .word 5\nLF w", {0x7B, 0, 0, 0, 5, 0, 0, 0, 0x0C, 0xFB}},
      // Lists go on after a trailing comma.
      {".byte 1,\n  2,\n  3", {1, 2, 3}},
  });
}

TEST(AsmEncoding, IncludeFiles) {
  std::map<std::string, std::string> files = {
      {"t.oms", ".include \"defs.oms\"\nLIT answer\nK4G fn\n"},
      {"defs.oms", "answer = 42\n.include \"more/g.oms\"\n"},
      {"more/g.oms", ".global fn = 150\n"},
  };
  AsmOptions opt;
  opt.read_file = [&](const std::string& p, std::string& text) {
    auto it = files.find(p);
    if (it == files.end()) return false;
    text = it->second;
    return true;
  };
  AsmResult r = assemble_file("t.oms", opt);
  ASSERT_TRUE(r.ok) << r.error_text();
  EXPECT_EQ(code_bytes(r.sections[0].words), padded({0x60, 42, 0x24, 150}));
  EXPECT_EQ(r.files, (std::vector<std::string>{"t.oms", "defs.oms", "more/g.oms"}));
  EXPECT_EQ(r.globals.at("fn"), 150);
  EXPECT_EQ(r.constants.at("answer"), 42);
  // Include directories are searched after the including file's directory.
  files = {{"src/t.oms", ".include \"inc.oms\"\nLIT v\n"}, {"lib/inc.oms", "v = 7\n"}};
  opt.include_dirs = {"lib"};
  r = assemble_file("src/t.oms", opt);
  ASSERT_TRUE(r.ok) << r.error_text();
  EXPECT_EQ(code_bytes(r.sections[0].words), padded({0x17}));
}

TEST(AsmEncoding, SwitchTables) {
  check_cases({
      // SWL at an even address: a filler byte, then n, default, cases.
      {"SWL d, a, b\nd: RTN\na: L1\nb: L2",
       {0x93, 0x00, 2, 0, 6, 0, 5, 0, 4, 0, 0x7B, 0x11, 0x12}},
      // At an odd address no filler.
      {"RTN\nSWL d\nd: RTN", {0x7B, 0x93, 0, 0, 2, 0, 0x7B}},
      // Keyed SWL cases; the gaps go to the default.
      {"SWL d, 2: a\nd: RTN\na: L1",
       {0x93, 0x00, 3, 0, 8, 0, 6, 0, 4, 0, 3, 0, 0x7B, 0x11}},
      // SWB keys are stored as the search tree of the sorted keys: 20 at the
      // root, 30 (greater) as case 2, 10 (lesser) as case 3.
      {"SWB d, 30: c, 10: a, 20: b\nd: RTN\na: L1\nb: L2\nc: L3",
       {0x92, 0x00, 3, 0, 14, 0, 20, 0, 12, 0, 30, 0, 9, 0, 10, 0, 3, 0, 0x7B, 0x11, 0x12, 0x13}},
      // .tree keeps the written order.
      {"SWB.tree d, 10: a\nd: RTN\na: L1", {0x92, 0x00, 1, 0, 6, 0, 10, 0, 3, 0, 0x7B, 0x11}},
      {"RTN\nSWB d\nd: RTN", {0x7B, 0x92, 0, 0, 2, 0, 0x7B}},
  });
}

// The tree property for many key sets: the search of the interpreter finds
// every key from the root.
TEST(AsmEncoding, SwbTreeIsSearchable) {
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 100}) {
    std::string src = "SWB d";
    for (int k = 0; k < n; k++) src += ", " + std::to_string((k * 37) % 101) + ": d";
    src += "\nd: RTN";
    auto b = code_of(src);
    ASSERT_FALSE(b.empty());
    uint32_t t = 2;  // SWB at offset 4 (even): filler, table at offset 6 = code index 2
    ASSERT_EQ(b[t] | b[t + 1] << 8, n);
    for (int k = 0; k < n; k++) {
      int key = (k * 37) % 101;
      int i = 1;
      bool found = false;
      while (i <= n) {
        int ki = b[t + 4 * i] | b[t + 4 * i + 1] << 8;
        if (ki == key) {
          found = true;
          break;
        }
        i = key > ki ? 2 * i : 2 * i + 1;
      }
      EXPECT_TRUE(found) << "n=" << n << " key=" << key;
    }
  }
}

TEST(AsmEncoding, SectionFrameAndGlobalTable) {
  AsmResult r = asm_ok(".global f = 7\n.entry f\nRTN\n");
  ASSERT_EQ(r.sections.size(), 1u);
  EXPECT_EQ(r.sections[0].words, (std::vector<uint32_t>{6, 0x7B, 0, 7, 4, 7}));
  // Pairs in the order written; the highest number last; .maxglobal raises it.
  r = asm_ok(".section\n.entry 5, a\n.entry 3, b\n.maxglobal 300\na: RTN\nb: RTN\n");
  EXPECT_EQ(r.sections[0].words, (std::vector<uint32_t>{8, 0x7B7B, 0, 5, 4, 3, 5, 300}));
  // No exports: the table is 0 and highest 0.
  r = asm_ok("RTN\n");
  EXPECT_EQ(r.sections[0].words, (std::vector<uint32_t>{4, 0x7B, 0, 0}));
  // One source, several sections; labels are local to their section.
  r = asm_ok(".section one\nx: J x\n.section two\nRTN\nx: J x\n");
  ASSERT_EQ(r.sections.size(), 2u);
  EXPECT_EQ(r.sections[0].name, "one");
  EXPECT_EQ(r.sections[0].labels.at("x"), 4u);
  EXPECT_EQ(r.sections[1].labels.at("x"), 5u);
  EXPECT_EQ(code_bytes(r.sections[1].words), padded({0x7B, 0xBA, 0xFF}));
  // An empty explicit section still makes an item: length, table.
  r = asm_ok(".section\n");
  EXPECT_EQ(r.sections[0].words, (std::vector<uint32_t>{3, 0, 0}));
}

TEST(AsmEncoding, SegmentFileImages) {
  std::vector<std::vector<uint32_t>> s = {{3, 0, 0}, {4, 0xDEADBEEF, 0, 0}};
  EXPECT_EQ(segment_text(s),
            "000003E8\n00000003\n00000003 00000000 00000000\n"
            "000003E8\n00000004\n00000004 DEADBEEF 00000000 00000000\n");
  std::string b = segment_binary({{2, 0x01020304}});
  EXPECT_EQ(b, std::string("00000BB8\n\x02\x00\x00\x00\x02\x00\x00\x00\x04\x03\x02\x01\n", 22));
  // Both read back the same.
  std::vector<std::vector<uint32_t>> back;
  std::string err;
  ASSERT_TRUE(read_segment(segment_text(s) + segment_binary(s), back, err)) << err;
  ASSERT_EQ(back.size(), 4u);
  EXPECT_EQ(back[1], s[1]);
  EXPECT_EQ(back[3], s[1]);
}

}  // namespace
