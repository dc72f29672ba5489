// Compiler messages: position, text, the source line and the caret line,
// exactly as velc prints them.
#include "tests/velc/veltest.h"

namespace {

// One row of the table. The members are bare pointers to string literals, which live as long as
// the program, so rows can be copied freely into the test parameters.
struct ErrCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold just
  // letters, digits and underscores; googletest rejects other names when the tests are registered.
  const char* name;
  const char* src;
  // The whole text expected, not a part of it: a missing, extra or reordered message fails the
  // case. Each message takes three lines (position and text, source line, caret line), and several
  // follow one another in source order. Line and column count from 1, and a tab is one column: in
  // "\tvar x = 1 +;" the ';' is at column 13, and the caret line repeats the tab and adds 11
  // spaces so that the caret stands under it.
  const char* messages;
};
// A case shows as its name in test listings, not as the bytes of the struct.
void PrintTo(const ErrCase& c, std::ostream* os) { *os << c.name; }

// The position is that of the token at fault. For "const X = 1 / 0;" this is the '/', column 13,
// not the zero; for a chained comparison it is the second operator; for a forgotten ';' it is the
// token found instead, even on the next line (3:3 in OneSlipOneMessage). Several rows sit just
// past a limit: 4294967296 is the first number that needs 33 bits, 65536 the first above the
// global range, 1001 the first above a GLOBAL_MAX of 1000. Others fix how many messages come out:
// one undeclared name in a loop test gives one, two different names give two.
const ErrCase kErrors[] = {
    {"MissingOperandCaretCopiesTabs", "fn main() {\n\tvar x = 1 +;\n}\n",
     "t.vel:2:13: error: expected an expression, found ';'\n\tvar x = 1 +;\n\t           ^\n"},
    {"ChainedComparison", "fn main(a, b, c) { return a < b < c; }",
     "t.vel:1:33: error: comparisons do not chain: put the comparison before '<' in parentheses\n"
     "fn main(a, b, c) { return a < b < c; }\n"
     "                                ^\n"},
    {"ChainedEquality", "fn main(a, b, c) { return a == b == c; }",
     "t.vel:1:34: error: comparisons do not chain: put the comparison before '==' in parentheses\n"
     "fn main(a, b, c) { return a == b == c; }\n"
     "                                 ^\n"},
    {"Undeclared", "fn main() { x = 1; }",
     "t.vel:1:13: error: 'x' is not declared\nfn main() { x = 1; }\n            ^\n"},
    {"UndeclaredInALoopTestReportedOnce", "fn main() { while y < 1 { } }",
     "t.vel:1:19: error: 'y' is not declared\nfn main() { while y < 1 { } }\n                  ^\n"},
    {"ConstDivisionByZero", "const X = 1 / 0;",
     "t.vel:1:13: error: division by zero in a constant expression\nconst X = 1 / 0;\n            ^\n"},
    {"CaseDivisionByZero", "fn main(x) { switch x { case 1 % 0 { } } }",
     "t.vel:1:32: error: division by zero in a constant expression\nfn main(x) { switch x { case 1 % 0 { } } }\n"
     "                               ^\n"},
    {"AssignToVector", "static v[3]; fn main() { v = 1; }",
     "t.vel:1:26: error: 'v' names a vector's address and cannot be assigned; assign its words with v[i]\n"
     "static v[3]; fn main() { v = 1; }\n                         ^\n"},
    {"AssignToConstant", "const C = 1; fn main() { C = 2; }",
     "t.vel:1:26: error: 'C' is a constant and cannot be assigned\nconst C = 1; fn main() { C = 2; }\n"
     "                         ^\n"},
    {"AddressOfVector", "fn main() { var v[2]; return @v; }",
     "t.vel:1:30: error: 'v' is a vector: its name is already its address, so it has no '@'\n"
     "fn main() { var v[2]; return @v; }\n                             ^\n"},
    {"BreakOutsideLoop", "fn main() { break; }",
     "t.vel:1:13: error: 'break' outside a loop\nfn main() { break; }\n            ^\n"},
    {"DuplicateCaseAndDefault", "fn main(x) { switch x { case 1 { } case 2, 1 { } default { } default { } } }",
     "t.vel:1:44: error: duplicate case label 1 (also at t.vel:1:30)\n"
     "fn main(x) { switch x { case 1 { } case 2, 1 { } default { } default { } } }\n"
     "                                           ^\n"
     "t.vel:1:62: error: a second 'default' in this switch\n"
     "fn main(x) { switch x { case 1 { } case 2, 1 { } default { } default { } } }\n"
     "                                                             ^\n"},
    {"VectorNamesAreNotConstants", "static v[4]; const C = v;",
     "t.vel:1:24: error: 'v' is a vector whose address is known only when the program runs: it is not a constant\n"
     "static v[4]; const C = v;\n                       ^\n"},
    {"LocalVectorAsCaseLabel", "fn main(x) { var w[2]; switch x { case w { } } }",
     "t.vel:1:40: error: 'w' is a vector whose address is known only when the program runs: it is not a constant\n"
     "fn main(x) { var w[2]; switch x { case w { } } }\n                                       ^\n"},
    {"StaticVectorInStaticInitialiser", "static v[4]; static p = v;",
     "t.vel:1:25: error: 'v' is a static whose address is known only when the segment is loaded: it cannot start another static\n"
     "static v[4]; static p = v;\n                        ^\n"},
    {"ValueAsStatement", "fn main() { 1 + 2; }",
     "t.vel:1:13: error: only a call can stand alone as a statement; this value is not used\n"
     "fn main() { 1 + 2; }\n            ^\n"},
    {"NumberTooBig", "const N = 4294967296;",
     "t.vel:1:11: error: number '4294967296' does not fit in 32 bits\nconst N = 4294967296;\n          ^\n"},
    {"DuplicateInBlock", "fn main() { var a = 1; var a = 2; return a; }",
     "t.vel:1:24: error: 'a' is already declared in this block (at t.vel:1:13)\n"
     "fn main() { var a = 1; var a = 2; return a; }\n                       ^\n"},
    {"DuplicateAtTopLevel", "const A = 1;\nfn A() { }",
     "t.vel:2:1: error: 'A' is already declared at the top level of this file (at t.vel:1:7)\nfn A() { }\n^\n"},
    {"GlobalOutOfRange", "global g = 65536;",
     "t.vel:1:12: error: global number 65536 out of range 0..65535\nglobal g = 65536;\n           ^\n"},
    {"GlobalAboveGlobalMax", "const GLOBAL_MAX = 1000; global g = 1001;",
     "t.vel:1:37: error: global number 1001 is above GLOBAL_MAX (1000)\n"
     "const GLOBAL_MAX = 1000; global g = 1001;\n                                    ^\n"},
    {"StepZero", "fn main() { for i in 0..3 step 0 { } }",
     "t.vel:1:32: error: the step of a 'for' loop must not be 0\nfn main() { for i in 0..3 step 0 { } }\n"
     "                               ^\n"},
    {"BadEscape", "const C = '\\q';",
     "t.vel:1:12: error: unknown escape sequence '\\q'\nconst C = '\\q';\n           ^\n"},
    {"UnclosedString", "fn main() { return \"abc; }",
     "t.vel:1:20: error: string not closed: '\"' missing before the end of the line\n"
     "fn main() { return \"abc; }\n                   ^\n"
     "t.vel:1:27: error: expected ';' after the return value, found the end of the file\n"
     "fn main() { return \"abc; }\n                          ^\n"},
    {"WrongBuiltinArity", "fn main() { return byte(1); }",
     "t.vel:1:24: error: 'byte' takes 2 arguments, not 1\nfn main() { return byte(1); }\n                       ^\n"},
    {"SetbyteHasNoValue", "fn main(s) { return setbyte(s, 1, 2); }",
     "t.vel:1:28: error: 'setbyte' gives no value: call it as a statement\n"
     "fn main(s) { return setbyte(s, 1, 2); }\n                           ^\n"},
    {"SysframeNeedsFrameWord4", "fn k(a, b) { sysframe(2, a); }",
     "t.vel:1:22: error: 'sysframe' writes frame word 4, which holds this function's second parameter 'b'\n"
     "fn k(a, b) { sysframe(2, a); }\n                     ^\n"},
    {"OneSlipOneMessage", "fn main() {\n  var a = 1\n  var b = 2;\n  return a + b;\n}",
     "t.vel:3:3: error: expected ';' after the declaration, found 'var'\n  var b = 2;\n  ^\n"},
    {"EveryErrorOfTheFile", "fn main() { x = 1; y = 2; }",
     "t.vel:1:13: error: 'x' is not declared\nfn main() { x = 1; y = 2; }\n            ^\n"
     "t.vel:1:20: error: 'y' is not declared\nfn main() { x = 1; y = 2; }\n                   ^\n"},
    {"Warnings", "fn main() {\n  var unused = 1;\n  if 1 { }\n  return 0;\n  main();\n}",
     "t.vel:2:3: warning: local 'unused' is never used\n  var unused = 1;\n  ^\n"
     "t.vel:3:6: warning: the condition is always true\n  if 1 { }\n     ^\n"
     "t.vel:5:3: warning: code after 'return' is never run\n  main();\n  ^\n"},
};

