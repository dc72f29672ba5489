// Loops in the compiling engine that keep their locals in host registers
// while they also load and store through computed addresses and globals:
// such an access that meets a cached local must see, or change, the value
// the loop holds in its register. Every case runs in both builds and the
// compiling engine, which must match omfast word for word over the whole
// host block.
#include <deque>
#include <functional>
#include <string>

#include "tests/support/test_machine.h"
#include "tests/vm/vmtest.h"

namespace vt {
namespace {

constexpr word P = 2000;  // the cases' frame (the default)

word word_of(const char* o0, const char* o1, const char* o2, const char* o3) {
  return (word)((uint32_t)opcode_of(o0) | (uint32_t)opcode_of(o1) << 8 | (uint32_t)opcode_of(o2) << 16 |
                (uint32_t)opcode_of(o3) << 24);
}

std::vector<Case> computed_access_cases() {
  std::vector<Case> t;
  // i := i + 1, then P!5 := 2i through ST with P!7 = the address of P!5:
  // i runs 1, 2, 3, 6, 7, 14, ..., 63, 126. The loop keeps i in a
  // register; the ST into it must reach the loop.
  t.push_back({.name = "ST into a cached local",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5");
                     c.ins("LP5").ins("LP5").ins("ADD").ins("LP7").ins("ST");
                     c.ins("LP5").ins("L", {100}).op("JLS").rel("top").label("end").ins("BRK");
                   },
               .mem = {{P + 5, 0}, {P + 7, P + 5}},
               .want = {{P + 5, 126}}});
  // i := i + 1; s := s + P!5 read by RV through P!4 = the address of P!5,
  // 3000 passes (polls fall everywhere in the loop).
  t.push_back({.name = "RV of a cached local",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5");
                     c.ins("LP4").ins("RV").ins("AP6").ins("SP6");
                     c.ins("LP5").ins("LW").w(3000).op("JLS").rel("top").label("end").ins("BRK");
                   },
               .mem = {{P + 4, P + 5}, {P + 5, 0}, {P + 6, 0}},
               .want = {{P + 5, 3000}, {P + 6, 3000 * 3001 / 2}}});
  // The frame lies at G + 100, so that globals 105 and 106 are P!5 and
  // P!6: SG 105 doubles i as in the first case, LG 106 reads the sum the
  // loop keeps in a register.
  t.push_back({.name = "SG and LG on cached locals",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5");
                     c.ins("LG", {106}).ins("LP5").ins("ADD").ins("SP6");
                     c.ins("LP5").ins("LP5").ins("ADD").ins("SG", {105});
                     c.ins("LP5").ins("L", {100}).op("JLS").rel("top").label("end").ins("BRK");
                   },
               .in = {.p = 3100},
               .mem = {{3105, 0}, {3106, 0}},
               .want = {{3105, 126}, {3106, 1 + 3 + 7 + 15 + 31 + 63}}});
  // A fill through STP with the pointer P!5 in a register: the fill runs
  // over P!5 itself (storing 2008 there, so the pointer jumps ahead) and
  // over P!6, the value stored; P!7 is the end.
  t.push_back({.name = "STP through a cached pointer over itself",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP6").ins("L0").ins("STP5");
                     c.ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("LP7").op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .mem = {{P + 5, P + 2}, {P + 6, P + 8}, {P + 7, P + 12}},
               .want = {{P + 2, P + 8}, {P + 5, P + 12}, {P + 9, P + 8}, {P + 11, P + 8}}});
  // A sum through RVP with the pointer P!5 in a register, over words that
  // include P!5 and the sum P!6 themselves (both in registers).
  t.push_back({.name = "RVP sum over the cached locals",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("L0").ins("RVP5").ins("AP6").ins("SP6");
                     c.ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("LP7").op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .mem = {{P + 3, 10}, {P + 4, 20}, {P + 5, P + 3}, {P + 6, 0}, {P + 7, P + 9}, {P + 8, 5}},
               // 10 + 20 + P!5 when read (2005) + P!6 when read (the sum so
               // far, 2035) + P!7 (2009) + 5
               .want = {{P + 5, P + 9}, {P + 6, 10 + 20 + 2005 + 2035 + 2009 + 5}}});
  // A divisor reaching 0 in a loop that also stores by ST: the side exit
  // writes the locals back before the fallback stops with 5.
  t.push_back({.name = "divisor 0 in a loop with ST",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP4").ins("S1").ins("SP4").ins("L", {100}).ins("LP4").ins("DIV");
                     c.ins("AP5").ins("SP5").ins("LP5").ins("LP7").ins("ST");
                     c.ins("L1").ins("L1").op("JEQ").rel("top").label("end").ins("BRK");
                   },
               .mem = {{P + 4, 30}, {P + 5, 0}, {P + 7, P + 8}},
               .rc = rc_divzero,
               .at = "",
               .pc = 1007,
               .want = {{P + 4, 0}}});
  // ST beyond the host block from a loop with locals in registers (the
  // address is P!7 + (i >> 5 << 26): far beyond the block from the 32nd
  // pass on, before that P!7): the locals are written back before the
  // fallback stops with 12.
  t.push_back({.name = "ST beyond the block from a cached loop",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5");
                     c.ins("LP5").ins("L5").ins("RSH").ins("L", {26}).ins("LSH").ins("LP7").ins("ADD").ins("ST");
                     c.ins("L1").ins("L1").op("JEQ").rel("top").label("end").ins("BRK");
                   },
               .mem = {{P + 5, 0}, {P + 7, P + 10}},
               .rc = rc_addr,
               .at = "",
               .pc = 1012,
               .want = {{P + 5, 32}}});
  // The loop rewrites its own first word by ST on every pass (L1 becomes
  // L2): the first pass adds 1 to P!6, every later one 2.
  t.push_back({.name = "cached loop stores into its own code",
               .prog =
                   [](Code& c) {
                     c.label("top").ins("L1").ins("AP6").ins("SP6").ins("LP5");
                     c.ins("A1").ins("SP5").ins("LW").w(word_of("L2", "AP6", "SP6", "LP5")).ins("L", {250}).ins("ST");
                     c.ins("LP5").ins("L", {10}).op("JLS").rel("top").label("end").ins("BRK");
                   },
               .mem = {{P + 5, 0}, {P + 6, 0}},
               .want = {{P + 5, 10}, {P + 6, 19}, {250, word_of("L2", "AP6", "SP6", "LP5")}}});
  return t;
}

