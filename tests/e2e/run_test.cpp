// A run of the machine: the closing report and the dump with context 3, the
// exit status from global 137, and the start-up text as the machine reads it.
#include <ctime>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

using namespace e2e;

namespace {

using Args = std::vector<std::string>;

TEST(Closing, ZeroResultPrintsOnlyALineFeed) {
  TempDir dir;
  dir.resident("exit7");
  Result r = run({"-m", "50000", "-d"}, dir);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "\n");
  EXPECT_FALSE(dir.exists("DUMP.mem"));
}

TEST(Closing, NonZeroResultIsReportedWithoutDumpUnlessAsked) {
  TempDir dir;
  dir.resident("fail5");
  Result r = run({"-m", "50000"}, dir);
  // The status is global 137 (3), not the result code (5).
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\nExecution finished, return code 5\n\n");
  EXPECT_FALSE(dir.exists("DUMP.mem"));
}

TEST(Closing, DumpFlagWritesADumpWithContext3) {
  TempDir dir;
  dir.resident("fail5");
  time_t before = time(nullptr);
  Result r = run({"-m", "50000", "-d"}, dir);
  time_t after = time(nullptr);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\nExecution finished, return code 5\n\nVelmor memory dumped to DUMP.mem, context=3\n\n");

  auto m = read_dump(dir.at("DUMP.mem"));
  ASSERT_TRUE(m) << "DUMP.mem missing or not well formed";
  const std::vector<int32_t>& mem = *m;
  ASSERT_EQ(mem.size(), 50001u);
  auto rtn = [&](int f) { return mem[kRootnode + f]; };
  EXPECT_EQ(rtn(28), 3);                // dump context
  EXPECT_EQ(rtn(29), kStackbase);       // last P
  EXPECT_EQ(rtn(30), kGlobbase);        // last G
  EXPECT_EQ(rtn(14), 50000);            // memory size
  EXPECT_EQ(rtn(25), 1);                // dump flag from -d
  EXPECT_EQ(rtn(24), 0);                // no interrupt key
  EXPECT_EQ(rtn(42), -1);               // date stamp: ticks
  // The date stamp: a day near today's (the machine clock runs an hour
  // ahead of UTC) and a millisecond of the day.
  int64_t day_lo = (before + 3600) / 86400, day_hi = (after + 3600) / 86400;
  EXPECT_GE(rtn(40), day_lo);
  EXPECT_LE(rtn(40), day_hi);
  EXPECT_GE(rtn(41), 0);
  EXPECT_LT(rtn(41), 86400000);
  EXPECT_EQ(machine_string(mem, rtn(35)), "VELROOT");
  EXPECT_EQ(machine_string(mem, rtn(36)), "VELPATH");
  // The boot register block as the machine left it: A = 0 after SYS 0,
  // P and G the boot frame and global vector, ST 2.
  EXPECT_EQ(mem[11], 0);
  EXPECT_EQ(mem[14], kStackbase * 4);
  EXPECT_EQ(mem[15], kGlobbase * 4);
  EXPECT_EQ(mem[16], 2);
  // The boot global vector: its bound, global 137, global 1 the entry.
  EXPECT_EQ(mem[kGlobbase], 1000);
  EXPECT_EQ(mem[kGlobbase + 137], 3);
  EXPECT_GT(mem[kGlobbase + 1], 0);
  EXPECT_LT(mem[kGlobbase + 1], 50000 * 4);
  // Global 3 copied into the root node; globals 7 and 8 cleared.
  EXPECT_EQ(rtn(16), mem[kGlobbase + 3]);
  EXPECT_EQ(mem[kGlobbase + 7], 0);
  EXPECT_EQ(mem[kGlobbase + 8], 0);
  // The memory's last word and the top of the free memory.
  EXPECT_EQ(mem[50000], 0);
}

TEST(Closing, OddMemorySizeIsRoundedDown) {
  TempDir dir;
  dir.resident("fail5");
  Result r = run({"-m", "50001", "-d"}, dir);
  EXPECT_EQ(r.status, 3);
  auto mem = read_dump(dir.at("DUMP.mem"));
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->size(), 50001u);
  EXPECT_EQ((*mem)[kRootnode + 14], 50000);
}

TEST(Closing, DumpFileThatCannotBeCreatedLeavesTheReportAlone) {
  TempDir dir;
  dir.resident("fail5");
  // A directory in the dump file's place: the dump cannot be written.
  std::filesystem::create_directory(dir.at("DUMP.mem"));
  Result r = run({"-m", "50000", "-d"}, dir);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\nExecution finished, return code 5\n\nVelmor memory dumped to DUMP.mem, context=3\n\n");
}

// What the echo boot got, from its output: the c of every <c>, and whether
// it reached the end.
std::string received(const std::string& out, bool* ended) {
  std::string got;
  for (size_t i = 0; i + 2 < out.size(); i++) {
    if (out[i] == '<' && out[i + 2] == '>') {
      got += out[i + 1];
      i += 2;
    }
  }
  *ended = out.find("|end\n") != std::string::npos;
  return got;
}

struct StartupText {
  const char* name;
  Args args;
  const char* stdin_text;  // null: /dev/null
  std::string machine_reads;
};

class StartupTexts : public ::testing::TestWithParam<StartupText> {};

TEST_P(StartupTexts, ReachTheMachineAsConsoleInput) {
  const StartupText& c = GetParam();
  TempDir dir;
  dir.resident("echo");
  Args args = {"-m", "50000"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Result r = run(args, dir, {}, c.stdin_text ? std::optional<std::string>(c.stdin_text) : std::nullopt);
  EXPECT_EQ(r.status, 0);
  bool ended = false;
  EXPECT_EQ(received(r.out, &ended), c.machine_reads) << r.out;
  EXPECT_TRUE(ended) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Options, StartupTexts,
    ::testing::Values(
        StartupText{"DashC", {"-c", "echo", "hi"}, "keyboard\n", "echo hi\n"},
        StartupText{"DashCOptionsBelongToTheText", {"-c", "a", "-v", "-h", "--"}, nullptr, "a -v -h --\n"},
        StartupText{"DashCAloneLeavesTheKeyboard", {"-c"}, "typed\n", "typed\n"},
        StartupText{"DashS", {"-s", "myscript", "a", "b"}, "keyboard\n", "c myscript a b\n"},
        StartupText{"DashSFileOnly", {"-s", "f"}, nullptr, "c f\n"},
        StartupText{"DashDashThenTheKeyboard", {"--", "x", "y"}, "kb line\n", "x y\nkb line\n"},
        StartupText{"DashDashAloneIsTheKeyboard", {"--"}, "only kb\n", "only kb\n"},
        StartupText{"NoTextIsTheKeyboard", {}, "plain\n", "plain\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupText, ComesBeforeTheBootTraceAndAfterOtherOptions) {
  // Options before -c act; the text itself is never taken as options.
  TempDir dir;
  dir.resident("echo");
  Result r = run({"-m", "50000", "-v", "-c", "-m", "1"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(lines_of(r.out).front(), "Boot tracing level is set to 1");
  bool ended = false;
  EXPECT_EQ(received(r.out, &ended), "-m 1\n");
}

}  // namespace
