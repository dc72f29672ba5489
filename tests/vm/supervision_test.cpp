// Supervision: watchpoint, budget, tally, trace hook, the poll with its date
// stamp, timer, SIGINT and interrupt entry, the interrupt FIFO, and a poll
// while the machine program holds the interrupt mutex.
#include <cerrno>
#include <climits>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

// Upper bound of machine memory in words, passed as the first TestMachine argument; the second
// bounds the tally vector.
constexpr word kMem = 100000;

// A machine with a program at byte address 1000. Tests add instructions to c, call place(), and
// only then adjust single registers.
struct Prog {
  TestMachine m{kMem, 2000};
  Code c{1000};
  // Loads the code and writes a whole fresh register set with ST 0 and Count -1, so set() must
  // come after it or its value is overwritten.
  void place(word pc = 1000) {
    c.place();
    m.set_regs(0, 0, 0, m.frame, m.glob, 0, pc, -1);
  }
  void set(int r, word v) { W[m.regs + r] = v; }
};

// The interrupt routine's block at 41: P (word 44), G (45) and PC (47).
void set_irq_routine(word p, word g, word pc) {
  // P and G are kept in the block as byte addresses, hence the factor 4: word 2500 is stored as
  // 10000. PC already is a byte address and goes in as it stands.
  W[44] = 4 * p;
  W[45] = 4 * g;
  W[47] = pc;
}
// irqpost_locked expects its caller to hold irq_mutex, so tests post through this wrapper unless
// they take the mutex themselves.
void post(word v) {
  pthread_mutex_lock(&irq_mutex);
  irqpost_locked(v);
  pthread_mutex_unlock(&irq_mutex);
}
int pending() {
  pthread_mutex_lock(&irq_mutex);
  // Adding the ring size keeps the difference from going negative once the write index has wrapped
  // below the read index: with q = 2 and p = irqfifosize - 1 the result is 3.
  int n = (irqfifoq - irqfifop + irqfifosize) % irqfifosize;
  pthread_mutex_unlock(&irq_mutex);
  return n;
}
// Two instructions, n iterations of five (LP4 A1 SP4 LW JLS), then BRK; the
// counter lives in P!4.
void counting_loop(Code& c, int n) {
  // JLS jumps back while the counter, pushed into B by LW, is below n in A. The body runs 5n
  // instructions after these two, and P!4 ends up equal to n.
  c.ins("L0").ins("SP4");
  c.label("loop").ins("LP4").ins("A1").ins("SP4").op("LW").w(n).op("JLS").rel("loop");
  c.label("done").ins("BRK");
}

// ---- Watchpoint --------------------------------------------------------------------

// The program watches word 2005, changes it at PC 700, changes another
// word, changes 2005 again and finally stores the same value once more.
Code watch_program() {
  // SYS takes its function number from A and its argument from P!4. The first six bytes fill 690
  // to 695, and L 9 with two NOPs fills 696 to 699, which puts the first watched store exactly at
  // 700. The frame is at word 2000, so SP5 writes W[2005] and SP6 writes W[2006].
  Code c(690);
  c.op("LH").h(2005).ins("SP4").ins("L5").ins("SYS");  // watch W[2005]
  c.ins("L", {9}).ins("NOP").ins("NOP");               // 696..699
  c.label("first").ins("SP5");                          // 700: W[2005] := 9
  c.label("after1").ins("NOP").ins("L1").ins("SP6");    // an unwatched word
  c.ins("L", {7}).ins("SP5");                           // W[2005] := 7
  c.label("after2").ins("SP5");                         // same value again
  c.label("end").ins("BRK");
  return c;
}

TEST(Watch, StopsAfterTheChangeAndResumes) {
  TestMachine m(kMem, 1000);
  Code c = watch_program();
  c.place();
  ASSERT_EQ(c.at("first"), 700u);
  m.set_regs(0, 0, 0, m.frame, m.glob, 0, 690, -1);
  // Starts the word at a value other than 9, so that the store at 700 counts as a change.
  W[2005] = 0;
  EXPECT_EQ(m.run(true), rc_watch);
  EXPECT_EQ(m.PC(), (word)c.at("after1")) << "the next instruction has not run";
  EXPECT_EQ(W[watch_addr_cell], 2005);
  EXPECT_EQ(W[watch_val_cell], 9);
  EXPECT_EQ(m.run(true), rc_watch);
  EXPECT_EQ(m.PC(), (word)c.at("after2"));
  EXPECT_EQ(W[watch_val_cell], 7);
  // Shows that the store to the neighbouring word was executed between the two stops without
  // causing one.
  EXPECT_EQ(W[2006], 1);
  EXPECT_EQ(m.run(true), rc_brk) << "storing the same value is no change";
}

// SYS 5 still records the watchpoint in this build, but the loop does not compare the word, so the
// program runs through to BRK.
TEST(Watch, FastBuildSetsButIgnoresTheWatchpoint) {
  TestMachine m(kMem, 1000);
  Code c = watch_program();
  c.place();
  m.set_regs(0, 0, 0, m.frame, m.glob, 0, 690, -1);
  W[2005] = 0;
  EXPECT_EQ(m.run(false), rc_brk);
  // The watchpoint is held as a host pointer into W, while watch_addr_cell, checked in the test
  // before, holds the word number.
  EXPECT_EQ(watchaddr, &W[2005]);
}

