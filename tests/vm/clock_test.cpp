// The machine clock and msecdelay, on a replaced host clock and sleep.
#include <climits>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

constexpr int64_t kSec = 1000000;  // microseconds

struct ClockTest : ::testing::Test {
  TestMachine m{10000, 10};
  // With 0 here the machine clock runs one hour ahead of the host's UTC; a nonzero value adds that
  // many minutes.
  void SetUp() override { rootword(rtn_clockmins) = 0; }
};

struct Stamp {
  word d, m, t;
};
Stamp stamp() {
  // Filled with 7 so that a word timestamp leaves unwritten shows up in the checks.
  word v[3] = {7, 7, 7};
  EXPECT_EQ(timestamp(v), -1);
  return {v[0], v[1], v[2]};
}

TEST_F(ClockTest, MidnightOfTheMachineClock) {
  // Host 1970-01-01 22:59:59.500 UTC is machine 23:59:59.500 of day 0.
  FakeClock clock((22 * 3600 + 59 * 60 + 59) * kSec + 500000);
  Stamp s = stamp();
  EXPECT_EQ(s.d, 0);
  EXPECT_EQ(s.m, 86399500);
  EXPECT_EQ(s.t, -1);
  fake_usec += kSec;
  s = stamp();
  EXPECT_EQ(s.d, 1);
  EXPECT_EQ(s.m, 500);
}

TEST_F(ClockTest, MinusSixtyMinutesGivesHostUtc) {
  // Minus 60 minutes cancels the fixed hour, so 3723.456789 s into host day 20000 reads as 3723456
  // ms.
  rootword(rtn_clockmins) = -60;
  FakeClock clock((int64_t)20000 * 86400 * kSec + 3723 * kSec + 456789);
  Stamp s = stamp();
  EXPECT_EQ(s.d, 20000);
  EXPECT_EQ(s.m, 3723456);
}

TEST_F(ClockTest, Table) {
  struct C {
    word mins;
    int64_t usec;
    word d, m;
  };
  // Row -120: the hour less two hours is -3600 s, which must round down to day -1 with 82800 s
  // left, not to a negative time in day 0. The INT_MAX row needs 64-bit seconds.
  const C cs[] = {
      {0, 0, 0, 3600000},
      {0, 999999, 0, 3600999},                                          // microseconds truncate
      {60, 0, 0, 7200000},
      {-120, 0, -1, 82800000},                                         // before the epoch: day -1
      {0, (int64_t)4102444800 * kSec, 47482, 3600000},                  // 2100-01-01, past 32 bits
      {INT_MAX, 0, (word)((3600 + 60 * (int64_t)INT_MAX) / 86400), (word)(((3600 + 60 * (int64_t)INT_MAX) % 86400) * 1000)},
      {1440, 0, 1, 3600000},                                            // one day ahead
  };
  for (auto& c : cs) {
    SCOPED_TRACE(c.mins);
    rootword(rtn_clockmins) = c.mins;
    FakeClock clock(c.usec);
    int32_t d = 0, ms = 0;
    machine_clock(&d, &ms);
    EXPECT_EQ(d, c.d);
    EXPECT_EQ(ms, c.m);
    Stamp s = stamp();
    EXPECT_EQ(s.d, c.d);
    EXPECT_EQ(s.m, c.m);
  }
}

// Separate reads for day and milliseconds could straddle midnight and pair the old day with the
// new time.
TEST_F(ClockTest, TimestampReadsTheClockOnce) {
  FakeClock clock(5 * kSec);
  stamp();
  EXPECT_EQ(fake_clock_reads, 1);
}

TEST_F(ClockTest, DelaySleepsInSlicesOfAtMost900) {
  FakeClock clock(1000 * kSec);
  msecdelay(2000);
  EXPECT_EQ(fake_sleeps, (std::vector<int32_t>{900, 900, 200}));
  EXPECT_EQ(fake_usec, 1002 * kSec);
}

TEST_F(ClockTest, DelayAcrossMidnight) {
  // Machine clock at 23:59:59.500: the target is 500 of the next day.
  FakeClock clock((22 * 3600 + 59 * 60 + 59) * kSec + 500000);
  // The target time of day, 500, is below the current 86399500, so the end test has to take the
  // day into account.
  msecdelay(1000);
  EXPECT_EQ(fake_sleeps, (std::vector<int32_t>{900, 100}));
  int32_t d, ms;
  machine_clock(&d, &ms);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(ms, 500);
}

TEST_F(ClockTest, ZeroAndNegativeReturnAtOnce) {
  for (int32_t n : {0, -1, -1000, INT_MIN}) {
    FakeClock clock(1000 * kSec);
    msecdelay(n);
    EXPECT_TRUE(fake_sleeps.empty()) << n;
    EXPECT_EQ(fake_usec, 1000 * kSec);
  }
}

TEST_F(ClockTest, TheClockDecidesTheEndNotTheSlices) {
  // A host whose sleeps take only half as long as asked.
  FakeClock clock(1000 * kSec);
  // Advances 500 microseconds per millisecond asked, so three slices of 900 cover only 1350 of the
  // 2000 ms.
  hostsleep = [](int32_t ms) {
    fake_sleeps.push_back(ms);
    fake_usec += (int64_t)ms * 500;
  };
  msecdelay(2000);
  EXPECT_GE(fake_usec, 1002 * kSec);
  EXPECT_LT(fake_usec, 1002 * kSec + 1000);
  EXPECT_GT(fake_sleeps.size(), 3u);
  for (int32_t s : fake_sleeps) {
    // A slice of 0 would leave this clock standing still and the wait would never end.
    EXPECT_GE(s, 1);
    EXPECT_LE(s, 900);
  }
}

TEST_F(ClockTest, DelayOfADayOrMoreEndsOnTime) {
  FakeClock clock(1000 * kSec);
  // Were whole days dropped from the target, this would end after 100 ms.
  msecdelay(86400000 + 100);
  EXPECT_EQ(fake_usec, 1000 * kSec + (int64_t)(86400000 + 100) * 1000);
}

}  // namespace
}  // namespace vt
