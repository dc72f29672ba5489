// The choice between the relative and the "$" form at the edges of reach,
// the placement of "$" entries in pools, and programs whose pools must be
// jumped over, run on both interpreter builds.
#include "tests/tools/asmtest.h"

namespace {

std::vector<uint8_t> spaced(std::vector<uint8_t> head, size_t zeros, std::vector<uint8_t> tail) {
  head.insert(head.end(), zeros, 0);
  head.insert(head.end(), tail.begin(), tail.end());
  return padded(head);
}

TEST(AsmReach, ForwardBoundary) {
  // J at 4, its operand at 5; the target is at 6 + N, so d = N + 1.
  EXPECT_EQ(code_of("J t\n.space 126\nt: RTN"), spaced({0xBA, 127}, 126, {0x7B}));
  // One more: the "$" form, with its entry placed right after the J (an
  // unconditional jump, so nothing falls into it); the target moves by 2.
  EXPECT_EQ(code_of("J t\n.space 127\nt: RTN"), spaced({0xBB, 1, 129, 0}, 127, {0x7B}));
}

TEST(AsmReach, BackwardBoundary) {
  // t at 4; J at 5 + N, operand at 6 + N: d = -(N + 2).
  EXPECT_EQ(code_of("t: RTN\n.space 126\nJ t"), spaced({0x7B}, 126, {0xBA, 0x80}));
  // J$ at 132, operand 133 (base 132), entry at 134 holding 4 - 134 = -130.
  EXPECT_EQ(code_of("t: RTN\n.space 127\nJ t"), spaced({0x7B}, 127, {0xBB, 1, 0x7E, 0xFF}));
}

TEST(AsmReach, ConditionalJumpEntryGoesAfterTheNextBarrier) {
  // JEQ$ at 4: the entry cannot follow it (execution falls through), so it
  // waits for the RTN at 133 and lands at 134: b = (134 - 4) / 2 = 65.
  EXPECT_EQ(code_of("JEQ t\n.space 127\nt: RTN"), spaced({0x1D, 65}, 127, {0x7B, 0xFF, 0xFF}));
}

TEST(AsmReach, SharedEntryForOneTarget) {
  // Both jumps use the entry at 310: b = 153 for the operand at 5, 152 for 7.
  EXPECT_EQ(code_of("JEQ far\nJNE far\n.space 300\nfar: RTN"),
            spaced({0x1D, 153, 0x3D, 152}, 300, {0x7B, 0x00, 0xFE, 0xFF}));
}

TEST(AsmReach, PoolJumpedOverWhenReachRunsOut) {
  // 600 bytes of data after a conditional jump: the pool must come before
  // them, behind a jump over it. JEQ$ at 4; J at 6 jumps to 10; the entry at
  // 8 holds 610 - 8.
  EXPECT_EQ(code_of("JEQ far\n.space 600\nfar: RTN"),
            spaced({0x1D, 2, 0xBA, 3, 0x5A, 0x02}, 600, {0x7B}));
}

TEST(AsmReach, ExplicitPoolDirective) {
  EXPECT_EQ(code_of("J$ t\n.pool\nt: RTN"), padded({0xBB, 1, 2, 0, 0x7B}));
  // LF$ (not a jump) falls through: .pool puts a jump over the entry.
  EXPECT_EQ(code_of("LF$ t\n.pool\nt: RTN"), padded({0x0D, 2, 0xBA, 3, 2, 0, 0x7B}));
}

TEST(AsmReach, CodeRelativeDataFarAway) {
  // LL, SL, LLL and LF take the same reach rules as jumps.
  for (const char* m : {"LF", "LL", "SL", "LLL"}) {
    SCOPED_TRACE(m);
    auto near = code_of(std::string(m) + " w\nRTN\n.space 100\nw: .word 1");
    ASSERT_FALSE(near.empty());
    EXPECT_EQ(near[0], opcode_of(m));
    auto far = code_of(std::string(m) + " w\nRTN\n.space 300\nw: .word 1");
    ASSERT_FALSE(far.empty());
    EXPECT_EQ(far[0], opcode_of(std::string(m) + "$"));
  }
}

// Runs a program that has many far conditional jumps followed by a long
// stretch of straight code, so that pools must be placed in the middle of
// the code behind jumps over them (with more entries than a relative jump
// over the pool could clear).
std::string far_jumps_program(int njumps, int nadds) {
  std::string s = "start:  L0\n";
  for (int i = 0; i < njumps; i++) s += "        JNE0 far" + std::to_string(i) + "\n";
  for (int i = 0; i < nadds; i++) s += "        A1\n";
  s += "stop:   SP4\n        L0\n        SYS\n";
  for (int i = 0; i < njumps; i++) s += "far" + std::to_string(i) + ": LIT " + std::to_string(-1 - i) + "\n        J stop\n";
  return s;
}

TEST(AsmReach, ProgramsWithPoolsInTheCodeRun) {
  for (auto [nj, na] : {std::pair{10, 300}, {100, 400}, {200, 100}, {250, 1000}}) {
    SCOPED_TRACE(std::to_string(nj) + " jumps, " + std::to_string(na) + " adds");
    Loaded L(far_jumps_program(nj, na));
    ASSERT_NE(L.seg, 0);
    for (bool sup : {true, false}) {
      EXPECT_EQ(L.run("start", sup), na);
      // From the far end: every target is reached through its entry.
      word far = L.addr("far" + std::to_string(nj - 1));
      L.tm.set_regs(0, 0, 0, L.tm.frame, L.tm.glob, 0, far, -1);
      EXPECT_EQ(L.tm.run(sup), -nj);
    }
  }
}

TEST(AsmReach, ProgramJumpsThroughEveryEntry) {
  // A chain of jumps far apart: each one goes through a "$" entry.
  std::string s = "start: L0\n J n0\n";
  int n = 40;
  for (int i = 0; i < n; i++) {
    s += ".space 200\n";
    s += "n" + std::to_string(i) + ": A1\n J n" + std::to_string(i + 1) + "\n";
  }
  s += "n" + std::to_string(n) + ": SP4\n L0\n SYS\n";
  Loaded L(s);
  ASSERT_NE(L.seg, 0);
  EXPECT_EQ(L.run("start", true), n);
  EXPECT_EQ(L.run("start", false), n);
}

}  // namespace