TEST(Watch, ALaterSys5MovesTheWatchpoint) {
  Prog t;
  t.c.op("LH").h(600).ins("SP4").ins("L5").ins("SYS");
  t.c.op("LH").h(601).ins("SP4").ins("L5").ins("SYS");
  // ST stores B at the word address in A: L 9 followed by LH 600 leaves B = 9 and A = 600, giving
  // W[600] := 9.
  t.c.ins("L", {9}).op("LH").h(600).ins("ST");  // the old word changes: no stop
  t.c.ins("L", {8}).op("LH").h(601).ins("ST");  // the new one does
  t.c.label("after").ins("BRK");
  t.place();
  W[600] = 0;
  W[601] = 0;
  EXPECT_EQ(t.m.run(true), rc_watch);
  EXPECT_EQ(t.m.PC(), (word)t.c.at("after"));
  EXPECT_EQ(W[watch_addr_cell], 601);
  EXPECT_EQ(W[600], 9);
}

// Every writer of the watched word stops the machine before the next
// instruction: a call's frame, a byte store, a store through a global's
// vector, a system call's host write, interrupt entry. The word is watched
// by SYS 5 at 1000; "after" is the first instruction that must not run.
struct WatchWriter {
  const char* name;
  word watched;
  std::function<void(Code&)> body;
  const char* stop = "after";  // the label of the instruction that must not have run
  bool irq = false;            // starts with ST 3 and an interrupt pending
};
class WatchWriters : public ::testing::TestWithParam<WatchWriter> {};

TEST_P(WatchWriters, StopBeforeTheNextInstruction) {
  const WatchWriter& w = GetParam();
  Prog t;
  t.c.op("LH").h((uint16_t)w.watched).ins("SP4").ins("L5").ins("SYS");
  w.body(t.c);
  t.c.label("after").ins("L1").ins("BRK");
  t.c.pad_to(1500).label("callee").ins("BRK");
  t.c.pad_to(1600).label("isr").ins("BRK");
  t.place();
  set_irq_routine(2600, 3000, 1600);
  W[t.m.glob + 9] = 1500;
  W[t.m.glob + 10] = 700;
  DosysGuard hook([&](int32_t, int32_t) {
    W[w.watched] ^= 1;
    return 0;
  });
  t.set(r_count, 100000);
  if (w.irq) {
    t.set(r_st, 3);
    post(5);
  }
  EXPECT_EQ(t.m.run(true), rc_watch);
  EXPECT_EQ(t.m.PC(), (word)t.c.at(w.stop)) << w.name;
  EXPECT_EQ(W[watch_addr_cell], w.watched);
  EXPECT_EQ(W[watch_val_cell], W[w.watched]);
  // Resumed, nothing else writes it.
  EXPECT_EQ(t.m.run(true), rc_brk);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, WatchWriters,
    ::testing::Values(
        // The new frame of K4 at P 2000: words 2004..2007.
        WatchWriter{"frame_link", 2004, [](Code& c) { c.op("LH").h(1500).ins("L0").ins("XCH").ins("K4"); }, "callee"},
        WatchWriter{"frame_argument", 2007, [](Code& c) { c.ins("L7").op("LH").h(1500).ins("K4"); }, "callee"},
        WatchWriter{"call_through_global", 2005, [](Code& c) { c.ins("L7").ins("K4G", {9}); }, "callee"},
        WatchWriter{"byte_store", 700,
                    [](Code& c) { c.ins("L", {65}).ins("ATC").op("LH").h(700).ins("L2").ins("PBYT"); }},
        WatchWriter{"through_global_vector", 700, [](Code& c) { c.ins("L", {5}).ins("S0G", {10}); }},
        WatchWriter{"host_write", 900, [](Code& c) { c.ins("L", {9}).ins("SYS"); }},
        // ST 0 with an interrupt pending: its entry writes the interrupted
        // PC into word 37 and stops before the routine's first instruction.
        WatchWriter{"interrupt_entry", 37,
                    [](Code& c) {
                      c.ins("L0").ins("SP4").ins("L3").ins("SYS");
                      c.label("spin").op("J").rel("spin");
                    },
                    "isr", true}),
    [](const ::testing::TestParamInfo<WatchWriter>& i) { return std::string(i.param.name); });

TEST(Watch, IsTestedBeforeThePoll) {
  // A changed watched word and a pending SIGINT: the watch stop comes first
  // and leaves the flag for the next activation.
  Prog t;
  t.c.ins("BRK");
  t.place();
  W[600] = 1;
  // Plants a difference directly, 1 in memory against a remembered 0, so the watch test succeeds
  // before the first instruction.
  watchaddr = &W[600];
  watchval = 0;
  rootword(rtn_sigint) = -1;
  EXPECT_EQ(t.m.run(true), rc_watch);
  EXPECT_EQ(t.m.PC(), 1000);
  EXPECT_EQ(rootword(rtn_sigint), -1);
  StdoutCapture out;
  // The same change must not be reported twice, or this run would stop with rc_watch again and not
  // get as far as the poll.
  EXPECT_EQ(t.m.run(true), rc_sigint);
  EXPECT_EQ(out.finish(), "ominterp: SIGINT received\n");
}

