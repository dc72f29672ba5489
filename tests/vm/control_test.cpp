// The register block in and out, published state, PC and P range tests,
// the dispatcher call of SYS, resuming after a stop, and nested runs.
#include <climits>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

constexpr word kMem = 100000;

// A machine with a program at 1000 and the block at 11 ready to run it.
struct Prog {
  TestMachine m{kMem, 1000};
  Code c{1000};
  void place(word pc = 1000) {
    c.place();
    m.set_regs(0, 0, 0, m.frame, m.glob, 0, pc, -1);
  }
};

class BothBuilds : public ::testing::TestWithParam<bool> {
 protected:
  bool sup() const { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Builds, BothBuilds, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "interpret" : "omfast"); });

// ---- Register block ------------------------------------------------------------

TEST_P(BothBuilds, PAndGLoseTheirLowBitsAndReturnAsByteAddresses) {
  Prog t;
  t.c.ins("BRK");
  t.place();
  W[t.m.regs + r_p] = 4 * 2000 + 3;
  W[t.m.regs + r_g] = 4 * 3000 + 2;
  W[t.m.regs + r_mw] = 0x12345678;
  W[t.m.regs + r_c] = -9;
  W[t.m.regs + r_st] = 6;
  W[t.m.regs + r_count] = -1;
  EXPECT_EQ(t.m.run(sup()), rc_brk);
  EXPECT_EQ(W[t.m.regs + r_p], 8000);
  EXPECT_EQ(W[t.m.regs + r_g], 12000);
  EXPECT_EQ(W[t.m.regs + r_mw], 0x12345678);
  EXPECT_EQ(W[t.m.regs + r_c], -9);
  EXPECT_EQ(W[t.m.regs + r_st], 6);
}

TEST_P(BothBuilds, RunsTheBlockItIsGiven) {
  Prog t;
  t.c.ins("L7").ins("LP3").ins("AG", {4}).ins("BRK");
  t.c.place();
  for (int i = 0; i < 9; i++) W[11 + i] = 0x1111;
  const word k = 600;
  const word blk[9] = {1, 2, 3, 4 * 2500, 4 * 3500, 0, 1000, -1, 77};
  for (int i = 0; i < 9; i++) W[k + i] = blk[i];
  W[2503] = 40;
  W[3504] = 2;
  EXPECT_EQ(sup() ? interpret(k, W) : omfast(k, W), rc_brk);
  EXPECT_EQ(W[k + r_a], 42);
  EXPECT_EQ(W[k + r_b], 7);
  EXPECT_EQ(W[k + r_c], 3);
  EXPECT_EQ(W[k + r_p], 4 * 2500);
  EXPECT_EQ(W[k + r_g], 4 * 3500);
  EXPECT_EQ(W[k + r_pc], 1004);
  EXPECT_EQ(W[k + r_mw], 77);
  for (int i = 0; i < 9; i++) EXPECT_EQ(W[11 + i], 0x1111) << "boot block word " << i;
}

// A register block outside the host block: nothing is read or written.
TEST_P(BothBuilds, RegisterBlockOutsideTheHostBlockIsRefused) {
  Prog t;
  t.place();
  for (word k : {blockupb - 7, -1, INT_MAX}) {
    W[fault_addr_cell] = 0;
    EXPECT_EQ(sup() ? interpret(k, W) : omfast(k, W), rc_addr) << k;
    EXPECT_EQ(W[fault_addr_cell], k);
  }
}

