// The compiling engine beyond the instruction tables: code the machine
// changes is never run stale, whichever path the write takes (the system
// calls and the loader: tests/services/jit_writes_test.cpp); a boot run
// makes `interpret`'s watchpoint and checked accesses; code memory is
// bounded; no code page is ever writable and executable at once.
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

constexpr word frame = 2000, glob = 3000;
constexpr word target_word = 250;  // the instruction rewritten, at byte 1000

struct Outcome {
  int32_t rc = 0;
  std::vector<word> mem;  // the whole host block, registers included
};

// Runs the block at word 11 in omfast or in the compiling engine. A program
// that runs away meets SIGINT at the second date stamp (as the table cases).
Outcome run_engine(bool jit) {
  clock_hook = [] {
    if (fake_clock_reads >= 2) rootword(rtn_sigint) = -1;
  };
  fake_clock_reads = 0;
  Outcome o;
  o.rc = jit ? jit_run(11, W, false) : omfast(11, W);
  o.mem.assign(W, W + blockupb + 1);
  return o;
}

void expect_same(const Outcome& fast, const Outcome& jit) {
  EXPECT_EQ(jit.rc, fast.rc) << "result code";
  size_t diff = 0;
  for (size_t w = 0; w < fast.mem.size(); w++)
    if (jit.mem[w] != fast.mem[w] && diff++ < 5) ADD_FAILURE() << "word " << w << " differs";
  EXPECT_EQ(diff, 0u);
}

// The rewritten word: L7 in place of L1, the next three bytes as they are.
word patched_word() {
  return (word)(op_L0 + 7) | opcode_of("AP10") << 8 | opcode_of("SP10") << 16 | opcode_of("LP11") << 24;
}

// Three passes over the instruction at `again` (byte 1000), which pushes 1,
// then adds it into P!10; after the second pass `patch` rewrites it to push
// 7. The second pass compiles the block that starts at `again`, so P!10
// ends as 9, or as 3 if the third pass ran that block stale.
void patch_program(const std::function<void(Code&)>& patch) {
  Code c(996);
  c.ins("L0").ins("SP10").ins("L0").ins("SP11");
  c.label("again").ins("L1").ins("AP10").ins("SP10").ins("LP11").ins("A1").ins("SP11").ins("LP11");
  c.ins("L3").op("JGE").rel("done");
  c.ins("LP11").ins("L2").op("JNE").rel("again");
  patch(c);
  c.op("J").rel("again");
  c.label("done");
  sys_stop(c);
  c.place();
}

struct PatchCase {
  const char* name;
  std::function<void(Code&)> patch;
  std::function<int32_t(int32_t p, int32_t g)> service;  // the SYS the patch calls, if any
};

// A call of service n with arguments x, y from P!3..P!5, then SYS.
void sys_call(Code& c, int n, word x, word y) {
  c.ins("L", {n}).ins("SP3").ins("LW").w(x).ins("SP4").ins("LW").w(y).ins("SP5").ins("L", {9}).ins("SYS");
}

// The ways a word can be written, each writing nw into word `target` (nw
// differs from what the word held in its first byte only).
std::vector<PatchCase> patch_cases(word target, word nw) {
  std::vector<PatchCase> cases = {
      {"compiled word store (ST)", [=](Code& c) { c.ins("LW").w(nw).ins("LW").w(target).ins("ST"); }, nullptr},
      {"compiled byte store (PBYT)",
       [=](Code& c) { c.ins("L", {nw & 255}).ins("ATC").ins("LW").w(target).ins("L0").ins("PBYT"); }, nullptr},
      {"store by the single-step fallback (SELST)",
       [=](Code& c) { c.ins("LW").w(nw).ins("LW").w(target).ins("SELST", {0, 32, 0}); }, nullptr},
      {"frame of a call by the single-step fallback (KW)",
       [=](Code& c) {
         // The new frame's fourth word (B, the argument) falls on the
         // instruction; the routine called returns at once.
         c.op("J").rel("over").label("back").ins("RTN").label("over");
         c.ins("LW").w(nw).op("LF").rel("back").ins("KW").w(target - 3 - frame);
       },
       nullptr},
      {"device thread", [](Code& c) { sys_call(c, 99, 0, 0); },
       [=](int32_t, int32_t) {
         std::thread t([=] {
           std::atomic_ref<word>(W[target]).store(nw, std::memory_order_relaxed);
           note_machine_write(target, 1);
         });
         t.join();
         return 0;
       }},
      {"nested run in interpret", [](Code& c) { sys_call(c, 99, 0, 0); },
       [=](int32_t, int32_t) {
         // A budgeted nested run (the supervised build) stores the word.
         Code n(1200);
         n.ins("LW").w(nw).ins("LW").w(target).ins("ST");
         sys_stop(n);
         n.place();
         word blk[9] = {0, 0, 0, 2500 * 4, glob * 4, 0, 1200, 1000, 0};
         for (int i = 0; i < 9; i++) W[60 + i] = blk[i];
         // Its entry poll reads the clock: keep that reading from counting
         // towards the runaway stop.
         int reads = fake_clock_reads;
         fake_clock_reads = -10;
         jitflag = 1;
         int32_t r = run_nested(60);
         jitflag = 0;
         fake_clock_reads = reads;
         return r;
       }},
  };
  return cases;
}

