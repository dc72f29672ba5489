// The dispatcher and the services other than files, the dump and the
// threaded wait: numbers, console, vectors and segments, machine words,
// prefix, muldiv, tallying, nested runs, the interrupt lock, the trace
// vector, time and the host services.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>

#include "base/tracevec.h"
#include "runtime/stdintext.h"
#include "services/syscalls.h"
#include "tests/services/svcmachine.h"
#include "vm/irq.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// ---- Numbers --------------------------------------------------------------------

TEST(Dispatcher, BadNumbersReportAndReturnThemselves) {
  SvcMachine m;
  for (word n : {-2, -100, INT_MIN, 8, 9, 20, 27, 45, 71, 100, 134, 136, 1000, INT_MAX}) {
    CaptureStdout();
    word r = m.program_call(n, {1, 2, 3});
    std::string out = GetCapturedStdout();
    EXPECT_EQ(m.last_rc, rc_brk) << n;
    EXPECT_EQ(r, n);
    EXPECT_EQ(out, "\nBad sys number: " + std::to_string(n) + "\n");
  }
}

TEST(Dispatcher, NumbersTheInstructionHandlesAreBadHere) {
  SvcMachine m;
  for (word n = -1; n <= 5; n++) {
    CaptureStdout();
    EXPECT_EQ(m.call(n, {0}), n);
    EXPECT_EQ(GetCapturedStdout(), "\nBad sys number: " + std::to_string(n) + "\n");
  }
}

TEST(Dispatcher, NumbersWithoutServiceGiveFixedResults) {
  SvcMachine m;
  // Three different argument values show that the result depends on the number alone.
  for (word a : {0, -1, 12345}) {
    for (word n : {34, 36, 37, 54, 58}) EXPECT_EQ(m.call(n, {a, a, a}), 0) << n;
    for (word n : {35, 59}) EXPECT_EQ(m.call(n, {a, a, a}), -1) << n;
  }
}