// ---- Published state -------------------------------------------------------------
// At every dispatcher call the published frame, globals and status are the
// current ones; the program visits every instruction that changes them.
TEST_P(BothBuilds, PublishesPGAndSTWheneverTheyChange) {
  struct Seen {
    word p, g, st, lastp, lastg;
    word lastst;
  };
  std::vector<Seen> seen;
  DosysGuard hook([&](int32_t p, int32_t g) {
    seen.push_back({p, g, W[TestMachine::regs + r_st], word_address(lastWp), word_address(lastWg), lastst});
    return 0;
  });
  Prog t;
  Code& c = t.c;
  auto probe = [&] { c.ins("L6").ins("SYS"); };
  probe();                                              // entry: P 2000, G 3000, ST 0
  c.op("LF").rel("fn").ins("K", {20});                  // call: P 2020
  c.label("back");
  probe();                                              // after RTN: P 2000
  c.ins("L", {5}).ins("SP4").ins("L3").ins("SYS");      // ST := 5
  probe();
  c.op("LH").h(500).ins("SP4").ins("L1").ins("SYS");    // load the block at 500
  c.label("loaded");
  probe();                                              // P 2500, G 3100, ST 0
  c.op("LF").rel("co").ins("K", {10});                  // CHGCO to the coroutine at 6000: P 2700
  c.label("cont");
  probe();
  c.op("LF").rel("md").ins("K", {30});                  // MDIV returns to the caller's frame
  c.label("after_md");
  probe();
  c.ins("BRK");
  c.label("fn");
  probe();
  c.ins("RTN");
  c.label("co").ins("CHGCO");
  c.label("md").ins("MDIV");
  t.place();
  W[2004] = 0;  // P!4 of the first frame is written by the program
  W[500] = 0;
  W[501] = 0;
  W[502] = 0;
  W[503] = 4 * 2500;
  W[504] = 4 * 3100;
  W[505] = 0;
  W[506] = (word)c.at("loaded");
  W[3107] = 5000;                  // G!7 in the loaded global vector: current coroutine
  W[2514] = 6000;                  // P!4 of the CHGCO frame (2510): the new coroutine
  W[6000] = 4 * 2700;              // its frame
  W[2701] = 0;
  // MDIV frame at 2700 + 30 = 2730: arguments 6, 7, 0.
  W[2734] = 7;
  W[2735] = 0;
  EXPECT_EQ(t.m.run(sup()), rc_brk);
  ASSERT_EQ(seen.size(), 7u);
  const word ps[7] = {2000, 2020, 2000, 2000, 2500, 2700, 2700};
  const word gs[7] = {3000, 3000, 3000, 3000, 3100, 3100, 3100};
  const word sts[7] = {0, 0, 0, 5, 0, 0, 0};
  // The probes run in program order: entry, fn, back, ST, loaded, cont, after_md.
  for (size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].p, ps[i]);
    EXPECT_EQ(seen[i].g, gs[i]);
    EXPECT_EQ(seen[i].st, sts[i]);
    EXPECT_EQ(seen[i].lastp, seen[i].p) << "lastWp";
    EXPECT_EQ(seen[i].lastg, seen[i].g) << "lastWg";
    EXPECT_EQ(seen[i].lastst, seen[i].st) << "lastst";
  }
  EXPECT_EQ(W[5000], 4 * 2500) << "the current coroutine recorded the caller's frame";
  EXPECT_EQ(W[3107], 6000);
  EXPECT_EQ(word_address(lastWp), t.m.P());
  EXPECT_EQ(word_address(lastWg), t.m.G());
}

// ---- PC and P range ----------------------------------------------------------------

TEST_P(BothBuilds, LastByteOfTheMemoryIsAValidPC) {
  Prog t;
  const word pc = 4 * kMem + 3;
  mem_bytes()[pc] = op_BRK;
  t.place(pc);
  StdoutCapture out;
  EXPECT_EQ(t.m.run(sup()), rc_brk);
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(t.m.PC(), pc);
}

TEST_P(BothBuilds, OperandBytesMayLieAboveTheMemory) {
  // LW at the last byte reads its operand from the tally vector's word 0.
  Prog t;
  const word pc = 4 * kMem + 3;
  mem_bytes()[pc] = op_LW;
  t.place(pc);
  StdoutCapture out;
  EXPECT_EQ(t.m.run(sup()), rc_badpc);
  EXPECT_EQ(t.m.A(), tallyupb);
  EXPECT_EQ(t.m.PC(), pc + 5);
  EXPECT_EQ(out.finish(), "\nominterp: pc=400008 memupb=100000\n");
}

TEST_P(BothBuilds, PCOutsideTheMemoryStopsWith15AndAMessage) {
  const struct {
    word pc;
    const char* msg;
  } cases[] = {
      {4 * kMem + 4, "\nominterp: pc=400004 memupb=100000\n"},
      {-1, "\nominterp: pc=-1 memupb=100000\n"},
      {INT_MIN, "\nominterp: pc=-2147483648 memupb=100000\n"},
      {INT_MAX, "\nominterp: pc=2147483647 memupb=100000\n"},
  };
  for (auto& x : cases) {
    Prog t;
    t.place(x.pc);
    StdoutCapture out;
    EXPECT_EQ(t.m.run(sup()), rc_badpc);
    EXPECT_EQ(out.finish(), x.msg);
    EXPECT_EQ(t.m.PC(), x.pc);
  }
}

