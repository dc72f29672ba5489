// The tools under hostile inputs: a segment file whose counts claim more
// than it holds, and a memory limit the work does not fit in.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/tools/asmtest.h"

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran sh(const TempDir& d, const std::string& cmd) {
  Ran r;
  std::string full = "(" + cmd + ") >'" + d.file("out.txt") + "' 2>'" + d.file("err.txt") + "' </dev/null";
  int st = std::system(full.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  r.out = slurp(d.file("out.txt"));
  r.err = slurp(d.file("err.txt"));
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