TEST(Dispatcher, FrameOutsideTheBlockGetsNoService) {
  SvcMachine m;
  CaptureStdout();
  // With P at blockupb - 3, P!3 is still inside the block but P!4 is not. The empty output shows
  // that such a frame is turned down before its number could be reported as bad.
  EXPECT_EQ(dosys(blockupb - 3, m.glob), 0);
  EXPECT_EQ(dosys(-5, m.glob), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(Dispatcher, ResultOfAServiceBecomesA) {
  SvcMachine m;
  // Word 4500 lies in the reserved vector, so no later getvec can hand it out.
  W[4500] = 77;
  EXPECT_EQ(m.program_call(sysno::getword, {4500}), 77);
  EXPECT_EQ(m.program_call(sysno::getword, {4500}, false), 77);
  EXPECT_EQ(m.last_rc, rc_brk);
}

// ---- Console ----------------------------------------------------------------------

TEST(Console, ConoutWritesTheLowByte) {
  SvcMachine m;
  CaptureStdout();
  // 0x141 loses its upper bits and leaves 0x41, the letter A.
  EXPECT_EQ(m.program_call(sysno::conout, {0x141}), 0);
  EXPECT_EQ(m.call(sysno::conout, {'\n'}), 0);
  EXPECT_EQ(GetCapturedStdout(), "A\n");
}

TEST(Console, StartupTextThenEndOfInputWithoutEcho) {
  SvcMachine m;
  char prog[] = "velmor", w1[] = "ab";
  char* argv[] = {prog, w1};
  reattach_stdin = 0;
  EXPECT_EQ(m.call(sysno::startuptext), -1);  // no start-up text
  prepend_stdin(nullptr, 2, argv, 0);
  CaptureStdout();
  std::vector<word> got, left;
  for (int i = 0; i < 5; i++) {
    left.push_back(m.call(sysno::startuptext));
    got.push_back(m.program_call(sysno::conin));
  }
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(got, (std::vector<word>{'a', 'b', '\n', -1, -1}));
  // What is left of the text counts down to 0 and stays there at its end.
  EXPECT_EQ(left, (std::vector<word>{3, 2, 1, 0, 0}));
  // Release the text so later tests read the keyboard.
  reattach_stdin = 1;
  EXPECT_EQ(stdintext_take(), kbd_next);
  reattach_stdin = 0;
  EXPECT_EQ(inbuf, nullptr);
}

TEST(Console, IntflagIsFalse) {
  SvcMachine m;
  EXPECT_EQ(m.call(sysno::intflag), 0);
}

// In a child whose standard input is a pipe it fills itself: keyboard polls,
// then the start-up text, then keyboard reads with their translations and
// echo. The child sends back the results; its standard output is the echo.
TEST(Console, KeyboardFromAPipe) {
  int res[2], out[2];
  ASSERT_EQ(pipe(res), 0);
  ASSERT_EQ(pipe(out), 0);
  // Anything still buffered here would be copied into the child by fork and then turn up in the
  // echo pipe.
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(res[0]);
    close(out[0]);
    int kb[2];
    if (pipe(kb) != 0) _exit(3);
    dup2(kb[0], 0);
    dup2(out[1], 1);
    SvcMachine m;
    std::vector<word> r;
    // The pipe is empty but its write end is open, so this poll gives -3 and not an end of input.
    r.push_back(m.call(sysno::pollch));                 // nothing ready
    if (write(kb[1], "q\x7f\r", 3) != 3) _exit(4);
    for (int i = 0; i < 3; i++) r.push_back(m.call(sysno::pollch));  // raw, no echo
    char prog[] = "velmor", w1[] = "ab";
    char* argv[] = {prog, w1};
    // Now the three characters of the text come first, and the remaining four reads go on to the
    // keyboard bytes.
    reattach_stdin = 1;
    prepend_stdin(nullptr, 2, argv, 0);
    if (write(kb[1], "x\x7f\r\xc8", 4) != 4) _exit(4);
    for (int i = 0; i < 7; i++) r.push_back(m.program_call(sysno::conin));
    // _exit does not flush stdio buffers, so the echo has to be pushed out by hand.
    fflush(stdout);
    if (write(res[1], r.data(), r.size() * sizeof(word)) < 0) _exit(5);
    _exit(0);
  }
  // The parent must drop its own write ends, or the read loop on the echo pipe would never see the
  // end of the data.
  close(res[1]);
  close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // There is room for 16 words although 11 are expected (4 polls and 7 reads), so a surplus result
  // would show up.
  std::vector<word> r(16);
  ssize_t n = read(res[0], r.data(), r.size() * sizeof(word));
  r.resize(n > 0 ? (size_t)n / sizeof(word) : 0);
  std::string echo;
  char buf[256];
  for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;) echo.append(buf, (size_t)k);
  close(res[0]);
  close(out[0]);
  // Polls pass 127 and 13 through unchanged, while reads turn 127 into 8 and 13 into 10; byte 0xC8
  // arrives as 200, not as a negative number.
  EXPECT_EQ(r, (std::vector<word>{-3, 'q', 127, 13, 'a', 'b', '\n', 'x', 8, 10, 200}));
  // Only keyboard reads echo: the polled bytes and the start-up text are absent, and the return
  // key shows as CR LF.
  EXPECT_EQ(echo, "x\b\r\n\xc8");
}

// ---- Vectors and segments ------------------------------------------------------------

struct TaskVec : ::testing::Test {
  SvcMachine m;
  word task = 0;
  void SetUp() override {
    task = getvec(30);
    for (int i = 0; i <= 30; i++) W[task + i] = 0;
  }
  // Writes a name into words 19 to 22 of the task block, one length byte and up to 15 characters,
  // and makes the task current. The length byte is stored as given, so 20 with a long name claims
  // more characters than are there.
  void name_task(int lenbyte, const char* chars) {
    uint8_t* b = mem_bytes() + 4 * (size_t)(task + 19);
    std::memset(b, 0, 16);
    b[0] = (uint8_t)lenbyte;
    std::memcpy(b + 1, chars, std::min<size_t>(strlen(chars), 15));
    rootword(rtn_crntask) = task;
  }
  // The task-name words in the trailer of the block of vector v.
  std::vector<word> stamp_of(word v) {
    // The word before a vector holds its block's size, so e is the first word after the block. If
    // v is 101 and W[100] is 24, e is 124 and the name sits in words 119 to 122.
    word h = v - 1, e = h + W[h];
    return {W[e - 5], W[e - 4], W[e - 3], W[e - 2]};
  }
};

TEST_F(TaskVec, GetvecStampsTheTaskName) {
  name_task(5, "shell");
  word v = m.program_call(sysno::getvec, {10});
  ASSERT_NE(v, 0);
  EXPECT_EQ(stamp_of(v), (std::vector<word>{W[task + 19], W[task + 20], W[task + 21], W[task + 22]}));
  EXPECT_EQ(W[task + 19] & 255, 5);
}