TEST_P(BothBuilds, GotoOutsideTheMemoryStopsBeforeTheNextInstruction) {
  Prog t;
  t.c.ins("LW").w(4 * kMem + 4).ins("GOTO");
  t.place();
  StdoutCapture out;
  EXPECT_EQ(t.m.run(sup()), rc_badpc);
  EXPECT_EQ(out.finish(), "\nominterp: pc=400004 memupb=100000\n");
  EXPECT_EQ(t.m.PC(), 4 * kMem + 4);
  EXPECT_EQ(t.m.A(), 4 * kMem + 4);
}

TEST_P(BothBuilds, PAtMemupbRunsAndAboveStopsWith16) {
  for (word p : {kMem, kMem + 1, -1, INT_MAX / 4}) {
    Prog t;
    t.c.ins("L1").ins("BRK");
    t.place();
    W[t.m.regs + r_p] = 4 * p;
    StdoutCapture out;
    int32_t rc = t.m.run(sup());
    EXPECT_EQ(out.finish(), "") << "no message";
    if (p == kMem) {
      EXPECT_EQ(rc, rc_brk);
    } else {
      EXPECT_EQ(rc, rc_badp) << p;
      EXPECT_EQ(t.m.PC(), 1000) << "the first instruction did not run";
      EXPECT_EQ(t.m.A(), 0);
      EXPECT_EQ(W[t.m.regs + r_p], 4 * p);
    }
  }
}

TEST_P(BothBuilds, CallBeyondMemupbStopsWith16AtTheEntry) {
  Prog t;
  t.c.ins("LH").h(1100).ins("K", {255});
  t.c.pad_to(1100).ins("L1").ins("BRK");
  t.place();
  W[t.m.regs + r_p] = 4 * (kMem - 100);
  EXPECT_EQ(t.m.run(sup()), rc_badp);
  EXPECT_EQ(t.m.PC(), 1100);
  EXPECT_EQ(t.m.P(), kMem + 155);
  EXPECT_EQ(W[kMem + 155], 4 * (kMem - 100)) << "the frame words were written";
  EXPECT_EQ(W[kMem + 156], 1005);
}

TEST_P(BothBuilds, ReturnToAFrameOutsideStopsWith16) {
  Prog t;
  t.c.ins("RTN");
  t.c.pad_to(1100).ins("BRK");
  t.place();
  W[t.m.frame] = -8;
  W[t.m.frame + 1] = 1100;
  EXPECT_EQ(t.m.run(sup()), rc_badp);
  EXPECT_EQ(t.m.PC(), 1100);
  EXPECT_EQ(t.m.P(), -2);
}

// ---- SYS to the dispatcher ------------------------------------------------------------

TEST_P(BothBuilds, SysWritesTheBlockBeforeTheDispatcherAndTakesOnlyA) {
  word block[9] = {};
  int32_t args[2] = {};
  DosysGuard hook([&](int32_t p, int32_t g) {
    for (int i = 0; i < 9; i++) block[i] = W[TestMachine::regs + i];
    args[0] = p;
    args[1] = g;
    // Changes to the block are not taken up again.
    W[TestMachine::regs + r_b] = 999;
    W[TestMachine::regs + r_pc] = 5000;
    W[TestMachine::regs + r_st] = 3;
    return 4321;
  });
  Prog t;
  t.c.ins("L", {9}).ins("L", {7}).ins("SYS").label("after").ins("BRK");
  t.place();
  W[t.m.regs + r_c] = 55;
  W[t.m.regs + r_mw] = 66;
  W[t.m.regs + r_count] = -1;
  EXPECT_EQ(t.m.run(sup()), rc_brk);
  EXPECT_EQ(dosys_calls, 1);
  EXPECT_EQ(args[0], 2000);
  EXPECT_EQ(args[1], 3000);
  const word want[9] = {7, 9, 55, 8000, 12000, 0, (word)t.c.at("after"), -1, 66};
  for (int i = 0; i < 9; i++) EXPECT_EQ(block[i], want[i]) << "block word " << i;
  EXPECT_EQ(t.m.A(), 4321);
  EXPECT_EQ(t.m.B(), 9);
  EXPECT_EQ(t.m.PC(), (word)t.c.at("after"));
  EXPECT_EQ(W[t.m.regs + r_st], 0);
}

// The test executables never reach the real dispatcher.
TEST(Dispatcher, IsTheTestsOwn) {
  Prog t;
  t.c.ins("L", {50}).ins("SYS").ins("BRK");
  t.place();
  StdoutCapture out;
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(t.m.A(), dosys_default);
}

