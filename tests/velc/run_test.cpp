// Small Vel programs with their expected output, each run on both builds.
#include <array>
#include <climits>

#include "tests/velc/veltest.h"

namespace {

// One program of the table with what both builds must give for it. The strings point at literals,
// which live as long as the test binary, so gtest may copy a row freely.
struct Case {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* src;
  // A number written by out is followed by a space, while outs adds nothing: the row that writes
  // "hi", "ab", 81 and 7 expects "hiab81 7 ".
  const char* out;  // what main writes
  // For a program that stops before main returns, this is the code it stops with: 33 after sys(0,
  // 33), 44 after sysframe(0, 44), and 5 after a division by zero at run time.
  int32_t code;     // main's result
};
// A case shows as its name in test listings, not as the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The rows fix the language's arithmetic, for variables and for literals alike. Words have 32 bits
// and wrap, true is -1, division truncates toward zero (7 / -2 is -3, remainder 1), and >> brings
// in zeros, so -1 >> 28 is 15. The expected shifts fit a count taken from its low eight bits: -255
// leaves 1 and gives 1 << 1 = 2, while -1 leaves 255 and gives 0. A for loop's variable wraps as
// well: 2147483645 + 5 becomes -2147483646, still below the end, so that row needs its break to
// stop.
const Case kCases[] = {
    {"ReturnValue", "fn main() { return 42; }", "", 42},
    {"FallingOffTheEndReturnsZero", "fn main() { out(1); }", "1 ", 0},
    {"BareReturn", "fn main() { out(1); return; }", "1 ", 0},
    {"Arithmetic", "fn main() { out(7 + 5); var a = 7; var b = -2; out(a * b); out(a / b); out(a % b); out(-a / 2); out(-a % 2); }",
     "12 -14 -3 1 -3 -1 ", 0},
    {"Wrapping", "fn main() { var m = 0x7FFFFFFF; out(m + 1); out(m * 2); var n = -2147483648; out(n / -1); out(n % -1); out(-n); }",
     "-2147483648 -2 -2147483648 0 -2147483648 ", 0},
    {"LiteralsAreWords", "fn main() { out(0xFFFFFFFF); out(4294967295); out(0b1010); out(1_000_000); out('a'); out('\\n'); out('\\x41'); out(true); out(false); }",
     "-1 -1 10 1000000 97 10 65 -1 0 ", 0},
    {"ShiftsAsTheMachine", "fn main() { var one = 1; var c = 31; out(one << c); c = 32; out(one << c); c = -1; out(one << c); var m = -2; out(m >> 1); c = 33; out(m >> c); c = -255; out(one << c); }",
     "-2147483648 0 0 2147483647 0 2 ", 0},
    {"Bitwise", "fn main() { var a = 12; var b = 10; out(a & b); out(a | b); out(a ^ b); out(~a); out(!a); out(!0); }",
     "8 14 6 -13 0 -1 ", 0},
    {"BitwiseBindsTighterThanComparison", "fn main() { var x = 6; out(x & 1 == 0); out(x & 3 == 2); }", "-1 -1 ", 0},
    {"Precedence", "fn main() { out(1 + 2 * 3); out((1 + 2) * 3); out(1 << 2 + 1); out(2 + 3 << 1); out(1 | 6 ^ 3 & 5); out(-2 * -3); }",
     "7 9 8 10 7 6 ", 0},
    {"Comparisons", "fn main() { var a = -1; var b = 1; out(a < b); out(a > b); out(a <= -1); out(a >= b); out(a == -1); out(a != -1); }",
     "-1 0 -1 0 -1 0 ", 0},
    {"ShortCircuit", "fn f(x) { out(x); return x; } fn main() { out(f(0) && f(1)); out(f(2) || f(3)); out(f(4) && f(5)); out(f(0) || f(0)); }",
     "0 0 2 -1 4 5 -1 0 0 0 ", 0},
    {"Conditional", "fn main() { var a = 3; out(a > 2 ? 10 : 20); out(a > 5 ? 10 : a > 2 ? 30 : 40); out(a ? a ? 1 : 2 : 3); }", "10 30 1 ", 0},
    {"IfElseChain", "fn k(n) { if n < 0 { return -1; } else if n == 0 { return 0; } else if n < 10 { return 1; } else { return 2; } } fn main() { out(k(-5)); out(k(0)); out(k(5)); out(k(50)); }",
     "-1 0 1 2 ", 0},
    {"While", "fn main() { var i = 0; var s = 0; while i < 10 { s += i; i += 1; } out(s); out(i); }", "45 10 ", 0},
    {"WhileFalseNeverRuns", "fn main() { var n = 0; while n > 0 { out(9); } out(1); }", "1 ", 0},
    {"LoopBreakContinue", "fn main() { var i = 0; loop { i += 1; if i == 3 { continue; } if i > 5 { break; } out(i); } }", "1 2 4 5 ", 0},
    {"ForRange", "fn main() { for i in 0..4 { out(i); } for i in 3..3 { out(99); } for i in 5..2 { out(98); } }", "0 1 2 3 ", 0},
    {"ForEndEvaluatedOnce", "static calls = 0; fn lim() { calls += 1; return 3; } fn main() { for i in 0..lim() { out(i); } out(calls); }", "0 1 2 1 ", 0},
    {"ForBodyAssignsTheEnd", "fn main() { var n = 3; for i in 0..n { n = 10; out(i); } }", "0 1 2 ", 0},
    {"ForStep", "fn main() { for i in 0..10 step 3 { out(i); } for i in 10..0 step -4 { out(i); } }", "0 3 6 9 10 6 2 ", 0},
    {"ForBodyAssignsTheVariable", "fn main() { for i in 0..10 { out(i); i += 2; } }", "0 3 6 9 ", 0},
    {"ForStepWraps", "fn main() { var n = 0; for i in 2147483640..2147483647 step 5 { out(i); n += 1; if n > 3 { break; } } }", "2147483640 2147483645 -2147483646 -2147483641 ", 0},
    {"NestedLoopsBreakInner", "fn main() { for i in 0..3 { for j in 0..3 { if j > i { break; } out(10 * i + j); } } }", "0 10 11 20 21 22 ", 0},
    {"ContinueInWhile", "fn main() { var i = 0; while i < 6 { i += 1; if i % 2 == 0 { continue; } out(i); } }", "1 3 5 ", 0},
    {"SwitchDense", "fn s(x) { switch x { case 0 { return 10; } case 1, 2 { return 12; } case 4 { return 14; } default { return -1; } } } fn main() { for i in -1..6 { out(s(i)); } }",
     "-1 10 12 12 -1 14 -1 ", 0},
    {"SwitchSparseAndChars", "fn s(x) { switch x { case 'a' { return 1; } case 1000 { return 2; } case 60000 { return 3; } case 7 { return 4; } } return 0; } fn main() { out(s('a')); out(s(1000)); out(s(60000)); out(s(7)); out(s(8)); out(s(-1)); out(s(65536 + 7)); }",
     "1 2 3 4 0 0 0 ", 0},
    {"SwitchNegativeAndHugeLabels", "fn s(x) { switch x { case -5 { return 1; } case -3 { return 2; } case -1 { return 3; } default { return 0; } } } fn t(x) { switch x { case -100000 { return 1; } case 100000 { return 2; } case 0x7FFFFFFF { return 3; } } return 0; } fn main() { out(s(-5)); out(s(-4)); out(s(-3)); out(s(-1)); out(s(0)); out(t(-100000)); out(t(100000)); out(t(0x7FFFFFFF)); out(t(5)); }",
     "1 0 2 3 0 1 2 3 0 ", 0},
    {"SwitchNoFallThroughAndBreakLeavesTheLoop", "fn main() { for i in 0..5 { switch i { case 1 { out(1); } case 3 { break; } default { out(0); } } } }", "0 1 0 ", 0},
    {"SwitchWithoutCases", "fn main() { var x = 1; switch x { default { out(5); } } switch x { } out(6); }", "5 6 ", 0},
    {"Recursion", "fn fib(n) { if n < 2 { return n; } return fib(n - 1) + fib(n - 2); } fn main() { out(fib(20)); }", "6765 ", 0},
    {"DeepRecursion", "fn depth(n) { if n == 0 { return 0; } return 1 + depth(n - 1); } fn main() { out(depth(5000)); }", "5000 ", 0},
    {"CalledBeforeDefinition", "fn main() { out(later(4)); } fn later(x) { return x * x; }", "16 ", 0},
    {"ArgumentsLeftToRight", "fn f(x) { out(x); return x; } fn g(a, b, c, d) { return a * 1000 + b * 100 + c * 10 + d; } fn main() { out(g(f(1), f(2), f(3), f(4))); }",
     "1 2 3 4 1234 ", 0},
    {"NestedCallsInArguments", "fn add(a, b) { return a + b; } fn mul3(a, b, c) { return a * b * c; } fn main() { out(mul3(add(1, 2), add(add(1, 1), 1), add(3, mul3(1, 1, 0)))); }", "27 ", 0},
    {"ManyArguments", "fn f(a, b, c, d, e, g, h, i, j) { return a + b * 2 + c * 3 + d * 4 + e * 5 + g * 6 + h * 7 + i * 8 + j * 9; } fn main() { out(f(1, 1, 1, 1, 1, 1, 1, 1, 1)); }", "45 ", 0},
    {"FewerArgumentsThanParameters", "fn f(a, b) { return a; } fn main() { out(f(7)); }", "7 ", 0},
    {"MoreArgumentsThanParameters", "fn f(a) { return a; } fn main() { out(f(7, 8, 9)); }", "7 ", 0},
    {"FunctionValues", "fn add(a, b) { return a + b; } fn sub(a, b) { return a - b; } fn pick(k) { return k ? add : sub; } fn main() { var op = add; out(op(1, 2)); out(pick(0)(10, 3)); out((pick(1))(10, 3)); }",
     "3 7 13 ", 0},
    {"CallsThroughGlobals", "global twice = 300; fn twice(x) { return 2 * x; } global slot = 301; fn main() { out(twice(21)); slot = twice; out(slot(5)); }", "42 10 ", 0},
    {"ExpressionsWithCallsKeepTheirOperands", "fn f(x) { return x; } fn main() { var a = 10; out(a - f(3)); out(f(10) - f(3)); out(f(2) << f(3)); out(100 / f(7)); out(a % f(4) - f(1) * (a - f(2))); }",
     "7 7 16 14 -6 ", 0},
    {"LocalsAndShadowing", "fn main() { var x = 1; { var x = 2; out(x); { var x = x + 10; out(x); } out(x); } out(x); }", "2 12 2 1 ", 0},
    {"VarWithoutValueStartsAtZero", "fn main() { var x = 5; { var y = 9; } { var z; out(z); } }", "0 ", 0},
    {"LocalVector", "fn main() { var v[5]; for i in 0..5 { v[i] = i * i; } var s = 0; for i in 0..5 { s += v[i]; } out(s); out(v[4]); }", "30 16 ", 0},
    {"VectorCompoundAssignment", "fn main() { var v[3]; v[0] = 1; v[1] = 2; v[2] = 3; v[1] += 40; v[2] <<= 2; var i = 0; v[i] -= 5; out(v[0]); out(v[1]); out(v[2]); }", "-4 42 12 ", 0},
    {"VectorTargetEvaluatedOnce", "static n = 0; fn idx() { n += 1; return 1; } fn main() { var v[3]; v[1] = 0; v[idx()] += 5; v[idx()] += 5; out(v[1]); out(n); }", "10 2 ", 0},
    {"IndexTargetBeforeValue", "fn f(x) { out(x); return x; } fn main() { var v[4]; v[f(1)] = f(2); out(v[1]); }", "1 2 2 ", 0},
    {"AddressOf", "fn set(p, x) { p[0] = x; } fn main() { var a = 1; set(@a, 5); out(a); set(@a, a + 1); out(a); }", "5 6 ", 0},
    {"AddressOfStaticAndGlobal", "static s = 3; global g = 400; fn inc(p) { p[0] += 1; } fn main() { g = 10; inc(@s); inc(@g); out(s); out(g); }", "4 11 ", 0},
    {"AddressTakenLocalSeenAfterCall", "fn set(p) { p[0] = 100; return 1; } fn main() { var a = 1; out(a + set(@a)); var b = 1; out(set(@b) + b); }", "2 101 ", 0},
    {"Statics", "static count = 0, limit = 10; fn tick() { count += 1; return count; } fn main() { tick(); tick(); out(tick()); out(limit); }", "3 10 ", 0},
    {"StaticVectors", "static primes = [2, 3, 5, 7]; static buf[4]; const N = 4; fn main() { for i in 0..N { buf[i] = primes[N - 1 - i]; } out(buf[0]); out(buf[3]); out(primes[2]); }", "7 2 5 ", 0},
    {"StaticStringsAndEntries", "fn sq(x) { return x * x; } static msg = \"hi\"; static table = [\"ab\", sq, 7]; fn main() { outs(msg); outs(table[0]); out(table[1](9)); out(table[2]); }", "hiab81 7 ", 0},
    {"Strings", "fn main() { var s = \"A\\tb\\\"\\\\\\x7E\"; out(byte(s, 0)); outs(s); outs(\"\"); }", "6 A\tb\"\\~", 0},
    {"ByteAndSetbyte", "fn main() { var v[2]; v[0] = 0x44434241; out(byte(v, 1)); setbyte(v, 1, 0x1FF); out(v[0]); setbyte(v, 4, 'z'); out(v[1] & 255); }", "66 1145306945 122 ", 0},
    {"Constants", "const A = 10, B = A * 3 + 1, C = -2147483648, D = B / 4 % 3, E = 1 << 31 >> 31, F = A > 5 ? 1 : 2; fn main() { out(A); out(B); out(C); out(D); out(E); out(F); }",
     "10 31 -2147483648 1 1 1 ", 0},
    {"ConstantFoldingWraps", "fn main() { out(0x7FFFFFFF + 1); out(-2147483648 / -1); out(7 / -2); out(-7 % 2); out(1 << 32); out(1 << -1); out(-1 >> 28); }",
     "-2147483648 -2147483648 -3 -1 0 0 15 ", 0},
    {"DivisionByZeroOutsideConstIsLeftToRunTime", "fn main() { out(1); out(1 / 0); out(2); }", "1 ", 5},
    {"Globals", "global counter = 300; fn bump() { counter += 2; } fn main() { counter = 5; bump(); bump(); out(counter); }", "9 ", 0},
    {"BuiltinHiddenByUserDeclaration", "fn byte(a, b) { return 77; } fn main() { out(byte(1, 2)); }", "77 ", 0},
    {"TruthValues", "fn main() { var z = 0; var t = 7; if t { out(1); } if !z { out(2); } if z { out(3); } out(t && 5); out(z || 0); }", "1 2 -1 0 ", 0},
    {"ComplexConditions", "fn main() { for i in 0..8 { if (i > 1 && i < 4) || i == 6 || !(i != 7) { out(i); } } }", "2 3 6 7 ", 0},
    {"SysBuiltinStops", "fn main() { out(1); sys(0, 33); out(2); }", "1 ", 33},
    {"SysframeStopsInThisFrame", "fn main() { out(1); sysframe(0, 44); out(2); }", "1 ", 44},
    {"LargeFrame", "fn main() { var big[300]; var x = 5; big[299] = 7; out(x + big[299]); }", "12 ", 0},
    {"AddressesBeyondFrameWord255", "fn set(p, x) { p[0] = x; } fn main() { var pad[300]; var v[3]; v[2] = 7; var a = 1; set(@a, 9); set(v, 4); out(v[0]); out(v[2]); out(a); }",
     "4 7 9 ", 0},
    {"HugeFrameUsesHalfwordForms", "fn main() { var big[70000 - 70000 + 40000]; var x = 5; big[0] = 1; out(x); }", "5 ", 0},
    {"ManyLocals", "fn main() { var a = 1; var b = 2; var c = 3; var d = 4; var e = 5; var f = 6; var g = 7; var h = 8; var i = 9; var j = 10; var k = 11; var l = 12; var m = 13; var n = 14; var o = 15; var p = 16; var q = 17; out(a + b + c + d + e + f + g + h + i + j + k + l + m + n + o + p + q); }",
     "153 ", 0},
    {"GlobalCallsFromDeepFrames", "global twice = 300; fn twice(x) { return 2 * x; } fn main() { var v[20]; v[0] = 4; out(twice(v[0]) + 1); var w[300]; w[1] = 5; out(twice(w[1]) + twice(1)); }",
     "9 12 ", 0},
    {"CallFromDeepFrame", "fn id(x) { return x; } fn main() { var a = 1; var b = 2; var c = 3; var d = 4; var e = 5; var f = 6; var g = 7; var h = 8; var i = 9; out(id(a) + id(i) + id(id(b))); }", "12 ", 0},
};

// Holds no state of its own; it only ties the parameter type Case to the test below, so the rows
// cannot influence each other through it.
class VelPrograms : public ::testing::TestWithParam<Case> {};

// Hands the row's source to run_vel once for each build and compares both the text written and the
// final code. A change in the compiler that suits only one of the two builds therefore fails under
// that build's label.
TEST_P(VelPrograms, RunOnBothBuilds) {
  const Case& c = GetParam();
  // The flag picks the build: true is the one reported as interpret, false the one reported as
  // omfast.
  for (bool sup : {true, false}) {
    VelRun r = run_vel(c.src, sup);
    // A failed compile leaves the test here with the compiler's messages, since comparing the
    // output and code of a program that never ran would only add noise.
    ASSERT_TRUE(r.compiled) << r.messages;
    // A mismatch here does not end the test, so the code is still compared and the other build
    // still runs. One report then shows whether both builds are wrong or just one.
    EXPECT_EQ(r.out, c.out) << (sup ? "interpret" : "omfast");
    EXPECT_EQ(r.code, c.code) << (sup ? "interpret" : "omfast");
  }
}

// The lambda puts the row's name into the test name, as in
// Table/VelPrograms.RunOnBothBuilds/Arithmetic. Without it gtest would number the rows, and adding
// one in the middle would rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, VelPrograms, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The first argument arrives in A and in P!3; main sees it either way.
TEST(VelCalls, FirstArgumentFromTheCaller) {
  for (bool sup : {true, false}) {
    // With 7 passed in, the result is 7 * 2 + 7 = 21. The parameter is read twice, once to fill m
    // and again after m is stored, so an argument lost after its first use changes the sum.
    VelRun r = run_vel("fn main(n) { var m = n; return m * 2 + n; }", sup, 7);
    EXPECT_EQ(r.code, 21);
  }
}

// Imports: beside the file first, each read once, declarations shared.
TEST(VelImports, ReadOnceAndShared) {
  // These names and texts stand in for files on disk. b.velh is reached by two ways, through
  // a.velh and from the program itself.
  std::map<std::string, std::string> files = {
      {"a.velh", "import \"b.velh\"; const A = B + 1;"},
      {"b.velh", "const B = 41; fn helper(x) { return x + B; }"},
  };
  // Reading b.velh a second time would declare B and helper twice. A is 41 + 1 and helper(1) is 1
  // + 41, so both numbers are 42 only if the constant and the function come from the same b.velh.
  VelRun r = run_vel("import \"a.velh\"; import \"b.velh\"; fn main() { out(A); out(helper(1)); }", true, 0, files);
  ASSERT_TRUE(r.compiled) << r.messages;
  EXPECT_EQ(r.out, "42 42 ");
}

}  // namespace

