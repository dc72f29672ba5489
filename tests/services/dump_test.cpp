// The memory dump: the run-length format word by word for its edge cases,
// a decode of a whole machine memory, the root node stores, and the dump
// system call with its message, also when the file cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

#include "services/dump.h"
#include "tests/services/svcmachine.h"
#include "tests/support/special_files.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Each test has a dump written as DUMP.mem in a temporary directory and reads the file back as raw
// host words, so no byte order conversion is involved. The format tests compare the file with
// hand-written words and also expand it with decode, which checks the record structure on the way.
// The machine tests compare the decoded file with the live memory W, and check the root node
// fields both there and in the file.
std::vector<word> file_words(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<word> w;
  word x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) w.push_back(x);
  return w;
}

// Expands a dump back into the words it describes; checks the structure.
std::vector<word> decode(const std::vector<word>& f) {
  // Word 0 of a dump is the highest address, and records follow. A positive n precedes n literal
  // words; a negative n precedes one word that stands -n times. So 5, 4, 5, 5, 5, 7, -2, 8 gives 5
  // 5 5 7 8 8, six words for upper bound 5.
  std::vector<word> mem;
  if (f.empty()) {
    ADD_FAILURE() << "empty dump";
    return mem;
  }
  size_t i = 1;
  bool last_was_run = false;
  while (i < f.size()) {
    word n = f[i++];
    if (n > 0) {
      // After the first record's count i is 2, so an opening literal record passes although no run
      // came before it.
      EXPECT_FALSE(i > 2 && !last_was_run) << "two literal records in a row";
      // The second bound stops at the end of a truncated file; the size comparison at the end then
      // reports the loss.
      for (word k = 0; k < n && i < f.size(); k++) mem.push_back(f[i++]);
      last_was_run = false;
    } else {
      EXPECT_LT(n, 0) << "empty record";
      if (i >= f.size()) break;
      // The count is widened before it is negated, because the most negative word has no positive
      // counterpart in 32 bits.
      mem.insert(mem.end(), (size_t)-(int64_t)n, f[i++]);
      last_was_run = true;
    }
  }
  EXPECT_TRUE(last_was_run) << "the dump must end with a run record";
  EXPECT_EQ(mem.size(), (size_t)f[0] + 1);
  return mem;
}

struct Dump : ::testing::Test {
  TempDir dir;
  std::vector<word> dump_of(const std::vector<word>& mem) {
    InDir in(dir.path);
    EXPECT_TRUE(svc::dumpwords(mem.data(), (word)mem.size() - 1));
    return file_words(dir.file("DUMP.mem"));
  }
};