TEST(SysBudget, SysMinus1ReturnsTheCountOfEachBuild) {
  // The supervised build has counted down two instructions; the fast build
  // carries Count unchanged.
  for (bool sup : {true, false}) {
    Prog t;
    t.c.ins("LM1").ins("SYS").label("next").ins("BRK");
    t.place();
    W[t.m.regs + r_count] = 50;
    W[t.m.frame + 4] = 10;
    EXPECT_EQ(t.m.run(sup), rc_setcount);
    EXPECT_EQ(t.m.A(), sup ? 48 : 50);
    EXPECT_EQ(t.m.reg(r_count), 10);
    EXPECT_EQ(t.m.PC(), (word)t.c.at("next"));
  }
}

// ---- Resuming after a stop ------------------------------------------------------------

TEST_P(BothBuilds, StopsOnTheInstructionRepeatUntilTheStateChanges) {
  Prog t;
  t.c.ins("L0").label("div").ins("DIV").label("brk").ins("BRK").label("bad").op(0);
  t.place();
  W[t.m.regs + r_a] = 9;
  EXPECT_EQ(t.m.run(sup()), rc_divzero);
  EXPECT_EQ(t.m.PC(), (word)t.c.at("div"));
  EXPECT_EQ(t.m.run(sup()), rc_divzero);
  W[t.m.regs + r_a] = 2;
  W[t.m.regs + r_b] = 9;
  EXPECT_EQ(t.m.run(sup()), rc_brk);
  EXPECT_EQ(t.m.A(), 4);
  EXPECT_EQ(t.m.PC(), (word)t.c.at("brk"));
  EXPECT_EQ(t.m.run(sup()), rc_brk);
  EXPECT_EQ(t.m.PC(), (word)t.c.at("brk"));
  W[t.m.regs + r_pc] += 1;
  EXPECT_EQ(t.m.run(sup()), rc_badop);
  EXPECT_EQ(t.m.PC(), (word)t.c.at("bad"));
}

TEST_P(BothBuilds, SysZeroResumesAfterTheSys) {
  Prog t;
  t.c.ins("L0").ins("SYS").ins("L", {42}).ins("BRK");
  t.place();
  W[t.m.frame + 4] = 3;
  EXPECT_EQ(t.m.run(sup()), 3);
  EXPECT_EQ(t.m.A(), 0);
  EXPECT_EQ(t.m.run(sup()), rc_brk);
  EXPECT_EQ(t.m.A(), 42);
}

// ---- Nested runs ----------------------------------------------------------------------

TEST(BuildChoice, CountAndSlowflagChooseTheBuild) {
  TestMachine m(kMem, 1000);
  const struct {
    word count;
    int slow;
    bool sup;
  } cases[] = {{0, 0, true}, {5, 0, true}, {INT_MAX, 0, true}, {-1, 0, false}, {INT_MIN, 0, false}, {-1, 1, true}, {7, 1, true}};
  for (auto& x : cases) {
    W[600 + r_count] = x.count;
    slowflag = x.slow;
    EXPECT_EQ(nested_uses_interpret(600), x.sup) << x.count << " " << x.slow;
  }
  slowflag = 0;
}

// A nested run from the dispatcher: the inner block's Count chooses the
// build, and the inner exit switches tracing off for the outer one too.
TEST(BuildChoice, NestedRunThroughTheDispatcher) {
  const struct {
    word count;
    int slow;
    int32_t rc;
  } cases[] = {
      {-1, 0, rc_brk},   // omfast: no check against memupb
      {-1, 1, rc_addr},  // slowflag: interpret
      {5, 0, rc_addr},   // a budget: interpret
      {1, 0, rc_budget},
  };
  for (auto& x : cases) {
    SCOPED_TRACE(x.count);
    Prog t;
    // Outer program: SYS 6 runs the inner block at 600.
    t.c.ins("L6").ins("SYS").ins("BRK");
    // Inner program at 1100: L1, then RV on memupb + 1, then BRK.
    t.c.pad_to(1100).ins("L1").ins("LW").w(kMem + 1).ins("RV").ins("BRK");
    t.place();
    const word blk[9] = {0, 0, 0, 4 * 2500, 4 * 3000, 0, 1100, x.count, 0};
    for (int i = 0; i < 9; i++) W[600 + i] = blk[i];
    slowflag = x.slow;
    DosysGuard hook([](int32_t, int32_t) { return run_nested(600); });
    EXPECT_EQ(t.m.run(true), rc_brk);
    EXPECT_EQ(t.m.A(), x.rc);
    slowflag = 0;
  }
}