// ---- Budget ----------------------------------------------------------------------

TEST(Budget, CountTwoRunsTwoInstructions) {
  Prog t;
  t.c.ins("L1").ins("L2").label("third").ins("L3").ins("BRK");
  t.place();
  // L1 takes Count to 1 and L2 takes it to 0, so the stop comes before L3. Each load moves the old
  // A into B, which leaves A = 2 and B = 1.
  t.set(r_count, 2);
  EXPECT_EQ(t.m.run(true), rc_budget);
  EXPECT_EQ(t.m.PC(), (word)t.c.at("third"));
  EXPECT_EQ(t.m.A(), 2);
  EXPECT_EQ(t.m.B(), 1);
  EXPECT_EQ(t.m.reg(r_count), 0);
  // Resumed with a new budget, the third instruction runs.
  t.set(r_count, 1);
  EXPECT_EQ(t.m.run(true), rc_budget);
  EXPECT_EQ(t.m.A(), 3);
}

TEST(Budget, CountIsExactAtSystemCallsAndStopsAcrossPolls) {
  // 1502 instructions of a loop (two polls), then SYS 2 saves the registers
  // (Count among them) into the block at 600: the SYS is instruction 1506.
  for (word budget : {5000, 1506, 1505}) {
    Prog t;
    t.c.ins("L0").ins("SP4");
    t.c.label("loop").ins("LP4").ins("A1").ins("SP4").op("LW").w(300).op("JLS").rel("loop");
    t.c.op("LH").h(600).ins("SP4").ins("L2").label("sys").ins("SYS").label("end").ins("BRK");
    t.place();
    t.set(r_count, budget);
    W[600 + r_count] = -7;
    const int32_t rc = t.m.run(true);
    if (budget == 1505) {
      EXPECT_EQ(rc, rc_budget);
      EXPECT_EQ(t.m.PC(), (word)t.c.at("sys"));
      EXPECT_EQ(W[600 + r_count], -7);
      continue;
    }
    EXPECT_EQ(W[600 + r_count], budget - 1506) << budget;
    if (budget == 1506) {
      EXPECT_EQ(rc, rc_budget);
      EXPECT_EQ(t.m.PC(), (word)t.c.at("end"));
    } else {
      EXPECT_EQ(rc, rc_brk);
      EXPECT_EQ(t.m.reg(r_count), budget - 1507);
    }
  }
}

TEST(Budget, FastBuildCarriesCountUnchanged) {
  Prog t;
  t.c.ins("L1").ins("L2").ins("L3").ins("BRK");
  t.place();
  // A budget of 2 would stop the supervised loop before L3. Here BRK is reached with A = 3, and
  // Count comes back as it went in.
  t.set(r_count, 2);
  EXPECT_EQ(t.m.run(false), rc_brk);
  EXPECT_EQ(t.m.reg(r_count), 2);
  EXPECT_EQ(t.m.A(), 3);
}

TEST(Budget, MinusOneNeverStops) {
  Prog t;
  counting_loop(t.c, 5000);
  t.place();
  // A negative Count means no limit and is not decremented: about 25,000 instructions later it
  // still reads -1.
  t.set(r_count, -1);
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(W[t.m.frame + 4], 5000);
  EXPECT_EQ(t.m.reg(r_count), -1);
}

TEST(Budget, ZeroRunsTheEntryPollThenStops) {
  Prog t;
  t.c.ins("L1").ins("BRK");
  t.c.pad_to(1500).label("isr").ins("BRK");
  t.place();
  set_irq_routine(2500, 3000, 1500);
  post(5);
  // With no budget at all the entry poll still happens, so the posted 5 is delivered. The state
  // saved from word 31 on holds PC in word 37 and Count in word 38; the BRK at 1500 is not run, so
  // the result is rc_budget and not rc_brk.
  t.set(r_count, 0);
  EXPECT_EQ(t.m.run(true), rc_budget);
  EXPECT_EQ(t.m.PC(), 1500) << "the interrupt was entered";
  EXPECT_EQ(t.m.A(), 5);
  EXPECT_EQ(W[37], 1000);
  EXPECT_EQ(W[38], 0);
  EXPECT_EQ(t.m.reg(r_count), 0);
}

// ---- Tally --------------------------------------------------------------------------

