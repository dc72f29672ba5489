// The start-up memory image: where each region lands and what it holds.
#include <gtest/gtest.h>

#include <string>

#include "runtime/alloc.h"
#include "runtime/filenames.h"
#include "runtime/image.h"
#include "vm/machine.h"

namespace {

std::string mstr(word s) {
  char buf[namebufsize];
  const char* r = b2c_str(s, buf);
  return r ? r : "(none)";
}

// Joins two words, the low one first. The casts through uint32_t keep a low word with its top bit
// set from sign-extending over the high half.
uint64_t get64(word at) { return (uint64_t)(uint32_t)W[at] | (uint64_t)(uint32_t)W[at + 1] << 32; }

TEST(Image, DefaultSizesLayout) {
  ImageConfig cfg;
  ASSERT_TRUE(build_image(cfg));
  EXPECT_EQ(memupb, 4000000);
  EXPECT_EQ(tallyvec, 4000001);
  // The tally vector takes 1000000 + 1 words from memupb + 1, so the statistics start at memupb +
  // 1000000 + 2.
  EXPECT_EQ(vecstatsvec, 4000000 + 1000000 + 2);
  EXPECT_EQ(W[tallyvec], 1000000);
  EXPECT_EQ(W[1824], 4000000 - 1824 + 1);
  EXPECT_EQ(getvec(10), 1825);  // where the first loaded section goes
}

class SmallImage : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.memupb = 100000;
    cfg.tallyupb = 1000;
    cfg.dumpflag = 1;
    ASSERT_TRUE(build_image(cfg));
  }
  ImageConfig cfg;
};

TEST_F(SmallImage, BlocksOfTheStartUpVectors) {
  // The sizes follow from the upbs as in getvec, (upb + 11) & ~1, and each block begins where the
  // one before ends.
  struct { word v, size, upb; } blocks[] = {
      {1, 98, 88}, {99, 110, 100}, {209, 90, 80}, {299, 516, 506}, {815, 1010, 1000}};
  for (auto& b : blocks) {
    EXPECT_EQ(W[b.v - 1], b.size) << "vector at " << b.v;
    // The last word of a block repeats its header address. For the vector at 99 that is word 98 +
    // 110 - 1 = 207, which holds 98.
    EXPECT_EQ(W[b.v - 1 + b.size - 1], b.v - 1) << "back pointer of " << b.v;
    EXPECT_EQ(vecstatsv[b.upb], 1) << "statistics slot " << b.upb;
  }
  EXPECT_EQ(W[1824], 100000 - 1824 + 1);
  EXPECT_EQ(W[100000], 0);
  EXPECT_EQ(stackbase, 299);
  EXPECT_EQ(globbase, 815);
}

TEST_F(SmallImage, RegionsAboveTheMemoryProper) {
  EXPECT_EQ(tallyvec, 100001);
  EXPECT_EQ(tallyv, W + tallyvec);
  EXPECT_EQ(W[tallyvec], 1000);
  EXPECT_EQ(W[tallyvec + 1000], 0);
  EXPECT_EQ(vecstatsvec, 100000 + 1000 + 2);
  EXPECT_EQ(vecstatsv, W + vecstatsvec);
  // This is the highest valid word of the whole block, above memupb, the limit of the allocator's
  // part.
  EXPECT_EQ(blockupb, vecstatsvec + vecstatsvupb);
}

TEST_F(SmallImage, NameStrings) {
  // The five strings share the vector at 209 in slots of 16 words: 209, 225, 241, 257 and 273.
  EXPECT_EQ(rootvarstr, 209);
  EXPECT_EQ(pathvarstr, 225);
  EXPECT_EQ(hdrsvarstr, 241);
  EXPECT_EQ(scriptsvarstr, 257);
  EXPECT_EQ(prefixstr, 273);
  EXPECT_EQ(prefixbp, mem_bytes() + 4 * 273);
  EXPECT_EQ(mstr(209), "VELROOT");
  EXPECT_EQ(mstr(225), "VELPATH");
  EXPECT_EQ(mstr(241), "VELHDRS");
  EXPECT_EQ(mstr(257), "VELSCRIPTS");
  EXPECT_EQ(prefixbp[0], 0);
  // Word 289 is element 80 of that vector, where getvec puts its guard for an even upb. The
  // clearing therefore has to run after the allocation and include the last element.
  for (word w = 273; w <= 289; w++) EXPECT_EQ(W[w], 0) << w;
  EXPECT_EQ(W[209 + 15], 0);  // cleared beyond the name
}

