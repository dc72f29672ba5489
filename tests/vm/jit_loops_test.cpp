// Loops in the compiling engine that keep their locals in host registers
// while they also load and store through computed addresses and globals:
// such an access that meets a cached local must see, or change, the value
// the loop holds in its register. Every case runs in both builds and the
// compiling engine, which must match omfast word for word over the whole
// host block.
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

class JitComputedAccess : public ::testing::TestWithParam<Case> {};
TEST_P(JitComputedAccess, AllBuildsAgree) { run_all_builds(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, JitComputedAccess, ::testing::ValuesIn(computed_access_cases()), case_name);

}  // namespace
}  // namespace vt