TEST_F(TaskVec, GetvecLimitsTheLengthByteInTheTaskBlock) {
  name_task(20, "averyveryverylongname");
  word v = m.call(sysno::getvec, {3});
  ASSERT_NE(v, 0);
  // The cut from 20 to 15 is made in the task block itself, and both taskname and the trailer then
  // carry the shortened length.
  EXPECT_EQ(mem_bytes()[4 * (size_t)(task + 19)], 15);
  EXPECT_EQ(taskname[0] & 255, 15);
  EXPECT_EQ(stamp_of(v)[0] & 255, 15);
}

TEST_F(TaskVec, NoTaskStampsZeros) {
  // A stale value is planted so that the zeros in the trailer prove taskname was cleared and not
  // just left alone.
  taskname[0] = 123;
  rootword(rtn_crntask) = 0;
  word v = m.call(sysno::getvec, {3});
  ASSERT_NE(v, 0);
  EXPECT_EQ(stamp_of(v), (std::vector<word>{0, 0, 0, 0}));
}

TEST_F(TaskVec, TaskBlockOutsideTheBlockRefusesGetvec) {
  // The name words would be blockupb - 1 to blockupb + 2, the last two past the end. The
  // statistics entry for this request must stay as it was.
  rootword(rtn_crntask) = blockupb - 20;
  word before = vecstatsv[3];
  EXPECT_EQ(m.call(sysno::getvec, {3}), 0);
  EXPECT_EQ(vecstatsv[3], before);
}

TEST_F(TaskVec, FreevecPassesTheAllocatorsResult) {
  word v = m.call(sysno::getvec, {7});
  ASSERT_NE(v, 0);
  EXPECT_EQ(m.call(sysno::freevec, {v}), -1);
  CaptureStdout();
  EXPECT_EQ(m.call(sysno::freevec, {v}), 0);  // already free
  GetCapturedStdout();
}

TEST_F(TaskVec, LoadsegStampsTheNameUncut) {
  name_task(20, "averyveryverylongname");
  TempDir d;
  CaptureStdout();
  // The file does not exist, so the load gives 0, yet the name has been stamped by then. str takes
  // its vector straight from the allocator; the getvec service would have cut the length byte to
  // 15.
  EXPECT_EQ(m.call(sysno::loadseg, {m.str(d.file("missing-segment"))}), 0);
  GetCapturedStdout();
  EXPECT_EQ(mem_bytes()[4 * (size_t)(task + 19)], 20);
  EXPECT_EQ(taskname[0] & 255, 20);
  EXPECT_EQ(m.call(sysno::loadseg, {0}), 0);
}

// A one-section segment whose table sets global gn to byte offset 8 of the
// section's code; its highest global is top.
word section(word gn, word top) {
  // The table is read from its end backwards: the highest global in s+6, then the pair of offset
  // and global number in s+5 and s+4, then the 0 in s+3 that stops it.
  word s = getvec(10);
  W[s] = 0;      // link
  W[s + 1] = 6;  // the section's words s+1..s+6
  W[s + 2] = 0;
  W[s + 3] = 0;  // end of the table
  W[s + 4] = gn;
  W[s + 5] = 8;
  W[s + 6] = top;
  return s;
}

TEST_F(TaskVec, GlobinLinksIntoTheCallersGlobals) {
  word s = section(150, 160);
  EXPECT_EQ(m.program_call(sysno::globin, {s}), s);
  // Offsets count from the section's first word, s+1. For s = 5010 the entry is 5011 * 4 + 8 =
  // 20052.
  EXPECT_EQ(W[m.glob + 150], (s + 1) * 4 + 8);
  EXPECT_EQ(m.call(sysno::globin, {0}), 0);
  word beyond = section(151, 1001);  // names a global above G!0
  // Global 151 itself would fit; only the section's highest global is too large. The 5 must
  // survive, which shows that the check comes before any global is set.
  W[m.glob + 151] = 5;
  EXPECT_EQ(m.call(sysno::globin, {beyond}), 0);
  EXPECT_EQ(W[m.glob + 151], 5);
  // The frame is filled by hand because call always passes m.glob, and here another global vector
  // is needed.
  W[m.frame + 3] = 24;
  W[m.frame + 4] = s;
  EXPECT_EQ(dosys(m.frame, blockupb + 1), 0);  // global vector outside the block
}