TEST(Tally, CountsByteAddressesOneToBelowTheLimit) {
  Prog t;  // tallyupb 2000
  // Code at 0, 1, 6, then 1999 (tallylim - 1), 2000 (tallylim), 2001.
  Code c(0);
  // LW takes five bytes, 1 to 5, which puts GOTO at 6. It jumps to the byte address in A, 1999,
  // and the two NOPs and BRK then straddle the tally limit.
  c.ins("NOP").op("LW").w(1999).ins("GOTO").pad_to(1999).ins("NOP").ins("NOP").ins("BRK");
  c.place();
  t.m.set_regs(0, 0, 0, t.m.frame, t.m.glob, 0, 0, -1);
  // Counting is on while tallylim is above zero; the limit itself is exclusive, so PC 2000 is not
  // counted.
  tallylim = tallyupb;
  tallyv[1999] = -1;  // counts wrap
  EXPECT_EQ(t.m.run(true), rc_brk);
  // Element 0 holds the upper bound of the vector, so counting PC 0 there would corrupt it.
  EXPECT_EQ(tallyv[0], tallyupb) << "PC 0 is never counted";
  EXPECT_EQ(tallyv[1], 1);
  EXPECT_EQ(tallyv[6], 1);
  EXPECT_EQ(tallyv[1999], 0);
  EXPECT_EQ(tallyv[2000], 0);
  EXPECT_EQ(W[tallyvec + 2001], 0) << "beyond the tally vector nothing changes";
  // A second run adds to the existing counts: tallyv[1] goes from 1 to 2, and tallyv[1999], which
  // wrapped from -1 to 0, goes to 1.
  t.m.set_regs(0, 0, 0, t.m.frame, t.m.glob, 0, 0, -1);
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(tallyv[1], 2);
  EXPECT_EQ(tallyv[1999], 1);
}

TEST(Tally, OffOrFastCountsNothing) {
  for (bool sup : {true, false}) {
    Prog t;
    counting_loop(t.c, 50);
    t.place();
    // Each build gets the case in which it must not count: the supervised one with the limit at 0,
    // the fast one with the limit set.
    tallylim = sup ? 0 : tallyupb;
    EXPECT_EQ(t.m.run(sup), rc_brk);
    for (word k = 1; k <= tallyupb; k++) ASSERT_EQ(tallyv[k], 0) << k;
  }
}

// ---- Trace hook -----------------------------------------------------------------------

TEST(TraceHook, PrintsOneLineBeforeEachInstruction) {
  TestMachine m(kMem, 1000);
  Code c(1234);
  // A trace line shows the byte after the opcode in brackets even when the instruction has no
  // operand. The zero byte after BRK makes the second line predictable.
  c.ins("L", {7}).ins("BRK").byte(0);
  c.place();
  // B holds a word that the trace prints in its #G form. In the second line B is 5, because L
  // moved the old A there.
  m.set_regs(5, (word)0x8F8F0003, 0, 400, m.glob, 0, 1234, -1);
  tracing = 1;
  StdoutCapture out;
  EXPECT_EQ(m.run(true), rc_brk);
  EXPECT_EQ(out.finish(),
            "A=          5 B=     #G003# P=  400      1234:      L  (  7)\n\r"
            "A=          7 B=          5 P=  400      1236:    BRK  (  0)\n\r");
  EXPECT_EQ(tracing, 0) << "every exit switches tracing off";
}

// SYS 4 sets tracing from P!4. Lines are printed before execution, so the SYS that switches
// tracing on at 1003 is missing from the output, while the one that switches it off at 1007 is
// still shown.
TEST(TraceHook, Sys4SwitchesTracingOnAndOff) {
  Prog t;
  t.c.ins("L1").ins("SP4").ins("L4").ins("SYS");   // on
  t.c.ins("L0").ins("SP4").ins("L4").ins("SYS");   // off
  t.c.ins("L1").ins("BRK");
  t.place();
  StdoutCapture out;
  EXPECT_EQ(t.m.run(true), rc_brk);
  std::string s = out.finish();
  EXPECT_EQ(s,
            "A=          4 B=          1 P= 2000      1004:     L0  (164)\n\r"
            "A=          0 B=          4 P= 2000      1005:    SP4  ( 20)\n\r"
            "A=          0 B=          4 P= 2000      1006:     L4  (145)\n\r"
            "A=          4 B=          0 P= 2000      1007:    SYS  ( 17)\n\r");
}

TEST(TraceHook, FastBuildNeverTraces) {
  Prog t;
  t.c.ins("L1").ins("SP4").ins("L4").ins("SYS").ins("L1").ins("BRK");
  t.place();
  // Tracing is requested twice, here and by SYS 4 in the program. Neither prints a line, and the
  // flag is still cleared on exit.
  tracing = 1;
  StdoutCapture out;
  EXPECT_EQ(t.m.run(false), rc_brk);
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(tracing, 0);
}

// ---- The poll: date stamp ---------------------------------------------------------------

// 20000 days and 1234.567 seconds after 1970-01-01; the machine clock adds
// one hour.
constexpr int64_t kClock = (int64_t)20000 * 86400 * 1000000 + 1234567000;
// The expected stamp: 1234.567 s plus one hour is 4834.567 s, so kMsec is 4,834,567.
constexpr word kDay = 20000, kMsec = (1234 + 3600) * 1000 + 567;