TEST(JitInvalidation, EveryWritePathReachesCompiledCode) {
  std::vector<PatchCase> cases = patch_cases(target_word, patched_word());
  cases.push_back({"code-relative store (SL)", [](Code& c) { c.ins("LW").w(patched_word()).op("SL").rel("again"); },
                   nullptr});
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome out[2];
    uint64_t flushes = 0;
    for (int e = 0; e < 2; e++) {
      TestMachine m(100000, 1000);
      FakeClock clock(case_clock);
      DosysGuard guard(k.service ? k.service : [](int32_t, int32_t) { return 0; });
      patch_program(k.patch);
      m.set_regs(0, 0, 0, frame, glob, 0, 996, -1);
      uint64_t f0 = jitstats.flushes;
      out[e] = run_engine(e == 1);
      flushes = jitstats.flushes - f0;
    }
    EXPECT_EQ(out[0].rc, 0);
    EXPECT_EQ(out[0].mem[frame + 10], 9) << "omfast ran the patched instruction";
    EXPECT_EQ(out[1].mem[frame + 10], 9) << "the compiling engine ran stale code";
    // One flush on entry, and at least one for the write.
    EXPECT_GE(flushes, 2u);
    expect_same(out[0], out[1]);
  }
}

// A call through a global that compiled code makes without reading the
// global: three passes over "K4G 200" (f adds 1 to global 150); after the
// second, `patch` points global 200 at h (which adds 7) by each way a word
// can be written, and a compiled global store besides. Global 150 ends as
// 9, or as 3 if the third pass called f.
constexpr word f_entry = 1280, h_entry = 1344;  // differ in their first byte only
void call_program(const std::function<void(Code&)>& patch) {
  Code c(996);
  c.ins("L0").ins("SG", {150}).ins("L0").ins("SP11");
  c.label("again").ins("K4G", {200}).ins("LP11").ins("A1").ins("SP11").ins("LP11");
  c.ins("L3").op("JGE").rel("done");
  c.ins("LP11").ins("L2").op("JNE").rel("again");
  patch(c);
  c.op("J").rel("again");
  c.label("done");
  sys_stop(c);
  c.pad_to(f_entry).ins("LG", {150}).ins("A1").ins("SG", {150}).ins("RTN");
  c.pad_to(h_entry).ins("LG", {150}).ins("A", {7}).ins("SG", {150}).ins("RTN");
  c.place();
}

TEST(JitInvalidation, EveryWritePathReachesACallThroughAGlobal) {
  std::vector<PatchCase> cases = patch_cases(glob + 200, h_entry);
  cases.push_back({"compiled global store (SG)", [](Code& c) { c.ins("LW").w(h_entry).ins("SG", {200}); }, nullptr});
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome out[2];
    for (int e = 0; e < 2; e++) {
      TestMachine m(100000, 1000);
      FakeClock clock(case_clock);
      DosysGuard guard(k.service ? k.service : [](int32_t, int32_t) { return 0; });
      call_program(k.patch);
      W[glob + 200] = f_entry;
      m.set_regs(0, 0, 0, frame, glob, 0, 996, -1);
      out[e] = run_engine(e == 1);
    }
    EXPECT_EQ(out[0].rc, 0);
    EXPECT_EQ(out[0].mem[glob + 150], 9) << "omfast called the new entry";
    EXPECT_EQ(out[1].mem[glob + 150], 9) << "the compiling engine called the old one";
    expect_same(out[0], out[1]);
  }
}