TEST_F(TaskVec, UnloadsegFreesTheSections) {
  word s = section(150, 160);
  EXPECT_EQ(m.program_call(sysno::unloadseg, {s}), 0);
  // The low bit of the size word marks a free block.
  EXPECT_EQ(W[s - 1] & 1, 1);  // the block is free
  EXPECT_EQ(m.call(sysno::unloadseg, {0}), 0);
}

// ---- Machine words -----------------------------------------------------------------------

TEST(Words, GetPutAddInsideTheBlock) {
  SvcMachine m;
  EXPECT_EQ(m.program_call(sysno::putword, {4600, -12}), 0);
  EXPECT_EQ(W[4600], -12);
  EXPECT_EQ(m.program_call(sysno::getword, {4600}), -12);
  EXPECT_EQ(m.program_call(sysno::addword, {4600, 5}), -7);
  EXPECT_EQ(W[4600], -7);
  W[4600] = INT_MAX;
  // The sum wraps round in 32 bits instead of being refused.
  EXPECT_EQ(m.call(sysno::addword, {4600, 1}), INT_MIN);
  // The tally vector and the statistics above memupb are inside the block.
  EXPECT_EQ(m.call(sysno::putword, {blockupb, 99}), 0);
  EXPECT_EQ(m.call(sysno::getword, {blockupb}), 99);
}