TEST(Poll, FirstInstructionIsPrecededByADateStamp) {
  for (bool sup : {true, false}) {
    FakeClock clock(kClock);
    Prog t;
    t.c.ins("BRK");
    t.place();
    // Fills the three cells with a pattern that no correct stamp contains, so that a missing write
    // shows up.
    for (int f = rtn_days; f <= rtn_ticks; f++) rootword(f) = 0x11111111;
    EXPECT_EQ(t.m.run(sup), rc_brk);
    EXPECT_EQ(rootword(rtn_days), kDay);
    EXPECT_EQ(rootword(rtn_msecs), kMsec);
    EXPECT_EQ(rootword(rtn_ticks), -1);
    EXPECT_EQ(fake_clock_reads, 1);
  }
}

TEST(Poll, DateStampEveryHundredthPoll) {
  // About 208,000 instructions: stamps before instruction 1 and after about
  // 100,000 and 200,000.
  for (bool sup : {true, false}) {
    FakeClock clock(kClock);
    Prog t;
    // 250000 / 6 is 41,666 iterations, or 2 + 5 * 41,666 = 208,332 instructions before BRK. That
    // passes the stamps near 100,000 and 200,000 but not one near 300,000, hence three clock
    // reads.
    counting_loop(t.c, 250000 / 6);
    t.place();
    EXPECT_EQ(t.m.run(sup), rc_brk);
    EXPECT_EQ(fake_clock_reads, 3);
  }
}

TEST(Poll, ForcingAnEarlyPollGivesAFreshStamp) {
  // A dispatcher call that zeroes both counters (as the wait for an
  // interrupt does): the next instruction is preceded by a stamp.
  FakeClock clock(kClock);
  DosysGuard hook([](int32_t, int32_t) {
    icount = 0;
    kcount = 0;
    // Moves the fake clock by one second, so the stamp after the call differs from the entry stamp
    // by exactly 1000 ms.
    fake_usec += 1000000;
    return 0;
  });
  Prog t;
  t.c.ins("L6").ins("SYS").ins("BRK");
  t.place();
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(fake_clock_reads, 2);
  EXPECT_EQ(rootword(rtn_msecs), kMsec + 1000);
}

// ---- The poll: timer ------------------------------------------------------------------

struct TimerCase {
  // The due time as the machine stores it, a day number and the milliseconds within that day.
  word day, msec;
  bool due;
};
class Timer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timer, DueTimeRaisesMinusOne) {
  for (bool sup : {true, false}) {
    FakeClock clock(kClock);
    Prog t;
    t.c.ins("L1").ins("BRK");
    t.c.pad_to(1500).ins("BRK");
    t.place();
    set_irq_routine(2500, 3000, 1500);
    // The root cell holds the word address of a timer record whose day is in word 3 and whose
    // milliseconds are in word 4, here W[703] and W[704].
    rootword(rtn_timer) = 700;
    W[703] = GetParam().day;
    W[704] = GetParam().msec;
    EXPECT_EQ(t.m.run(sup), rc_brk);
    if (GetParam().due) {
      EXPECT_EQ(t.m.PC(), 1500);
      EXPECT_EQ(t.m.A(), -1);
    } else {
      // Without an interrupt the run ends on the main program's BRK at 1001, with A still 1 from
      // the L1 before it.
      EXPECT_EQ(t.m.PC(), 1001);
      EXPECT_EQ(t.m.A(), 1);
    }
  }
}
// The day decides first and the milliseconds only on equal days; the exact due time counts as due.
// So day kDay - 1 is due even at 86399999 ms, and day kDay + 1 is not due at 0. The INT_MIN and
// INT_MAX cases would go wrong if the times were compared by subtraction, which can overflow.
INSTANTIATE_TEST_SUITE_P(Cases, Timer,
                         ::testing::Values(TimerCase{kDay, kMsec, true}, TimerCase{kDay, kMsec - 1, true},
                                           TimerCase{kDay, kMsec + 1, false}, TimerCase{kDay - 1, 86399999, true},
                                           TimerCase{kDay + 1, 0, false}, TimerCase{INT_MIN, INT_MAX, true},
                                           TimerCase{INT_MAX, INT_MIN, false}));

TEST(Poll, TimerBeforeTheFifo) {
  FakeClock clock(kClock);
  Prog t;
  t.c.ins("BRK");
  t.c.pad_to(1500).ins("BRK");
  t.place();
  set_irq_routine(2500, 3000, 1500);
  rootword(rtn_timer) = 700;
  // Day 0 is long past, so both a due timer and a posted 9 wait at the same poll.
  W[703] = 0;
  W[704] = 0;
  post(9);
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(t.m.A(), -1);
  EXPECT_EQ(pending(), 1) << "the FIFO entry is left for a later poll";
}

// An interrupt routine that counts its entries in W[6000] and returns with
// SYS 1 on word 31.
void counting_routine(Code& c, uint32_t at) {
  c.pad_to(at);
  // Reads W[6000] through RV, adds one, then loads the address again so that the sum moves to B
  // for ST.
  c.op("LW").w(6000).ins("RV").ins("A1").op("LW").w(6000).ins("ST");
  // SYS 1 reloads the registers from the block whose address is in P!4. Word 31 is where interrupt
  // entry saved them, so the interrupted program goes on.
  c.ins("L", {31}).ins("SP4").ins("L1").ins("SYS");
}

