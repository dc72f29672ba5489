// The compiling engine standing in for the supervised build: budgets that
// run out inside compiled code stop at the instruction `interpret` stops
// at, a compiled store into the watched word stops the run before the next
// instruction, and nested runs with a budget (a kernel's time slices) run
// compiled, all word for word as in `interpret`.
#include "tests/vm/vmtest.h"
#include "vm/nested.h"

namespace vt {
namespace {

constexpr word frame = 10000, glob = 3000;

// The programs, placed from byte 996. fib: a recursive call through global
// 200 with a two-way test, as the benchmark's fib. sieve: a loop that keeps
// its locals in registers and stores through a computed address (the
// vector at word 20000), inside an outer loop that stores into a global.
void fib_program(Code& c) {
  c.ins("L", {30}).ins("K4G", {200}).ins("SG", {150});
  sys_stop(c);
  c.pad_to(1020).ins("L2").op("JLS").rel("leaf");
  c.ins("LP3").ins("S1").ins("K4G", {200}).ins("SP4").ins("LP3").ins("S2").ins("K5G", {200});
  c.ins("AP4").ins("RTN");
  c.label("leaf").ins("XCH").ins("RTN");
  W[glob + 200] = 1020;
}
void sieve_program(Code& c) {
  c.ins("L0").ins("SG", {151});
  c.label("outer").ins("L0").ins("SP4");
  c.label("inner").ins("LP4").ins("SP5").ins("L0").ins("LP5").ins("LW").w(20000).ins("ADD").ins("ST");
  c.ins("LP4").ins("A3").ins("SP4").ins("LP4").ins("LW").w(600).op("JLS").rel("inner");
  c.ins("LG", {151}).ins("A1").ins("SG", {151}).op("J").rel("outer");
}

struct Program {
  const char* name;
  void (*make)(Code&);
};
const Program programs[] = {{"fib", fib_program}, {"sieve", sieve_program}};

struct Outcome {
  int32_t rc = 0;
  std::vector<word> mem;  // the whole host block, registers included
  uint64_t steps = 0;     // single steps of the engine
};

// Runs the program with Count `count` and the watched word `watch` (-1:
// none) in `interpret` or in the engine standing in for it.
Outcome run_program(const Program& prog, word count, word watch, bool jit) {
  TestMachine m(100000, 1000);
  FakeClock clock(case_clock);
  Code c(996);
  prog.make(c);
  c.place();
  m.set_regs(0, 0, 0, frame, glob, 0, 996, count);
  watchaddr = watch >= 0 ? W + watch : nullptr;
  watchval = watch >= 0 ? W[watch] : 0;
  const uint64_t steps0 = jitstats.steps;
  Outcome o;
  o.rc = jit ? jit_run(11, W, true) : interpret(11, W);
  o.steps = jitstats.steps - steps0;
  watchaddr = nullptr;
  o.mem.assign(W, W + blockupb + 1);
  // The date stamp differs from run to run.
  for (int w = rootnode + rtn_days; w <= rootnode + rtn_ticks; w++) o.mem[w] = 0;
  return o;
}

void expect_same(const Outcome& ref, const Outcome& jit) {
  EXPECT_EQ(jit.rc, ref.rc) << "result code";
  size_t diff = 0;
  for (size_t w = 0; w < ref.mem.size(); w++)
    if (jit.mem[w] != ref.mem[w] && diff++ < 5) ADD_FAILURE() << "word " << w << ": " << jit.mem[w] << ", interpret " << ref.mem[w];
  EXPECT_EQ(diff, 0u);
}

// Budgets that run out at every instruction of the programs' first
// passes, around the first polls and far beyond: code 3 at the same
// instruction, Count 0, the same registers and memory. The run stays
// compiled: the fallback steps no more than a few instructions per poll.
TEST(JitSupervised, BudgetStopsAtTheInstructionInterpretStopsAt) {
  if (!jit_supported()) GTEST_SKIP();
  std::vector<word> budgets;
  for (word n = 0; n <= 40; n++) budgets.push_back(n);
  for (word n = 990; n <= 1010; n++) budgets.push_back(n);
  for (word n : {1999, 2000, 2001, 12345, 54321, 99999, 250000}) budgets.push_back(n);
  for (const Program& prog : programs) {
    for (word n : budgets) {
      SCOPED_TRACE(cat(prog.name, ", Count ", n));
      Outcome ref = run_program(prog, n, -1, false);
      Outcome jit = run_program(prog, n, -1, true);
      EXPECT_EQ(ref.rc, rc_budget);
      EXPECT_EQ(ref.mem[11 + r_count], 0);
      expect_same(ref, jit);
      if (n >= 12345) EXPECT_LT(jit.steps, (uint64_t)n / 50) << "the budget run did not stay compiled";
    }
  }
}

// The watched word written by compiled stores: a local of a frame deep in
// fib's recursion, fib's result global, a local the sieve's loop keeps in
// a register, a word of its vector, its outer loop's global. The run stops
// after the store with code 11, the word's address and new value reported,
// as in `interpret`; with a budget too (which may run out first).
TEST(JitSupervised, CompiledStoreIntoTheWatchedWordStopsTheRun) {
  if (!jit_supported()) GTEST_SKIP();
  struct Watch {
    const Program& prog;
    word w;
  };
  const Watch cases[] = {
      {programs[0], frame + 4 * 20 + 4}, {programs[0], glob + 150}, {programs[0], frame + 4 + 3},
      {programs[1], frame + 4},          {programs[1], frame + 5},  {programs[1], 20000 + 597},
      {programs[1], glob + 151},
  };
  for (const Watch& k : cases) {
    for (word count : {-1, 5000, 1000000}) {
      SCOPED_TRACE(cat(k.prog.name, ", watched word ", k.w, ", Count ", count));
      Outcome ref = run_program(k.prog, count, k.w, false);
      Outcome jit = run_program(k.prog, count, k.w, true);
      if (count == -1) {
        EXPECT_EQ(ref.rc, rc_watch);
        EXPECT_EQ(ref.mem[watch_addr_cell], k.w);
      }
      expect_same(ref, jit);
    }
  }
}

// A boot run gives a task time slices: five nested runs of fib, each with
// Count 3000, each going on where the last stopped (code 3), and between
// them a whole run of fib(12) with Count -1 (omfast's semantics) from the
// same code. With -jit the nested runs run in the engine, compiled, and
// every slice ends where `interpret`'s does; nothing compiled is dropped,
// neither between the slices nor for the runs of the other setting.
TEST(JitSupervised, NestedRunsWithABudgetAgreeWithInterpret) {
  if (!jit_supported()) GTEST_SKIP();
  Outcome out[2];
  for (int e = 0; e < 2; e++) {
    TestMachine m(100000, 1000);
    FakeClock clock(case_clock);
    Code c(996);
    fib_program(c);
    c.pad_to(1100).label("short").ins("L", {12}).ins("K4G", {200}).ins("SG", {152});
    sys_stop(c);
    c.pad_to(1200).label("boot");
    for (int i = 0; i < 5; i++) {
      c.ins("LW").w(3000).ins("LW").w(700 + r_count).ins("ST");
      c.ins("LW").w(700).ins("SP4").ins("L", {9}).ins("SYS").ins("SP", {10 + i});
      c.ins("LW").w((word)c.at("short")).ins("LW").w(720 + r_pc).ins("ST");
      c.ins("LW").w(4 * 30000).ins("LW").w(720 + r_p).ins("ST");
      c.ins("LW").w(720).ins("SP4").ins("L", {9}).ins("SYS").ins("SP", {20 + i});
      c.ins("LG", {152}).ins("SP", {30 + i});
    }
    sys_stop(c);
    c.place();
    const word nested[9] = {0, 0, 0, 4 * frame, 4 * glob, 0, 996, 3000, 0};
    for (int i = 0; i < 9; i++) W[700 + i] = nested[i];
    const word short_run[9] = {0, 0, 0, 4 * 30000, 4 * glob, 0, (word)c.at("short"), -1, 0};
    for (int i = 0; i < 9; i++) W[720 + i] = short_run[i];
    const word bootp = 60000;
    m.set_regs(0, 0, 0, bootp, glob, 0, (word)c.at("boot"), -1);
    jitflag = e;
    DosysGuard hook([](int32_t p, int32_t) { return run_nested(W[p + 4]); });
    const uint64_t flushes0 = jitstats.flushes, steps0 = jitstats.steps;
    out[e].rc = e ? jit_run(11, W, true) : interpret(11, W);
    jitflag = 0;
    out[e].mem.assign(W, W + blockupb + 1);
    for (int w = rootnode + rtn_days; w <= rootnode + rtn_ticks; w++) out[e].mem[w] = 0;
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(W[bootp + 10 + i], rc_budget) << "slice " << i;
      EXPECT_EQ(W[bootp + 20 + i], 0) << "short run " << i;
      EXPECT_EQ(W[bootp + 30 + i], 144) << "short run " << i;
    }
    if (e) {
      EXPECT_EQ(jitstats.flushes - flushes0, 1u) << "only the outermost run's own flush";
      EXPECT_LT(jitstats.steps - steps0, 2500u) << "the nested runs did not run compiled";
    }
  }
  expect_same(out[0], out[1]);
}

}  // namespace
}  // namespace vt
