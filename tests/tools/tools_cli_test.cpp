// The omasm and omdis programs, the segment files the build assembles with
// omasm_segment, and the example of docs/omasm.md.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/support/child.h"
#include "tests/tools/asmtest.h"

namespace {

struct Cmd {
  int status = -1;
  std::string out, err;
};

// Runs a command line with standard output and error captured in files.
Cmd run(const TempDir&, const std::string& cmd) {
  testsupport::ShellResult s = testsupport::run_shell(cmd);
  Cmd r;
  r.status = s.status;
  r.out = std::move(s.out);
  r.err = std::move(s.err);
  return r;
}

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

const std::string omasm = OMASM_BIN;
const std::string omdis = OMDIS_BIN;

// Loads a segment file through the loader, links it and runs global g with
// argument arg; returns the result code.
struct FileRun {
  TestMachine tm;
  word seg = 0;
  explicit FileRun(const std::string& path) : tm(300000) {
    EXPECT_NE(getvec(4100), 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return;
    seg = loadsegfp(f);
    std::fclose(f);
    EXPECT_NE(seg, 0) << path;
    if (seg) {
      EXPECT_EQ(globin(seg, tm.glob), seg);
    }
  }
  int32_t call(int g, word arg, bool sup, word arg2 = 0) {
    W[tm.frame + 3] = arg;
    W[tm.frame + 4] = arg2;
    tm.set_regs(0, 0, 0, tm.frame, tm.glob, 0, W[tm.glob + g], -1);
    return tm.run(sup);
  }
};

TEST(ToolsCli, UsageAndBadCommandLines) {
  TempDir d;
  Cmd r = run(d, omasm + " -h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: omasm"), std::string::npos);
  r = run(d, omdis + " --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: omdis"), std::string::npos);
  EXPECT_EQ(run(d, omasm).status, 2);
  EXPECT_EQ(run(d, omasm + " --bogus x.oms").status, 2);
  EXPECT_EQ(run(d, omasm + " -o").status, 2);
  EXPECT_EQ(run(d, omdis).status, 2);
  // No extension: no default output name (it would be the source itself).
  write_file(d.file("noext"), "RTN\n");
  r = run(d, omasm + " '" + d.file("noext") + "'");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give -o"), std::string::npos);
  EXPECT_EQ(read_file(d.file("noext")), "RTN\n");
}

