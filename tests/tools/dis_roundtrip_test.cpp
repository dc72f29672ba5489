// The disassembler's output is assembler source that gives back the same
// sections: for every opcode, for switch tables, pools and data, and for
// arbitrary bytes. And it shows code as code, with labels and tables.
#include <random>

#include "tests/tools/asmtest.h"

namespace {

// Disassembles words and assembles the result again.
std::vector<uint32_t> roundtrip(const std::vector<uint32_t>& words, std::string* text = nullptr) {
  std::string dis = disassemble_section(words, 1);
  if (text) *text = dis;
  AsmResult r = assemble_source(dis, "dis.oms");
  EXPECT_TRUE(r.ok) << r.error_text() << dis;
  if (!r.ok || r.sections.size() != 1) return {};
  return r.sections[0].words;
}

// One instance of every opcode with a typical operand.
std::string instance(int op) {
  std::string m = mnemonic(op);
  bool g1 = m.size() > 2 && m.compare(m.size() - 2, 2, "G1") == 0;
  switch (opforms[op]) {
    case OpForm::None: return m;
    case OpForm::B: return m + (g1 ? " 300" : " 7");
    case OpForm::H: return m + " 300";
    case OpForm::W: return m + " -5";
    case OpForm::Rel: case OpForm::Ind: return m + " t";
    case OpForm::Flt: return "FLTOP 1, -3";
    case OpForm::SelLd: return m + " 4, 8";
    case OpForm::SelSt: return m + " 9, 4, 8";
    case OpForm::Swb: return m + " t, 5: t, 1: start, 9: t";
    case OpForm::Swl: return m + " t, start, t";
  }
  return m;
}

TEST(DisRoundTrip, EveryOpcode) {
  for (int op = 1; op < 256; op++) {
    std::string m = mnemonic(op);
    SCOPED_TRACE(m);
    for (int far = 0; far < 2; far++) {
      std::string src = ".entry 1, start\nstart: " + instance(op) + "\nRTN\n" + (far ? ".space 400\n" : "") +
                        "t: RTN\n";
      AsmResult r = asm_ok(src);
      ASSERT_TRUE(r.ok);
      std::string text;
      EXPECT_EQ(roundtrip(r.sections[0].words, &text), r.sections[0].words) << text;
      // Decoded as an instruction, not left as data.
      std::string shown = m;
      if (opforms[op] == OpForm::Rel && far) shown += "$";
      EXPECT_NE(text.find("  " + shown + " "), std::string::npos) << text;
    }
  }
}

TEST(DisRoundTrip, LabelsTablesAndData) {
  const char* src =
      ".global fn = 150\n"
      ".entry fn\n"
      "start:  LP3\n"
      "        JEQ0 zero\n"
      "        SWB dflt, 30: c3, 10: c1, 20: c2\n"
      "zero:   SWL dflt, c1, c2, c3\n"
      "c1:     LL w\n"
      "        RTN\n"
      "c2:     LLL msg\n"
      "        RTN\n"
      "c3:     J far\n"
      "dflt:   LIT 70000\n"
      "        RTN\n"
      "        .align 4\n"
      "w:      .word 1234\n"
      "msg:    .string \"hello\"\n"
      "        .space 300\n"
      "far:    LF$ w\n"
      "        RTN\n";
  AsmResult r = asm_ok(src);
  ASSERT_TRUE(r.ok);
  std::string text;
  EXPECT_EQ(roundtrip(r.sections[0].words, &text), r.sections[0].words);
  for (const char* want : {".entry 150, L0004", "JEQ0 L", "SWB L", "10: L", "20: L", "30: L", "SWL L", "LL L",
                           ".word 1234", ".string \"hello\"", ".space ", "J$ [L", "LF$ [L", ".rel L", "LW 70000"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(DisRoundTrip, SwbStoredInAnotherOrderIsKept) {
  // Keys 20 then 10: not the tree the assembler builds from the sorted keys
  // (10 at the root, 20 as its greater case), so it is written as stored.
  AsmResult r = asm_ok("SWB.tree d, 20: b, 10: a\nd: RTN\na: L1\nb: L2\n");
  ASSERT_TRUE(r.ok);
  std::string text;
  EXPECT_EQ(roundtrip(r.sections[0].words, &text), r.sections[0].words);
  EXPECT_NE(text.find("SWB.tree"), std::string::npos) << text;
  r = asm_ok("SWB d, 10: a, 20: b\nd: RTN\na: L1\nb: L2\n");
  EXPECT_EQ(roundtrip(r.sections[0].words, &text), r.sections[0].words);
  EXPECT_EQ(text.find("SWB.tree"), std::string::npos) << text;
}

TEST(DisRoundTrip, GlobalTableForms) {
  for (const char* src : {".entry 3, b\n.entry 9, a\na: RTN\nb: RTN\n", ".maxglobal 400\nRTN\n",
                          ".entry 2, a\n.maxglobal 40\nRTN\na: RTN\n", ".section\n"}) {
    SCOPED_TRACE(src);
    AsmResult r = asm_ok(src);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(roundtrip(r.sections[0].words), r.sections[0].words);
  }
}

// Arbitrary bytes in a well-formed section: whatever the guess between code
// and data, the output gives the same bytes back.
TEST(DisRoundTrip, RandomBytes) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; round++) {
    uint32_t n = 3 + rng() % 120;
    std::vector<uint32_t> w(n);
    for (auto& x : w) x = rng();
    // Bias some words towards small values and zero bytes, as real code has.
    for (auto& x : w)
      if (rng() % 3 == 0) x &= 0x00FF00FF;
    // A global table with a few entries somewhere in the code.
    uint32_t npairs = rng() % 3;
    if (n < 4 + 2 * npairs) npairs = 0;
    uint32_t t = n - 2 - 2 * npairs;
    w[t] = 0;
    uint32_t high = 0;
    for (uint32_t i = 0; i < npairs; i++) {
      uint32_t g = 1 + i * 7 + rng() % 5;
      w[t + 1 + 2 * i] = g;
      w[t + 2 + 2 * i] = t > 1 ? 4 + rng() % (4 * t - 4) : 4;
      high = std::max(high, g);
    }
    w[n - 1] = high + rng() % 2;
    w[0] = n;
    if (t <= 1) continue;
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text;
    EXPECT_EQ(roundtrip(w, &text), w) << text;
  }
}

// Random instruction streams: mostly decoded as code, and given back.
TEST(DisRoundTrip, RandomInstructionStreams) {
  std::mt19937 rng(777);
  for (int round = 0; round < 100; round++) {
    std::string src = ".entry 1, L0\n";
    int count = 5 + rng() % 60;
    for (int i = 0; i < count; i++) {
      int op;
      do op = 1 + rng() % 255;
      while (op == op_MW);
      std::string m = mnemonic(op);
      std::string line = "L" + std::to_string(i) + ": ";
      int target = rng() % count;
      switch (opforms[op]) {
        case OpForm::None: line += m; break;
        case OpForm::B: line += m + " " + std::to_string((m.size() > 2 && m.substr(m.size() - 2) == "G1" ? 256 : 0) + rng() % 256); break;
        case OpForm::H: line += m + " " + std::to_string(rng() % 65536); break;
        case OpForm::W: line += m + " " + std::to_string((int32_t)rng()); break;
        case OpForm::Rel: case OpForm::Ind: line += m + " L" + std::to_string(target); break;
        case OpForm::Flt: line += "FLTOP " + std::to_string(rng() % 20) ; if (line.back() == '1' && line[line.size() - 2] == ' ') line += ", 5"; break;
        case OpForm::SelLd: line += m + " " + std::to_string(rng() % 33) + ", " + std::to_string(rng() % 33); break;
        case OpForm::SelSt: line += m + " " + std::to_string(rng() % 20) + ", 4, 8"; break;
        case OpForm::Swb: line += m + " L" + std::to_string(target) + ", 3: L0, 1: L" + std::to_string(target); break;
        case OpForm::Swl: line += m + " L" + std::to_string(target) + ", L0"; break;
      }
      src += line + "\n";
      if (rng() % 10 == 0) src += ".space " + std::to_string(rng() % 200) + "\n";
    }
    SCOPED_TRACE(src);
    AsmResult r = asm_ok(src);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(roundtrip(r.sections[0].words), r.sections[0].words);
  }
}

TEST(DisRoundTrip, SegmentFilesOfBothKinds) {
  AsmResult r = asm_ok(".section one\nx: J x\n.section two\n.entry 4\nRTN\n");
  ASSERT_TRUE(r.ok);
  auto words = section_words(r.sections);
  for (const std::string& file : {segment_text(words), segment_binary(words),
                                  "# a comment line\n3EA\n" + segment_text(words)}) {
    std::vector<std::vector<uint32_t>> back;
    std::string err;
    ASSERT_TRUE(read_segment(file, back, err)) << err;
    EXPECT_EQ(back, words);
    AsmResult again = assemble_source(disassemble(back), "dis.oms");
    ASSERT_TRUE(again.ok) << again.error_text();
    EXPECT_EQ(section_words(again.sections), words);
  }
}

TEST(DisRoundTrip, MalformedSegmentFilesAreRefused) {
  std::vector<std::vector<uint32_t>> back;
  std::string err;
  EXPECT_FALSE(read_segment("3E9\n", back, err));
  EXPECT_EQ(err, "unknown item type 3E9 at byte 4");
  EXPECT_FALSE(read_segment(std::string("BB8\n\x05\x00\x00\x00\x01\x00\x00\x00", 12), back, err));
  EXPECT_FALSE(read_segment("3E8\nFFFFFFFF\n", back, err));
  EXPECT_FALSE(read_segment(std::string("BB8\n\x01\x00", 6), back, err));
  // A number running into the end of the file reads as FFFFFFFF, as the
  // loader reads it.
  ASSERT_TRUE(read_segment("3E8\n1\n1", back, err)) << err;
  EXPECT_EQ(back, (std::vector<std::vector<uint32_t>>{{0xFFFFFFFFu}}));
  // Sections that are not well-formed are still shown, without crashing.
  for (auto w : std::vector<std::vector<uint32_t>>{{}, {1}, {7, 1, 2}, {4, 0x12345678, 5, 6}, {3, 0, 9}}) {
    std::string text = disassemble_section(w, 1);
    EXPECT_FALSE(text.empty());
  }
}

}  // namespace