namespace {

// With the frame check on, a function whose frame would pass the limit in
// global 260 stops with BRK (code 2) before it runs; within the limit the
// program runs as without the check. Each depth() frame takes 5 words.
TEST(VelStackCheck, StopsAtTheLimit) {
  VelcOptions opt = mem_options();
  // Turns the check on and says which global holds the limit. The number must agree with the
  // global declared in the program and with the one the lambda below fills in.
  opt.stack_check_global = 260;
  // depth(n) has n + 1 frames open at its deepest, because the call with n = 0 has one too. main
  // passes its own argument on, so the same compiled program can be run shallow or deep.
  const char* src = "import \"t.velh\"; global limit = 260;\n"
                    "fn depth(n) { if n == 0 { return 0; } return 1 + depth(n - 1); }\n"
                    "fn main(n) { return depth(n); }\n";
  VelcResult c = velc_compile_source(src, "t.vel", opt);
  ASSERT_TRUE(c.ok) << c.message_text();
  // Looks for the stopping instruction in the assembler text first, so a check that was never
  // generated is told apart from one that fails to trigger.
  EXPECT_NE(c.asm_text.find("BRK"), std::string::npos);
  for (bool sup : {true, false}) {
    // Puts the limit 2000 words above the stack address it is given, as the stack grows toward
    // higher addresses. Having it relative to that address keeps the test independent of where the
    // stack lies.
    auto limit = [](word* G, word stack) { G[260] = stack + 2000; };
    // 101 frames of 5 words take 505 words, well below the limit, so the recursion finishes and
    // returns its depth.
    EXPECT_EQ(run_sections(c.sections, sup, 100, limit).code, 100);
    // 1001 frames would take 5005 words. The limit is met after roughly 2000 / 5 = 400 of them,
    // and the program ends with the code of BRK instead of returning 1000.
    EXPECT_EQ(run_sections(c.sections, sup, 1000, limit).code, 2);
  }
}

}  // namespace