TEST(ToolsCli, AssembleListAndDisassemble) {
  TempDir d;
  write_file(d.file("prog.oms"), read_file(std::string(FIXTURE_SRC) + "/fib.oms"));
  mkdir(d.file("inc").c_str(), 0777);
  write_file(d.file("inc/defs.oms"), read_file(std::string(FIXTURE_SRC) + "/include/defs.oms"));
  Cmd r = run(d, omasm + " -I '" + d.file("inc") + "' -l '" + d.file("prog.lst") + "' --depfile '" +
                     d.file("prog.d") + "' '" + d.file("prog.oms") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Default output: the source name without its extension; a text segment.
  std::string seg = read_file(d.file("prog"));
  EXPECT_EQ(seg.substr(0, 9), "000003E8\n");
  // The listing has offsets, bytes and the source lines.
  std::string lst = read_file(d.file("prog.lst"));
  EXPECT_NE(lst.find("000004  83"), std::string::npos) << lst;
  EXPECT_NE(lst.find("K4G fib"), std::string::npos) << lst;
  EXPECT_NE(lst.find("global 200 -> "), std::string::npos) << lst;
  // The dependency list names the included file.
  std::string dep = read_file(d.file("prog.d"));
  EXPECT_NE(dep.find(d.file("prog") + ": " + d.file("prog.oms") + " " + d.file("inc/defs.oms")), std::string::npos)
      << dep;
  // It loads and runs.
  {
    FileRun fr(d.file("prog"));
    ASSERT_NE(fr.seg, 0);
    EXPECT_EQ(fr.call(210, 15, true), 610);
  }
  // omdis shows it; its output assembles to the same file, text or binary.
  r = run(d, omdis + " '" + d.file("prog") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(d.file("again.oms"), r.out);
  ASSERT_EQ(run(d, omasm + " '" + d.file("again.oms") + "'").status, 0);
  EXPECT_EQ(read_file(d.file("again")), seg);
  ASSERT_EQ(run(d, omasm + " --binary -o '" + d.file("bin") + "' '" + d.file("again.oms") + "'").status, 0);
  std::string bin = read_file(d.file("bin"));
  EXPECT_EQ(bin.substr(0, 9), "00000BB8\n");
  r = run(d, omdis + " -o '" + d.file("bin.oms") + "' '" + d.file("bin") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("bin.oms")).substr(read_file(d.file("bin.oms")).find('\n')),
            read_file(d.file("again.oms")).substr(read_file(d.file("again.oms")).find('\n')));
  {
    FileRun fr(d.file("bin"));
    ASSERT_NE(fr.seg, 0);
    EXPECT_EQ(fr.call(210, 12, false), 144);
  }
}

TEST(ToolsCli, ErrorsLeaveNoOutput) {
  TempDir d;
  write_file(d.file("bad.oms"), "start: LP 300\n  J nowhere\n");
  Cmd r = run(d, omasm + " '" + d.file("bad.oms") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(d.file("bad.oms") + ":1:11: operand 300 out of range 0..255 for LP\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(d.file("bad.oms") + ":2:5: undefined symbol 'nowhere'\n"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(d.file("bad")));
  // An earlier output stays as it was; no temporary file is left behind.
  write_file(d.file("bad"), "old");
  EXPECT_EQ(run(d, omasm + " -l '" + d.file("bad.lst") + "' '" + d.file("bad.oms") + "'").status, 1);
  EXPECT_EQ(read_file(d.file("bad")), "old");
  EXPECT_FALSE(exists(d.file("bad.lst")));
  r = run(d, "ls '" + d.path + "'");
  EXPECT_EQ(r.out.find("tmp"), std::string::npos) << r.out;
  // Unreadable input, unwritable output.
  EXPECT_EQ(run(d, omasm + " '" + d.file("none.oms") + "'").status, 1);
  write_file(d.file("ok.oms"), "RTN\n");
  EXPECT_EQ(run(d, omasm + " -o '" + d.file("no/such/dir/x") + "' '" + d.file("ok.oms") + "'").status, 1);
  // omdis refuses what is not a segment file.
  write_file(d.file("junk"), "3E9\n");
  r = run(d, omdis + " '" + d.file("junk") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown item type 3E9"), std::string::npos);
  EXPECT_EQ(run(d, omdis + " '" + d.file("none") + "'").status, 1);
}

// The segment files the build made with omasm_segment.
TEST(ToolsCli, BuildTimeSegmentsRun) {
  {
    FileRun fr(std::string(FIXTURE_OUT) + "/fib");
    ASSERT_NE(fr.seg, 0);
    for (bool sup : {true, false}) EXPECT_EQ(fr.call(210, 20, sup), 6765);
  }
  FileRun fr(std::string(FIXTURE_OUT) + "/bench");
  ASSERT_NE(fr.seg, 0);
  EXPECT_EQ(read_file(std::string(FIXTURE_OUT) + "/bench").substr(0, 9), "00000BB8\n");
  EXPECT_NE(read_file(std::string(FIXTURE_OUT) + "/bench.lst").find("sievemain"), std::string::npos);
  word flags = getvec(1001);
  ASSERT_NE(flags, 0);
  for (bool sup : {true, false}) {
    EXPECT_EQ(fr.call(210, 20, sup), 0);
    EXPECT_EQ(W[fr.tm.glob + 201], 6765);
    EXPECT_EQ(fr.call(211, 100, sup), 0);
    int32_t s = 0;
    for (int i = 1; i <= 100; i++) s += (i * i) % 7;
    EXPECT_EQ(W[fr.tm.glob + 201], s);
    EXPECT_EQ(fr.call(212, 1000, sup, flags), 0);
    EXPECT_EQ(W[fr.tm.glob + 201], 168);
  }
}

// The complete example of docs/omasm.md assembles and runs as the text says.
TEST(ToolsCli, DocumentationExample) {
  std::string doc = read_file(std::string(DOCS_DIR) + "/omasm.md");
  ASSERT_FALSE(doc.empty());
  std::string begin = "<!-- example: fib.oms -->\n```\n";
  size_t a = doc.find(begin);
  ASSERT_NE(a, std::string::npos);
  a += begin.size();
  size_t b = doc.find("```", a);
  ASSERT_NE(b, std::string::npos);
  TempDir d;
  write_file(d.file("fib.oms"), doc.substr(a, b - a));
  Cmd r = run(d, omasm + " '" + d.file("fib.oms") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  FileRun fr(d.file("fib"));
  ASSERT_NE(fr.seg, 0);
  // The documented run: fib(25) = 75025 through global 200, via the driver at global 201.
  for (bool sup : {true, false}) EXPECT_EQ(fr.call(201, 25, sup), 75025);
  // And with omrun, as the text shows.
  for (const char* g : {" 200 25", " 201 25"}) {
    r = run(d, std::string(OMRUN_BIN) + " '" + d.file("fib") + "'" + g);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "75025\n");
  }
  r = run(d, std::string(OMRUN_BIN) + " -c 100 '" + d.file("fib") + "' 200 25");
  EXPECT_EQ(r.out, "3\n");  // the budget ran out
  r = run(d, std::string(OMRUN_BIN) + " '" + d.file("fib") + "' 7");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no entry for global 7"), std::string::npos);
  EXPECT_EQ(run(d, std::string(OMRUN_BIN) + " '" + d.file("nofile") + "' 200").status, 1);
}

}  // namespace