TEST(Poll, DueTimerIsRaisedAgainAtEveryDateStamp) {
  for (bool sup : {true, false}) {
    FakeClock clock(kClock);
    Prog t;
    counting_loop(t.c, 250000 / 6);
    counting_routine(t.c, 1500);
    t.place();
    set_irq_routine(5000, 3000, 1500);
    rootword(rtn_timer) = 700;
    W[703] = kDay;
    W[704] = 0;
    W[6000] = 0;
    EXPECT_EQ(t.m.run(sup), rc_brk);
    EXPECT_EQ(fake_clock_reads, 3);
    // The routine leaves rtn_timer as it was, so the timer is due again at each of the three
    // stamps.
    EXPECT_EQ(W[6000], 3);
  }
}

TEST(Poll, TimerFlagWaitsForSTZero) {
  // Due at the entry stamp while ST = 3; ST becomes 0 after a few
  // instructions and the next poll, which is no date stamp, delivers -1.
  FakeClock clock(kClock);
  Prog t;
  // SYS 3 sets ST from P!4, here 0, which lets interrupts in from the next poll on.
  t.c.ins("L0").ins("SP4").ins("L3").ins("SYS");
  t.c.label("spin").op("J").rel("spin");
  t.c.pad_to(1500).ins("BRK");
  t.place();
  set_irq_routine(2500, 3000, 1500);
  t.set(r_st, 3);
  rootword(rtn_timer) = 700;
  W[703] = 0;
  W[704] = 0;
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(t.m.A(), -1);
  EXPECT_EQ(W[37], (word)t.c.at("spin"));
  // A single clock read shows that the due time was noticed at the entry stamp and remembered
  // until ST allowed delivery.
  EXPECT_EQ(fake_clock_reads, 1);
}

TEST(Poll, TimerRecordOutsideTheBlockIsIgnored) {
  // Words r + 3 and r + 4 must both lie inside the block. For blockupb - 3 the day still fits, but
  // the milliseconds would be at blockupb + 1. For INT_MAX - 2, adding 3 already overflows, so the
  // range has to be tested before the addition.
  for (word r : {blockupb - 3, blockupb, INT_MIN, INT_MAX - 2, INT_MAX}) {
    FakeClock clock(kClock);
    Prog t;
    t.c.ins("BRK");
    t.place();
    set_irq_routine(2500, 3000, 1500);
    rootword(rtn_timer) = r;
    EXPECT_EQ(t.m.run(true), rc_brk);
    EXPECT_EQ(t.m.PC(), 1000);
  }
}

// ---- The poll: SIGINT ---------------------------------------------------------------------

TEST(Poll, SigintStopsWhateverST) {
  for (bool sup : {true, false}) {
    for (word st : {0, 3}) {
      TestMachine m(kMem, 1000);
      Code c(1000);
      c.ins("L1").ins("BRK");
      c.place();
      const word k = 600;
      // A hand-made register block in the order A, B, C, P, G, ST, PC, Count, MW. It is passed
      // straight to the interpreter, to show that any block address works with this stop.
      const word blk[9] = {5, 6, 7, 4 * 2000, 4 * 3000, st, 1000, -1, 0x4D};
      for (int i = 0; i < 9; i++) W[k + i] = blk[i];
      // Marks words 11 to 19, so that the eight copied registers can be told from the ninth word,
      // which must stay untouched.
      for (int i = 0; i < 9; i++) W[11 + i] = 0x1111;
      rootword(rtn_sigint) = -1;
      post(8);
      StdoutCapture out;
      EXPECT_EQ(sup ? interpret(k, W) : omfast(k, W), rc_sigint);
      EXPECT_EQ(out.finish(), "ominterp: SIGINT received\n");
      EXPECT_EQ(rootword(rtn_sigint), 0);
      EXPECT_EQ(W[k + r_pc], 1000) << "the next instruction, not run";
      const word want[8] = {5, 6, 7, 4 * 2000, 4 * 3000, st, 1000, -1};
      for (int i = 0; i < 8; i++) EXPECT_EQ(W[11 + i], want[i]) << "word " << 11 + i;
      EXPECT_EQ(W[19], 0x1111) << "MW is not written";
      EXPECT_EQ(pending(), 1) << "SIGINT comes before the FIFO";
    }
  }
}

TEST(Poll, SigintSetByTheProgramIsSeenAtTheNextPoll) {
  Prog t;
  // LM1 and LH leave B = -1 and A = 124, the order ST needs. The two XCH cancel each other.
  t.c.ins("LM1").ins("LH").h(rootnode + rtn_sigint).ins("XCH").ins("XCH");
  t.c.ins("ST");  // W[124] := -1 (A = 124, B = -1)
  counting_loop(t.c, 1000);
  t.place();
  // Count serves as an instruction counter here, large enough not to end the run by itself.
  W[t.m.regs + r_count] = 100000;
  StdoutCapture out;
  EXPECT_EQ(t.m.run(true), rc_sigint);
  out.finish();
  // Polls come before instruction 1 and before instruction 1000.
  EXPECT_EQ(t.m.reg(r_count), 100000 - 999);
}