TEST(Words, AddressesOutsideTheBlockTouchNothing) {
  SvcMachine m;
  W[blockupb] = 31;
  // blockupb is the last valid word, so blockupb + 1 is the first one outside. The two extremes
  // would overflow if they were scaled to byte addresses in 32 bits.
  for (word a : {blockupb + 1, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(m.call(sysno::getword, {a}), 0) << a;
    EXPECT_EQ(m.call(sysno::putword, {a, 5}), 0) << a;
    EXPECT_EQ(m.call(sysno::addword, {a, 5}), 0) << a;
  }
  // A refused putword and a successful one both return 0, so only the unchanged neighbouring word
  // tells them apart.
  EXPECT_EQ(W[blockupb], 31);
}

// ---- Prefix ---------------------------------------------------------------------------------

TEST(Prefix, SixtyThreeCharactersFitSixtyFourDoNot) {
  SvcMachine m;
  std::string p63(63, 'p'), p64(64, 'q');
  EXPECT_EQ(m.program_call(sysno::setprefix, {m.str(p63)}), prefixstr);
  // The 64 bytes compared are the length byte and 63 characters; the 64-character string is
  // refused whole, not cut, and leaves them as they are.
  EXPECT_EQ(m.bytes(prefixstr, 64), std::string(1, (char)63) + p63);
  EXPECT_EQ(m.call(sysno::setprefix, {m.str(p64)}), 0);
  EXPECT_EQ(m.bytes(prefixstr, 64), std::string(1, (char)63) + p63);
  EXPECT_EQ(m.call(sysno::getprefix), prefixstr);
  // The prefix set from itself, and switched off by the empty string.
  EXPECT_EQ(m.call(sysno::setprefix, {prefixstr}), prefixstr);
  EXPECT_EQ(m.bytes(prefixstr, 64), std::string(1, (char)63) + p63);
  EXPECT_EQ(m.call(sysno::setprefix, {m.str("")}), prefixstr);
  EXPECT_EQ(prefixbp[0], 0);
}

TEST(Prefix, NoStringOrOneOutsideTheBlockIsRefused) {
  SvcMachine m;
  word old = m.str("old");
  ASSERT_EQ(m.call(sysno::setprefix, {old}), prefixstr);
  // A length of 10 needs 11 bytes, but only 4 remain from the start of word blockupb to the end of
  // the block.
  mem_bytes()[4 * (size_t)blockupb] = 10;  // length byte runs past the block
  for (word s : {0, -4, blockupb, blockupb + 1}) EXPECT_EQ(m.call(sysno::setprefix, {s}), 0) << s;
  EXPECT_EQ(m.bytes(prefixstr, 4), std::string("\3old"));
}

// ---- muldiv --------------------------------------------------------------------------------------

struct MulDivCase {
  word a, b, d, q, r;
};

TEST(MulDiv, CasesThroughTheDispatcher) {
  SvcMachine m;
  // A zero divisor acts as 1, so 5 * 6 / 0 gives 30 and 0. Quotients too wide for a word are cut:
  // INT_MAX squared is 2^62 - 2^32 + 1, whose low 32 bits are 1.
  const MulDivCase cases[] = {
      {200000, 30000, 7, 857142857, 1},
      {7, 1, -2, -3, 1},
      {-7, 1, 2, -3, -1},
      {5, 6, 0, 30, 0},
      {0, 12345, 7, 0, 0},
      {-7, -3, 4, 5, 1},
      {7, -3, -4, 5, -1},
      {INT_MIN, 1, -1, INT_MIN, 0},
      {INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0},
      {INT_MAX, INT_MAX, 1, 1, 0},  // the quotient keeps its low 32 bits
      {INT_MIN, INT_MAX, 3, (word)(uword)(int64_t(INT_MIN) * INT_MAX / 3), -2},
  };
  for (const auto& c : cases) {
    // Two different junk values make sure that each call really writes both G!10 and result2.
    W[m.glob + 10] = 0x1234;
    result2 = 0x4321;
    word q = m.program_call(sysno::muldiv, {c.a, c.b, c.d});
    EXPECT_EQ(q, c.q) << c.a << " " << c.b << " " << c.d;
    EXPECT_EQ(result2, c.r) << c.a << " " << c.b << " " << c.d;
    EXPECT_EQ(W[m.glob + 10], c.r);
  }
}

TEST(MulDiv, Getresult2CopiesTheRemainderIntoG10) {
  SvcMachine m;
  m.call(sysno::muldiv, {200000, 30000, 7});
  W[m.glob + 10] = 0;
  EXPECT_EQ(m.program_call(sysno::getresult2), 0);
  EXPECT_EQ(W[m.glob + 10], 1);
  // Setting result2 directly shows that the service reads the variable at the time of the call and
  // keeps no copy from the last muldiv.
  result2 = -9;
  EXPECT_EQ(m.call(sysno::getresult2), 0);
  EXPECT_EQ(W[m.glob + 10], -9);
}

TEST(MulDiv, ThirtyTwoBitMethodMatchesSixtyFourBit) {
  // The fixed seed lets a failing triple come up again on the next run.
  std::mt19937 rng(20240601);
  const word edges[] = {0, 1, -1, 2, -2, 3, 7, 1000, 65535, 65536, -65536,
                           INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1, 0x40000000, -0x40000000};
  // Four kinds of operand: edge values, small numbers from -1000 to 1000, numbers of random width
  // with either sign, and full 32-bit ones. Each operand draws its kind separately, so extremes
  // also meet small and zero divisors.
  auto pick = [&](int kind) -> word {
    switch (kind) {
      case 0: return edges[rng() % (sizeof edges / sizeof edges[0])];
      case 1: return (word)(rng() % 2001) - 1000;
      case 2: return (word)(rng() >> (rng() % 32)) * ((rng() & 1) ? 1 : -1);
      default: return (word)rng();
    }
  };
  for (int i = 0; i < 2000000; i++) {
    word a = pick(rng() % 4), b = pick(rng() % 4), d = pick(rng() % 4);
    word r1, r2;
    word q1 = muldiv1(a, b, d, &r1);
    word q2 = muldiv(a, b, d, &r2);
    // ASSERT stops at the first mismatch, where EXPECT could report up to two million.
    ASSERT_EQ(q1, q2) << a << " " << b << " " << d;
    ASSERT_EQ(r1, r2) << a << " " << b << " " << d;
  }
}

// ---- Tallying and nested runs ------------------------------------------------------------------------

TEST(Tally, OnClearsTheCountsOffStops) {
  SvcMachine m(200000, 500);
  for (word i = 1; i <= tallyupb; i++) tallyv[i] = 9;
  EXPECT_EQ(m.call(sysno::tally, {1}), 0);
  // The limit is the vector's upper bound, held in tallyv[0] as well while tallying is on.
  EXPECT_EQ(tallylim, 500);
  EXPECT_EQ(tallyv[0], 500);
  for (word i = 1; i <= tallyupb; i++) ASSERT_EQ(tallyv[i], 0) << i;
  EXPECT_EQ(m.call(sysno::tally, {0}), 0);
  EXPECT_EQ(tallylim, 0);
}

TEST(Tally, OnWithAnEmptyTallyVectorStaysOff) {
  // With an upper bound of 0 there is nothing to count into, so switching on leaves the limit at
  // 0, the same as off.
  SvcMachine m(200000, 0);
  EXPECT_EQ(m.call(sysno::tally, {1}), 0);
  EXPECT_EQ(tallylim, 0);
  EXPECT_EQ(tallyv[0], 0);
}

struct Nested : ::testing::Test {
  // All of these lie in the reserved vector and must stay clear of the outer program at word 1000;
  // byte 6000 is word 1500.
  static constexpr word block = 600, innerframe = 2500;
  static constexpr uint32_t innerpc = 6000;
  // The tally is indexed by byte address, so its upper bound must exceed innerpc, 6000.
  SvcMachine m{200000, 10000};
  void SetUp() override { slowflag = 0; }
  // slowflag and tallylim are global and would carry over into later tests.
  void TearDown() override {
    slowflag = 0;
    tallylim = 0;
  }
  void inner_block(word count) {
    // The registers stand in the order set_regs takes them, but P and G are byte addresses here,
    // hence the factor 4. A count of -1 sets no limit.
    word r[9] = {0, 0, 0, innerframe * 4, m.glob * 4, 0, (word)innerpc, count, 0};
    for (int i = 0; i < 9; i++) W[block + i] = r[i];
  }
};

TEST_F(Nested, ReturnsTheInnerCode) {
  // The first program stores 42 in P!4 and makes SYS call 0, which ends the inner run with that
  // value. In the budget case a count of 1 runs out before BRK is reached.
  struct {
    const char* what;
    std::vector<int> code;
    word count;
    word rc;
  } cases[] = {
      {"SYS 0 with 42", {opcode_of("L"), 42, opcode_of("SP4"), opcode_of("L0"), op_SYS}, -1, 42},
      {"BRK", {op_BRK}, -1, rc_brk},
      {"budget", {opcode_of("L1"), opcode_of("L2"), op_BRK}, 1, rc_budget},
      {"opcode 0", {0}, -1, rc_badop},
  };
  for (auto& c : cases) {
    for (size_t i = 0; i < c.code.size(); i++) mem_bytes()[innerpc + i] = (uint8_t)c.code[i];
    inner_block(c.count);
    EXPECT_EQ(m.program_call(sysno::interpret, {block}), c.rc) << c.what;
    EXPECT_EQ(m.last_rc, rc_brk) << c.what;  // the outer program went on
  }
}

TEST_F(Nested, CountAndSlowflagChooseTheBuild) {
  const uint8_t code[] = {(uint8_t)opcode_of("L"), 42, (uint8_t)opcode_of("SP4"),
                          (uint8_t)opcode_of("L0"), op_SYS};
  std::memcpy(mem_bytes() + innerpc, code, sizeof code);
  struct {
    word count;
    int slow;
    bool supervised;
  } cases[] = {{-1, 0, false}, {1000, 0, true}, {0x7fffffff, 0, true}, {-1, 1, true}};
  for (auto& c : cases) {
    slowflag = c.slow;
    // Switching on also clears the counts, so a nonzero entry at innerpc can only come from this
    // round's run.
    ASSERT_EQ(m.call(sysno::tally, {1}), 0);  // the tally shows which build ran
    inner_block(c.count);
    EXPECT_EQ(m.call(sysno::interpret, {block}), 42);
    EXPECT_EQ(tallyv[innerpc] != 0, c.supervised) << c.count << " " << c.slow;
  }
}

TEST_F(Nested, BlockOutsideTheBlockIsRefused) {
  // The register block takes nine words, so one starting at blockupb - 4 would end at blockupb +
  // 4.
  EXPECT_EQ(m.call(sysno::interpret, {blockupb - 4}), rc_addr);
  EXPECT_EQ(m.call(sysno::interpret, {-1}), rc_addr);
}

// ---- Interrupt lock -----------------------------------------------------------------------------------

TEST(IrqLock, HeldAcrossManyPolls) {
  for (bool supervised : {true, false}) {
    SvcMachine m;
    Code c(SvcMachine::codeword * 4);
    // The program makes SYS call 41, counts P!10 up to 300000, copies it to G!201, then makes SYS
    // call 42 and stops. The number goes into P!3 as well as A, as in program_call.
    c.op("LW").w(41).ins("SP", {3}).op("LW").w(41).op("SYS");
    c.op("L0").ins("SP", {10});
    c.label("loop").ins("LP", {10}).op("A1").ins("SP", {10});
    // LW moves the counter from A to B, so JLS jumps back while P!10 is below 300000.
    c.ins("LP", {10}).op("LW").w(300000).op("JLS").rel("loop");
    c.ins("LP", {10}).ins("SG", {201});
    c.op("LW").w(42).ins("SP", {3}).op("LW").w(42).op("SYS").op("BRK");
    c.place();
    m.set_regs(0, 0, 0, m.frame, m.glob, 0, SvcMachine::codeword * 4, -1);
    EXPECT_EQ(m.run(supervised), rc_brk);
    EXPECT_EQ(W[m.glob + 201], 300000);
    EXPECT_FALSE(machine_holds_irq());
    // Taking the mutex itself confirms that it is free, besides what machine_holds_irq reports.
    ASSERT_EQ(pthread_mutex_trylock(&irq_mutex), 0);
    pthread_mutex_unlock(&irq_mutex);
  }
}

TEST(IrqLock, LockAndUnlockCalls) {
  SvcMachine m;
  EXPECT_EQ(m.call(sysno::lockirq), 0);
  EXPECT_TRUE(machine_holds_irq());
  EXPECT_EQ(m.call(sysno::unlockirq), 0);
  EXPECT_FALSE(machine_holds_irq());
}

// ---- Trace vector ---------------------------------------------------------------------------------------

TEST(TraceVector, PushCountAndRead) {
  SvcMachine m;
  // settrcount returns the count it replaces; it is kept here and put back at the end, since the
  // trace vector is shared.
  word old = m.call(sysno::settrcount, {0});
  EXPECT_EQ(m.program_call(sysno::trpush, {42}), 0);
  word stamp = m.call(sysno::gettrval, {0});
  EXPECT_EQ((uword)stamp >> 24, 0x66u);
  EXPECT_LT(stamp & 0xFFFFFF, 60000);
  EXPECT_EQ(m.call(sysno::gettrval, {1}), 42);
  // Positions wrap at 4096 entries, so 4097 reads entry 1, and -1 further down reads entry 4095.
  EXPECT_EQ(m.call(sysno::gettrval, {4097}), 42);
  // One push had moved the count from 0 to 2, a stamp and a value. Starting at 4095, the next push
  // puts its stamp in the last entry and its value in entry 0.
  EXPECT_EQ(m.call(sysno::settrcount, {4095}), 2);
  EXPECT_EQ(m.call(sysno::trpush, {43}), 0);
  EXPECT_EQ(m.call(sysno::gettrval, {0}), 43);
  EXPECT_EQ(m.call(sysno::gettrval, {-1}), m.call(sysno::gettrval, {4095}));
  // The count itself is not wrapped: 4095 plus two entries gives 4097. A negative count switches
  // recording off.
  EXPECT_EQ(m.call(sysno::settrcount, {-1}), 4097);
  EXPECT_EQ(m.call(sysno::trpush, {44}), 0);  // recording off
  EXPECT_EQ(m.call(sysno::gettrval, {0}), 43);
  m.call(sysno::settrcount, {old});
}

// ---- Time ---------------------------------------------------------------------------------------------------

int64_t host_ms() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

TEST(Time, TimestampFollowsTheHostClockPlusAnHour) {
  SvcMachine m;
  word v = getvec(3);
  for (word mins : {0, -60, 90}) {
    rootword(rtn_clockmins) = mins;
    int64_t t0 = host_ms();
    EXPECT_EQ(m.program_call(sysno::timestamp, {v}), -1);
    int64_t t1 = host_ms();
    // The first word counts days and the second the milliseconds within the day.
    int64_t got = (int64_t)W[v] * 86400000 + W[v + 1];
    // The fixed hour and the root node's minutes add up: -60 cancels the hour, and 90 gives 9000
    // seconds.
    int64_t shift = (3600 + 60 * (int64_t)mins) * 1000;
    EXPECT_GE(got, t0 + shift - 1) << mins;
    EXPECT_LE(got, t1 + shift + 1) << mins;
    EXPECT_EQ(W[v + 2], -1);
  }
  rootword(rtn_clockmins) = 0;
  W[blockupb - 1] = 5;
  // The third word would fall at blockupb + 1, so nothing at all is written, not even the two
  // words that fit.
  EXPECT_EQ(m.call(sysno::timestamp, {blockupb - 1}), 0);
  EXPECT_EQ(W[blockupb - 1], 5);
}

TEST(Time, UtcdateIsPlainUtc) {
  SvcMachine m;
  word v = getvec(6);
  rootword(rtn_clockmins) = 300;  // not applied to the calendar date
  time_t t0 = time(nullptr);
  EXPECT_EQ(m.program_call(sysno::utcdate, {v}), 0);
  time_t t1 = time(nullptr);
  rootword(rtn_clockmins) = 0;
  bool matched = false;
  // The clock may tick between the two readings, so each second from t0 to t1 is accepted.
  for (time_t t = t0; t <= t1; t++) {
    struct tm tm;
    gmtime_r(&t, &tm);
    std::vector<word> want = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    if (std::vector<word>(W + v, W + v + 6) == want) matched = true;
  }
  EXPECT_TRUE(matched);
  W[blockupb] = 5;
  // Six words from blockupb - 4 end at blockupb + 1, one too far. The refusal is -1 here, where
  // timestamp gives 0.
  EXPECT_EQ(m.call(sysno::utcdate, {blockupb - 4}), -1);
  EXPECT_EQ(W[blockupb], 5);
}

TEST(Time, CputimeInMillisecondsWithTheRestInResult2) {
  SvcMachine m;
  word a = m.call(sysno::cputime);
  // volatile keeps the loop from being optimised away, so that it really uses processor time.
  volatile uint64_t x = 0;
  for (int i = 0; i < 20000000; i++) x = x + (uint64_t)i;
  word b = m.call(sysno::cputime);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
  EXPECT_GE(result2, 0);
  EXPECT_LT(result2, 1000000);
  // clock() is read after the service and so cannot be behind it; the 1 allows for rounding.
  EXPECT_LE(b, (word)(clock() / (CLOCKS_PER_SEC / 1000)) + 1);
}

TEST(Time, MsecdelayWaitsAboutTheCount) {
  SvcMachine m;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.program_call(sysno::msecdelay, {30}), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The bounds are loose on purpose: 5 ms of slack below, and plenty above for a busy host.
  EXPECT_GE(ms, 25);
  EXPECT_LT(ms, 5000);
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.call(sysno::msecdelay, {0}), 0);
  EXPECT_EQ(m.call(sysno::msecdelay, {-100}), 0);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(ms, 1000);
}