// The same call under another G: two passes under glob, whose global 200
// is f, then SYS loadregs resumes the loop's compiled block with G = glob2,
// whose global 200 is h.
TEST(JitInvalidation, CallThroughAGlobalUnderAnotherG) {
  constexpr word glob2 = 3500;
  Outcome out[2];
  for (int e = 0; e < 2; e++) {
    TestMachine m(100000, 1000);
    FakeClock clock(case_clock);
    Code c(996);
    c.ins("L0").ins("SP11");
    c.label("again").ins("K4G", {200}).ins("LP11").ins("A1").ins("SP11");
    c.ins("LP11").ins("L3").op("JGE").rel("done");
    c.ins("LP11").ins("L2").op("JNE").rel("again");
    c.ins("L", {60}).ins("SP4").ins("L1").ins("SYS");
    c.label("done");
    sys_stop(c);
    c.pad_to(f_entry).ins("LG", {150}).ins("A1").ins("SG", {150}).ins("RTN");
    c.pad_to(h_entry).ins("LG", {150}).ins("A", {7}).ins("SG", {150}).ins("RTN");
    c.place();
    const word regs[9] = {0, 0, 0, frame * 4, glob2 * 4, 0, (word)c.at("again"), -1, 0};
    for (int i = 0; i < 9; i++) W[60 + i] = regs[i];
    W[glob + 200] = f_entry;
    W[glob2 + 200] = h_entry;
    W[glob + 150] = W[glob2 + 150] = 0;
    m.set_regs(0, 0, 0, frame, glob, 0, 996, -1);
    out[e] = run_engine(e == 1);
    EXPECT_EQ(out[e].mem[glob + 150], 2) << (e ? "jit" : "omfast");
    EXPECT_EQ(out[e].mem[glob2 + 150], 7) << (e ? "jit" : "omfast");
  }
  expect_same(out[0], out[1]);
}

// A global that keeps changing (here at every pass, between f and h) is
// read by the calls through it after its first change, so that its stores
// do not flush the compiled code every time.
TEST(JitInvalidation, GlobalThatKeepsChangingFlushesOnce) {
  Outcome out[2];
  uint64_t flushes = 0;
  for (int e = 0; e < 2; e++) {
    TestMachine m(100000, 1000);
    FakeClock clock(case_clock);
    Code c(996);
    c.ins("L0").ins("SP11");
    c.label("again").ins("K4G", {200}).ins("LG", {200}).ins("LW").w(f_entry ^ h_entry).ins("XOR").ins("SG", {200});
    c.ins("LP11").ins("A1").ins("SP11").ins("LP11").ins("L", {200}).op("JNE").rel("again");
    sys_stop(c);
    c.pad_to(f_entry).ins("LG", {150}).ins("A1").ins("SG", {150}).ins("RTN");
    c.pad_to(h_entry).ins("LG", {150}).ins("A", {7}).ins("SG", {150}).ins("RTN");
    c.place();
    W[glob + 200] = f_entry;
    W[glob + 150] = 0;
    m.set_regs(0, 0, 0, frame, glob, 0, 996, -1);
    uint64_t f0 = jitstats.flushes;
    out[e] = run_engine(e == 1);
    flushes = jitstats.flushes - f0;
    EXPECT_EQ(out[e].mem[glob + 150], 800) << (e ? "jit" : "omfast");
  }
  // One on entry, one for the first change.
  EXPECT_LE(flushes, 3u);
  expect_same(out[0], out[1]);
}

// Compiled calls push a host return entry each, and the entries are
// dropped at every exit to the dispatcher, at the latest at the next poll.
// A system call may leave the countdown to the next poll far higher than
// the 1000 of a poll (here 600000): then 50000 calls in a row that never
// return must still not pile up 50000 entries. The engine runs on a thread
// with a small stack (192 KiB), which such a pile would overflow.
TEST(JitCalls, ReturnEntriesStayBoundedWhenThePollIsFar) {
  Outcome out[2];
  for (int e = 0; e < 2; e++) {
    TestMachine m(400000, 1000);
    FakeClock clock(case_clock);
    DosysGuard guard([](int32_t, int32_t) {
      icount.store(600000, std::memory_order_relaxed);
      return 0;
    });
    Code c(996);
    c.ins("L", {9}).ins("SYS");
    c.label("loop").ins("L5").ins("K4G", {200});
    // f counts the calls in global 150 and jumps back to the call.
    c.pad_to(1020).ins("LG", {150}).ins("A1").ins("SG", {150}).ins("LG", {150}).ins("LW").w(50000);
    c.op("JLS").rel("loop");
    sys_stop(c);
    c.place();
    W[glob + 200] = 1020;
    W[glob + 150] = 0;
    m.set_regs(0, 0, 0, 10000, glob, 0, 996, -1);  // the frames grow up from 10000
    struct Run {
      bool jit;
      Outcome o;
    } run{e == 1, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 192 * 1024);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void* r) -> void* {
                    static_cast<Run*>(r)->o = run_engine(static_cast<Run*>(r)->jit);
                    return nullptr;
                  },
                  &run),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    out[e] = run.o;
    EXPECT_EQ(out[e].rc, 0);
    EXPECT_EQ(out[e].mem[glob + 150], 50000) << (e ? "jit" : "omfast");
  }
  expect_same(out[0], out[1]);
}

