// omdump on dumps the tests make: a real one from a failed run of the
// resident system, hand-laid memories with a damaged block, and truncated
// or garbage files.
#include <cstring>

#include "base/clock.h"
#include "harness.h"
#include "runtime/alloc.h"
#include "runtime/image.h"
#include "services/dump.h"
#include "vm/machine.h"

using namespace dbgtest;

namespace {

const std::string omdump = OMDUMP_BIN;
const std::string velmor = VELMOR_BIN;
const std::string syms = std::string(SOURCE_DIR) + "/sysomb/include/resident.oms";
const std::string crash_syms = std::string(SOURCE_DIR) + "/sysomb/examples/crash.oms";

std::string words_of(std::initializer_list<int32_t> w) {
  std::string s;
  for (int32_t v : w) s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

TEST(Omdump, FailedRunLeavesADumpWhoseWordsAreWhatTheProgramWrote) {
  Workdir d;
  Result v = d.run(velmor, {"-d", "-c", "run", "examples/crash"});
  EXPECT_NE(v.out.find("Memory dumped to DUMP.mem, context=4"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("task 2 (crash.2) ended: division by zero (code 5)"), std::string::npos) << v.out;
  ASSERT_TRUE(fs::exists(d.at("DUMP.mem")));

  // The kernel names the failed task while it dumps: its register block
  // (P and G in bytes) comes from its control block.
  Result t = d.run(omdump, {"DUMP.mem"});
  ASSERT_EQ(t.status, 0) << t.err;
  std::string g4 = grab(t.out, "\\n +\\d+ failed task +-?\\d+ +-?\\d+ +-?\\d+ +\\d+ +(\\d+) ");
  ASSERT_FALSE(g4.empty()) << t.out;
  const int globbase = std::stoi(g4) / 4;

  // The dump is taken before the program's globals are given back: global
  // 200 (squares) of the task's own global vector still names its vector.
  Result g = d.run(omdump, {"DUMP.mem", "--words", std::to_string(globbase + 200) + ".." + std::to_string(globbase + 200)});
  ASSERT_EQ(g.status, 0) << g.err;
  std::string vec = grab(g.out, "\\n +" + std::to_string(globbase + 200) + ": +(\\d+) ");
  ASSERT_FALSE(vec.empty()) << g.out;
  int v0 = std::stoi(vec);
  Result w = d.run(omdump, {"DUMP.mem", "--syms", syms, "--syms", crash_syms, "--words",
                            std::to_string(v0) + ".." + std::to_string(v0 + 7)});
  ASSERT_EQ(w.status, 0) << w.err;
  for (int i = 0; i < 8; i++)
    EXPECT_NE(w.out.find(std::to_string(v0 + i) + ": " + std::string(11 - std::to_string((i + 1) * (i + 1)).size(), ' ') +
                         std::to_string((i + 1) * (i + 1)) + "  "),
              std::string::npos)
        << "squares!" << i << "\n" << w.out;
  EXPECT_NE(w.out.find("context 4: a program started with run failed"), std::string::npos);
  // The backtrace walks the failed task's own stack: from the frame of the
  // division (share, four deep in its recursion) down to the program's start.
  EXPECT_NE(w.out.find("backtrace of the failed task"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("  #0  frame"), std::string::npos);
  size_t s0 = w.out.find("  #0  frame"), st = w.out.find("(start)");
  ASSERT_NE(st, std::string::npos) << w.out;
  EXPECT_NE(w.out.substr(s0, w.out.find('\n', s0) - s0).find("(share)        return"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("  #4  frame"), std::string::npos);
  EXPECT_LT(w.out.find("  #4  frame"), st);
  // The squares' vector (upper bound 7) is a small vector: it lies in a
  // block of 9-word slots (a header and elements 0 to 7) stamped with the
  // task's name, one of whose slots is in use; no block is damaged.
  bool found = false;
  std::regex slotline(R"(\n +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+) +(\d+)  crash\.2 +ok)");
  for (auto it = std::sregex_iterator(w.out.begin(), w.out.end(), slotline); it != std::sregex_iterator(); ++it) {
    long h = std::stol((*it)[1]), size = std::stol((*it)[2]);
    if (h < v0 && v0 < h + size) {
      found = true;
      EXPECT_EQ((*it)[3], "9") << it->str();
      EXPECT_GE(std::stol((*it)[5]), 1) << it->str();
    }
  }
  EXPECT_TRUE(found) << "no small-vector block holds " << v0 << "\n" << w.out;
  EXPECT_EQ(w.out.find("DAMAGED"), std::string::npos);
  EXPECT_NE(w.out.find(" words used, "), std::string::npos);
  EXPECT_NE(w.out.find(", 0 damaged\n"), std::string::npos);
  EXPECT_NE(w.out.find(" heaps, 0 damaged\n"), std::string::npos);

  // The JSON form parses and says the same.
  Result j = d.run(omdump, {"DUMP.mem", "--json", "--words", std::to_string(v0) + ".." + std::to_string(v0 + 7)});
  ASSERT_EQ(j.status, 0);
  spit(d.at("j.json"), j.out);
  Result py = d.run("/usr/bin/python3",
                    {"-c", "import json; d = json.load(open('j.json')); print(d['context'], [x['value'] for x in d['words']], d['complete'])"});
  EXPECT_EQ(py.out, "4 [1, 4, 9, 16, 25, 36, 49, 64] True\n") << py.err << j.out.substr(0, 400);
}

TEST(Omdump, NoDumpWithoutTheOptionOrWhenTheProgramEndsItself) {
  Workdir d;
  d.run(velmor, {"-c", "run", "examples/crash"});
  EXPECT_FALSE(fs::exists(d.at("DUMP.mem")));
  Result r = d.run(velmor, {"-d", "-c", "run", "examples/fact", "x"});  // ends itself with code 1
  EXPECT_NE(r.out.find("ended with code 1"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(d.at("DUMP.mem")));
}

// A small image laid out by start-up's own code, with vectors stamped for
// a task and one trailer damaged, dumped by dumpmem itself.
TEST(Omdump, BlockMapShowsOwnersDamageAndDerivedStatistics) {
  Workdir d;
  ImageConfig cfg;
  cfg.memupb = 60000;
  cfg.tallyupb = 0;
  ASSERT_TRUE(build_image(cfg));
  const char name[] = "\x05shell";
  std::memset(taskname, 0, sizeof taskname);
  std::memcpy(taskname, name, 6);
  word a = getvec(5), b = getvec(5), c = getvec(30);
  W[b + 5 + 2] = 12345;  // the 0x55555555 guard word of b's trailer (odd upb: trailer right after)
  W[a] = 77;
  std::string cwd = fs::current_path();
  fs::current_path(d.path());
  dumpmem(W, memupb, 9);
  fs::current_path(cwd);
  Result r = d.run(omdump, {"DUMP.mem"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto line_of = [&](word v) {
    std::string s = std::to_string(v - 1);
    size_t at = r.out.find("\n" + std::string(12 - s.size(), ' ') + s + " ");
    return at == std::string::npos ? std::string() : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
  };
  EXPECT_NE(line_of(a).find("used   5          shell            ok"), std::string::npos) << line_of(a) << r.out;
  EXPECT_NE(line_of(b).find("DAMAGED (guard words)"), std::string::npos) << line_of(b);
  EXPECT_NE(line_of(c).find("used   30 "), std::string::npos) << line_of(c);
  EXPECT_NE(r.out.find("context 9: asked for by the machine program"), std::string::npos);
  // Derived statistics count the intact blocks only: one vector of upper
  // bound 5 (b is damaged), one of 30, and start-up's own.
  std::string stats = r.out.substr(r.out.find("vector statistics"));
  EXPECT_NE(stats.find("\n       5        1\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\n      30        1\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("\n    1000        1\n"), std::string::npos) << stats;
  EXPECT_NE(r.out.find(", 1 damaged"), std::string::npos);
  // --words is inclusive and comes after the summary.
  Result w = d.run(omdump, {"DUMP.mem", "--words", std::to_string(a) + ".." + std::to_string(a)});
  EXPECT_NE(w.out.find(std::to_string(a) + ":          77  0000004D\n"), std::string::npos) << w.out.substr(w.out.size() - 200);
  EXPECT_GT(w.out.find("words " + std::to_string(a)), w.out.find("vector statistics"));

  // A damaged header ends the walk there, with the blocks before it shown.
  W[c - 1] = 1;  // a free block of no words
  fs::current_path(d.path());
  dumpmem(W, memupb, 9);
  fs::current_path(cwd);
  Result h = d.run(omdump, {"DUMP.mem"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("chain broken: damaged header at word " + std::to_string(c - 1) + ": 00000001"),
            std::string::npos)
      << h.out;
  EXPECT_NE(h.out.find(line_of(a)), std::string::npos);
}

// A block of small vectors laid out as the resident system's library
// allocator lays one out (sysomb/include/libvec.velh): four slots of three
// words, the first given out, the second given back, two never used. Each
// case changes a word and omdump counts the slots or names the damage.
TEST(Omdump, SmallVectorBlocksAreCountedSlotBySlot) {
  struct Case {
    const char* what;
    int at;          // word of the block to change (-1: none)
    int value;       // its new value: a number, or (if relative) c + value
    bool relative;
    const char* state;
  } cases[] = {
      {"sound", -1, 0, false, " 3      4      1      1      2  shell            ok\n"},
      {"its owner ended", 2, 0, false, "kept for a device\n"},
      {"a slot header overwritten", 12, 5, false, "DAMAGED (slot header at word "},
      {"free list in a loop", 16, 15, true, "DAMAGED (free list at word "},
      {"free list into a used slot", 5, 12, true, "DAMAGED (free list at word "},
      {"count of vectors off", 8, 2, false, "DAMAGED (count of vectors)\n"},
      {"end beyond the block", 7, 40, true, "DAMAGED (slot size or end)\n"},
  };
  for (const Case& k : cases) {
    Workdir d;
    ImageConfig cfg;
    cfg.memupb = 60000;
    cfg.tallyupb = 0;
    ASSERT_TRUE(build_image(cfg));
    std::memset(taskname, 0, sizeof taskname);
    std::memcpy(taskname, "\x05shell", 6);
    word h = getvec(72), c = getvec(12 + 4 * 3 - 1);
    W[h] = 0x50414548;
    W[h + 1] = h;
    word hdr[12] = {0x4B4C4256, c, h, 1, 3, c + 15, c + 18, c + 24, 1, 0, 0, -1};
    for (int i = 0; i < 12; i++) W[c + i] = hdr[i];
    W[c + 12] = c;   // slot 0: given out
    W[c + 15] = -c;  // slot 1: free, the end of the free list
    W[c + 16] = 0;
    if (k.at >= 0) W[c + k.at] = k.relative ? c + k.value : k.value;
    std::string cwd = fs::current_path();
    fs::current_path(d.path());
    dumpmem(W, memupb, 9);
    fs::current_path(cwd);
    Result r = d.run(omdump, {"DUMP.mem"});
    ASSERT_EQ(r.status, 0) << k.what << r.err;
    size_t sec = r.out.find("small-vector blocks");
    ASSERT_NE(sec, std::string::npos) << k.what;
    std::string s = std::to_string(c - 1);
    size_t at = r.out.find("\n" + std::string(12 - s.size(), ' ') + s + " ", sec);
    ASSERT_NE(at, std::string::npos) << k.what << r.out.substr(sec);
    std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at);
    EXPECT_NE(line.find(k.state), std::string::npos) << k.what << ": " << line;
    EXPECT_NE(r.out.find(" 1 heaps, "), std::string::npos) << k.what;
  }
}

TEST(Omdump, DamagedFilesShowWhatWasReadThenFail) {
  Workdir d;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;  // part of the error on standard error
    bool summary;         // the first line of the report is printed
  } cases[] = {
      {"empty", "", "the file is empty", false},
      {"short header", std::string("\x05\x00", 2), "shorter than its header word", false},
      {"negative header", words_of({-4}), "below 0", false},
      {"header only", words_of({5}), "truncated", true},
      {"literal cut short", words_of({5, 4, 1, 2}), "4 literal words, the file holds 2", true},
      {"run without its value", words_of({5, -6}), "the run's value is missing", true},
      {"run past the end", words_of({5, -7, 0}), "run past the end of the memory", true},
      {"count of zero", words_of({5, 0, 1}), "a count of 0", true},
      {"bytes after the end", words_of({5, -6, 0, 99}), "4 bytes after the record", true},
  };
  for (const Case& c : cases) {
    spit(d.at("x.mem"), c.bytes);
    Result r = d.run(omdump, {"x.mem"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.rfind("x.mem: words 0 to 5", 0) == 0, c.summary) << c.what << ": " << r.out.substr(0, 80);
  }
  // A well-formed memory of six equal words reads cleanly.
  spit(d.at("x.mem"), words_of({5, -6, 0}));
  EXPECT_EQ(d.run(omdump, {"x.mem"}).status, 0);
  // Random bytes: an error, never a crash.
  std::string junk;
  uint32_t x = 12345;
  for (int i = 0; i < 5000; i++) junk += (char)((x = x * 1103515245 + 12345) >> 24);
  spit(d.at("x.mem"), junk);
  Result r = d.run(omdump, {"x.mem", "--dis", "0", "50", "--words", "0..20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.err.empty());
}

TEST(Omdump, CommandLineErrors) {
  Workdir d;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "no dump file"},
      {{"missing.mem"}, "cannot open missing.mem"},
      {{"a", "b"}, "more than one dump file"},
      {{"a", "--words", "9..3"}, "expected A..B"},
      {{"a", "--dis", "100"}, "--dis needs"},
      {{"a", "--syms", "nothere.oms"}, "cannot open nothere.oms"},
      {{"a", "--frob"}, "unknown option --frob"},
  };
  for (const Case& c : cases) {
    Result r = d.run(omdump, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  Result h = d.run(omdump, {"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("usage: omdump", 0), 0u);
}

// Strings in a dump are the machine's bytes: a NUL or a terminal escape
// sequence in a root-node string or a task name is shown escaped, and the
// report goes on to its end (a NUL used to end it there, with status 0).
TEST(Omdump, BytesOfStringsAreEscapedAndTheReportIsWhole) {
  Workdir d;
  ImageConfig cfg;
  cfg.memupb = 60000;
  cfg.tallyupb = 0;
  ASSERT_TRUE(build_image(cfg));
  const char name[] = "\x05" "a\x1b" "b\n\x7f";
  std::memset(taskname, 0, sizeof taskname);
  std::memcpy(taskname, name, 6);
  word v = getvec(5);
  ASSERT_GT(v, 0);
  const char root[] = "\x0a" "VEL\0\x1b[2J\"\\";  // length 10: VEL, NUL, ESC [2J, a quote, a backslash
  std::memcpy(reinterpret_cast<char*>(W) + 4 * W[rootnode + rtn_rootvar], root, 11);
  std::string cwd = fs::current_path();
  fs::current_path(d.path());
  dumpmem(W, memupb, 9);
  fs::current_path(cwd);

  Result r = d.run(omdump, {"DUMP.mem"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\x7f'), std::string::npos);
  EXPECT_NE(r.out.find("  \"VEL\\0\\x1b[2J\\\"\\\\\"\n"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("  a\\x1bb\\n\\x7f  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nvector statistics"), std::string::npos) << "the report was cut";
  // JSON has escapes of its own, of the bytes as they are.
  Result j = d.run(omdump, {"DUMP.mem", "--json"});
  EXPECT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("\"task\": \"a\\u001bb\\u000a\\u007f\""), std::string::npos) << j.out.substr(0, 3000);
}

// The date is shown by the machine clock (UTC + 1 h + rtn_clockmins
// minutes) as it always was, and also as UTC, also across midnight and
// with the offset negative.
TEST(Omdump, DateByTheMachineClockAndAsUtc) {
  struct Case {
    int64_t utc;  // host seconds
    int32_t mins;
    const char *machine, *utc_text;
  };
  const Case cases[] = {
      {1797861936, 0, "2026-12-21 15:05:36.120", "2026-12-21 14:05:36.120"},
      {1797861936, 90, "2026-12-21 16:35:36.120", "2026-12-21 14:05:36.120"},
      {1797811800, 0, "2026-12-21 01:10:00.120", "2026-12-21 00:10:00.120"},
      {1797809400, 0, "2026-12-21 00:30:00.120", "2026-12-20 23:30:00.120"},
      {1797811800, -180, "2026-12-20 22:10:00.120", "2026-12-21 00:10:00.120"},
  };
  static int64_t now;
  for (const Case& c : cases) {
    Workdir d;
    ImageConfig cfg;
    cfg.memupb = 60000;
    cfg.tallyupb = 0;
    ASSERT_TRUE(build_image(cfg));
    W[rootnode + rtn_clockmins] = c.mins;
    now = c.utc;
    hostclock = [](int64_t* sec, int64_t* usec) {
      *sec = now;
      *usec = 120000;
    };
    std::string cwd = fs::current_path();
    fs::current_path(d.path());
    dumpmem(W, memupb, 9);
    fs::current_path(cwd);
    hostclock = system_hostclock;
    Result r = d.run(omdump, {"DUMP.mem"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want = std::string("\ndumped at ") + c.machine + " (machine clock)\ndumped at " + c.utc_text + " UTC\n";
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out.substr(0, 300);
    Result j = d.run(omdump, {"DUMP.mem", "--json"});
    EXPECT_NE(j.out.find(std::string("\"date\": \"") + c.machine + "\""), std::string::npos) << j.out.substr(0, 600);
    EXPECT_NE(j.out.find(std::string("\"date_utc\": \"") + c.utc_text + "\""), std::string::npos);
  }
}

}  // namespace
