// Error messages: one "file:line:column: message" for each fault, every
// fault of a file reported, and no sections when there is any.
#include <map>

#include "tests/tools/asmtest.h"

namespace {

// Feeds faulty source to the assembler and compares the complete list of error strings, so
// wording, position, count and order all matter. The table-driven tests go through check, which
// assembles each snippet on its own under the name t.oms and compares the strings collected by
// errors_of. The include test instead calls assemble_file with a callback that reads from a map in
// memory. The last test puts several faults into one source to show that an early one does not
// hide those after it.
struct ErrCase {
  const char* src;
  std::vector<std::string> errors;
};

// Keeps the order of r.errors, so comparing the result with a list also checks the order in which
// faults are reported.
std::vector<std::string> errors_of(const AsmResult& r) {
  std::vector<std::string> v;
  for (auto& e : r.errors) v.push_back(e.str());
  return v;
}

// The name t.oms given here must match the prefix of the expected strings. The checks are EXPECT,
// not ASSERT, so a failing case does not stop the ones after it.
void check(const std::vector<ErrCase>& cases) {
  for (auto& c : cases) {
    // A failure in any case points at the same lines below; the trace tells which source caused
    // it.
    SCOPED_TRACE(c.src);
    AsmResult r = assemble_source(c.src, "t.oms");
    EXPECT_FALSE(r.ok);
    // Holds even when part of the source is good: in "a: RTN\na: RTN" the first line alone would
    // assemble, yet no section may come out.
    EXPECT_TRUE(r.sections.empty());
    EXPECT_EQ(errors_of(r), c.errors);
  }
}

// Columns count from 1, and a fault at the end of a line is placed one past its last character:
// "LIT 1 +" has 7 characters, so the missing expression is at column 8. The hint that a label ends
// in ':' is expected for a word alone on its line, such as loop, but not for "FOO 3", which has an
// operand.
TEST(AsmErrors, MnemonicsDirectivesAndSyntax) {
  check({
      {"FOO 3", {"t.oms:1:1: unknown mnemonic 'FOO'"}},
      {"  loop\n", {"t.oms:1:3: unknown mnemonic 'loop' (a label ends in ':')"}},
      {".bogus 1", {"t.oms:1:1: unknown directive '.bogus'"}},
      {"RTN 5", {"t.oms:1:5: RTN takes no operand"}},
      {"LP", {"t.oms:1:3: LP needs 1 operand"}},
      {"LP 1, 2", {"t.oms:1:5: LP takes one operand, found ','"}},
      {"SELST 1, 2", {"t.oms:1:11: SELST needs 3 operands"}},
      {"LIT (1 + 2", {"t.oms:1:11: expected ')', found end of line"}},
      {"LIT 1 +", {"t.oms:1:8: expected an expression, found end of line"}},
      {"LIT 5 5", {"t.oms:1:7: unexpected number 5 at the end of the statement"}},
      {"LIT 12abc", {"t.oms:1:5: bad number '12abc'"}},
      {"LIT 'ab'", {"t.oms:1:5: character literal needs a closing '"}},
      {".string \"abc", {"t.oms:1:9: string needs a closing \""}},
      {"LIT @", {"t.oms:1:5: unexpected character '@'"}},
      {".string \"\\q\"", {"t.oms:1:9: unknown escape sequence \\q"}},
      {"a$: RTN", {"t.oms:1:1: a name cannot end in $: 'a$'"}},
      {"J [e]\ne: RTN", {"t.oms:1:3: an [entry] operand needs a \"$\" instruction"}},
      {"SWB d, a\nd: RTN\na: RTN", {"t.oms:1:8: an SWB case needs a key: write key: label"}},
      {"SWL d, a, 1: a\nd: RTN\na: RTN", {"t.oms:1:11: SWL cases must be all positional or all written key: label"}},
      {"SWL", {"t.oms:1:4: SWL needs a default label and its cases"}},
      {"", {"t.oms:1:1: nothing to assemble: no section holds code or data"}},
  });
}

// Many cases sit one step outside a limit, such as 256 for a byte operand or 65536 for a halfword.
// Full-word operands accept both signed and unsigned readings, so the first values refused are
// -2147483649 and 4294967296. A repeated SWB key is reported where it occurs again, at column 20,
// not at its first use.
TEST(AsmErrors, OperandsOutOfRangeAreNeverTruncated) {
  check({
      {"LP 256", {"t.oms:1:4: operand 256 out of range 0..255 for LP"}},
      {"LM -1", {"t.oms:1:4: operand -1 out of range 0..255 for LM (LIT loads any value with the shortest form)"}},
      {"LH 65536", {"t.oms:1:4: operand 65536 out of range 0..65535 for LH (LIT loads any value with the shortest form)"}},
      {"LW 0x100000000", {"t.oms:1:4: operand 4294967296 out of range -2147483648..4294967295 for LW"}},
      {"LIT -2147483649", {"t.oms:1:5: operand -2147483649 out of range -2147483648..4294967295 for LIT"}},
      {"LG 256", {"t.oms:1:4: global number 256 out of range 0..255 for LG (LG1 reaches 256..511, LGH 0..65535)"}},
      {"LG1 5", {"t.oms:1:5: global number 5 out of range 256..511 for LG1 (LG reaches 0..255)"}},
      {"K3GH 65536", {"t.oms:1:6: global number 65536 out of range 0..65535 for K3GH"}},
      {"SELLD 256, 0", {"t.oms:1:7: len 256 out of range 0..255 for SELLD"}},
      {"SELST 0, 0, 300", {"t.oms:1:13: sh 300 out of range 0..255 for SELST"}},
      {"FLTOP 256", {"t.oms:1:7: sub-operation 256 out of range 0..255 for FLTOP"}},
      {"FLTOP 1", {"t.oms:1:1: FLTOP 1 needs a second operand, a signed byte"}},
      {"FLTOP 2, 3", {"t.oms:1:10: only FLTOP 1 takes a second operand"}},
      {".byte 256", {"t.oms:1:7: .byte value 256 out of range -128..255"}},
      {".half -32769", {"t.oms:1:7: .half value -32769 out of range -32768..65535"}},
      {".word 0x100000000", {"t.oms:1:7: .word value 4294967296 out of range -2147483648..4294967295"}},
      {".string 256", {"t.oms:1:9: string byte 256 out of range 0..255"}},
      {".align 3", {"t.oms:1:8: .align takes 1, 2 or 4 (a section is only word-aligned when loaded)"}},
      {".align 8", {"t.oms:1:8: .align 8 out of range 1..4"}},
      {".space -1", {"t.oms:1:8: .space count -1 out of range 0..16777216"}},
      {"SWB d, 70000: d\nd: RTN", {"t.oms:1:8: SWB key 70000 out of range 0..65535"}},
      {"SWB d, 1: d, 2: d, 1: d\nd: RTN", {"t.oms:1:20: duplicate SWB key 1"}},
      {".entry 2147483648, a\na: RTN", {"t.oms:1:8: global number 2147483648 out of range 0..2147483647"}},
      {".maxglobal -1\nRTN", {"t.oms:1:12: .maxglobal -1 out of range 0..2147483647"}},
  });
  // 256 characters is one more than the limit. ErrCase stores only the pointer from c_str, so this
  // string must stay alive and unchanged until check returns.
  std::string longstr = ".string \"" + std::string(256, 'x') + "\"";
  check({{longstr.c_str(), {"t.oms:1:1: machine string too long (256 characters; at most 255)"}}});
}

// A clash of names is reported at the later definition, with the earlier position in the text. In
// the circular case, LIT X1 leads to Y1 and back to X1, so the error is at 2:6, where the
// definition of Y1 names X1. In the last .entry case, a stands after the final RTN and so marks no
// code.
TEST(AsmErrors, SymbolsAndLabels) {
  check({
      {"J nowhere", {"t.oms:1:3: undefined symbol 'nowhere'"}},
      {"LIT N", {"t.oms:1:5: undefined symbol 'N'"}},
      {"a: RTN\na: RTN", {"t.oms:2:1: duplicate label 'a' (first defined at t.oms:1:1)"}},
      {"N = 1\nN = 2\nRTN", {"t.oms:2:1: duplicate definition of 'N' (first defined at t.oms:1:1)"}},
      {"N = 1\nN: RTN", {"t.oms:2:1: label 'N' has the name of a constant defined at t.oms:1:1"}},
      {".global g = 1\ng: RTN", {"t.oms:2:1: label 'g' has the name of a global defined at t.oms:1:9"}},
      {".section\na: RTN\n.section\nJ a",
       {"t.oms:4:3: label 'a' belongs to section 1; labels are local to their section"}},
      {"L lab\nlab: RTN", {"t.oms:1:3: operand of L must be a number, not an address"}},
      {"J 5", {"t.oms:1:3: target of J must be an address (a label, or . plus a number), not the number 5"}},
      {"LIT 1/0", {"t.oms:1:6: division by zero"}},
      {"LIT 1 << 64", {"t.oms:1:7: shift count 64 out of range 0..63"}},
      {"X1 = Y1\nY1 = X1\nLIT X1", {"t.oms:2:6: 'X1' is defined in terms of itself"}},
      {"N = .\nLIT N", {"t.oms:1:5: '.' (this address) cannot be used here"}},
      {".space e - s\ns: RTN\ne: RTN", {"t.oms:1:8: .space count may not depend on labels"}},
      {".entry 5, a\n.entry 5, a\na: RTN", {"t.oms:2:1: global 5 already has an entry in this section (at t.oms:1:1)"}},
      {".entry 5, a\nRTN\na:", {"t.oms:1:11: entry of global 5 lies outside the section's code"}},
      {".global g = lab\nlab: RTN\nLG g", {"t.oms:3:4: global 'g' must be a number, not an address"}},
  });
}

// The distances include the bytes between base and target. For "J far" the entry itself takes 2
// bytes before the 40000 of space, hence 40002. For "J$ [e]" at byte 4, the operand at 5 counts
// from the even address 4 and e is at 4 + 2 + 600 = 606, hence 602. In the odd-address case, J$
// fills bytes 4 and 5 and .byte fills 6, which leaves e at 7.
TEST(AsmErrors, OutOfReach) {
  check({
      {"J far\n.space 40000\nfar: RTN",
       {"t.oms:1:3: target of J is out of reach of its \"$\" entry (40002 bytes from the entry; the reach is "
        "-32768..32767)"}},
      {"J$ [e]\n.space 600\ne: .rel x\nx: RTN",
       {"t.oms:1:4: entry of J$ out of reach (602 bytes from the operand; the reach is 0..510, forward)"}},
      {"RTN\nRTN\ne: .rel x\nJ$ [e]\nx: RTN",
       {"t.oms:4:4: entry of J$ out of reach (-2 bytes from the operand; the reach is 0..510, forward)"}},
      {"J$ [e]\n.byte 0\ne: .byte 0, 0", {"t.oms:1:4: entry of J$ must be at an even address"}},
      {"SWL d\n.space 40000\nd: RTN",
       {"t.oms:1:1: default target of SWL is out of reach of its table entry (40002 bytes; the reach is "
        "-32768..32767)"}},
      {".rel x\n.space 33000\nx: RTN",
       {"t.oms:1:6: .rel target is out of reach of its table entry (33002 bytes; the reach is -32768..32767)"}},
  });
}

TEST(AsmErrors, Includes) {
  // t.oms includes a.oms, which includes b.oms, which includes a.oms again while it is still open.
  // The missing nope.oms comes after that, so its error shows that reading goes on in t.oms once
  // the cycle has been reported.
  std::map<std::string, std::string> files = {
      {"t.oms", ".include \"a.oms\"\n.include \"nope.oms\"\nRTN\n"},
      {"a.oms", "RTN\n.include \"b.oms\"\n"},
      {"b.oms", "LP 999\n.include \"a.oms\"\n"},
  };
  AsmOptions opt;
  // Returning false tells the assembler that the file does not exist. The map is captured by
  // reference and must outlive each use of opt.
  opt.read_file = [&](const std::string& p, std::string& text) {
    auto it = files.find(p);
    if (it == files.end()) return false;
    text = it->second;
    return true;
  };
  AsmResult r = assemble_file("t.oms", opt);
  EXPECT_FALSE(r.ok);
  // Errors carry the file they are in.
  EXPECT_EQ(errors_of(r), (std::vector<std::string>{
                              "b.oms:1:4: operand 999 out of range 0..255 for LP",
                              "b.oms:2:10: include cycle: a.oms is already being read",
                              "t.oms:2:10: cannot find include file \"nope.oms\"",
                          }));
  // The top-level file itself is absent here, so no include statement can carry the error; it must
  // name the missing file. Its message text is left open.
  r = assemble_file("missing.oms", opt);
  // ASSERT, because errors[0] below would be read out of bounds if the list were empty.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].file, "missing.oms");
}

// One fault on each of five lines, of different kinds. An undefined symbol can be known only after
// the whole file is read, since labels may be used before they are defined, yet the list must
// still come out in source order.
TEST(AsmErrors, EveryErrorOfTheFileIsReported) {
  AsmResult r = assemble_source(
      "start:  LP 300\n"
      "        FOO\n"
      "        J nowhere\n"
      "        .word 1, 2, x\n"
      "start:  RTN\n",
      "t.oms");
  EXPECT_EQ(errors_of(r), (std::vector<std::string>{
                              "t.oms:1:12: operand 300 out of range 0..255 for LP",
                              "t.oms:2:9: unknown mnemonic 'FOO' (a label ends in ':')",
                              "t.oms:3:11: undefined symbol 'nowhere'",
                              "t.oms:4:21: undefined symbol 'x'",
                              "t.oms:5:1: duplicate label 'start' (first defined at t.oms:1:1)",
                          }));
}

}  // namespace