TEST(Image, LongNameStaysInItsSlot) {
  ImageConfig cfg;
  cfg.memupb = 100000;
  cfg.tallyupb = 0;
  std::string longname(70, 'P');
  cfg.pathvar = longname.c_str();
  ASSERT_TRUE(build_image(cfg));
  // A slot has 64 bytes, one of them the length, so 63 characters fit. The 64 that c2b_str allows
  // would spill a byte into the next slot, which the following check would show.
  EXPECT_EQ(mstr(pathvarstr), std::string(63, 'P'));
  EXPECT_EQ(mstr(hdrsvarstr), "VELHDRS");
  // -t 0: the tally vector is the single word holding 0.
  EXPECT_EQ(W[tallyvec], 0);
  EXPECT_EQ(vecstatsvec, tallyvec + 1);
}

TEST_F(SmallImage, BootStackAndGlobals) {
  // Element 0 of the stack is 500; the filler covers the rest, including element 506, where the
  // guard was.
  EXPECT_EQ(W[299], 500);
  EXPECT_EQ(W[300], (word)0xABCD1234);
  EXPECT_EQ(W[299 + 506], (word)0xABCD1234);
  EXPECT_EQ(W[815], 1000);
  // Element 0 holds the highest global number, and global n starts as 0x8F8F0000 + n, so 500 gives
  // 0x8F8F01F4. Global 9 is the exception: it holds 100, the address of the root node.
  EXPECT_EQ(W[815 + 9], 100);
  EXPECT_EQ(W[815 + 1], (word)0x8F8F0001);
  EXPECT_EQ(W[815 + 500], (word)0x8F8F01F4);
  EXPECT_EQ(W[815 + 1000], (word)0x8F8F03E8);
}

TEST_F(SmallImage, RootNode) {
  struct { int field; word value; } set[] = {
      {rtn_memsize, 100000},     {rtn_tallyv, 100001},  {rtn_vecstatsv, 101002},
      {rtn_vecstatsvupb, 20000}, {rtn_boottrace, 0},    {rtn_dumpflag, 1},
      {rtn_rootvar, 209},        {rtn_pathvar, 225},    {rtn_hdrsvar, 241},
      {rtn_scriptsvar, 257},
  };
  for (auto& s : set) EXPECT_EQ(rootword(s.field), s.value) << "field " << s.field;
  // Host addresses take two consecutive fields each, low word first.
  EXPECT_EQ(get64(rootnode + rtn_hostmem), (uint64_t)(uintptr_t)W);
  EXPECT_EQ(get64(rootnode + rtn_hostprf), (uint64_t)(uintptr_t)&mcprf);
  for (int f : {0, 1, 2, 3, 4, 6, 7, 8, 12, 16, 17, 18, 19, 24, 28, 33, 40, 47, 50})
    EXPECT_EQ(rootword(f), 0) << "field " << f;
  EXPECT_EQ(W[151], (word)0xDEADC0DE);  // fields from 51 on are left alone
  // Word 199 is element 100 of the vector at 99, so it still shows getvec's guard and not the
  // general fill.
  EXPECT_EQ(W[199], (word)0xCCCCCCCC);
}

TEST(Image, BootTraceLines) {
  ImageConfig cfg;
  cfg.memupb = 100000;
  cfg.tallyupb = 10;
  cfg.boottrace = 1;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(build_image(cfg));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Ombra memory (upb=100000) allocated\n"
            "Boot's stack allocated at 299\n"
            "Boot's global vector allocated at 815\n");
  EXPECT_EQ(rootword(rtn_boottrace), 1);
}

}  // namespace