// Recursion through a two-way test (fib's shape), whose fall-through and
// taken sides are laid out in the caller's block with one poll test for the
// branch and the fall-through; the taken side shorter than the
// fall-through (fib itself), and longer. Each runs until SIGINT stops it at
// the second date stamp, some 200 polls on, which must fall on the same
// instruction as in omfast (the registers it saves are compared).
TEST(JitCalls, PollsAroundTwoWayTestsFallWhereOmfastsDo) {
  for (int pad : {0, 4}) {
    SCOPED_TRACE(cat("taken side ", 2 + pad, " instructions"));
    Outcome out[2];
    for (int e = 0; e < 2; e++) {
      TestMachine m(100000, 1000);
      FakeClock clock(case_clock);
      Code c(996);
      c.ins("L", {30}).ins("K4G", {200}).ins("SG", {150});
      sys_stop(c);
      c.pad_to(1020).ins("L2").op("JLS").rel("leaf");
      c.ins("LP3").ins("S1").ins("K4G", {200}).ins("SP4").ins("LP3").ins("S2").ins("K5G", {200});
      c.ins("AP4").ins("RTN");
      c.label("leaf").ins("XCH");
      for (int k = 0; k < pad; k++) c.ins("NOP");
      c.ins("RTN");
      c.place();
      W[glob + 200] = 1020;
      m.set_regs(0, 0, 0, 10000, glob, 0, 996, -1);
      out[e] = run_engine(e == 1);
      EXPECT_EQ(out[e].rc, rc_sigint) << (e ? "jit" : "omfast");
    }
    expect_same(out[0], out[1]);
  }
}