// Loops of several segments in one block (a conditional branch ahead
// inside the loop's body: an if without else, a way out), with the locals
// in registers through every segment, and blocks with an if in them.
std::vector<Case> multi_segment_cases() {
  std::vector<Case> t;
  // The sieve's count: count +:= 1 where flags[i] is set, i over 300 words
  // at 2100, every third set.
  Mem flags = {{P + 3, 300}, {P + 4, 2100}, {P + 5, 0}, {P + 7, 0}};
  for (word i = 0; i < 300; i++) flags.push_back({2100 + i, i % 3 == 0 ? 1 : 0});
  t.push_back({.name = "count where set",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP4").ins("AP5").ins("RV").op("JEQ0").rel("skip");
                     c.ins("LP7").ins("A1").ins("SP7");
                     c.label("skip").ins("LP5").ins("A1").ins("SP5").ins("LP3").op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .mem = flags,
               .want = {{P + 5, 300}, {P + 7, 100}}});
  // A way out ahead of the back edge: i reaches 77 and the loop leaves by
  // the branch, the locals written back.
  t.push_back({.name = "way out ahead of the back edge",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("L", {77}).op("JEQ").rel("end");
                     c.ins("LP6").ins("A2").ins("SP6").ins("LP5").ins("L", {200}).op("JLS").rel("top");
                     c.ins("L0").ins("SP6").label("end").ins("BRK");
                   },
               .mem = {{P + 5, 0}, {P + 6, 0}},
               .want = {{P + 5, 77}, {P + 6, 152}}});
  // A divisor reaching 0 in the loop's second segment (odd passes divide
  // 100 by P!5, which counts down from 20): the side exit writes the
  // locals back before the fallback stops with 5.
  t.push_back({.name = "divisor 0 in a later segment",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP4").ins("A1").ins("SP4").ins("LP4").ins("L1").ins("AND").op("JEQ0").rel("even");
                     c.ins("L", {100}).ins("LP5").ins("DIV").ins("AP6").ins("SP6");
                     c.label("even").ins("LP5").ins("S1").ins("SP5").ins("LP4").ins("L", {100}).op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .mem = {{P + 4, 0}, {P + 5, 20}, {P + 6, 0}},
               .rc = rc_divzero,
               .at = "",
               .pc = 1012,
               .want = {{P + 4, 21}, {P + 5, 0}}});
  // ST into the cached i from the second segment: where i rem 4 = 0,
  // i := 2i (1, 2, 3, 4 -> 8, 9, ..., 12 -> 24, ..., 124 -> 248).
  t.push_back({.name = "ST into a cached local in a later segment",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("L3").ins("AND").op("JNE0").rel("skip");
                     c.ins("LP5").ins("LP5").ins("ADD").ins("LP7").ins("ST");
                     c.label("skip").ins("LP5").ins("L", {200}).op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .mem = {{P + 5, 0}, {P + 7, P + 5}},
               .want = {{P + 5, 248}}});
  // Two branches to the same later segment (i odd, or i rem 4 = 2), and
  // after it an ST into the cached i (i := i + 2), which both ways in must
  // still catch.
  t.push_back({.name = "two branches to one segment, then ST into a cached local",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("L1").ins("AND").op("JNE0").rel("skip");
                     c.ins("LP5").ins("L2").ins("AND").op("JNE0").rel("skip");
                     c.ins("LP6").ins("A1").ins("SP6");
                     c.label("skip").ins("LP5").ins("L2").ins("ADD").ins("LP7").ins("ST");
                     c.ins("LP5").ins("L", {100}).op("JLS").rel("top").label("end").ins("BRK");
                   },
               .mem = {{P + 5, 0}, {P + 6, 0}, {P + 7, P + 5}},
               .want = {{P + 5, 102}, {P + 6, 9}}});
  // A branch to the instruction after it (the fall-through's segment),
  // then an ST into the cached i (i := i + 3).
  t.push_back({.name = "branch to the next instruction, then ST into a cached local",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("L1").ins("AND").op("JNE0").rel("next");
                     c.label("next").ins("LP5").ins("L3").ins("ADD").ins("LP7").ins("ST");
                     c.ins("LP5").ins("L", {50}).op("JLS").rel("top").label("end").ins("BRK");
                   },
               .mem = {{P + 5, 0}, {P + 7, P + 5}},
               .want = {{P + 5, 52}}});
  // An if in straight code, both ways (no loop: the branch leaves the
  // block, or goes to a segment laid out for it).
  for (word v : {0, 5})
    t.push_back({.name = std::string("if in a block, P!5 = ") + std::to_string(v),
                 .prog =
                     [](Code& c) {
                       c.ins("NOP").ins("LP5").op("JEQ0").rel("skip").ins("L1").ins("SG", {10});
                       c.label("skip").ins("L2").ins("SG", {11}).label("end").ins("BRK");
                     },
                 .mem = {{P + 5, v}, {3010, 0}, {3011, 0}},
                 .want = {{3010, v ? 1 : 0}, {3011, 2}}});
  return t;
}

