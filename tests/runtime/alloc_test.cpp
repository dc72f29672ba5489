// The vector allocator: placement, trailers, joining of free runs,
// statistics and the messages of freevec.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "vm/machine.h"

namespace {

// Block sizes are even and an odd header marks a free block, so this must be even for one block to
// fill all 100000 words, as WholeMemoryExactFitAndExhaustion needs.
constexpr word kMem = 100000;

class Alloc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(alloc_memory(kMem, 1000));
    // Trailers carry the task-name words and TrailerOfEvenUpb changes them, so each test starts
    // with them at zero.
    for (word& t : taskname) t = 0;
  }
  std::vector<word> stats() const { return std::vector<word>(vecstatsv, vecstatsv + vecstatsvupb + 1); }
};

// Runs freevec with stdout captured, returns the printed text and hands freevec's own result back
// through the pointer. Callers preset that variable to 1, which is neither success (-1) nor
// refusal (0).
std::string freecaptured(word v, word* result) {
  testing::internal::CaptureStdout();
  *result = freevec(v);
  return testing::internal::GetCapturedStdout();
}

TEST_F(Alloc, FreshSequenceMatchesTheStartUpLayout) {
  // A block takes (upb + 11) & ~1 words and its vector starts one word after the header. Upb 88
  // gives 98, so the next header is word 98 and the next vector 99. The five sizes add up to 1824,
  // the first free header.
  struct { word upb, addr, size; } seq[] = {
      {88, 1, 98}, {100, 99, 110}, {80, 209, 90}, {506, 299, 516}, {1000, 815, 1010}};
  for (auto& c : seq) {
    EXPECT_EQ(getvec(c.upb), c.addr) << "upb " << c.upb;
    EXPECT_EQ(W[c.addr - 1], c.size) << "upb " << c.upb;
  }
  // A free header holds the length plus 1, which makes it odd: 98176 free words are stored as
  // 98177.
  EXPECT_EQ(W[1824], kMem - 1824 + 1);  // the rest is one free block
  EXPECT_EQ(getvec(0), 1825);
}

TEST_F(Alloc, TrailerOfEvenUpb) {
  taskname[0] = 0x6B736174;
  taskname[1] = 1;
  taskname[2] = 2;
  taskname[3] = 3;
  word v = getvec(100);
  ASSERT_EQ(v, 1);
  EXPECT_EQ(W[0], 110);
  // With an even upb the header, elements 0 to 100 and eight trailer words already make 110, so
  // the guard shares element 100, word 101. Two pattern words, the upb, four task-name words and
  // the block's own header address, here 0, follow it.
  const word want[] = {(word)0xCCCCCCCC, 0x55555555, (word)0xAAAAAAAA, 100, 0x6B736174, 1, 2, 3, 0};
  for (int i = 0; i < 9; i++) EXPECT_EQ(W[101 + i], want[i]) << "word " << 101 + i;
  EXPECT_EQ(W[v + 100], (word)0xCCCCCCCC);  // the last element is the guard word
  EXPECT_EQ(W[v + 50], (word)0xDEADC0DE);   // other elements are not cleared
  EXPECT_EQ(W[110], kMem - 110 + 1);
  EXPECT_EQ(vecstatsv[100], 1);
  // A write to that last element is harmless.
  W[v + 100] = 7;
  EXPECT_EQ(freevec(v), -1);
  EXPECT_EQ(vecstatsv[100], 0);
}

// The header and 102 elements fill words 0 to 102. The full nine-word trailer, with a guard of its
// own, then takes 103 to 111.
TEST_F(Alloc, TrailerOfOddUpbFollowsTheLastElement) {
  word v = getvec(101);
  ASSERT_EQ(v, 1);
  EXPECT_EQ(W[0], 112);
  EXPECT_EQ(W[v + 101], (word)0xDEADC0DE);
  EXPECT_EQ(W[v + 102], (word)0xCCCCCCCC);
  EXPECT_EQ(W[v + 103], 0x55555555);
  EXPECT_EQ(W[v + 105], 101);
  EXPECT_EQ(W[111], 0);
}