std::vector<word> cat(std::initializer_list<std::vector<word>> parts) {
  std::vector<word> r;
  for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
// Parentheses select the count constructor; braces would ask for a list of the two values.
std::vector<word> rep(size_t n, word w) { return std::vector<word>(n, w); }

TEST_F(Dump, FormatEdgeCases) {
  // The expected files fix two rules: a run inside the memory gets its own record from 200 equal
  // words up, while the run that ends the memory gets one at any length. With 1, 199 sevens and 2,
  // the first 200 words are literal and the 2 becomes -1, 2.
  struct {
    const char* what;
    std::vector<word> mem, file;
  } cases[] = {
      {"all equal", rep(6, 0), {5, -6, 0}},
      {"single word", {42}, {0, -1, 42}},
      {"no runs", {1, 2, 3}, {2, 2, 1, 2, -1, 3}},
      {"short runs, last of length 2", {5, 5, 5, 7, 8, 8}, {5, 4, 5, 5, 5, 7, -2, 8}},
      {"long run then one word", cat({rep(250, 9), {1}}), {250, -250, 9, -1, 1}},
      {"run of 199 stays literal", cat({{1}, rep(199, 7), {2}}), cat({{200, 200, 1}, rep(199, 7), {-1, 2}})},
      {"run of 200 is a run", cat({{1}, rep(200, 7), {2}}), {201, 1, 1, -200, 7, -1, 2}},
      {"run of 200 at the start", cat({rep(200, 4), {5, 6}}), {201, -200, 4, 1, 5, -1, 6}},
      {"two long runs", cat({rep(300, 1), rep(300, 2)}), {599, -300, 1, -300, 2}},
  };
  for (auto& c : cases) {
    std::vector<word> f = dump_of(c.mem);
    // The exact comparison comes first, since a round trip alone would also accept a valid but
    // different split into records.
    EXPECT_EQ(f, c.file) << c.what;
    EXPECT_EQ(decode(f), c.mem) << c.what;
  }
}

TEST_F(Dump, BigMixedMemoryDecodesToItself) {
  std::vector<word> mem;
  // The fixed seed makes a failure repeatable. Lengths run from 1 to 450, on both sides of the 200
  // limit, and with only three fill values neighbouring blocks can merge into longer runs.
  uint32_t x = 12345;
  for (int block = 0; block < 400; block++) {
    x = x * 1103515245u + 12345u;
    size_t len = (x >> 8) % 450 + 1;
    mem.insert(mem.end(), len, (word)(x >> 20) % 3);
    if (x & 0x100) mem.push_back((word)x);
  }
  EXPECT_EQ(decode(dump_of(mem)), mem);
}

TEST_F(Dump, MemoryBelowTheRootNodeGetsNoStores) {
  std::vector<word> mem = rep(142, 3);  // words 0..141: the root node's stamp would be word 142
  {
    InDir in(dir.path);
    dumpmem(mem.data(), 141, 9);
  }
  // Had context 9 been stored anywhere, one of the threes would be gone.
  EXPECT_EQ(mem, rep(142, 3));
  EXPECT_EQ(file_words(dir.file("DUMP.mem")), (std::vector<word>{141, -142, 3}));
}

TEST_F(Dump, RootNodeFieldsAreStoredBeforeTheWords) {
  SvcMachine m;
  // The two pointers must arrive in the root node as word offsets from W, 2345 and 3000.
  lastWp = W + 2345;
  lastWg = W + 3000;
  lastst = 7;
  rootword(rtn_clockmins) = 0;
  {
    InDir in(dir.path);
    dumpmem(W, memupb, 5);
  }
  EXPECT_EQ(rootword(rtn_dumpcontext), 5);
  EXPECT_EQ(rootword(rtn_lastp), 2345);
  EXPECT_EQ(rootword(rtn_lastg), 3000);
  EXPECT_EQ(rootword(rtn_lastst), 7);
  EXPECT_EQ(rootword(rtn_ticks), -1);
  EXPECT_GT(rootword(rtn_days), 19000);
  std::vector<word> mem = decode(file_words(dir.file("DUMP.mem")));
  ASSERT_EQ(mem.size(), (size_t)memupb + 1);
  // W is read after the dump, so a field stored only after the words were written would differ
  // here.
  for (word i = 0; i <= memupb; i++) ASSERT_EQ(mem[i], W[i]) << i;
}

TEST_F(Dump, SystemCallDumpsAndReports) {
  SvcMachine m;
  word r;
  CaptureStdout();
  {
    InDir in(dir.path);
    r = m.program_call(sysno::dumpmem, {7});
  }
  EXPECT_EQ(GetCapturedStdout(), "\nMemory dumped to DUMP.mem, context=7\n");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(rootword(rtn_dumpcontext), 7);
  std::vector<word> mem = decode(file_words(dir.file("DUMP.mem")));
  ASSERT_EQ(mem.size(), (size_t)memupb + 1);
  EXPECT_EQ(mem[rootnode + rtn_dumpcontext], 7);
  // The interpreter saved its registers before the call: the block is in the file.
  EXPECT_EQ(mem[TestMachine::regs + r_p], m.frame * 4);
  // LW 7, SP 4, LW 52, SP 3, LW 52 take 19 bytes; PC names the byte after SYS.
  EXPECT_EQ(mem[TestMachine::regs + r_pc], SvcMachine::codeword * 4 + 20);
  // A still holds the 52 loaded last before SYS, not the result 0 that the call gives back.
  EXPECT_EQ(mem[TestMachine::regs + r_a], 52);
}

// A DUMP.mem that is no file (a directory, a FIFO: nobody is there to read
// it, and the dump must not wait for anyone) is not written.
TEST_F(Dump, FileThatCannotBeCreatedWritesNothing) {
  const struct {
    const char* what;
    void (*make)(const std::string&);
  } cases[] = {
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"fifo", [](const std::string& p) { testsupport::make_fifo(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir here;
    std::string path = here.file("DUMP.mem");
    c.make(path);
    SvcMachine m;
    rootword(rtn_dumpcontext) = 1;
    rootword(rtn_lastp) = 11;
    CaptureStdout();
    {
      testsupport::FifoRescue rescue(path);
      InDir in(here.path);
      EXPECT_EQ(m.call(sysno::dumpmem, {8}), 0);
      rescue.dismiss();
      EXPECT_FALSE(rescue.rescued());
    }
    EXPECT_EQ(GetCapturedStdout(), "\nMemory dumped to DUMP.mem, context=8\n");
    EXPECT_EQ(rootword(rtn_dumpcontext), 1);
    EXPECT_EQ(rootword(rtn_lastp), 11);
  }
}

}  // namespace