// Calls whose callee's first path is laid out in the caller's block: a loop
// calls f with A = its count rem 4, until SIGINT stops it at the second date
// stamp, some 200 polls on. f's shapes: both ways of a test reaching a RTN
// (the taken one longer or shorter than the other), one way going on in f's
// own code (a call of g; after a straight run too long to be paid for
// ahead), a straight path to a RTN, a test after a load whose way then
// loads P!3 (which is not in a register there).
// The loop runs with 0 to 79 instructions before it, at least the length of
// its four passes, so that the stopping poll falls on each instruction of
// the loop and of f's paths in one run or another; the registers it saves
// and the memory are compared with omfast's.
TEST(JitCalls, PollsInsideInlinedCallsFallWhereOmfastsDo) {
  const std::vector<std::pair<const char*, std::function<void(Code&)>>> shapes = {
      {"both ways, the taken one longer",
       [](Code& c) {
         c.ins("L2").op("JLS").rel("low").ins("LP3").ins("SP4").ins("LP4").ins("A1").ins("RTN");
         c.label("low").ins("XCH").ins("L5").ins("SP5").ins("NOP").ins("AP5").ins("NOP").ins("RTN");
       }},
      {"both ways, the taken one shorter",
       [](Code& c) {
         c.ins("L2").op("JLS").rel("low").ins("LP3").ins("SP4").ins("LP4").ins("A1").ins("RTN");
         c.label("low").ins("A5").ins("RTN");
       }},
      {"one way calls on",
       [](Code& c) {
         c.ins("L2").op("JLS").rel("low").ins("LP3").ins("K4G", {201}).ins("A1").ins("RTN");
         c.label("low").ins("XCH").ins("A3").ins("RTN");
       }},
      {"straight", [](Code& c) { c.ins("LP3").ins("A2").ins("SP4").ins("LP4").ins("RTN"); }},
      {"one way calls on after a long straight run",
       [](Code& c) {
         c.ins("L2").op("JLS").rel("low").ins("LP3");
         for (int k = 0; k < 9; k++) c.ins("A1");
         c.ins("K4G", {201}).ins("A1").ins("RTN");
         c.label("low").ins("RTN");
       }},
      {"a way loads P!3 after a test of another local",
       [](Code& c) {
         c.ins("L7").ins("SP4").ins("LP4").ins("L2").op("JLS").rel("low").ins("LP3").ins("A1").ins("RTN");
         c.label("low").ins("XCH").ins("RTN");
       }},
      {"velc's stack check, then both ways",
       [](Code& c) {
         c.ins("LLP", {9}).ins("LG", {158}).op("JLE").rel("ok").ins("BRK").label("ok");
         c.ins("LP3").ins("L2").op("JLS").rel("low").ins("LP3").ins("SP4").ins("LP4").ins("A1").ins("RTN");
         c.label("low").ins("LP3").ins("RTN");
       }},
      {"velc's stack check, then one way calls on",
       [](Code& c) {
         c.ins("LLP", {9}).ins("LG", {158}).op("JLE").rel("ok").ins("BRK").label("ok");
         c.ins("LP3").ins("L2").op("JGE").rel("on").ins("LP3").ins("RTN");
         c.label("on").ins("LP3").ins("K4G", {201}).ins("A1").ins("RTN");
       }},
  };
  for (const auto& [name, f] : shapes)
    for (int pad = 0; pad < 80; pad++) {
      SCOPED_TRACE(cat(name, ", ", pad, " instructions before the loop"));
      Outcome out[2];
      for (int e = 0; e < 2; e++) {
        TestMachine m(100000, 1000);
        FakeClock clock(case_clock);
        Code c(1000);
        for (int k = 0; k < pad; k++) c.ins("NOP");
        c.label("loop").ins("LG", {150}).ins("A1").ins("SG", {150}).ins("L3").ins("AND").ins("K4G", {200});
        c.ins("AG", {151}).ins("SG", {151}).op("J").rel("loop");
        c.pad_to(1200);
        f(c);
        c.pad_to(1300).ins("LP3").ins("A1").ins("RTN");
        c.place();
        W[glob + 200] = 1200;
        W[glob + 201] = 1300;
        W[glob + 158] = 1 << 20;  // the stack check's limit
        m.set_regs(0, 0, 0, frame, glob, 0, 1000, -1);
        out[e] = run_engine(e == 1);
        EXPECT_EQ(out[e].rc, rc_sigint) << (e ? "jit" : "omfast");
      }
      expect_same(out[0], out[1]);
    }
}

// Random callees laid out inline: a first path of a few instructions, then
// either a RTN or a test whose two ways each reach a RTN or call on (g),
// sometimes storing into P!0 or P!1 or loading through A; a loop in main
// calls them through a global 2000 times with different arguments and
// steps. Some callees begin with velc's stack check against global 158,
// which main lowers by one word a call from a random start, so that the
// check fails on some call or on none. Result code and the whole host
// block as omfast's (a program that runs away meets SIGINT at the second
// date stamp).
TEST(JitCalls, RandomInlinedCallsAgreeWithOmfast) {
  std::mt19937 rng(20261221);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  const char* plain[] = {"L0", "L1", "L2", "L7", "LP3", "LP4", "LP5", "SP4", "SP5", "SP6", "A1",
                         "S1", "XCH", "ADD", "SUB", "MUL", "AND", "NOP", "ATB", "ATC"};
  const char* tests[] = {"JLS", "JEQ0", "JNE", "JGR", "JGE0"};
  auto straight = [&](Code& c, int most) {
    for (int n = pick(most + 1); n > 0; n--) {
      const int r = pick(40);
      if (r == 0) c.ins("SP", {0});
      else if (r == 1) c.ins("SP", {1});
      else if (r == 2) c.ins("RV");
      else c.ins(plain[pick((int)(sizeof plain / sizeof *plain))]);
    }
  };
  auto way_end = [&](Code& c) {
    if (pick(3) == 0) {
      c.ins("K4G", {201});
      straight(c, 2);
    }
    c.ins("RTN");
  };
  for (int prog = 0; prog < 300; prog++) {
    SCOPED_TRACE(cat("program ", prog));
    const uint32_t seed = rng();
    Outcome out[2];
    for (int e = 0; e < 2; e++) {
      rng.seed(seed);
      TestMachine m(100000, 1000);
      FakeClock clock(case_clock);
      Code c(1000);
      const int step = 3 + pick(3);
      c.label("top").ins("LG", {150}).ins("A1").ins("SG", {150}).ins("LG", {150}).ins("L", {pick(8)}).ins("AND");
      c.ins("LG", {158}).ins("S1").ins("SG", {158});
      c.ins(cat("K", step, "G").c_str(), {200}).ins("AG", {151}).ins("SG", {151});
      c.ins("LG", {150}).ins("LW").w(2000).op("JLS").rel("top");
      sys_stop(c);
      c.pad_to(1200);
      const bool checked = pick(2) == 0;
      if (checked) c.ins("LLP", {9}).ins("LG", {158}).op("JLE").rel("ok").ins("BRK").label("ok").ins("LP3");
      W[glob + 158] = frame + step + 9 + (checked ? pick(2500) : 0);
      straight(c, 5);
      if (pick(4) == 0) {
        c.ins("RTN");
      } else {
        c.op(tests[pick((int)(sizeof tests / sizeof *tests))]).rel("taken");
        straight(c, 5);
        way_end(c);
        c.label("taken");
        straight(c, 5);
        way_end(c);
      }
      c.pad_to(1400).ins("LP3").ins("A1").ins("RTN");
      c.place();
      W[glob + 200] = 1200;
      W[glob + 201] = 1400;
      m.set_regs(0, 0, 0, frame, glob, 0, 1000, -1);
      out[e] = run_engine(e == 1);
    }
    expect_same(out[0], out[1]);
    if (::testing::Test::HasFailure()) break;
  }
}