class VelErrors : public ::testing::TestWithParam<ErrCase> {};

// Each row is a test of its own, so one wrong message does not hide the results of the rows after
// it.
TEST_P(VelErrors, ExactMessages) {
  const ErrCase& c = GetParam();
  EXPECT_EQ(vel_messages(c.src), c.messages);
}

// The tests are listed as Table/VelErrors.ExactMessages/ChainedEquality and so on. The prefix
// makes them a suite apart from the plain VelErrors tests below, which do not use the fixture
// class; googletest does not allow two fixture classes in one suite.
INSTANTIATE_TEST_SUITE_P(Table, VelErrors, ::testing::ValuesIn(kErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Warnings leave the compilation successful; errors do not.
TEST(VelErrors, WarningsDoNotFail) {
  // The two sources differ just in the 'var': with it x is an unused local, which earns a warning,
  // and without it x is undeclared, which is an error.
  EXPECT_TRUE(velc_compile_source("fn main() { var x = 1; }", "t.vel").ok);
  EXPECT_FALSE(velc_compile_source("fn main() { x = 1; }", "t.vel").ok);
}

// Imports: not found, cycles, and messages that name the imported file.
TEST(VelErrors, Imports) {
  // Stands in for the files an import can find. The first two import each other, the third has a
  // syntax error of its own, and "nothere.velh" is left out on purpose.
  std::map<std::string, std::string> files = {
      {"a.velh", "import \"b.velh\";"},
      {"b.velh", "import \"a.velh\";"},
      {"bad.velh", "const Q = ;"},
  };
  // Column 8 is the opening quote of the file name, not the word 'import'.
  EXPECT_EQ(vel_messages("import \"nothere.velh\";", files),
            "t.vel:1:8: error: cannot find the import 'nothere.velh' (looked beside the file)\n"
            "import \"nothere.velh\";\n       ^\n");
  // The main file imports a.velh, which imports b.velh, which asks for a.velh again while that is
  // still open. The message therefore belongs to the import in b.velh, where the circle closes,
  // and it quotes that file's line; the imports further out add no message.
  EXPECT_EQ(vel_messages("import \"a.velh\";", files),
            "b.velh:1:8: error: import cycle: 'a.velh' is still being read\nimport \"a.velh\";\n       ^\n");
  // The column counts within the imported file: the ';' of "const Q = ;" is its 11th character.
  // The import statement in t.vel gets no second message.
  EXPECT_EQ(vel_messages("import \"bad.velh\";", files),
            "bad.velh:1:11: error: expected an expression, found ';'\nconst Q = ;\n          ^\n");
}

}  // namespace