namespace {

// Switches whose labels would make a table too large for the machine (more
// than 65535 entries) or too far for its halfword offsets: they compile to
// comparisons over runs of labels, and every value goes where the labels
// say. Each case lists its labels as (first, last, step, case number).
struct BigSwitch {
  const char* name;
  // The last value is included, and runs with the same case number end up in one case. The numbers
  // have 64 bits because loops over a run step past its end: the run up to 2147483647 takes the
  // counter to 2147483648, which 32 bits cannot hold.
  std::vector<std::array<int64_t, 4>> runs;
  // Values given to the switch, many of them on the two sides of a run's edge, such as 16383 and
  // 16384, where a comparison off by one would show.
  std::vector<int32_t> probes;
};
// gtest finds this by the type of its argument, so it has to stay in the same namespace as
// BigSwitch.
void PrintTo(const BigSwitch& c, std::ostream* os) { *os << c.name; }

// Works out the answer straight from the runs, without the compiler. A value matches when it lies
// within a run and on its step: with the run from 1000000 in steps of 1000, 1001000 gives case 4,
// but 1001001 leaves a remainder of 1 and matches nothing.
int expected_case(const BigSwitch& c, int64_t v) {
  for (auto& r : c.runs)
    if (v >= r[0] && v <= r[1] && (v - r[0]) % r[2] == 0) return (int)r[3];
  // The same value as the default branch of the generated pick function returns; the two must be
  // changed together.
  return -1;
}

// Two of the rows build their runs with a lambda called on the spot, as they are too many to write
// out.
std::vector<BigSwitch> big_switches() {
  return {
      // Every value of 0..65535 labelled: one table would need 65536 words.
      {"AllOfZeroTo65535", {{0, 16383, 1, 1}, {16384, 40000, 1, 2}, {40001, 65535, 1, 3}},
       {-1, 0, 1, 16383, 16384, 39999, 40000, 40001, 65534, 65535, 65536, 1 << 20, INT32_MIN, INT32_MAX}},
      // Dense, the cases taking turns every 4096 values.
      {"TakingTurns", [] {
         std::vector<std::array<int64_t, 4>> r;
         // Sixteen blocks of 4096 cover 0..65535 without a gap. The case number is k % 3 + 1, so
         // block 3, which starts at 12288, is back at case 1 and no case is a single range.
         for (int64_t k = 0; k < 16; k++) r.push_back({k * 4096, k * 4096 + 4095, 1, k % 3 + 1});
         return r;
       }(),
       {-1, 0, 4095, 4096, 8191, 8192, 12288, 30001, 61439, 61440, 65535, 65536}},
      // Sparse within 0..65535, more keys than a binary search table (SWB)
      // of reachable size holds: runs of 10 labels every 100 values.
      {"SparseManyKeys", [] {
         std::vector<std::array<int64_t, 4>> r;
         // Gives 655 runs of 10, or 6550 labels, the last run being 65400..65409. The probe 65409
         // is therefore the highest label, and 65410 must go to the default.
         for (int64_t k = 0; k < 655; k++) r.push_back({k * 100, k * 100 + 9, 1, k % 2 + 1});
         return r;
       }(),
       {-1, 0, 9, 10, 99, 100, 109, 110, 32700, 32711, 65409, 65410, 65535}},
      // Wide range, negative and large labels, runs of each case.
      {"NegativeAndLarge", {{-100000, -90000, 1, 1}, {-20, 20, 1, 2}, {2147473647, 2147483647, 1, 3}, {1000000, 1200000, 1000, 4}},
       {-100001, -100000, -95000, -90000, -89999, -21, -20, 0, 20, 21, 999999, 1000000, 1001000, 1001001, 1200000,
        2147473646, 2147473647, INT32_MAX, INT32_MIN}},
  };
}

// The parameter type belongs to the fixture, so these rows need one separate from VelPrograms.
class VelBigSwitch : public ::testing::TestWithParam<BigSwitch> {};

// Writes a Vel program from the row: pick holds the switch, and main writes pick's result for each
// probe in turn. The expected text comes from expected_case, so the labels are interpreted once by
// the compiler and once by the test.
TEST_P(VelBigSwitch, ComparesWhenATableWouldBeTooLarge) {
  const BigSwitch& c = GetParam();
  // Collects the labels by case number, since runs that share a number must form one case: the 16
  // runs of TakingTurns become three label lists.
  std::map<int, std::string> labels;
  for (auto& r : c.runs)
    for (int64_t v = r[0]; v <= r[1]; v += r[2]) labels[(int)r[3]] += (labels[(int)r[3]].empty() ? "" : ", ") + std::to_string(v);
  std::string src = "fn pick(x) {\n  switch x {\n";
  for (auto& [k, l] : labels) src += "    case " + l + " { return " + std::to_string(k) + "; }\n";
  src += "    default { return -1; }\n  }\n}\nfn main() {\n";
  for (int32_t p : c.probes) src += "  out(pick(" + std::to_string(p) + "));\n";
  src += "}\n";
  std::string want;
  // Follows the form out writes, a number and a space. For the first row the probes -1, 0, 1,
  // 16383 and 16384 give "-1 1 1 1 2 ".
  for (int32_t p : c.probes) want += std::to_string(expected_case(c, p)) + " ";
  for (bool sup : {true, false}) {
    VelRun r = run_vel(src, sup);
    ASSERT_TRUE(r.compiled) << r.messages.substr(0, 2000);
    EXPECT_EQ(r.out, want) << (sup ? "interpret" : "omfast");
  }
}

// A switch whose every label has a case of its own makes a function beyond
// the reach of its own jumps: said once, naming the function, not as a
// fault of the compiler.
TEST(VelBigSwitchLimit, TooLargeForASectionIsSaid) {
  std::string src = "fn main(x) {\n  switch x {\n";
  // Unlike the rows above, where a few cases share all the labels, here each label brings a body
  // of its own, so the function's code grows with the number of labels.
  for (int k = 0; k < 65536; k++) src += "    case " + std::to_string(k) + " { return " + std::to_string(k % 7) + "; }\n";
  src += "  }\n}\n";
  // Only the messages matter here; the program is expected not to compile.
  std::string m = run_vel(src, true).messages;
  // Comparing the position with 0 asks that this be the very first message, not merely one among
  // others.
  EXPECT_EQ(m.find("t.vel:1:18: error: function 'main' is too large"), 0u) << m.substr(0, 500);
  // The first "error:" starts at offset 12, after "t.vel:1:18: ", so a search from 20 begins
  // behind it and finds only a second error.
  EXPECT_EQ(m.find("error:", 20), std::string::npos) << m.substr(0, 500);
  // Searches the whole text from its start, because a fault of the compiler could be worded
  // without the colon that the search above relies on.
  EXPECT_EQ(m.find("internal error"), std::string::npos) << m.substr(0, 500);
}

// ValuesIn copies the rows out of the temporary vector, so the parameters outlive it. The names
// follow the same rule as in the table of small programs: unique, with no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, VelBigSwitch, ::testing::ValuesIn(big_switches()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
