// The tools' output routine and the command lines that use it: what each
// kind of target becomes, and the refusals when an output is the same file
// as an input or as another output, however it is named. Device nodes are
// made only inside a private mount namespace on a tmpfs of the test's own
// (skipped where that is not permitted).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/outfile.h"
#include "tests/tools/asmtest.h"
#include "tools/common/infile.h"

namespace {

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

struct stat lstat_of(const std::string& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st;
}

// Names in the directory besides the ones expected: a temporary file left
// behind shows up here.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> v;
  for (auto& e : std::filesystem::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

bool mentions(const std::string& msg, const std::string& text) { return msg.find(text) != std::string::npos; }

TEST(OutputFile, RegularFileIsReplacedWholeAndKeepsItsMode) {
  TempDir d;
  std::string f = d.file("out");
  put(f, "old contents");
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  ino_t before = lstat_of(f).st_ino;
  EXPECT_EQ(write_output(f, "new", {}), "");
  EXPECT_EQ(slurp(f), "new");
  EXPECT_EQ(lstat_of(f).st_mode & 07777, 0600u);
  EXPECT_NE(lstat_of(f).st_ino, before);  // a new file renamed over the old one
  EXPECT_EQ(names(d.path), std::vector<std::string>{"out"});

  // A new name gets the usual permissions.
  mode_t mask = umask(022);
  EXPECT_EQ(write_output(d.file("fresh"), "x", {}), "");
  umask(mask);
  EXPECT_EQ(lstat_of(d.file("fresh")).st_mode & 07777, 0644u);
}

TEST(OutputFile, SymbolicLinkStaysAndItsTargetIsWritten) {
  TempDir d;
  mkdir(d.file("sub").c_str(), 0777);
  put(d.file("sub/target"), "old");
  ASSERT_EQ(symlink("sub/target", d.file("link").c_str()), 0);
  ASSERT_EQ(symlink("link", d.file("link2").c_str()), 0);  // a chain of two
  EXPECT_EQ(write_output(d.file("link2"), "via link", {}), "");
  EXPECT_TRUE(S_ISLNK(lstat_of(d.file("link")).st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of(d.file("link2")).st_mode));
  EXPECT_EQ(slurp(d.file("sub/target")), "via link");
  // A link to a file not yet there: the file is made where the link points.
  ASSERT_EQ(symlink("sub/later", d.file("dangling").c_str()), 0);
  EXPECT_EQ(write_output(d.file("dangling"), "made", {}), "");
  EXPECT_TRUE(S_ISLNK(lstat_of(d.file("dangling")).st_mode));
  EXPECT_EQ(slurp(d.file("sub/later")), "made");
  EXPECT_EQ(names(d.file("sub")), (std::vector<std::string>{"later", "target"}));
  // A loop is an error, not a hang.
  ASSERT_EQ(symlink("loop", d.file("loop").c_str()), 0);
  EXPECT_TRUE(mentions(write_output(d.file("loop"), "x", {}), "cannot write " + d.file("loop") + ": "));
}

TEST(OutputFile, HardLinkedFileIsRefusedUnlessAsked) {
  TempDir d;
  put(d.file("a"), "shared");
  ASSERT_EQ(link(d.file("a").c_str(), d.file("b").c_str()), 0);
  std::string err = write_output(d.file("a"), "new", {});
  EXPECT_TRUE(mentions(err, "cannot write " + d.file("a") + ": it has 2 hard links")) << err;
  EXPECT_EQ(slurp(d.file("a")), "shared");
  EXPECT_EQ(lstat_of(d.file("a")).st_ino, lstat_of(d.file("b")).st_ino);
  // Asked: replaced, and the other name keeps the old contents.
  OutputOptions o;
  o.break_links = true;
  EXPECT_EQ(write_output(d.file("a"), "new", {}, o), "");
  EXPECT_EQ(slurp(d.file("a")), "new");
  EXPECT_EQ(slurp(d.file("b")), "shared");
}

TEST(OutputFile, FifoIsWrittenDirectly) {
  TempDir d;
  std::string f = d.file("fifo");
  ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = slurp(f); });
  EXPECT_EQ(write_output(f, "through the fifo", {}), "");
  reader.join();
  EXPECT_EQ(got, "through the fifo");
  EXPECT_TRUE(S_ISFIFO(lstat_of(f).st_mode));
}

TEST(OutputFile, WhatCannotBeWrittenIsRefusedAndLeavesNothing) {
  TempDir d;
  mkdir(d.file("dir").c_str(), 0777);
  EXPECT_EQ(write_output(d.file("dir"), "x", {}), "cannot write " + d.file("dir") + ": it is a directory");
  EXPECT_EQ(write_output(d.file("none/x"), "x", {}),
            "cannot write " + d.file("none/x") + ": No such file or directory (making a temporary file in " +
                d.file("none") + ")");
  EXPECT_EQ(names(d.path), std::vector<std::string>{"dir"});
}

