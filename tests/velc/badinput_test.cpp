// Bad input gets a clear error, never a crash: NUL bytes, invalid UTF-8,
// very long lines, very deep nesting, numbers beyond 32 bits, frames beyond
// the frame instructions' reach.
#include "tests/velc/veltest.h"

namespace {

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

struct BadCase {
  const char* name;
  std::string src;
  const char* first;  // the first line of the messages
};

std::vector<BadCase> bad_cases() {
  std::string deep_parens = "const X = " + std::string(100000, '(') + "1" + std::string(100000, ')') + ";";
  std::string deep_blocks = "fn main() " + std::string(100000, '{') + std::string(100000, '}');
  std::string deep_neg = "const X = " + std::string(100000, '-') + "1;";
  std::string deep_index = "fn main(v) { return v" + [] {
    std::string s;
    for (int i = 0; i < 100000; i++) s += "[0]";
    return s;
  }() + "; }";
  std::string long_sum = "const X = 1" + [] {
    std::string s;
    for (int i = 0; i < 100000; i++) s += "+1";
    return s;
  }() + ";";
  std::string long_string = "const S = \"" + std::string(10 << 20, 'x') + "\";";
  return {
      {"NulByte", std::string("fn main() {\0 }", 14), "t.vel:1:12: error: NUL byte in the source"},
      {"NulInString", std::string("static s = \"a\0b\";", 17), "t.vel:1:14: error: NUL byte in the source"},
      {"InvalidUtf8", "fn main() { \xff }", "t.vel:1:13: error: invalid UTF-8 byte 0xFF"},
      {"InvalidUtf8InComment", "// caf\xc3\n", "t.vel:1:7: error: invalid UTF-8 byte 0xC3"},
      {"OverlongUtf8InString", "static s = \"\xc0\xaf\";", "t.vel:1:13: error: invalid UTF-8 byte 0xC0"},
      {"DeepParentheses", deep_parens, "t.vel:1:267: error: expression nested too deeply (more than 256 levels)"},
      {"DeepBlocks", deep_blocks, "t.vel:1:267: error: blocks nested too deeply (more than 256 levels)"},
      {"DeepPrefix", deep_neg, "t.vel:1:266: error: expression nested too deeply (more than 256 levels)"},
      {"DeepIndexing", deep_index, "t.vel:1:787: error: expression nested too deeply (more than 256 levels)"},
      {"LongChain", long_sum, "t.vel:1:522: error: expression nested too deeply (more than 256 levels)"},
      {"TenMegabyteString", long_string, "t.vel:1:11: error: string of 10485760 bytes: at most 255"},
      {"NumberBeyond32Bits", "const N = 0x1_0000_0000;", "t.vel:1:11: error: number '0x1_0000_0000' does not fit in 32 bits"},
      {"BinaryBeyond32Bits", "const N = 0b" + std::string(33, '1') + ";", "t.vel:1:11: error: number '0b111111111111111111111111111111111' does not fit in 32 bits"},
      {"MalformedNumber", "const N = 12ab;", "t.vel:1:11: error: malformed number '12ab'"},
      {"FrameBeyondReach", "fn main() { var big[65535]; var x = 1; return x; }",
       "t.vel:1:1: error: function 'main' needs 65539 frame words; a frame instruction reaches at most 65536 (words 0 to 65535)"},
      {"LocalVectorTooBig", "fn main() { var v[70000]; }", "t.vel:1:19: error: a local vector takes 1 to 65535 words, not 70000"},
  };
}

TEST(VelBadInput, ClearErrors) {
  for (auto& c : bad_cases()) {
    VelcResult r = velc_compile_source(c.src, "t.vel");
    EXPECT_FALSE(r.ok) << c.name;
    std::string m = r.message_text();
    EXPECT_EQ(first_line(m), c.first) << c.name;
    // A message shows a window of a long line, not the whole line.
    EXPECT_LT(m.size(), 20000u) << c.name;
  }
}

// An error far out on a 10 MB line: the caret still stands under the column,
// inside a window of the line.
TEST(VelBadInput, CaretOnAVeryLongLine) {
  std::string src = "const X = " + std::string(10 << 20, ' ') + "$;";
  VelcResult r = velc_compile_source(src, "t.vel");
  ASSERT_FALSE(r.ok);
  std::string m = r.message_text();
  std::string head = "t.vel:1:" + std::to_string(10 + (10 << 20) + 1) + ": error: ";
  EXPECT_EQ(m.compare(0, head.size(), head), 0) << first_line(m);
  size_t l2 = m.find('\n') + 1, l3 = m.find('\n', l2) + 1;
  std::string line = m.substr(l2, l3 - l2 - 1);
  std::string caret = m.substr(l3, m.find('\n', l3) - l3);
  EXPECT_EQ(line.substr(0, 3), "...");
  ASSERT_LT(caret.size(), line.size());
  EXPECT_EQ(line[caret.size() - 1], '$');
  EXPECT_EQ(caret.back(), '^');
}

// Long else-if chains are a list, not nested statements: they compile at any
// length, and the right arm runs.
TEST(VelBadInput, LongElseIfChain) {
  std::string src = "fn main(x) {\n  if x == 0 { return 0; }";
  for (int i = 1; i < 3000; i++) src += " else if x == " + std::to_string(i) + " { return " + std::to_string(2 * i) + "; }";
  src += "\n  return -1;\n}\n";
  for (bool sup : {true, false}) {
    VelRun r = run_vel(src, sup, 2999);
    ASSERT_TRUE(r.compiled) << first_line(r.messages);
    EXPECT_EQ(r.code, 5998);
  }
  std::string huge = "fn main(x) {\n  if x == 0 { return 0; }";
  for (int i = 1; i < 100000; i++) huge += " else if x == " + std::to_string(i) + " { return 1; }";
  huge += "\n}\n";
  EXPECT_TRUE(velc_compile_source(huge, "t.vel").ok);
}

// Many errors stop at a cap with a message, rather than flooding.
TEST(VelBadInput, ErrorCap) {
  std::string src = "fn main() {";
  for (int i = 0; i < 1000; i++) src += " x = 1;";
  src += " }";
  VelcResult r = velc_compile_source(src, "t.vel");
  EXPECT_FALSE(r.ok);
  EXPECT_LE(r.messages.size(), 110u);
  EXPECT_EQ(r.messages.back().text, "too many errors; stopping here");
}

}  // namespace
