// The tools under hostile inputs: a segment file whose counts claim more
// than it holds, and a memory limit the work does not fit in.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/support/child.h"
#include "tests/tools/asmtest.h"

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran sh(const TempDir&, const std::string& cmd) {
  testsupport::ShellResult s = testsupport::run_shell(cmd);
  Ran r;
  r.status = s.status;
  r.out = std::move(s.out);
  r.err = std::move(s.err);
  return r;
}

void put(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Counts larger than the file: refused with a message, nothing shown.
TEST(OmdisLimits, CountsBeyondTheFileAreRefused) {
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {"3E8\n00FFFFFF\n00000003 00000001 00000002\n", "text section of 16777215 words ends after 3 of them"},
      {"3E8\n3\n1 2\n# a comment at the end\n", "text section of 3 words ends after 2 of them"},
      {std::string("BB8\n\xff\xff\xff\x00\x01\x00\x00\x00", 12), "binary section of 16777215 words runs past the end"},
  };
  TempDir d;
  for (const Case& c : cases) {
    put(d.file("seg"), c.file);
    Ran r = sh(d, std::string(OMDIS_BIN) + " '" + d.file("seg") + "'");
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A number cut off by the end of the file is still a word (FFFFFFFF).
  put(d.file("seg"), "3E8\n2\n2\n1");
  Ran r = sh(d, std::string(OMDIS_BIN) + " '" + d.file("seg") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Out of memory: one message and status 1, not an abort.
TEST(OmdisLimits, OutOfMemoryIsOneMessage) {
  TempDir d;
  const uint32_t n = 4u << 20;  // 16 MB of arbitrary words
  std::string f = "BB8\n";
  for (int k = 0; k < 4; k++) f += (char)((n >> (8 * k)) & 0xFF);
  uint32_t x = 12345;
  f.reserve(f.size() + 4 * (size_t)n);
  for (size_t i = 0; i < 4 * (size_t)n; i++) {
    x = x * 1103515245u + 12345u;
    f += (char)(x >> 24);
  }
  put(d.file("big"), f);
  Ran r = sh(d, "ulimit -v 300000; exec " + std::string(OMDIS_BIN) + " '" + d.file("big") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "omdis: out of memory\n");
}

}  // namespace

namespace {

std::string chain_source(int n, bool backwards, bool cycle) {
  std::vector<std::string> defs;
  defs.push_back(cycle ? "c0 = c" + std::to_string(n - 1) + " + 1" : "c0 = 1");
  for (int i = 1; i < n; i++) defs.push_back("c" + std::to_string(i) + " = c" + std::to_string(i - 1) + " + 1");
  if (backwards) std::reverse(defs.begin(), defs.end());
  std::string s;
  for (auto& d : defs) s += d + "\n";
  return s + "        .word c" + std::to_string(n - 1) + "\n";
}

// Each definition names the one before: any length, in either order, and a
// cycle through all of them is one error.
TEST(AsmLimits, LongChainsOfDefinitions) {
  for (bool backwards : {false, true}) {
    AsmResult r = assemble_source(chain_source(100000, backwards, false), "chain.oms");
    ASSERT_TRUE(r.ok) << r.error_text().substr(0, 500);
    ASSERT_EQ(r.sections.size(), 1u);
    EXPECT_EQ(r.sections[0].words[1], 100000u);
    EXPECT_EQ(r.constants["c99999"], 100000);
    EXPECT_EQ(r.constants["c0"], 1);
  }
  AsmResult r = assemble_source(chain_source(100000, false, true), "cycle.oms");
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.errors.size(), 1u) << r.error_text().substr(0, 500);
  EXPECT_EQ(r.errors[0].text, "'c99999' is defined in terms of itself");
}

// A value defined in terms of labels is worked out again when the labels
// move between passes; one that needs none is the same everywhere.
TEST(AsmLimits, DefinitionsOfLabelsFollowTheLayout) {
  AsmResult r = assemble_source(
      "size = end - start\n"
      "twice = size * 2\n"
      "        .section one\n"
      "start:  J far\n"
      "        .word twice, size\n"
      "        .space 300\n"
      "far:    RTN\n"
      "end:\n"
      "        .section two\n"
      "start:  .word twice\n"
      "end:\n",
      "labels.oms");
  ASSERT_TRUE(r.ok) << r.error_text();
  ASSERT_EQ(r.sections.size(), 2u);
  // In each section the value follows that section's labels, after the
  // layout settled (the jump takes its long form only in a later pass).
  const AsmSection& one = r.sections[0];
  uint32_t size1 = one.labels.at("end") - one.labels.at("start");
  EXPECT_GT(size1, 300u);
  EXPECT_EQ(one.words[2], 2 * size1);
  EXPECT_EQ(one.words[3], size1);
  EXPECT_EQ(r.sections[1].words[1], 8u);  // two: one word from start to end, twice 4
}

// The global table holds any global number the linker can apply, and the
// disassembly of such a table assembles back to the same words.
TEST(AsmLimits, LargeGlobalNumbersRoundTrip) {
  AsmResult r = assemble_source(".entry 70000, a\n.maxglobal 2147483647\na: RTN\n", "big.oms");
  ASSERT_TRUE(r.ok) << r.error_text();
  const auto& w = r.sections[0].words;
  EXPECT_EQ(w.back(), 2147483647u);
  AsmResult again = assemble_source(disassemble_section(w, 1), "dis.oms");
  ASSERT_TRUE(again.ok) << again.error_text();
  EXPECT_EQ(again.sections[0].words, w);
  // Above that no global is meant: shown as comments, the listing assembles.
  std::vector<uint32_t> odd = w;
  odd.back() = 0x80000000u;
  std::string dis = disassemble_section(odd, 1);
  EXPECT_NE(dis.find("; highest global 2147483648 (not a global number)"), std::string::npos) << dis;
  EXPECT_TRUE(assemble_source(dis, "dis.oms").ok) << dis;
}

// Memory goes with the size of the source: 8 MB of .byte lists assemble
// within a limit that the old one element = one expression layout broke.
TEST(AsmLimits, ByteListsCostBytes) {
  TempDir d;
  std::string line = "        .byte ";
  for (int i = 0; i < 400; i++) line += (i ? ",": "") + std::to_string(i % 10);
  line += "\n";
  std::string src;
  while (src.size() < (8u << 20)) src += line;
  put(d.file("big.oms"), src);
  Ran r = sh(d, "ulimit -v 400000; exec " + std::string(OMASM_BIN) + " -o '" + d.file("big") + "' '" +
                    d.file("big.oms") + "'");
  EXPECT_EQ(r.status, 0) << r.err;
}

// Inputs and includes must be regular files within the size limit.
TEST(AsmLimits, OnlyRegularFilesAreRead) {
  TempDir d;
  mkdir(d.file("dir.oms").c_str(), 0777);
  ASSERT_EQ(mkfifo(d.file("fifo.oms").c_str(), 0600), 0);
  put(d.file("huge.oms"), "");
  ASSERT_EQ(truncate(d.file("huge.oms").c_str(), (off_t)(65u << 20)), 0);  // sparse: nothing is written
  put(d.file("main.oms"), ".include \"dir.oms\"\n.include \"fifo.oms\"\n.include \"huge.oms\"\n        RTN\n");
  Ran r = sh(d, "cd '" + d.path + "' && " + OMASM_BIN + " main.oms");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("main.oms:1:10: cannot include dir.oms: is a directory, not a file\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("main.oms:2:10: cannot include fifo.oms: is not a regular file\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("main.oms:3:10: cannot include huge.oms: too large (68157440 bytes; at most 67108864)\n"),
            std::string::npos)
      << r.err;
  r = sh(d, "cd '" + d.path + "' && " + OMASM_BIN + " dir.oms");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("dir.oms:0:0: cannot read the file: is a directory, not a file\n"), 0u) << r.err;
  r = sh(d, "cd '" + d.path + "' && " + OMASM_BIN + " fifo.oms");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("fifo.oms:0:0: cannot read the file: is not a regular file\n"), 0u) << r.err;
}

}  // namespace