// Output and input spellings that name one file: each is refused before
// anything is written.
struct SameCase {
  const char* name;
  const char* output;   // relative to the directory
  const char* input;
  friend void PrintTo(const SameCase& c, std::ostream* os) { *os << c.name; }
};

class SameFile : public ::testing::TestWithParam<SameCase> {};

TEST_P(SameFile, OutputNamingAnInputIsRefused) {
  TempDir d;
  put(d.file("src.oms"), "source");
  mkdir(d.file("sub").c_str(), 0777);
  ASSERT_EQ(symlink("src.oms", d.file("alias").c_str()), 0);
  ASSERT_EQ(link(d.file("src.oms").c_str(), d.file("hard").c_str()), 0);
  const SameCase& c = GetParam();
  std::string err = write_output(d.file(c.output), "clobbered", {d.file(c.input)});
  EXPECT_TRUE(mentions(err, "it is the same file as the input " + d.file(c.input))) << err;
  EXPECT_EQ(slurp(d.file("src.oms")), "source");
}

INSTANTIATE_TEST_SUITE_P(Spellings, SameFile,
                         ::testing::Values(SameCase{"Dot", "./src.oms", "src.oms"},
                                           SameCase{"DotDot", "sub/../src.oms", "src.oms"},
                                           SameCase{"DoubleSlash", "sub//..//src.oms", "./src.oms"},
                                           SameCase{"SymlinkToInput", "alias", "src.oms"},
                                           SameCase{"InputIsTheSymlink", "src.oms", "alias"},
                                           SameCase{"HardLink", "hard", "src.oms"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(OutputFile, TwoOutputsNamingOneFileAreRefused) {
  TempDir d;
  mkdir(d.file("sub").c_str(), 0777);
  // Neither is there yet: one directory, one name.
  std::string err = write_outputs({{d.file("new"), "1"}, {d.file("sub/../new"), "2"}}, {});
  EXPECT_TRUE(mentions(err, "it is the same file as the output " + d.file("new"))) << err;
  EXPECT_EQ(names(d.path), std::vector<std::string>{"sub"});
  // Different names are written in order.
  EXPECT_EQ(write_outputs({{d.file("one"), "1"}, {d.file("two"), "2"}}, {d.file("missing-input")}), "");
  EXPECT_EQ(slurp(d.file("one")) + slurp(d.file("two")), "12");
}

// The assembler and disassembler on the command line: every way of naming
// a file that is read as an output is refused, with status 1, and the file
// stays as it was.
struct CliCase {
  const char* name;
  const char* args;  // run in the directory; hello.oms includes defs.oms
  friend void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }
};

class CliSameFile : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliSameFile, RefusedAndNothingChanges) {
  TempDir d;
  put(d.file("hello.oms"), ".include \"defs.oms\"\n        .entry 1\n        LIT answer\n        RTN\n");
  put(d.file("defs.oms"), "answer = 42\n");
  ASSERT_EQ(symlink("hello.oms", d.file("link.oms").c_str()), 0);
  ASSERT_EQ(std::system(("cd '" + d.path + "' && " + OMASM_BIN + " -o seg hello.oms").c_str()), 0);
  std::string seg = slurp(d.file("seg"));
  std::string cmd = "cd '" + d.path + "' && " + GetParam().args + " 2>err.txt";
  int st = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1) << GetParam().args;
  EXPECT_TRUE(mentions(slurp(d.file("err.txt")), "it is the same file as the ")) << slurp(d.file("err.txt"));
  EXPECT_EQ(slurp(d.file("hello.oms")).substr(0, 9), ".include ");
  EXPECT_EQ(slurp(d.file("defs.oms")), "answer = 42\n");
  EXPECT_EQ(slurp(d.file("seg")), seg);
}

