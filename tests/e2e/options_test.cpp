// The command line: help, unknown arguments, sizes, missing values and the
// search-path variable's name.
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

using namespace e2e;

namespace {

using Args = std::vector<std::string>;

// Every directory holds a boot that exits with status 7: a run that should
// have stopped at the command line shows up as status 7.
struct CommandLine : ::testing::Test {
  TempDir dir;
  void SetUp() override { dir.resident("exit7"); }
};

TEST_F(CommandLine, HelpPrintsTheHelpTextAlone) {
  Result r = run({"-h"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHelp);
  EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, HelpStopsTheScanWhereItStands) {
  // Options before -h take effect in order; a bad one before it wins.
  Result r = run({"-d", "-v", "-h", "-m", "1"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHelp);
  r = run({"-x", "-h"}, dir);
  EXPECT_EQ(r.out, std::string("Unknown command option: -x\n") + kHelp);
}

TEST_F(CommandLine, UnknownArgumentsNameThemselvesThenHelp) {
  // Options match whole arguments only.
  for (std::string a : {"-x", "word", "-vvv", "--x", "-h2", "-", "-M", "-mm", "-s2", "-cx", "-vv2"}) {
    SCOPED_TRACE(a);
    Result r = run({"-d", a, "-c", "unused"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Unknown command option: " + a + "\n" + kHelp);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandLine, DashSWithoutAFileFailsOnStandardError) {
  for (Args a : {Args{"-s"}, Args{"-d", "-s"}}) {
    Result r = run(a, dir);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "missing parameter for -s\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CommandLine, BadSizesStopWithStatus10) {
  const Args cases[] = {
      {"-m", "49999"},
      {"-m", "0"},
      {"-m", "-60000"},
      {"-m", "abc"},             // not a number: 0
      {"-t", "-1"},
      {"-m", "60000", "-m", "49999"},  // the later one counts
      {"-t", "5", "-t", "-1"},
      // A value option as the last argument has no value.
      {"-m"},
      {"-t"},
      {"-omb"},
      {"-d", "-v", "-m"},
  };
  for (const Args& a : cases) {
    SCOPED_TRACE(::testing::PrintToString(a));
    Result r = run(a, dir);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "Bad -m or -t size\n");
  }
}

TEST_F(CommandLine, SizeCheckComesAfterTheSchedulingReport) {
  Result r = run({"-v", "-m", "49999"}, dir);
  EXPECT_EQ(r.status, 10);
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Boot tracing level is set to 1");
  EXPECT_EQ(lines.back(), "Bad -m or -t size");
  EXPECT_EQ(r.out.find("velmor 25 Jan 2012"), std::string::npos);
}

TEST_F(CommandLine, AcceptedSizesRunTheMachine) {
  const Args cases[] = {
      {},
      {"-m", "50000"},
      {"-m", " 60000"},      // leading blanks
      {"-m", "+60000"},      // a sign
      {"-m", "60000words"},  // digits up to the first other character
      {"-m", "50001"},       // odd: rounded down (see the dump test)
      {"-m", "49999", "-m", "50000"},
      {"-t", "0"},
      {"-t", "10"},
      {"-m", "50000", "-t", "0", "-slow", "-d"},
  };
  for (const Args& a : cases) {
    SCOPED_TRACE(::testing::PrintToString(a));
    Result r = run(a, dir);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "\n");
    EXPECT_FALSE(dir.exists("DUMP.mem"));  // the machine stopped with 0
  }
}

TEST_F(CommandLine, SizeBeyondTheWordRangeIsNotCutToItsLowBits) {
  // 2^32 + 60000 would read as 60000 if cut; held at the top of the range
  // it asks for more memory than the host block can hold.
  Result r = run({"-m", "4295027296"}, dir);
  EXPECT_EQ(r.out, "Insufficient memory for memvec\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CommandLine, OmbNameOver63CharactersIsRefused) {
  std::string name64(64, 'P');
  Result r = run({"-omb", name64}, dir);
  EXPECT_EQ(r.status, 10);
  EXPECT_NE(r.out.find("-omb"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("63"), std::string::npos) << r.out;

  std::string name63(63, 'P');
  r = run({"-omb", name63}, dir);
  EXPECT_EQ(r.status, 7);
}

TEST_F(CommandLine, OmbName63CharactersLandsWholeInTheRootNode) {
  TempDir d;
  d.resident("fail5");
  std::string name63 = "N" + std::string(61, 'x') + "Z";
  Result r = run({"-m", "50000", "-d", "-omb", name63}, d);
  EXPECT_EQ(r.status, 3);
  auto mem = read_dump(d.at("DUMP.mem"));
  ASSERT_TRUE(mem);
  EXPECT_EQ(machine_string(*mem, (*mem)[kRootnode + 36]), name63);
  // The slot after it is untouched.
  EXPECT_EQ(machine_string(*mem, (*mem)[kRootnode + 37]), "VELHDRS");
}

}  // namespace