namespace {

// Out of memory in the assembler too: one message and status 1. (Each
// element here is an expression, which costs far more than its bytes.)
TEST(AsmLimits, OutOfMemoryIsOneMessage) {
  TempDir d;
  std::string line = "        .word x";
  for (int i = 0; i < 200; i++) line += ", x";
  line += "\n";
  std::string src = "x = 7\n";
  while (src.size() < (16u << 20)) src += line;
  put(d.file("big.oms"), src);
  Ran r = sh(d, "ulimit -v 200000; exec " + std::string(OMASM_BIN) + " -o '" + d.file("big") + "' '" +
                    d.file("big.oms") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "omasm: out of memory\n");
}

}  // namespace

namespace {

// A file that includes itself twice under other names (nested, this would
// read 2^40 files): the number of files read is bounded.
TEST(AsmLimits, IncludeBombIsBounded) {
  AsmOptions opt;
  int reads = 0;
  opt.read_file = [&](const std::string&, std::string& text) {
    reads++;
    text = ".include \"a/x.oms\"\n.include \"b/x.oms\"\n";
    return true;
  };
  AsmResult r = assemble_source(".include \"x.oms\"\n        RTN\n", "bomb.oms", opt);
  EXPECT_FALSE(r.ok);
  EXPECT_LE(r.files.size(), 1024u);
  EXPECT_LE(reads, 2048);
  bool said = false;
  for (auto& e : r.errors) said |= e.text == "too many includes (1024 files read already)";
  EXPECT_TRUE(said) << r.error_text().substr(0, 300);
}

}  // namespace