// Blocks of 98 and 110 words at 0 and 98, freed, then an allocated block at 208.
class JoinedRun : public Alloc {
 protected:
  // freevec marks each block free without joining them, so two adjacent odd headers remain: 99 for
  // 98 words and 111 for 110. The allocated block at 208 keeps this run apart from the free memory
  // above it.
  void SetUp() override {
    Alloc::SetUp();
    a = getvec(88);
    b = getvec(100);
    c = getvec(0);
    ASSERT_EQ(c, 209);
    ASSERT_EQ(freevec(a), -1);
    ASSERT_EQ(freevec(b), -1);
    ASSERT_EQ(W[0], 99);
    ASSERT_EQ(W[98], 111);
  }
  word a = 0, b = 0, c = 0;
};

TEST_F(JoinedRun, ServesRequestsUpToItsLength) {
  // The run is 98 + 110 = 208 words. Upb 150 takes 160 of them and leaves 48, stored as 49 at word
  // 160; upb 0 takes 10 and leaves 198. A remainder_at of 0 skips the remainder check.
  struct { word upb, remainder_at, remainder; } cases[] = {
      {197, 0, 0},    // 208 words: exact fit, no remainder header
      {198, 0, 0},    // the same block size
      {150, 160, 49}, // 160 words, the remainder header across the old boundary
      {0, 10, 199},
  };
  for (auto& k : cases) {
    // The request of the previous round has cut up the run, so the whole layout is rebuilt.
    SetUp();
    EXPECT_EQ(getvec(k.upb), 1) << "upb " << k.upb;
    EXPECT_EQ(W[0], (k.upb + 11) & ~1);
    if (k.remainder_at) {
      EXPECT_EQ(W[k.remainder_at], k.remainder) << "upb " << k.upb;
    }
    EXPECT_EQ(W[208], 10) << "the next block is untouched, upb " << k.upb;
  }
}

// A run that turns out too short keeps its separate headers: joining is written back only when the
// request fits.
TEST_F(JoinedRun, LargerRequestPassesOverWithoutMerging) {
  EXPECT_EQ(getvec(199), 219);  // 210 words: placed after the allocated block
  EXPECT_EQ(W[0], 99);
  EXPECT_EQ(W[98], 111);
}

TEST_F(Alloc, WholeMemoryExactFitAndExhaustion) {
  auto before = stats();
  word v = getvec(kMem - 11);  // a block of all memupb words
  ASSERT_EQ(v, 1);
  EXPECT_EQ(W[0], kMem);
  EXPECT_EQ(W[kMem], 0);
  EXPECT_EQ(getvec(0), 0);
  EXPECT_EQ(freevec(v), -1);
  EXPECT_EQ(stats(), before);
  // Too large for any run: nothing changes.
  EXPECT_EQ(getvec(kMem - 9), 0);
  // Upb 99991 needs 100002 words, two more than exist. The one free header must still read 100000
  // + 1.
  EXPECT_EQ(W[0], kMem + 1);
  EXPECT_EQ(stats(), before);
}

TEST_F(Alloc, RefusesBoundsOutsideTheMemory) {
  auto before = stats();
  word tally0 = tallyv[0];
  // Small negatives would still round to a block size, -1 to 10 and -12 to -2, and adding 11 near
  // INT_MAX overflows. The bound therefore has to be refused on its own value, not on the size
  // worked out from it.
  for (word upb : {-1, -2, -12, INT_MIN, kMem + 1, INT_MAX - 5, INT_MAX}) {
    EXPECT_EQ(getvec(upb), 0) << upb;
    EXPECT_EQ(W[0], kMem + 1) << upb;
  }
  EXPECT_EQ(stats(), before);
  EXPECT_EQ(tallyv[0], tally0);
}

TEST_F(Alloc, StatisticsShareTheTopSlot) {
  // Upb 19999 has a slot of its own, while 20000 and 20001 both count in the last slot. freevec
  // has to apply the same limit when it counts down.
  word v1 = getvec(19999), v2 = getvec(20000), v3 = getvec(20001);
  ASSERT_TRUE(v1 && v2 && v3);
  EXPECT_EQ(vecstatsv[19999], 1);
  EXPECT_EQ(vecstatsv[20000], 2);
  freevec(v3);
  EXPECT_EQ(vecstatsv[20000], 1);
  freevec(v2);
  freevec(v1);
  EXPECT_EQ(vecstatsv[20000], 0);
  EXPECT_EQ(vecstatsv[19999], 0);
}

