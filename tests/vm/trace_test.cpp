// Trace lines and the trace vector.
#include <climits>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

// The capture must be finished before returning, because trval prints to stdout and returns no
// text of its own.
std::string trval_text(int32_t x) {
  StdoutCapture out;
  trval(x);
  return out.finish();
}

// The cases sit on both sides of each boundary. Decimal holds up to 10000000 in either sign, and
// 10000001 turns to hex 989681. With 8F8F in the upper half, low halves up to 1000 print as
// #Gnnn#, while 03E9 (1001) falls back to hex.
TEST(Trval, Formats) {
  const std::pair<int32_t, const char*> cases[] = {
      {5, "          5 "},
      {0, "          0 "},
      {-1, "         -1 "},
      {10000000, "   10000000 "},
      {-10000000, "  -10000000 "},
      {10000001, " #x  989681 "},
      {-10000001, " #xFF67697F "},
      {INT_MIN, " #x80000000 "},
      {(int32_t)0x8F8F0003, "     #G003# "},
      {(int32_t)0x8F8F0000, "     #G000# "},
      {(int32_t)0x8F8F03E8, "     #G1000# "},
      {(int32_t)0x8F8F03E9, " #x8F8F03E9 "},
      {(int32_t)0x8F8E0003, " #x8F8E0003 "},
  };
  for (auto& [x, want] : cases) EXPECT_EQ(trval_text(x), want) << x;
}

TEST(Trace, LineByteForByte) {
  TestMachine m(10000, 10);
  // The byte at the traced address supplies the mnemonic (96 prints as L) and the byte after it
  // the bracketed number.
  mem_bytes()[1234] = 96;
  mem_bytes()[1235] = 7;
  StdoutCapture out;
  EXPECT_EQ(trace(1234, 400, 5, (int32_t)0x8F8F0003), 0);
  EXPECT_EQ(out.finish(), "A=          5 B=     #G003# P=  400      1234:      L  (  7)\n\r");
}

TEST(Trace, OpcodeZeroAndWideFields) {
  TestMachine m(10000, 10);
  mem_bytes()[8] = 0;
  mem_bytes()[9] = 255;
  StdoutCapture out;
  trace(8, 123456, -1, 20000000);
  EXPECT_EQ(out.finish(), "A=         -1 B= #x 1312D00 P=123456         8:      -  (255)\n\r");
}

// The second argument picks the mnemonic and the third is the value fed to the format.
TEST(Wrcode, MnemonicTwoSpacesValueLineFeed) {
  StdoutCapture out;
  wrcode("<%d>", 255, 42);
  wrcode("(%3d)", 155, 1);
  EXPECT_EQ(out.finish(), " SELST  <42>\n  GOTO  (  1)\n");
}

// ---- Trace vector -------------------------------------------------------------------

struct TraceVector : ::testing::Test {
  TestMachine m{10000, 10};
  // Recording is stopped before the vector is cleared, so a count left by an earlier test cannot
  // let a push refill it.
  void SetUp() override {
    settrcount(-1);
    pthread_mutex_lock(&trpush_mutex);
    for (auto& w : trvec) w = 0;
    pthread_mutex_unlock(&trpush_mutex);
    rootword(rtn_clockmins) = 0;
  }
  void TearDown() override { settrcount(-1); }
};

// Machine clock at 01:20:34.567 of some day: M mod 60000 = 34567.
constexpr int64_t kClock = (int64_t)20000 * 86400 * 1000000 + (int64_t)(1234 * 1000 + 567) * 1000;
// Whole days are whole minutes and drop out: 1234567 ms less 20 minutes (1200000) leaves 34567.
constexpr word kStamp = 0x66000000 + 34567;

TEST_F(TraceVector, RecordingOffChangesNothing) {
  FakeClock clock(kClock);
  trpush(42);
  EXPECT_EQ(trcount, -1);
  for (int i = 0; i < trvecsize; i++) ASSERT_EQ(trvec[i], 0);
  // A push with a negative count returns before it reads the clock.
  EXPECT_EQ(fake_clock_reads, 0);
}

TEST_F(TraceVector, PushStoresStampAndValue) {
  FakeClock clock(kClock);
  // settrcount hands back the previous count, which is how the later call sees 2 after one push of
  // two words.
  EXPECT_EQ(settrcount(0), -1);
  trpush(42);
  EXPECT_EQ(trvec[0], kStamp);
  EXPECT_EQ(trvec[1], 42);
  EXPECT_EQ(trcount, 2);
  EXPECT_EQ(gettrval(0), kStamp);
  EXPECT_EQ(gettrval(1), 42);
  EXPECT_EQ(settrcount(-1), 2);
  trpush(43);
  EXPECT_EQ(trvec[2], 0) << "stopped";
}

TEST_F(TraceVector, StampUsesTheMachineClock) {
  // 59.999 seconds into a minute, with clockmins moving the minute only.
  rootword(rtn_clockmins) = 7;
  FakeClock clock((int64_t)(59 * 1000 + 999) * 1000);
  settrcount(10);
  trpush(-5);
  EXPECT_EQ(trvec[10], 0x66000000 + 59999);
  EXPECT_EQ(trvec[11], -5);
}

// A count at the top of the word: the value lands in word 0, and the count
// goes past the top as a machine word does (negative: recording stops).
TEST_F(TraceVector, CountAtTheTopOfTheWord) {
  // INT32_MAX masks to 4095 for the stamp, and adding 2 wraps the count to INT32_MIN + 1.
  FakeClock clock(kClock);
  settrcount(INT32_MAX);
  trpush(9);
  EXPECT_EQ(trvec[4095], kStamp);
  EXPECT_EQ(trvec[0], 9);
  EXPECT_EQ(trcount, INT32_MIN + 1);
  trpush(10);
  EXPECT_EQ(trvec[0], 9);
}

TEST_F(TraceVector, WrapsAtTheEnd) {
  FakeClock clock(kClock);
  settrcount(4095);
  trpush(7);
  EXPECT_EQ(trvec[4095], kStamp);
  EXPECT_EQ(trvec[0], 7);
  // The count itself is not reduced, only the index: 4097 masks to 1 for the next stamp.
  EXPECT_EQ(trcount, 4097);
  trpush(8);
  EXPECT_EQ(trvec[1], kStamp);
  EXPECT_EQ(trvec[2], 8);
  // A full turn overwrites the oldest entries.
  settrcount(0);
  // 2049 pushes write 4098 words, so the last pair lands on words 0 and 1 while word 3 keeps the
  // second push's value.
  for (int i = 0; i < 2048 + 1; i++) trpush(1000 + i);
  EXPECT_EQ(trvec[0], kStamp);
  EXPECT_EQ(trvec[1], 1000 + 2048);
  EXPECT_EQ(trvec[3], 1000 + 1);
}

TEST_F(TraceVector, GettrvalMasksTheIndex) {
  // Each word holds three times its index, so the value read reveals which index was used.
  for (int i = 0; i < trvecsize; i++) trvec[i] = i * 3;
  EXPECT_EQ(gettrval(-1), 4095 * 3);
  EXPECT_EQ(gettrval(4096 + 5), 15);
  EXPECT_EQ(gettrval(INT_MIN), 0);
  EXPECT_EQ(gettrval(INT_MAX), 4095 * 3);
}

}  // namespace
}  // namespace vt