namespace {

// Sections too large for a segment, one by one or all together: refused
// with their positions before their bytes are made, so a small source
// cannot make the assembler take gigabytes (before, 301 refused sections
// of 16 MiB each took about 10 GB).
TEST(AsmLimits, OversizedSectionsAreRefusedBeforeTheirBytes) {
  struct Case {
    const char* what;
    const char* body;  // each section's text
    int sections;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"each section too large", "  .space 16777216\n", 301,
       {"big.oms:2:3: section too large (more than 16777216 bytes)\n",
        "big.oms:602:3: section too large (more than 16777216 bytes)\n", "omasm: 301 errors; big not written\n"}},
      {"too large together", "  .space 16777000\n  RTN\n", 301,
       {"big.oms:14:3: the sections come to more than 67108864 bytes\n", "omasm: 1 error; big not written\n"}},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::string src;
    for (int i = 0; i < c.sections; i++) src += ".section s" + std::to_string(i) + "\n" + c.body;
    put(d.file("big.oms"), src);
    Ran r = sh(d, "ulimit -v 300000; cd '" + d.path + "' && exec " + OMASM_BIN + " big.oms");
    EXPECT_EQ(r.status, 1) << c.what;
    for (const std::string& m : c.said) EXPECT_NE(r.err.find(m), std::string::npos) << c.what << ": " << m << r.err.substr(0, 400);
    EXPECT_EQ(r.err.find("out of memory"), std::string::npos) << c.what;
    struct stat st;
    EXPECT_NE(stat(d.file("big").c_str(), &st), 0) << c.what << ": an output file was written";
  }
}

// The limits themselves: a section may reach 16 MiB of code and data, and
// four such sections make a segment.
TEST(AsmLimits, SectionsUpToTheLimitsAssemble) {
  AsmResult r = assemble_source("  .space 16777212\n", "edge.oms");
  EXPECT_TRUE(r.ok) << r.error_text();
  r = assemble_source("  .space 16777213\n", "edge.oms");
  EXPECT_EQ(r.error_text(), "edge.oms:1:3: section too large (more than 16777216 bytes)\n");
  std::string four;
  for (int i = 0; i < 4; i++) four += ".section\n  .space 16777000\n";
  r = assemble_source(four, "four.oms");
  EXPECT_TRUE(r.ok) << r.error_text();
  r = assemble_source(four + ".section\n  .space 900\n", "five.oms");
  EXPECT_EQ(r.error_text(), "five.oms:10:3: the sections come to more than 67108864 bytes\n");
}

}  // namespace