class JitMultiSegment : public ::testing::TestWithParam<Case> {};
TEST_P(JitMultiSegment, AllBuildsAgree) { run_all_builds(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, JitMultiSegment, ::testing::ValuesIn(multi_segment_cases()), case_name);

class JitComputedAccess : public ::testing::TestWithParam<Case> {};
TEST_P(JitComputedAccess, AllBuildsAgree) { run_all_builds(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, JitComputedAccess, ::testing::ValuesIn(computed_access_cases()), case_name);

// Loops that run until SIGINT stops them at the second date stamp, some
// 100,000 instructions on, so that polls fall at every instruction of the
// loop (its length is prime to 1000): the poll path (a decline, the shorter
// block up to the poll, the poll, the instruction it falls at) must keep
// every poll on omfast's instruction, and the SIGINT register dump, the
// locals and the whole host block must match omfast's.
struct RunawayCase {
  const char* name;
  std::function<void(Code&)> prog;
  Mem mem;
  bool timer = false;  // a timer due at once: the first poll enters the handler at 1200
};

std::vector<RunawayCase> runaway_cases() {
  std::vector<RunawayCase> t;
  // 9 instructions; the ST above memupb (no fault, but its map byte is a
  // guard) leaves the compiled loop on every pass, so after many polls the
  // instruction a poll falls at is one that leaves at once.
  t.push_back({"side exit every pass",
               [](Code& c) {
                 c.label("top").ins("LP5").ins("A1").ins("SP5").ins("L0").ins("LP7").ins("ST");
                 c.ins("L1").ins("L1").op("JEQ").rel("top");
               },
               {{P + 5, 0}, {P + 7, case_memupb + 10}}});
  // 11 instructions, locals in registers and stored on to memory (RV).
  t.push_back({"cached loop with RV",
               [](Code& c) {
                 c.label("top").ins("LP5").ins("A1").ins("SP5").ins("LP4").ins("RV").ins("AP6").ins("SP6");
                 c.ins("NOP").ins("L1").ins("L1").op("JEQ").rel("top");
               },
               {{P + 4, P + 5}, {P + 5, 0}, {P + 6, 0}}});
  // 7 instructions, locals in registers and written back on the way out.
  t.push_back({"cached loop written back",
               [](Code& c) {
                 c.label("top").ins("LP5").ins("A1").ins("SP5").ins("AP6").ins("SP6").ins("LP3").op("JNE0").rel("top");
               },
               {{P + 3, 1}, {P + 5, 0}, {P + 6, 0}}});
  // 13 instructions on odd passes, 10 on even ones: a loop of three
  // segments with locals in registers, declines in each.
  t.push_back({"loop of three segments",
               [](Code& c) {
                 c.label("top").ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("L1").ins("AND").op("JEQ0").rel("skip");
                 c.ins("LP6").ins("A1").ins("SP6");
                 c.label("skip").ins("L1").ins("L1").op("JEQ").rel("top");
               },
               {{P + 5, 0}, {P + 6, 0}}});
  // The back edge right after a push (LP7 JLS, LP8 JLS): the push is
  // taken out and made on the ways out only, or, where the next pass reads
  // A, its A := P!k alone on the way back. Each shape runs with 0 up to
  // its length less 1 instructions before the loop, so that the stopping
  // poll falls at the back edge's decline in one of the runs (where a B
  // made wrong shows in the SIGINT register dump).
  // - the next pass pushes twice (L1 LP5) and an update in place (LP6 A1
  //   SP6) comes before the push: 9 instructions (P!5 and P!6 differ, so
  //   that a B made from the wrong one shows);
  // - the next pass pushes once, then adds (LP5 ADD): the pushed P!7 is
  //   read and the push must be made;
  // - the next pass pushes once, then loads through A (LP6 RV: the locals
  //   written through), the update in place right before the push: 9;
  // - the same with a store between the update and the push, so that A's
  //   old value is not in a register on the way back: 11.
  static std::deque<std::string> names;
  struct Shape {
    const char* name;
    int len;
    std::function<void(Code&)> body;
    Mem mem;
  };
  const Shape shapes[] = {
      {"back edge after a push, the next pass pushes twice", 9,
       [](Code& c) {
         c.label("top").ins("L1").ins("LP5").ins("ADD").ins("SP5").ins("LP6").ins("A1").ins("SP6");
         c.ins("LP7").op("JLS").rel("top");
       },
       {{P + 5, 100}, {P + 6, 0}, {P + 7, 0x7FFFFFFF}}},
      {"back edge after a push, the next pass reads it", 9,
       [](Code& c) {
         c.label("top").ins("LP5").ins("ADD").ins("SP5").ins("NOP").ins("LP6").ins("A1").ins("SP6");
         c.ins("LP7").op("JLS").rel("top");
       },
       {{P + 5, 0}, {P + 6, 0}, {P + 7, 0x7FFFFFFF}}},
      {"back edge after a push, the next pass loads through A", 9,
       [](Code& c) {
         c.label("top").ins("LP6").ins("RV").ins("AP7").ins("SP7").ins("LP5").ins("A1").ins("SP5");
         c.ins("LP8").op("JLS").rel("top");
       },
       {{P + 5, 0}, {P + 6, P + 9}, {P + 7, 100}, {P + 8, 0x7FFFFFFF}, {P + 9, 3}}},
      {"back edge after a push, a store before it", 11,
       [](Code& c) {
         c.label("top").ins("LP6").ins("RV").ins("AP7").ins("SP7").ins("LP5").ins("A1").ins("SP5");
         c.ins("LP6").ins("SP9").ins("LP8").op("JLS").rel("top");
       },
       {{P + 5, 0}, {P + 6, P + 10}, {P + 7, 100}, {P + 8, 0x7FFFFFFF}, {P + 10, 3}}},
  };
  for (const Shape& sh : shapes)
    for (int pad = 0; pad < sh.len; pad++) {
      names.push_back(pad == 0 ? std::string(sh.name) : std::string(sh.name) + ", " + std::to_string(pad) + " before");
      t.push_back({names.back().c_str(),
                   [pad, body = sh.body](Code& c) {
                     for (int k = 0; k < pad; k++) c.ins("NOP");
                     body(c);
                   },
                   sh.mem});
    }
  // 9 instructions; each pass jumps into the return site of a call laid out
  // inline (which never runs), and that way's map test, made before the
  // site's poll test, leaves to the fallback every pass: P + 8, which the
  // test covers for SP4, is the loop's own first word.
  t.push_back({"jump into an inlined call's return site beside code",
               [](Code& c) {
                 c.ins("LW").w(4 * (P + 8)).ins("GOTO");
                 c.pad_to(4 * (P + 8)).label("top").ins("LG", {150}).ins("A1").ins("SG", {150});
                 c.ins("LG", {150}).op("JNE0").rel("over").ins("L1").ins("K4G", {201});
                 c.label("site").ins("SP4").op("J").rel("top");
                 c.label("over").ins("L5").op("J").rel("site");
                 c.pad_to(4 * (P + 100)).ins("L1").ins("RTN");
               },
               {{3150, 0}, {3201, 4 * (P + 100)}}});
  // A call whose callee goes on in its own code past a path laid out
  // inline (LP3, then ST K4G g), entered with a credit: the caller's test
  // took the leaf way's count and the return site's, more than the way
  // runs before the callee's next test. The ST (above memupb: a guard byte)
  // leaves to the fallback in every call, before that test: the side exit
  // must give the credit back too, or every pass moves the polls.
  t.push_back({"side exit in a callee entered with a credit",
               [](Code& c) {
                 c.label("top").ins("LP5").ins("A1").ins("SP5").ins("LP", {11}).ins("K4G", {200}).ins("AP6").ins("SP6");
                 c.op("J").rel("top");
                 c.pad_to(1200).ins("L2").op("JLS").rel("leaf").ins("LP3").ins("ST").ins("K4G", {201}).ins("A1").ins("RTN");
                 c.label("leaf").ins("XCH").ins("RTN");
                 c.pad_to(1300).ins("LP3").ins("A1").ins("RTN");
               },
               {{P + 5, 0}, {P + 6, 0}, {P + 11, case_memupb + 10}, {3200, 1200}, {3201, 1300}}});
  // The timer's interrupt at the first poll; the handler (P 2500) loops.
  t.push_back({"timer interrupt into a loop",
               [](Code& c) {
                 c.label("top").ins("L1").op("JNE0").rel("top");
                 c.pad_to(1200).label("h").ins("LP5").ins("A3").ins("SP5").ins("LP5").ins("L0").op("JNE").rel("h");
               },
               {{2505, 0}, {44, 2500 * 4}, {45, 3000 * 4}, {47, 1200}, {5003, 0}, {5004, 0}},
               true});
  return t;
}

void PrintTo(const RunawayCase& k, std::ostream* os) { *os << k.name; }

class JitRunaway : public ::testing::TestWithParam<RunawayCase> {};

// Runs the program prog places at byte 1000, from there with P 2000 and G
// 3000, in omfast and then in the compiling engine, each in a fresh machine
// with the fake clock and hook (which stops it with SIGINT), the words mem
// stored after the code, a timer due at once when timer is set. Both must
// stop by SIGINT, with their whole host blocks word for word the same.
// Returns omfast's host block.
std::vector<word> runaway_both(const std::function<void()>& hook, const std::function<void(Code&)>& prog,
                               const Mem& mem, bool timer = false) {
  std::vector<word> out[2];
  int32_t rc[2];
  for (int e = 0; e < 2; e++) {
    TestMachine m(case_memupb, 1000);
    FakeClock clock(case_clock);
    clock_hook = hook;
    Code c(1000);
    prog(c);
    c.place();
    for (auto [w, v] : mem) W[w] = v;
    if (timer) W[rootnode + rtn_timer] = 5000;
    m.set_regs(0, 0, 0, P, 3000, 0, 1000, -1);
    rc[e] = e == 0 ? omfast(TestMachine::regs, W) : jit_run(TestMachine::regs, W, false);
    out[e].assign(W, W + blockupb + 1);
  }
  EXPECT_EQ(rc[0], rc_sigint);
  EXPECT_EQ(rc[1], rc[0]);
  size_t diff = 0;
  for (size_t w = 0; w < out[0].size(); w++)
    if (out[1][w] != out[0][w] && diff++ < 5) ADD_FAILURE() << "word " << w << ": jit " << out[1][w] << ", omfast " << out[0][w];
  EXPECT_EQ(diff, 0u);
  return out[0];
}

TEST_P(JitRunaway, PollsSigintAndMemoryAsOmfast) {
  const RunawayCase& k = GetParam();
  const std::vector<word> mem = runaway_both(
      [] {
        if (fake_clock_reads >= 2) W[rootnode + rtn_sigint] = -1;
      },
      k.prog, k.mem, k.timer);
  if (k.timer) {
    EXPECT_EQ(mem[37], 1000) << "the interrupt's saved PC";
    EXPECT_GT(mem[2505], 1000) << "the handler ran";
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, JitRunaway, ::testing::ValuesIn(runaway_cases()),
                         [](const ::testing::TestParamInfo<RunawayCase>& i) {
                           std::string s;
                           for (const char* q = i.param.name; *q; q++) s += std::isalnum((unsigned char)*q) ? *q : '_';
                           return s;
                         });

// An interrupt posted at the second date stamp, some 100 polls on, so that
// it is taken at a poll made inside compiled code (which goes on in the
// handler with the registers the interrupt entry set), and SIGINT at the
// third; the loop calls a routine laid out inline, so polls fall in its
// path too. Memory and the saved registers as omfast's.
TEST(JitRunawayInterrupt, TakenAtAPollInCompiledCode) {
  const std::vector<word> mem = runaway_both(
      [] {
        if (fake_clock_reads == 2) {
          pthread_mutex_lock(&irq_mutex);
          irqpost_locked(7);
          pthread_mutex_unlock(&irq_mutex);
        }
        if (fake_clock_reads >= 3) W[rootnode + rtn_sigint] = -1;
      },
      [](Code& c) {
        c.label("top").ins("LP5").ins("A1").ins("SP5").ins("K4G", {200}).ins("AP6").ins("SP6").op("J").rel("top");
        c.pad_to(1100).ins("LP3").ins("L1").ins("AND").ins("A2").ins("RTN");
        // The handler keeps A (the interrupt's 7) in P!6 and adds its G's
        // global 1 into P!5.
        c.pad_to(1200).ins("SP6").label("h").ins("LP5").ins("AG", {1}).ins("SP5").ins("LP5").ins("L0").op("JNE").rel("h");
      },
      {{P + 5, 0}, {P + 6, 0}, {2505, 0}, {2506, 0}, {44, 2500 * 4}, {45, 3100 * 4}, {47, 1200}, {3000 + 200, 1100},
       {3101, 3}});
  EXPECT_GT(mem[2505], 1000) << "the handler ran";
  EXPECT_EQ(mem[2506], 7) << "the interrupt's A";
  EXPECT_GE(mem[37], 1000) << "the interrupt's saved PC";
}

// A write into the running loop's code that arrives just before a poll
// made inside compiled code (from the second date stamp's clock read, as a
// device thread's write would land there: a store and its report), and
// SIGINT at the third, some 100 polls on. omfast runs the rewritten
// instruction from the next one on; the compiling engine must drop the
// loop's code at that poll rather than go on in it. The loop adds 1 to
// P!5, then 5 once rewritten, so stale code shows in P!5.
TEST(JitRunawayWrite, WriteIntoTheLoopSeenAtAPollInCompiledCode) {
  const std::vector<word> mem = runaway_both(
      [] {
        if (fake_clock_reads == 2) {
          // Byte 1001, the A1, becomes A5.
          const word w = (W[250] & ~0xFF00) | (word)opcode_of("A5") << 8;
          std::atomic_ref<word>(W[250]).store(w, std::memory_order_relaxed);
          note_machine_write(250, 1);
        }
        if (fake_clock_reads >= 3) W[rootnode + rtn_sigint] = -1;
      },
      [](Code& c) { c.label("top").ins("LP5").ins("A1").ins("SP5").op("J").rel("top"); }, {{P + 5, 0}});
  // About 100 polls of 1000 instructions, a quarter of them additions,
  // before the write and as many after it.
  EXPECT_GT(mem[P + 5], 100000) << "omfast ran the rewritten instruction";
}

}  // namespace
}  // namespace vt