// ---- Interrupts ----------------------------------------------------------------------

TEST(Interrupt, EntrySavesTheStateAndEntersTheRoutine) {
  for (bool sup : {true, false}) {
    TestMachine m(kMem, 1000);
    Code c(900);
    c.ins("BRK");
    c.pad_to(1500).ins("BRK");
    c.place();
    // The supervised run gets a budget of 77, to check that entry carries Count over into the
    // routine; the single BRK leaves 76.
    m.set_regs(5, 6, 7, 2000, 3000, 0, 900, sup ? 77 : -1);
    W[m.regs + r_mw] = 0x4D57;
    set_irq_routine(2500, 3100, 1500);
    W[39] = 0x3939;
    post(42);
    EXPECT_EQ(m.run(sup), rc_brk);
    EXPECT_EQ(m.PC(), 1500);
    EXPECT_EQ(m.A(), 42);
    EXPECT_EQ(m.B(), 0);
    EXPECT_EQ(m.C(), 0);
    EXPECT_EQ(m.P(), 2500);
    EXPECT_EQ(m.G(), 3100);
    EXPECT_EQ(m.reg(r_st), 3);
    EXPECT_EQ(m.reg(r_mw), 0x4D57);
    // The interrupt value arrives twice, in A and as word 3 of the new frame, where the routine
    // can load it with LP3.
    EXPECT_EQ(W[2503], 42) << "P!3 of the routine's frame";
    // P and G are saved as byte addresses, so frame 2000 appears as 8000 and globals 3000 as
    // 12000.
    const word want[8] = {5, 6, 7, 8000, 12000, 0, 900, sup ? 77 : -1};
    for (int i = 0; i < 8; i++) EXPECT_EQ(W[31 + i], want[i]) << "word " << 31 + i;
    EXPECT_EQ(W[39], 0x3939);
    EXPECT_EQ(m.reg(r_count), sup ? 76 : -1) << "Count kept; the BRK was counted";
    EXPECT_EQ(word_address(lastWp), 2500);
    EXPECT_EQ(word_address(lastWg), 3100);
    EXPECT_EQ(lastst, 3);
  }
}

TEST(Interrupt, Sys1OnWord31Resumes) {
  for (bool sup : {true, false}) {
    TestMachine m(kMem, 1000);
    Code c(900);
    c.label("main").ins("BRK");
    // P!4 is in the routine's own frame, W[2504], so passing 31 to SYS does not disturb the
    // interrupted frame at 2000.
    c.pad_to(1500).ins("L", {31}).ins("SP4").ins("L1").ins("SYS");
    c.place();
    m.set_regs(5, 6, 7, 2000, 3000, 0, 900, -1);
    set_irq_routine(2500, 3100, 1500);
    post(42);
    EXPECT_EQ(m.run(sup), rc_brk);
    EXPECT_EQ(m.PC(), 900);
    EXPECT_EQ(m.A(), 5);
    EXPECT_EQ(m.B(), 6);
    EXPECT_EQ(m.C(), 7);
    EXPECT_EQ(m.P(), 2000);
    EXPECT_EQ(m.G(), 3000);
    EXPECT_EQ(m.reg(r_st), 0);
    EXPECT_EQ(lastst, 0);
  }
}

TEST(Interrupt, HeldOffWhileSTIsNotZero) {
  // ST = 3 at entry; the program clears it with its fourth instruction. The
  // posted value is taken at the first poll after that (instruction 1001).
  Prog t;
  t.c.ins("L0").ins("SP4").ins("L3").ins("SYS");
  t.c.label("spin").op("J").rel("spin");
  t.c.pad_to(1500).ins("BRK");
  t.place();
  set_irq_routine(2500, 3000, 1500);
  t.set(r_st, 3);
  t.set(r_count, 100000);
  post(5);
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(t.m.A(), 5);
  EXPECT_EQ(W[37], (word)t.c.at("spin"));
  // 1000 instructions had run when the value was taken: the four that clear ST and 996 jumps.
  EXPECT_EQ(W[38], 100000 - 1000);
  EXPECT_EQ(pending(), 0);
}

TEST(Interrupt, ValueZeroIsDroppedAndTheCountdownStartsAgain) {
  Prog t;
  t.c.label("spin").op("J").rel("spin");
  t.c.pad_to(1500).ins("BRK");
  t.place();
  set_irq_routine(2500, 3000, 1500);
  t.set(r_count, 100000);
  // A zero taken from the FIFO causes no entry, and the 7 behind it is not tried in the same poll.
  // It waits for the next one, 999 jumps later.
  post(0);
  post(7);
  EXPECT_EQ(t.m.run(true), rc_brk);
  EXPECT_EQ(t.m.A(), 7);
  // The entry poll took 0; the next poll comes before instruction 1000.
  EXPECT_EQ(W[38], 100000 - 999);
}