// A store into the running block, ahead of the store: the instructions
// after it must be the new ones.
TEST(JitInvalidation, StoreAheadInTheRunningBlock) {
  Outcome out[2];
  for (int e = 0; e < 2; e++) {
    TestMachine m(100000, 1000);
    FakeClock clock(case_clock);
    Code c(1000);
    // The store of a new word 253 ("L1 SP6 NOP NOP" becomes "L7 SP6 NOP
    // NOP"), compiled in one block with the instructions it rewrites.
    word nw = (word)(op_L0 + 7) | opcode_of("SP6") << 8 | op_NOP << 16 | op_NOP << 24;
    c.ins("LW").w(nw).ins("LW").w(253).ins("ST").ins("NOP");
    c.label("there").ins("L1").ins("SP6").ins("NOP").ins("NOP");
    sys_stop(c);
    c.place();
    m.set_regs(0, 0, 0, frame, glob, 0, 1000, -1);
    out[e] = run_engine(e == 1);
    EXPECT_EQ(out[e].mem[frame + 6], 7) << (e ? "jit" : "omfast");
  }
  expect_same(out[0], out[1]);
}

// A boot run in the engine stands in for `interpret`: once the program sets
// a watchpoint, the watched word's change stops the machine with code 11
// right after the store.
TEST(JitBootRun, WatchpointSetByTheProgramStopsAfterTheStore) {
  TestMachine m(100000, 1000);
  FakeClock clock(case_clock);
  Code c(1000);
  c.ins("LW").w(4000).ins("SP4").ins("L5").ins("SYS");  // watch word 4000
  c.ins("L", {77}).ins("SP", {9}).ins("LW").w(66).ins("LW").w(4000).ins("ST");
  c.label("after").ins("NOP");
  sys_stop(c);
  c.place();
  m.set_regs(0, 0, 0, frame, glob, 0, 1000, -1);
  int32_t rc = jit_run(11, W, true);
  watchaddr = nullptr;
  EXPECT_EQ(rc, rc_watch);
  EXPECT_EQ(W[watch_addr_cell], 4000);
  EXPECT_EQ(W[watch_val_cell], 66);
  EXPECT_EQ(m.PC(), (word)c.at("after"));
  EXPECT_EQ(W[frame + 9], 77);
}

// A boot run in the engine makes `interpret`'s checked accesses: each
// access below runs compiled on three passes, at memupb - 1, memupb and
// memupb + 1 (P!4, or 4 times it for a byte), and the third stops with
// code 12, word 3 the failing word address and a loading instruction's
// push made, word for word as in `interpret`. A nested run with Count -1
// in between (omfast's semantics) still runs on past memupb.
struct CheckedAccess {
  const char* name;
  std::function<void(Code&)> access;  // P!4 holds the address
};
class JitChecked : public ::testing::TestWithParam<CheckedAccess> {};