TEST_F(Alloc, FreevecOfZeroIsAccepted) { EXPECT_EQ(freevec(0), -1); }

TEST_F(Alloc, DoubleFreeReportsAndChangesNothing) {
  // This block moves the tested one to header 98, so the address in the message is not 0.
  getvec(88);
  word v = getvec(100);
  ASSERT_EQ(freevec(v), -1);
  auto before = stats();
  word res = 1;
  EXPECT_EQ(freecaptured(v, &res), "\n#### freevec: block at 98 already free\n");
  EXPECT_EQ(res, 0);
  EXPECT_EQ(W[98], 111);
  EXPECT_EQ(stats(), before);
}

TEST_F(Alloc, DamagedTrailerIsReportedAndTheBlockStillReleased) {
  // The block of upb 100 at 99: header 98, size 110, end 208.
  struct { word at, value; const char* out; } cases[] = {
      {200, 0,
       "\n#### freevec: block at 98 size 110 corrupted"
       "\n#### freevec: last 4 words        0 AAAAAAAA    100      98\n"
       "#### freevec: should be    55555555 AAAAAAAA requpb      98\n\n"},
      {201, 0x12345678,
       "\n#### freevec: block at 98 size 110 corrupted"
       "\n#### freevec: last 4 words 55555555 12345678    100      98\n"
       "#### freevec: should be    55555555 AAAAAAAA requpb      98\n\n"},
      {207, -5,
       "\n#### freevec: block at 98 size 110 corrupted"
       "\n#### freevec: last 4 words 55555555 AAAAAAAA    100      -5\n"
       "#### freevec: should be    55555555 AAAAAAAA requpb      98\n\n"},
  };
  for (auto& k : cases) {
    SetUp();
    getvec(88);
    word v = getvec(100);
    ASSERT_EQ(v, 99);
    W[k.at] = k.value;
    word res = 1;
    EXPECT_EQ(freecaptured(v, &res), k.out) << "word " << k.at;
    EXPECT_EQ(res, 0);
    EXPECT_EQ(W[98], 111) << "released all the same";
    // The requested upb in word 202 is left intact in each case, and its slot is counted down
    // although freevec returns 0.
    EXPECT_EQ(vecstatsv[100], 0);
  }
}

TEST_F(Alloc, UncheckedTrailerWordsDoNotMatter) {
  word v = getvec(100);
  W[v + 100] = 1;  // the 0xCCCCCCCC word
  W[v + 104] = 9;  // a task-name word
  word res = 1;
  EXPECT_EQ(freecaptured(v, &res), "");
  EXPECT_EQ(res, -1);
}

TEST_F(Alloc, FreevecOutsideTheMemoryProperTouchesNothing) {
  getvec(100);
  // A header whose block would run past memupb.
  word h = 5000;
  // An even header reads as allocated, but 5000 + 100000 ends past the memory, so freevec(h + 1)
  // must leave it unmarked.
  W[h] = kMem;
  std::vector<word> tally(tallyv, tallyv + tallyupb + 1);
  auto before = stats();
  // With kMem + 1 the end mark at W[kMem] would serve as the header, and two values point into the
  // tally and statistics vectors. INT_MIN would overflow when stepping back to its header. The
  // messages are captured but not compared.
  for (word v : {-3, -1, kMem + 1, kMem + 5, tallyvec + 10, vecstatsvec + 3, h + 1, INT_MIN, INT_MAX}) {
    word res = 1;
    freecaptured(v, &res);
    EXPECT_EQ(res, 0) << v;
  }
  EXPECT_EQ(W[h], kMem);
  EXPECT_EQ(std::vector<word>(tallyv, tallyv + tallyupb + 1), tally);
  EXPECT_EQ(stats(), before);
}

TEST_F(Alloc, DamagedChainEndsTheSearch) {
  word v = getvec(10);
  // The value is even, so it reads as an allocated block of negative size. Stepping by it from
  // word 0 would leave the memory, and getvec returns 0 instead.
  W[v - 1] = -4;  // a header that points backwards
  EXPECT_EQ(getvec(10), 0);
  W[v - 1] = kMem + 2;  // one that points past the end
  EXPECT_EQ(getvec(10), 0);
}

}  // namespace
