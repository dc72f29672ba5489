// Segment files: reading numbers, loading sections, linking globals, joining
// and releasing segments, and finding files along the search path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/filenames.h"
#include "runtime/image.h"
#include "runtime/segload.h"
#include "tempdir.h"
#include "vm/machine.h"

namespace {

using Sections = std::vector<std::vector<word>>;

// Four little-endian bytes of a word.
std::string le(word v) {
  std::string s;
  // The shift works on the unsigned value, so negative words give their two's complement bytes: -2
  // becomes FE FF FF FF.
  for (int i = 0; i < 4; i++) s += (char)(((uword)v >> (8 * i)) & 255);
  return s;
}

// Every test starts with a fresh image whose prefix is the temporary directory, so relative names
// in loadseg and pathinput resolve there. The image is rebuilt per test but not between the cases
// of one test, so those loops must release what they load.
class Seg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(small_image());
    c2b_str(dir.path.c_str(), prefixstr);
  }
  FILE* open(const std::string& bytes) {
    // The counter gives each call a new file, so loading twice in one test does not overwrite the
    // first.
    std::string p = dir.write("f" + std::to_string(nfiles++), bytes);
    return std::fopen(p.c_str(), "rb");
  }
  word load(const std::string& bytes) {
    FILE* f = open(bytes);
    // -99 keeps a file that could not be opened apart from 0, the result of a failed load.
    if (!f) return -99;
    word seg = loadsegfp(f);
    std::fclose(f);
    return seg;
  }
  // The words of each section, as many as its vector holds.
  static Sections sections(word seg) {
    Sections out;
    // Element 0 of each section's vector links to the next section, with 0 at the end; the
    // section's own words start at element 1.
    for (word s = seg; s != 0; s = W[s]) {
      // W[s - 1] is the block size, so this address is six words before the block's end, where the
      // trailer keeps the requested upb. It holds only while the block is allocated, as a free
      // header is one larger.
      word upb = W[s - 1 + W[s - 1] - 6];
      out.emplace_back(W + s + 1, W + s + 1 + upb);
    }
    return out;
  }
  static std::vector<word> stats() { return std::vector<word>(vecstatsv, vecstatsv + vecstatsvupb + 1); }
  // Element 0 with the highest global number, then globals 1 to 1000.
  static std::vector<word> globals() { return std::vector<word>(W + globbase, W + globbase + 1001); }
  TempDir dir;
  int nfiles = 0;
};