TEST_P(JitChecked, BootRunStopsAsInterpretDoes) {
  Outcome out[2];
  for (int e = 0; e < 2; e++) {
    TestMachine m(100000, 1000);
    FakeClock clock(case_clock);
    Code c(1000);
    c.ins("LW").w(memupb - 1).ins("SP4");
    c.label("loop");
    GetParam().access(c);
    c.ins("LP4").ins("A1").ins("SP4").op("J").rel("loop");
    c.place();
    m.set_regs(3, 4, 5, frame, glob, 0, 1000, -1);
    out[e].rc = e ? jit_run(11, W, true) : interpret(11, W);
    out[e].mem.assign(W, W + blockupb + 1);
    if (e) {
      EXPECT_EQ(out[e].rc, rc_addr) << GetParam().name;
      EXPECT_EQ(W[fault_addr_cell], memupb + 1);
      EXPECT_GT(jitstats.blocks, 0u);
    }
  }
  expect_same(out[0], out[1]);
}
INSTANTIATE_TEST_SUITE_P(
    Accesses, JitChecked,
    ::testing::Values(
        CheckedAccess{"RV", [](Code& c) { c.ins("LP4").ins("RV"); }},
        CheckedAccess{"RV3", [](Code& c) { c.ins("LP4").ins("S3").ins("RV3"); }},
        CheckedAccess{"ST", [](Code& c) { c.ins("L5").ins("LP4").ins("ST"); }},
        CheckedAccess{"ST2", [](Code& c) { c.ins("L5").ins("LP4").ins("S2").ins("ST2"); }},
        CheckedAccess{"RVP4", [](Code& c) { c.ins("L0").ins("RVP4"); }},
        CheckedAccess{"STP4", [](Code& c) { c.ins("L5").ins("L0").ins("STP4"); }},
        CheckedAccess{"L0P4", [](Code& c) { c.ins("L9").ins("L0P4"); }},
        CheckedAccess{"L1P4", [](Code& c) { c.ins("LP4").ins("S1").ins("SP5").ins("L9").ins("L1P5"); }},
        CheckedAccess{"ST0P4", [](Code& c) { c.ins("L5").ins("ST0P4"); }},
        CheckedAccess{"L0G", [](Code& c) { c.ins("LP4").ins("SG", {20}).ins("L9").ins("L0G", {20}); }},
        CheckedAccess{"L2G", [](Code& c) { c.ins("LP4").ins("S2").ins("SG", {20}).ins("L9").ins("L2G", {20}); }},
        CheckedAccess{"S0G", [](Code& c) { c.ins("LP4").ins("SG", {20}).ins("L5").ins("S0G", {20}); }},
        CheckedAccess{"GBYT", [](Code& c) { c.ins("LP4").ins("L3").ins("GBYT"); }},
        CheckedAccess{"PBYT", [](Code& c) { c.ins("LP4").ins("L0").ins("PBYT"); }},
        CheckedAccess{"XPBYT", [](Code& c) { c.ins("L1").ins("LP4").ins("XPBYT"); }}),
    [](const ::testing::TestParamInfo<CheckedAccess>& i) { return std::string(i.param.name); });

TEST(JitChecked, NestedRunWithTheOtherSettingKeepsEachItsOwn) {
  // The boot run (checked) makes a nested run with Count -1 (omfast's
  // semantics, no checked access) of a loop that reads memupb + 1 three
  // times and ends with BRK; then the boot run jumps into the same loop,
  // compiled by then, and stops at its first read with code 12.
  TestMachine m(100000, 1000);
  FakeClock clock(case_clock);
  Code c(1000);
  c.label("loop").ins("LW").w(memupb + 1).label("read").ins("RV").ins("SP5");
  c.ins("LP6").ins("A1").ins("SP6").ins("LP6").ins("L3").op("JLS").rel("loop");
  c.label("brk").ins("BRK");
  c.label("boot").ins("LW").w(700).ins("SP4").ins("L", {9}).ins("SYS").op("J").rel("loop");
  c.place();
  const word nested[9] = {0, 0, 0, 4 * (frame + 100), 4 * glob, 0, 1000, -1, 0};
  for (int i = 0; i < 9; i++) W[700 + i] = nested[i];
  W[frame + 106] = 0;
  DosysGuard hook([](int32_t p, int32_t) { return jit_run(W[p + 4], W, false); });
  m.set_regs(0, 0, 0, frame, glob, 0, (word)c.at("boot"), -1);
  const uint64_t flushes0 = jitstats.flushes;
  const int32_t rc = jit_run(11, W, true);
  EXPECT_EQ(jitstats.flushes - flushes0, 1u) << "code of one setting dropped for the other";
  EXPECT_EQ(W[700 + r_pc], (word)c.at("brk")) << "the nested run went on past memupb";
  EXPECT_EQ(W[frame + 106], 3);
  EXPECT_EQ(rc, rc_addr);
  EXPECT_EQ(m.PC(), (word)c.at("read"));
  EXPECT_EQ(W[fault_addr_cell], memupb + 1);
}