// ---- Host services --------------------------------------------------------------------------------------------

TEST(Host, ShellPassesTheStatus) {
  SvcMachine m;
  // The result is the raw wait status, not the exit code, so it has to be unpacked with the wait
  // macros.
  word st = m.program_call(sysno::shell, {m.str("exit 3")});
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_EQ(m.call(sysno::shell, {m.str("true")}), 0);
  EXPECT_EQ(m.call(sysno::shell, {0}), -1);
  EXPECT_EQ(m.call(sysno::shell, {blockupb + 1}), -1);
}

TEST(Host, PidRasterGpio) {
  SvcMachine m;
  EXPECT_EQ(m.program_call(sysno::getpid), (word)getpid());
  EXPECT_EQ(m.call(sysno::setraster, {3, 4}), 0);
  // The result is checked only on hosts without the device, where it must be -1.
  if (access("/dev/GPIO", F_OK) != 0) {
    EXPECT_EQ(m.call(sysno::gpio), -1);
  }
}

TEST(Host, CallnativeRunsCodeCopiedFromAVector) {
  SvcMachine m;
  word v = getvec(1);
  ASSERT_NE(v, 0);
  const uint8_t add[] = {0x89, 0xF8, 0x01, 0xF0, 0xC3};  // mov eax, edi; add eax, esi; ret
  std::memcpy(mem_bytes() + 4 * (size_t)v, add, sizeof add);
#if defined(__x86_64__)
  // The code adds its first two arguments and ignores the third, so 99 has no effect.
  EXPECT_EQ(m.program_call(sysno::callnative, {v, 30, 12, 99}), 42);
  EXPECT_EQ(m.call(sysno::callnative, {v, -5, 2, 0}), -3);
#endif
  // Addresses that start no allocated vector are refused.
  for (word a : {0, -1, v + 1, v - 1, 4500, blockupb, blockupb + 7, memupb}) EXPECT_EQ(m.call(sysno::callnative, {a, 1, 2, 3}), 0) << a;
  // e is the word after the block, as in stamp_of; the guard word stands at e - 8, three words
  // before the name.
  word h = v - 1, e = h + W[h];
  W[e - 8] = 0;  // damaged guard word
  EXPECT_EQ(m.call(sysno::callnative, {v, 1, 2, 3}), 0);
  // The guard is repaired first so that freevec succeeds, and the refusal that follows is due to
  // the block being free and not to the damage.
  W[e - 8] = 0x55555555;
  ASSERT_EQ(freevec(v), -1);
  EXPECT_EQ(m.call(sysno::callnative, {v, 1, 2, 3}), 0);  // freed
}

}  // namespace