TEST(Interrupt, RoutineFrameOutsideTheBlockStopsWith16) {
  for (bool sup : {true, false}) {
    Prog t;
    t.c.ins("BRK");
    t.place();
    // Entry stores the value at P!3. With this frame that would be word blockupb + 2, so the run
    // must stop before the store. The registers already show the routine's P.
    W[44] = 4 * (blockupb - 1);
    W[45] = 4 * 3000;
    W[47] = 1000;
    post(3);
    EXPECT_EQ(t.m.run(sup), rc_badp);
    EXPECT_EQ(t.m.P(), blockupb - 1);
  }
}

// ---- FIFO ----------------------------------------------------------------------------

TEST(Fifo, InitdevicesEmptiesIt) {
  pthread_mutex_lock(&irq_mutex);
  for (int i = 0; i < 10; i++) irqpost_locked(i + 1);
  pthread_mutex_unlock(&irq_mutex);
  EXPECT_EQ(initdevices(), 0);
  EXPECT_EQ(irqfifoq, 0);
  EXPECT_EQ(irqfifop, 0);
  for (int i = 0; i < irqfifosize; i++) ASSERT_EQ(irqfifov[i], 0) << i;
}

TEST(Fifo, OverflowKeepsTheNewest1023) {
  initdevices();
  pthread_mutex_lock(&irq_mutex);
  // Equal indices mean an empty ring, so one slot stays free and 1023 entries fit. The 1024th post
  // pushes out the oldest value, 1, and leaves 2 to 1024; got[0] is therefore 2.
  for (int i = 1; i <= 1024; i++) irqpost_locked(i);
  std::vector<word> got;
  word v;
  while (irqtake_locked(&v)) got.push_back(v);
  pthread_mutex_unlock(&irq_mutex);
  ASSERT_EQ(got.size(), 1023u);
  for (int i = 0; i < 1023; i++) ASSERT_EQ(got[i], i + 2);
}

TEST(Fifo, WrapsAroundTheRing) {
  initdevices();
  pthread_mutex_lock(&irq_mutex);
  word v;
  // 6000 entries pass through, so both indices wrap several times. The alternating signs would
  // reveal a swapped or stale slot.
  for (int round = 0; round < 3000; round++) {
    irqpost_locked(round + 1);
    irqpost_locked(-(round + 1));
    ASSERT_TRUE(irqtake_locked(&v));
    ASSERT_EQ(v, round + 1);
    ASSERT_TRUE(irqtake_locked(&v));
    ASSERT_EQ(v, -(round + 1));
    ASSERT_FALSE(irqtake_locked(&v));
  }
  pthread_mutex_unlock(&irq_mutex);
}

// ---- The machine program holding the interrupt mutex --------------------------------------

TEST(LockedPoll, ManyPollsWhileTheProgramHoldsTheMutex) {
  for (bool sup : {true, false}) {
    Prog t;
    counting_loop(t.c, 50000);  // some 200 polls
    t.place();
    // The lock is taken on the thread that also runs the interpreter, so a poll that simply locked
    // irq_mutex again would wait for itself and hang.
    machine_lockirq();
    ASSERT_TRUE(machine_holds_irq());
    EXPECT_EQ(t.m.run(sup), rc_brk);
    EXPECT_EQ(W[t.m.frame + 4], 50000);
    EXPECT_TRUE(machine_holds_irq()) << "the poll leaves the program's lock alone";
    EXPECT_EQ(pthread_mutex_trylock(&irq_mutex), EBUSY);
    machine_unlockirq();
    EXPECT_FALSE(machine_holds_irq());
    // A successful trylock acquires the mutex, so it has to be unlocked again before the next
    // build runs.
    ASSERT_EQ(pthread_mutex_trylock(&irq_mutex), 0) << "released";
    pthread_mutex_unlock(&irq_mutex);
  }
}

TEST(LockedPoll, SigintWhileTheProgramHoldsTheMutex) {
  // However the poll treats the held mutex, the run ends and the lock stays
  // the program's.
  Prog t;
  counting_loop(t.c, 5000);
  t.place();
  machine_lockirq();
  rootword(rtn_sigint) = -1;
  StdoutCapture out;
  int32_t rc = t.m.run(true);
  out.finish();
  EXPECT_TRUE(rc == rc_sigint || rc == rc_brk) << rc;
  EXPECT_TRUE(machine_holds_irq());
  EXPECT_EQ(pthread_mutex_trylock(&irq_mutex), EBUSY);
  machine_unlockirq();
  ASSERT_EQ(pthread_mutex_trylock(&irq_mutex), 0);
  pthread_mutex_unlock(&irq_mutex);
  // If the run ended at BRK, the flag may still be set and would stop a later test.
  rootword(rtn_sigint) = 0;
}

TEST(LockedPoll, LockAndUnlockAreNotNested) {
  machine_lockirq();
  machine_lockirq();  // ignored: a second lock would wedge the thread
  EXPECT_TRUE(machine_holds_irq());
  machine_unlockirq();
  EXPECT_FALSE(machine_holds_irq());
  machine_unlockirq();  // ignored
  // Success here shows that one unlock undid both lock calls and that the extra unlock left the
  // mutex usable.
  ASSERT_EQ(pthread_mutex_trylock(&irq_mutex), 0);
  pthread_mutex_unlock(&irq_mutex);
}

}  // namespace
}  // namespace vt