// Many distinct blocks through a small code memory: it is flushed when full
// and the answer stays omfast's.
TEST(JitCodeMemory, FullCacheIsFlushedAndRefilled) {
  Outcome out[2];
  uint64_t flushes = 0;
  const size_t saved = jit_code_limit;
  jit_code_limit = 1;  // the smallest cache the engine allows
  for (int e = 0; e < 2; e++) {
    TestMachine m(100000, 1000);
    FakeClock clock(case_clock);
    // 3000 blocks: "A1 J next" each, run three times round.
    Code c(8000);
    c.label("top");
    for (int i = 0; i < 3000; i++) c.ins("A1").ins("NOP").op("J").rel("b" + std::to_string(i)).label("b" + std::to_string(i));
    c.ins("LP5").ins("A1").ins("SP5").ins("LP5").ins("L3").op("JLS$").ind("to_top");
    sys_stop(c);
    c.ientry("to_top", "top");
    c.place();
    m.set_regs(0, 0, 0, frame, glob, 0, 8000, -1);
    uint64_t f0 = jitstats.flushes;
    out[e] = run_engine(e == 1);
    flushes = jitstats.flushes - f0;
  }
  jit_code_limit = saved;
  EXPECT_GT(flushes, 2u) << "the cache never filled";
  expect_same(out[0], out[1]);
}

// No mapping of this process is writable and executable at once, after the
// engine has compiled and linked code.
TEST(JitCodeMemory, NoPageIsWritableAndExecutable) {
  TestMachine m(100000, 1000);
  FakeClock clock(case_clock);
  Code c(1000);
  c.label("loop").ins("A1").ins("JNE0").rel("loop");
  sys_stop(c);
  c.place();
  m.set_regs(-5000, 0, 0, frame, glob, 0, 1000, -1);
  ASSERT_EQ(jit_run(11, W, false), 0);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int checked = 0;
  while (std::getline(maps, line)) {
    std::istringstream ls(line);
    std::string range, perms;
    ls >> range >> perms;
    checked++;
    EXPECT_FALSE(perms.size() >= 3 && perms[1] == 'w' && perms[2] == 'x') << line;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// DIV and REM right after a constant push compile to a multiply: every
// dividend, for divisors small, odd, even, powers of two and the largest.
TEST(JitArithmetic, DivisionByAConstantMatchesTheDivide) {
  const word divisors[] = {2, 3, 5, 7, 10, 16, 641, 1000, 65536, 0x40000000, 0x40000001, 0x7FFFFFFD, 0x7FFFFFFF};
  const word dividends[] = {INT32_MIN, INT32_MIN + 1, -1000000007, -65536, -1000, -7, -6, -1, 0,
                            1, 6, 7, 1000, 65535, 1000000007, INT32_MAX - 1, INT32_MAX};
  for (word d : divisors) {
    for (word x : dividends) {
      SCOPED_TRACE(cat(x, " by ", d));
      Outcome out[2];
      for (int e = 0; e < 2; e++) {
        TestMachine m(100000, 1000);
        FakeClock clock(case_clock);
        Code c(1000);
        c.ins("NOP").ins("LW").w(x).ins("LW").w(d).ins("DIV").ins("SP5");
        c.ins("LW").w(x).ins("LW").w(d).ins("REM").ins("SP6");
        sys_stop(c);
        c.place();
        m.set_regs(0, 0, 0, frame, glob, 0, 1000, -1);
        out[e] = run_engine(e == 1);
        EXPECT_EQ(out[e].mem[frame + 5], x / d);
        EXPECT_EQ(out[e].mem[frame + 6], x % d);
      }
      expect_same(out[0], out[1]);
    }
  }
}

}  // namespace
}  // namespace vt