TEST_F(Seg, ReadingNumbers) {
  // A number is finished by the character after it, which is consumed. "12" at the end of the file
  // therefore gives -1, and in "5#c" the '#' only ends the 5, so c is read as 12. A tab is not
  // skipped and ends an empty number, which gives 0. FFFFFFFF gives the same -1 as the end of the
  // file.
  struct { const char* name; std::string text; std::vector<word> want; } cases[] = {
      {"eight digits", "000003E8\n", {1000, -1}},
      {"lower case", "3e8 ", {1000, -1}},
      {"skipped white space", " \r\n \n1F\r", {31, -1}},
      {"comment lines", "# one\n#two\n5\n", {5, -1}},
      {"comment to end of file", "7 # last", {7, -1}},
      {"runs into end of file", "12", {-1, -1}},
      {"tab is a number of its own", "\t7 ", {0, 7, -1}},
      {"other character", "x5;", {0, 5, -1}},
      {"last eight digits survive", "123456789 ", {0x23456789, -1}},
      {"hash ends a number", "5#c\n", {5, 12, -1}},
      {"all ones", "FFFFFFFF\n80000000\n", {-1, INT32_MIN, -1}},
  };
  for (auto& c : cases) {
    FILE* f = open(c.text);
    ASSERT_NE(f, nullptr);
    std::vector<word> got;
    // The length of want sets how often rdhex is called, including the final call that has to give
    // -1.
    for (size_t i = 0; i < c.want.size(); i++) got.push_back(rdhex(f));
    std::fclose(f);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(Seg, LoadingSegmentFiles) {
  // 3E8 starts a section of hex text and BB8 one of raw little-endian words, each led by its word
  // count; 3EA items are passed over. A last word cut off by the end of the file is stored as -1,
  // and an unfinished type ends the load normally.
  struct { const char* name; std::string bytes; Sections want; } cases[] = {
      {"one text section",
       "000003E8\n00000005\n00000005\n00000000\n00000001\n00000008\n00000001\n",
       {{5, 0, 1, 8, 1}}},
      {"lower-case digits", "3e8 2 ab Cd\n", {{0xab, 0xcd}}},
      {"number into end of file", "3E8 1 1", {{-1}}},
      {"type into end of file", "3E8 1 1 3E8", {{1}}},
      {"separators and comments", "# head\r\n3E8\r\n# inner\n2 \n 10\r7\n# tail", {{16, 7}}},
      {"3EA items are skipped", "3EA 3E8 1 5 3EA\n3E8 1 6 3EA ", {{5}, {6}}},
      {"tab where a number starts", "3E8 2 \t5 ", {{0, 5}}},
      {"empty text section", "3E8 0 ", {{}}},
      {"binary after one space",
       "00000BB8 " + le(2) + le(0x11223344) + le(-2) + "3E8 1 9\n",
       {{0x11223344, -2}, {9}}},
      {"binary with no words", "BB8\n" + le(0), {{}}},
  };
  for (auto& c : cases) {
    auto before = stats();
    word seg = load(c.bytes);
    ASSERT_NE(seg, 0) << c.name;
    // Unloading in the previous round has to give the memory back, or this address would move on
    // from case to case.
    EXPECT_EQ(seg, 1825) << c.name;
    EXPECT_EQ(sections(seg), c.want) << c.name;
    EXPECT_EQ(unloadseg(seg), -1) << c.name;
    EXPECT_EQ(stats(), before) << c.name;
  }
}

TEST_F(Seg, FailedLoadsReleaseEverything) {
  // Several cases put good sections first, so the loader has to release a partly built list. Text
  // counts are hex: 18000 asks for 98304 words. After CR LF the CR ends the type and the LF
  // becomes the low byte of the count, 0x20A = 522 words with only 9 bytes left.
  struct { const char* name; std::string bytes; } cases[] = {
      {"empty file", ""},
      {"only a comment and 3EA", "# nothing to load\n000003EA\n"},
      {"unknown type after sections", "3E8 1 1 3E8 2 3 4 BB8 " + le(1) + le(7) + "3E9 "},
      {"unknown type first", "3E9 "},
      {"negative text count", "3E8 FFFFFFFF 1 "},
      {"text count at end of file", "3E8 1 1 3E8 "},
      {"text count beyond memory", "3E8 1 1 3E8 7FFFFFFF 1 "},
      {"text count beyond free memory", "3E8 1 1 3E8 18000 1 "},
      {"binary after CR LF misreads its count", "00000BB8\r\n" + le(2) + le(1) + le(2)},
      {"binary data short", "3E8 1 1 BB8 " + le(3) + le(1) + le(2)},
      {"binary count short", "3E8 1 1 BB8 " + std::string("\x02\x00", 2)},
      {"binary count negative", "BB8 " + le(-1) + le(0)},
      {"binary count beyond memory", "BB8 " + le(100001)},
      {"binary count beyond free memory", "3E8 1 1 BB8 " + le(99000) + le(5)},
      {"binary count huge", "BB8 " + le(0x7FFFFFFF)},
  };
  for (auto& c : cases) {
    auto before = stats();
    EXPECT_EQ(load(c.bytes), 0) << c.name;
    EXPECT_EQ(stats(), before) << c.name;
    // Everything released: the first free block is where it was.
    word v = getvec(10);
    EXPECT_EQ(v, 1825) << c.name;
    // Gives the probe vector back so that the next case starts from the same layout.
    freevec(v);
  }
}

TEST_F(Seg, GlobinSetsTheTableEntries) {
  // The section is 5, 0, 1, 8, 1: its length in words, a 0 that ends the table, the pair global 1
  // at offset 8, and the highest global used. globin reads the table from the end downwards.
  word s = load("3E8 5 5 0 1 8 1\n");
  ASSERT_EQ(s, 1825);
  EXPECT_EQ(W[s], 0);
  // Two elements are enough for a global vector: element 0 is the highest global it holds, element
  // 1 is global 1.
  word g = getvec(1);
  W[g] = 1;
  W[g + 1] = 0x8F8F0001;
  EXPECT_EQ(globin(s, g), s);
  // Entries are byte addresses: four times the word address of the section, plus the offset. For s
  // = 1825 that is 4 * 1826 + 8 = 7312.
  EXPECT_EQ(W[g + 1], 4 * (s + 1) + 8);
  W[g] = 0;  // too small for the highest global
  W[g + 1] = 0x8F8F0001;
  EXPECT_EQ(globin(s, g), 0);
  EXPECT_EQ(W[g + 1], 0x8F8F0001);
  EXPECT_EQ(globin(0, g), 0);
}

TEST_F(Seg, GlobinHighestGlobalBoundary) {
  word ok = load("3E8 5 5 0 3E8 4 3E8\n");  // sets global 1000, highest 1000
  // The pair itself names global 1000, which exists. The declared highest of 1001 alone is enough
  // to refuse the section.
  word over = load("3E8 5 5 0 3E8 4 3E9\n");  // the same, highest 1001
  EXPECT_EQ(globin(ok, globbase), ok);
  EXPECT_EQ(W[globbase + 1000], 4 * (ok + 1) + 4);
  auto before = globals();
  EXPECT_EQ(globin(over, globbase), 0);
  EXPECT_EQ(globals(), before);
}

TEST_F(Seg, GlobinOrderOfEntries) {
  // Two sections naming global 3: the later one in the list wins.
  word seg = load("3E8 5 5 0 3 8 3\n3E8 5 5 0 3 C 3\n");
  word second = W[seg];
  ASSERT_NE(second, 0);
  EXPECT_EQ(globin(seg, globbase), seg);
  // Sections are linked in list order, so the offset C (12) of the second overwrites the 8 of the
  // first.
  EXPECT_EQ(W[globbase + 3], 4 * (second + 1) + 12);
  // One section naming it twice: the pair nearer the start of the table wins.
  word one = load("3E8 7 7 0 3 A 3 14 3\n");
  EXPECT_EQ(globin(one, globbase), one);
  // Reading from the end, the pair with offset 14 hex (20) is stored first and then overwritten by
  // the pair with offset A (10).
  EXPECT_EQ(W[globbase + 3], 4 * (one + 1) + 10);
}

TEST_F(Seg, GlobinRefusesBadSections) {
  // Each entry breaks one or more rules of the section format. In the last one the pair for global
  // 2 is met first and is valid, and the pair for global -1 follows; global 2 must still stay
  // unset, so a section's pairs are checked before the first is stored.
  struct { const char* name; std::string bytes; } cases[] = {
      {"global above the highest", "3E8 5 5 0 7 8 3\n"},
      {"negative global", "3E8 5 5 0 FFFFFFFF 8 3\n"},
      {"length beyond the section's vector", "3E8 3 9 0 1\n"},
      {"section shorter than its length", "3E8 5 6 0 1 8 1\n"},
      {"length zero", "3E8 3 0 0 0\n"},
      {"length negative", "3E8 2 FFFFFFFF 0\n"},
      {"one-word section", "3E8 1 1\n"},
      {"table runs past the start", "3E8 2 2 2\n"},
      {"table without its end", "3E8 4 4 4 1 1\n"},
      {"empty section", "BB8 " + le(0)},
      {"bad pair after a good one", "3E8 7 7 0 FFFFFFFF 8 2 8 9\n"},
  };
  for (auto& c : cases) {
    word seg = load(c.bytes);
    ASSERT_NE(seg, 0) << c.name;
    auto before = globals();
    EXPECT_EQ(globin(seg, globbase), 0) << c.name;
    EXPECT_EQ(globals(), before) << c.name;
    // A section that globin refuses still belongs to the caller, who has to unload it.
    unloadseg(seg);
  }
}

// Checking before storing works per section, not for the whole list. A result of 0 can therefore
// leave globals of earlier sections set, here global 1, while global 2 of the failing section
// keeps its filler.
TEST_F(Seg, GlobinKeepsEarlierSectionsWhenALaterOneFails) {
  word seg = load("3E8 5 5 0 1 8 1\n3E8 7 7 0 FFFFFFFF 8 2 8 9\n");
  EXPECT_EQ(globin(seg, globbase), 0);
  EXPECT_EQ(W[globbase + 1], 4 * (seg + 1) + 8);
  EXPECT_EQ(W[globbase + 2], (word)0x8F8F0002);
}

TEST_F(Seg, GlobinStaysInsideTheMemory) {
  word seg = load("3E8 5 5 0 5 8 5\n");
  // A global vector whose entry 5 would lie above the host block.
  word g = blockupb - 2;
  word keep[3] = {W[g], W[g + 1], W[g + 2]};
  W[g] = 1000;
  EXPECT_EQ(globin(seg, g), 0);
  EXPECT_EQ(W[g + 1], keep[1]);
  EXPECT_EQ(W[g + 2], keep[2]);
  // These words belong to the end of the statistics vector, so the borrowed one is put back.
  W[g] = keep[0];
  EXPECT_EQ(globin(seg, blockupb + 1), 0);
  EXPECT_EQ(globin(seg, -1), 0);
  // A list that is not made of vectors.
  word s = 50000;
  // The link and section are the same as in a valid one-section list, but the words lie in free
  // memory with no block header in front, and globin refuses them.
  word hand[] = {0, 5, 5, 0, 1, 8, 1};
  for (int i = 0; i < 7; i++) W[s + i] = hand[i];
  EXPECT_EQ(globin(s, globbase), 0);
  EXPECT_EQ(W[globbase + 1], (word)0x8F8F0001);
}

TEST_F(Seg, LoopedListsEndTheWalk) {
  word seg = load("3E8 5 5 0 1 8 1\n");
  word other = load("3E8 1 1\n");
  // The section now links to itself. globin and concatsegs have to notice that and return 0, with
  // the link left as it was.
  W[seg] = seg;
  EXPECT_EQ(globin(seg, globbase), 0);
  EXPECT_EQ(concatsegs(seg, other), 0);
  EXPECT_EQ(W[seg], seg);
  testing::internal::CaptureStdout();
  // unloadseg needs no loop check of its own: once the block is released, meeting it again makes
  // freevec fail, and that ends the walk.
  EXPECT_EQ(unloadseg(seg), 0);  // the second visit finds the block free
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n#### freevec: block at 1824 already free\n");
}

TEST_F(Seg, ConcatsegsAndUnloadseg) {
  word a = load("3E8 1 1\n3E8 1 2\n");
  word b = load("3E8 1 3\n");
  word alast = W[a];
  auto before = stats();
  EXPECT_EQ(concatsegs(a, 0), 0);
  EXPECT_EQ(W[alast], 0);
  EXPECT_EQ(concatsegs(0, b), 0);
  EXPECT_EQ(concatsegs(a, b), a);
  // Joining only stores b in the link of a's last section. Nothing is allocated or copied, so the
  // statistics stay the same.
  EXPECT_EQ(W[alast], b);
  EXPECT_EQ(sections(a), (Sections{{1}, {2}, {3}}));
  // Joining a list to one that already holds its last section would loop.
  EXPECT_EQ(concatsegs(b, a), 0);
  EXPECT_EQ(concatsegs(a, a), 0);
  EXPECT_EQ(W[b], 0);
  EXPECT_EQ(stats(), before);
  EXPECT_EQ(unloadseg(a), -1);
  // b was released as part of a, so it must not be unloaded again by its own address.
  EXPECT_EQ(vecstatsv[1], 0);
  EXPECT_EQ(unloadseg(0), 0);
  // A second unload reports the free block once and stops.
  testing::internal::CaptureStdout();
  EXPECT_EQ(unloadseg(a), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n#### freevec: block at 1824 already free\n");
}

// Both variables hold directories relative to the prefix. The first is named in the image's search
// path slot, the second in a string at word 5000, far above the few words these tests load. Each
// file holds a different number, so the loaded word tells which file was used.
class LoadSeg : public Seg {
 protected:
  void SetUp() override {
    Seg::SetUp();
    setenv(var1, "lib", 1);
    setenv(var2, "other", 1);
    c2b_str(var1, pathvarstr);
    c2b_str(var2, 5000);
    dir.write("lib/seg", "3E8 1 2\n");
    dir.write("other/seg", "3E8 1 3\n");
  }
  void TearDown() override {
    unsetenv(var1);
    unsetenv(var2);
  }
  // The single word of the loaded one-word segment, or 0 when none loaded.
  word loadword(const char* name) {
    word seg = loadseg(name);
    if (seg == 0) return 0;
    word w = W[seg + 1];
    // Releases the segment at once, so the statistics can be compared after any number of calls.
    unloadseg(seg);
    return w;
  }
  static constexpr const char* var1 = "VELMOR_TEST_SEGPATH";
  static constexpr const char* var2 = "VELMOR_TEST_SEGPATH2";
};

TEST_F(LoadSeg, SearchOrderWithPrefix) {
  auto before = stats();
  std::string direct = dir.write("seg", "3E8 1 1\n");
  EXPECT_EQ(loadword("seg"), 1);  // the name as given shadows the search path
  // 3E9 is an unknown type, so this file opens but does not load.
  dir.write("seg", "3E9\n");
  EXPECT_EQ(loadword("seg"), 2);  // it fails to load: the search path is tried
  std::remove(direct.c_str());
  EXPECT_EQ(loadword("seg"), 2);
  // Points the root node at the string for var2; no environment variable changes between these
  // calls.
  rootword(rtn_pathvar) = 5000;   // the variable's name is read on every call
  EXPECT_EQ(loadword("seg"), 3);
  rootword(rtn_pathvar) = 0;      // no variable: the name alone
  EXPECT_EQ(loadword("seg"), 0);
  dir.write("seg", "3E8 1 4\n");
  EXPECT_EQ(loadword("seg"), 4);
  EXPECT_EQ(loadword("missing"), 0);
  // Neither the failed direct loads nor the missing file may leave a vector allocated.
  EXPECT_EQ(stats(), before);
}

TEST_F(LoadSeg, TraceOfAFailedDirectLoad) {
  dir.write("seg", "3E9\n");
  filetracing = 1;
  testing::internal::CaptureStdout();
  word w = loadword("seg");
  std::string out = testing::internal::GetCapturedStdout();
  filetracing = 0;
  EXPECT_EQ(w, 2);
  std::string p = dir.path;
  // "found" means only that the file was opened. The first two lines come from trying the name
  // alone; when that load fails, pathinput runs again with the variable and finds lib/seg.
  EXPECT_EQ(out, "osfname: seg => " + p + "/seg\n"
                 "Trying: seg in the current directory - found\n"
                 "pathinput: attempting to open seg using\n  VELMOR_TEST_SEGPATH = lib\n"
                 "osfname: lib/seg => " + p + "/lib/seg\n"
                 "Trying: lib/seg - found\n");
}

}  // namespace
