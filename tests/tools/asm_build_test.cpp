// Items made through the builder: their printed text assembles to the same
// words as the items themselves (every kind a program can make, and jumps
// far enough to need "$" entries and pools), and a label that is used but
// never placed, or placed twice, is an error rather than a guess.
#include <gtest/gtest.h>

#include <tuple>

#include "tools/asm/build.h"
#include "vm/opcodes.h"

namespace {

// A program with every kind of item, and a loop long enough that its jumps
// go through "$" entries.
omasm_build::Program every_kind(int filler) {
  omasm_build::Program p;
  p.section = "b";
  int start = p.new_label('L', 0), done = p.new_label('L', 1), a = p.new_label('L', 2), b = p.new_label('L', 3);
  int str = p.new_label('S', 0), data = p.named_label("V_data");
  omasm_build::Code& c = p.code;
  c.note("every kind", true);
  c.label(start);
  c.op(op_L0 + 3);
  c.note("a note after an item", false);
  c.op(opcode_of("LG1"), 300);  // a global form with its number
  c.op(op_LW, -5);
  c.op(op_LW, 4294967295LL);  // a word beyond a signed 32-bit number
  c.swl(done, {a, b, a});
  c.label(a);
  c.op_label(opcode_of("JNE0"), b);  // forward, across the filler
  for (int i = 0; i < filler; i++) c.op(op_NOP);
  c.swb(done, {{7, a}, {1000, b}, {3, done}});
  c.label(b);
  c.op_label(op_JEQ0, start);
  c.op_label(op_LLL, str);
  c.op_label(op_LL, data);
  c.label(done);
  c.op(op_RTN);
  c.label(str);
  c.string("a \"quoted\" \\ string\n\x01");
  c.align(4);
  c.label(data);
  c.words({1, -1, 0x7FFFFFFF, -2147483648LL});
  c.space(6);
  c.entry(310, start);
  c.maxglobal(320);
  return p;
}

TEST(AsmBuild, PrintedTextAssemblesToTheSameWords) {
  for (int filler : {0, 200, 700}) {
    omasm_build::Program p = every_kind(filler);
    std::string text = p.text();
    AsmResult direct = p.assemble("b.oms");
    ASSERT_TRUE(direct.ok) << direct.error_text();
    AsmResult again = assemble_source(text, "b.oms");
    ASSERT_TRUE(again.ok) << again.error_text() << text;
    EXPECT_EQ(section_words(direct.sections), section_words(again.sections)) << "filler " << filler << "\n" << text;
  }
}

// Forward jumps whose targets lie at the edge of a short jump's reach, and
// switch tables ahead of their cases: the first pass guesses where those
// labels lie, and the bytes must come out as the text's.
TEST(AsmBuild, ForwardJumpsAtTheEdgeOfReach) {
  for (int gap = 100; gap <= 140; gap++) {
    omasm_build::Program p;
    p.section = "b";
    int top = p.new_label('L', 0), near = p.new_label('L', 1), far = p.new_label('L', 2), str = p.new_label('S', 0);
    omasm_build::Code& c = p.code;
    c.label(top);
    c.op_label(op_JEQ0, near);
    c.op_label(op_J, far);
    c.swl(far, {near, far});
    c.op_label(op_LLL, str);
    for (int i = 0; i < gap; i++) c.op(op_NOP);
    c.label(near);
    c.op(op_NOP);
    c.label(far);
    c.op_label(opcode_of("JNE0"), top);
    c.op(op_RTN);
    c.label(str);
    c.string("s");
    std::string text = p.text();
    AsmResult direct = p.assemble("b.oms");
    ASSERT_TRUE(direct.ok) << direct.error_text();
    AsmResult again = assemble_source(text, "b.oms");
    ASSERT_TRUE(again.ok) << again.error_text();
    EXPECT_EQ(section_words(direct.sections), section_words(again.sections)) << "gap " << gap << "\n" << text;
  }
}

TEST(AsmBuild, LabelsMustBePlacedOnce) {
  struct Case {
    const char* name;
    bool place_twice;
    const char* error;
  };
  const Case cases[] = {
      {"used, never placed", false, "undefined symbol 'L7'"},
      {"placed twice", true, "label 'L7' placed twice"},
  };
  for (const Case& k : cases) {
    omasm_build::Program p;
    int l = p.new_label('L', 7);
    p.code.op_label(op_J, l);
    if (k.place_twice) {
      p.code.label(l);
      p.code.op(op_RTN);
      p.code.label(l);
    }
    p.code.op(op_RTN);
    AsmResult r = p.assemble("b.oms");
    EXPECT_FALSE(r.ok) << k.name;
    EXPECT_NE(r.error_text().find(k.error), std::string::npos) << k.name << ": " << r.error_text();
  }
}

// Marks are kept beside the items: each takes the offset of the item after
// it (the end, for one after the last), as a label there would; code put
// in at a place goes after the marks made before it and before those made
// later at the same item; appended code brings its marks along. They print
// nothing and change no byte.
TEST(AsmBuild, MarksTakeTheOffsetOfTheNextItem) {
  auto build = [](bool with_marks, std::vector<int>& m) {
    omasm_build::Program p;
    omasm_build::Code& c = p.code;
    auto mark = [&] {
      if (!with_marks) return;
      m.push_back(p.new_mark());
      c.mark(m.back());
    };
    c.op(op_NOP);                              // offset 4
    mark();                                    // m0: 5, before the code put in
    omasm_build::Code::Place at = c.place();
    mark();                                    // m1: after it, 5 + 3
    c.op(op_NOP);
    c.op(op_NOP);
    mark();                                    // m2: the end of the main run, 10
    omasm_build::Code pro;
    pro.op(op_NOP);
    pro.op(op_NOP);
    pro.op(op_NOP);
    c.insert(at, std::move(pro));
    omasm_build::Code more;
    more.op(op_NOP);
    if (with_marks) {
      m.push_back(p.new_mark());               // m3: after the appended item, 11
      more.mark(m.back());
    }
    c.append(std::move(more));
    c.op(op_RTN);
    std::string text = p.text();
    std::vector<int32_t> at_of;
    AsmResult r = p.assemble("b.oms", &at_of);
    EXPECT_TRUE(r.ok) << r.error_text();
    std::vector<std::vector<uint32_t>> words;
    if (r.ok) words = section_words(r.sections);
    return std::make_tuple(text, words, at_of);
  };
  std::vector<int> m, none;
  auto [text, words, at_of] = build(true, m);
  auto [text0, words0, at_of0] = build(false, none);
  EXPECT_EQ(text, text0);
  EXPECT_EQ(words, words0);
  ASSERT_EQ(at_of.size(), 4u);
  EXPECT_EQ(at_of[(size_t)m[0]], 5);
  EXPECT_EQ(at_of[(size_t)m[1]], 8);
  EXPECT_EQ(at_of[(size_t)m[2]], 10);
  EXPECT_EQ(at_of[(size_t)m[3]], 11);
}

}  // namespace