#define ASM OMASM_BIN " "
#define DIS OMDIS_BIN " "
INSTANTIATE_TEST_SUITE_P(
    Tools, CliSameFile,
    ::testing::Values(CliCase{"OutputDotSlashSource", ASM "-o ./hello.oms hello.oms"},
                      CliCase{"ListingIsSource", ASM "-l ./hello.oms hello.oms"},
                      CliCase{"DepfileIsSource", ASM "--depfile hello.oms -o x hello.oms"},
                      CliCase{"OutputIsSymlinkToSource", ASM "-o link.oms hello.oms"},
                      CliCase{"SourceIsSymlinkToOutput", ASM "-o hello.oms link.oms"},
                      CliCase{"OutputIsInclude", ASM "-o defs.oms hello.oms"},
                      CliCase{"ListingIsInclude", ASM "-o x -l ./defs.oms hello.oms"},
                      CliCase{"OutputAndListingOneFile", ASM "-o seg -l ./seg hello.oms"},
                      CliCase{"DisassemblyOverSegment", DIS "-o seg seg"},
                      CliCase{"DisassemblyOverSegmentDot", DIS "-o ./seg seg"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- devices, in a mount namespace of the test's own ----

// Runs body in a child process that has its own mount namespace with a
// fresh tmpfs on dir, where it may make device nodes. The child's result:
// 0 passed, 77 not permitted here, anything else a failure (the body
// prints why).
int in_private_mount(const std::string& dir, const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
    if (mknod((dir + "/probe").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) _exit(77);
    unlink((dir + "/probe").c_str());
    _exit(body());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + WTERMSIG(st);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

TEST(OutputDevice, WrittenInPlaceAndAFullOneIsAnError) {
  TempDir d;
  std::string dir = d.file("dev");
  mkdir(dir.c_str(), 0777);
  put(d.file("prog.oms"), "        .entry 1\n        RTN\n");
  int r = in_private_mount(dir, [&] {
    std::string null = dir + "/null", full = dir + "/full";
    if (mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return 77;
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) return 77;
    // The null device takes the output and stays a device, also when two
    // outputs go to it.
    if (!write_outputs({{null, "x"}, {null, "y"}}, {}).empty()) return fail("writing the null device failed");
    if (!S_ISCHR(lstat_of(null).st_mode)) return fail("the null device was replaced");
    // The full device refuses, and so do the tools.
    std::string err = write_output(full, "x", {});
    if (err != "cannot write " + full + ": No space left on device") return fail("full device: " + err);
    if (!S_ISCHR(lstat_of(full).st_mode)) return fail("the full device was replaced");
    std::string cmd = std::string(OMASM_BIN) + " -o '" + full + "' '" + d.file("prog.oms") + "' 2>/dev/null";
    int st = std::system(cmd.c_str());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) return fail("omasm -o full did not fail");
    if (std::system((std::string(OMASM_BIN) + " -o '" + d.file("seg") + "' '" + d.file("prog.oms") + "'").c_str()))
      return fail("omasm failed");
    // omdis to a full standard output reports it and exits 1.
    cmd = std::string(OMDIS_BIN) + " '" + d.file("seg") + "' >'" + full + "' 2>'" + dir + "/err'";
    st = std::system(cmd.c_str());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) return fail("omdis to a full output did not fail");
    if (slurp(dir + "/err") != "omdis: cannot write standard output: No space left on device\n")
      return fail("omdis said: " + slurp(dir + "/err"));
    cmd = std::string(OMDIS_BIN) + " '" + d.file("seg") + "' >'" + null + "'";
    if (std::system(cmd.c_str()) != 0) return fail("omdis to the null device failed");
    // And the help texts of all three.
    for (const char* tool : {OMASM_BIN, OMDIS_BIN, OMRUN_BIN}) {
      st = std::system((std::string(tool) + " -h >'" + full + "' 2>/dev/null").c_str());
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) return fail(std::string(tool) + " -h to a full output did not fail");
    }
    // So does omrun with its result.
    cmd = std::string(OMRUN_BIN) + " '" + FIXTURE_OUT + "/fib' 210 10 >'" + full + "' 2>'" + dir + "/err'";
    st = std::system(cmd.c_str());
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) return fail("omrun to a full output did not fail");
    if (slurp(dir + "/err") != "omrun: cannot write standard output: No space left on device\n")
      return fail("omrun said: " + slurp(dir + "/err"));
    return 0;
  });
  if (r == 77) GTEST_SKIP() << "no private mount namespace with device nodes here";
  EXPECT_EQ(r, 0);
}

// ---- inputs ----

TEST(InputFile, OnlyRegularFilesWithinTheLimit) {
  TempDir d;
  std::string data;
  put(d.file("ok"), "12345");
  EXPECT_EQ(read_input(d.file("ok"), data), "");
  EXPECT_EQ(data, "12345");
  EXPECT_EQ(read_input(d.file("ok"), data, 4), d.file("ok") + ": too large (5 bytes; at most 4)");
  EXPECT_EQ(data, "");
  mkdir(d.file("dir").c_str(), 0777);
  EXPECT_EQ(read_input(d.file("dir"), data), d.file("dir") + ": is a directory, not a file");
  // A FIFO with no writer would block a plain open for ever.
  ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_input(d.file("fifo"), data), d.file("fifo") + ": is not a regular file");
  EXPECT_EQ(read_input(d.file("none"), data), d.file("none") + ": No such file or directory");
}

TEST(InputFile, OmdisRefusesWhatIsNotAFile) {
  TempDir d;
  mkdir(d.file("dir").c_str(), 0777);
  ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
  for (const char* what : {"dir", "fifo"}) {
    std::string cmd = std::string(OMDIS_BIN) + " '" + d.file(what) + "' >/dev/null 2>'" + d.file("err") + "'";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << what;
    EXPECT_TRUE(mentions(slurp(d.file("err")), "omdis: cannot read " + d.file(what) + ": is ")) << slurp(d.file("err"));
  }
}

}  // namespace