// After a nested run the published frame, globals and status are the outer
// activation's again, not the finished inner one's.
TEST(BuildChoice, OuterStateIsPublishedAgainAfterANestedRun) {
  for (word count : {-1, 100}) {
    Prog t;
    t.c.ins("L6").ins("SYS").ins("L7").ins("SYS").ins("BRK");
    t.c.pad_to(1100).ins("BRK");
    t.place();
    W[t.m.regs + r_st] = 2;
    const word blk[9] = {0, 0, 0, 4 * 2500, 4 * 3500, 3, 1100, count, 0};
    for (int i = 0; i < 9; i++) W[600 + i] = blk[i];
    word seen[3] = {};
    DosysGuard hook([&](int32_t, int32_t) {
      if (dosys_calls == 1) return run_nested(600);
      seen[0] = word_address(lastWp);
      seen[1] = word_address(lastWg);
      seen[2] = lastst;
      return 0;
    });
    EXPECT_EQ(t.m.run(true), rc_brk);
    EXPECT_EQ(dosys_calls, 2);
    EXPECT_EQ(seen[0], 2000);
    EXPECT_EQ(seen[1], 3000);
    EXPECT_EQ(seen[2], 2);
  }
}

TEST(BuildChoice, InnerExitClearsTracingForTheOuterRun) {
  Prog t;
  t.c.ins("L6").ins("SYS").ins("L1").ins("BRK");
  t.c.pad_to(1100).ins("BRK");
  t.place();
  const word blk[9] = {0, 0, 0, 4 * 2500, 4 * 3000, 0, 1100, -1, 0};
  for (int i = 0; i < 9; i++) W[600 + i] = blk[i];
  DosysGuard hook([](int32_t, int32_t) { return run_nested(600); });
  tracing = 1;
  StdoutCapture out;
  EXPECT_EQ(t.m.run(true), rc_brk);
  std::string s = out.finish();
  EXPECT_EQ(tracing, 0);
  // Two lines (L6 and SYS) before the nested run, none after it.
  size_t lines = 0;
  for (char ch : s) lines += ch == '\n';
  EXPECT_EQ(lines, 2u) << s;
}

// The handler is whatever was installed last; with none installed SYS gives 0
// in both builds, and installing one hands back the one it replaces.
TEST(Dispatcher, InstalledHandlerIsTheOneCalled) {
  static int calls;
  calls = 0;
  SyscallHandler mine = [](int32_t, int32_t) -> int32_t { calls++; return 77; };
  SyscallHandler tests_own = set_syscall_handler(mine);
  ASSERT_NE(tests_own, nullptr);
  for (bool supervised : {true, false}) {
    Prog t;
    t.c.ins("L", {50}).ins("SYS").ins("BRK");
    t.place();
    EXPECT_EQ(t.m.run(supervised), rc_brk);
    EXPECT_EQ(t.m.A(), 77);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(set_syscall_handler(nullptr), mine);
  for (bool supervised : {true, false}) {
    Prog t;
    t.c.ins("L", {50}).ins("SYS").ins("BRK");
    t.place();
    EXPECT_EQ(t.m.run(supervised), rc_brk);
    EXPECT_EQ(t.m.A(), 0);
  }
  EXPECT_EQ(set_syscall_handler(tests_own), nullptr);
}

// A reset leaves nothing of an earlier run behind: supervision, the
// interrupt FIFO, the host words and the published frame; the memory stays.
TEST(MachineState, ResetClearsTheRunStateButKeepsTheMemory) {
  TestMachine m;
  W[5000] = 1234;
  tracing = 1;
  watchaddr = W + 5000;
  watchval = 7;
  slowflag = 1;
  tallylim = 40;
  taskname[2] = 99;
  result2 = 5;
  lastWp = W + 2000;
  lastst = 0;
  pthread_mutex_lock(&irq_mutex);
  irqpost_locked(17);
  pthread_mutex_unlock(&irq_mutex);
  machine_state.reset();
  EXPECT_EQ(tracing, 0);
  EXPECT_EQ(watchaddr, nullptr);
  EXPECT_EQ(slowflag, 0);
  EXPECT_EQ(tallylim, 0);
  EXPECT_EQ(taskname[2], 0);
  EXPECT_EQ(result2, 0);
  EXPECT_EQ(lastWp, W);
  EXPECT_EQ(lastst, 3);
  word v = 0;
  pthread_mutex_lock(&irq_mutex);
  EXPECT_FALSE(irqtake_locked(&v));
  pthread_mutex_unlock(&irq_mutex);
  EXPECT_EQ(W[5000], 1234);
}

}  // namespace
}  // namespace vt
