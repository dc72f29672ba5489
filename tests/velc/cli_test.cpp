// The velc program: command line, output files (beside the source, never
// half-written, never over an input), depfiles, the header search order,
// and -S text that omasm turns into the same segment.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/child.h"
#include "tests/support/tempdir.h"
#include "tests/velc/veltest.h"

namespace {

// The shared temporary directory, with the names these tests use.
struct Tmp : testsupport::TempDir {
  Tmp() : testsupport::TempDir("velc") {}
  std::string f(const std::string& n) const { return file(n); }
  int count() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(path)) {
      (void)e;
      n++;
    }
    return n;
  }
};

struct Out {
  int status;
  std::string text;
};

// Standard output and error together.
Out sh(const std::string& cmd) {
  testsupport::ShellResult r = testsupport::run_shell(cmd, false);
  return {r.status, std::move(r.out)};
}

const std::string velc_bin = VELC_BIN;

TEST(VelcCli, Help) {
  Out o = sh(velc_bin + " -h");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.text.rfind("usage: velc [-o OUT] [-S] [-I DIR]... [--depfile FILE] [--stack-check G | --no-stack-check] FILE.vel...\n", 0), 0u) << o.text;
  EXPECT_EQ(sh(velc_bin).status, 1);
  EXPECT_EQ(sh(velc_bin + " --bogus x.vel").status, 1);
}

TEST(VelcCli, OutputsGoBesideTheSource) {
  Tmp t;
  t.write("p.vel", "global main = 200;\nfn main() { return 7; }\n");
  Out o = sh("cd / && " + velc_bin + " " + t.f("p.vel"));
  EXPECT_EQ(o.status, 0) << o.text;
  EXPECT_TRUE(t.exists("p"));
  EXPECT_EQ(sh(velc_bin + " -S " + t.f("p.vel")).status, 0);
  EXPECT_TRUE(t.exists("p.oms"));
  EXPECT_EQ(sh(velc_bin + " -S -o " + t.f("x.s") + " " + t.f("p.vel")).status, 0);
  EXPECT_EQ(t.read("x.s"), t.read("p.oms"));
  // The assembler text makes the same segment file as velc.
  EXPECT_EQ(sh(std::string(OMASM_BIN) + " -o " + t.f("q") + " " + t.f("p.oms")).status, 0);
  EXPECT_EQ(t.read("q"), t.read("p"));
  Out bad = sh(velc_bin + " " + t.f("p.txt"));
  EXPECT_EQ(bad.status, 1);
}

TEST(VelcCli, ErrorsLeaveTheOldOutputAndNoTemporaryFiles) {
  Tmp t;
  t.write("p.vel", "fn main() { return 1; }\n");
  ASSERT_EQ(sh(velc_bin + " " + t.f("p.vel")).status, 0);
  std::string old = t.read("p");
  t.write("p.vel", "fn main() {\n\treturn x;\n}\n");
  Out o = sh(velc_bin + " " + t.f("p.vel"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.text, t.f("p.vel") + ":2:9: error: 'x' is not declared\n\treturn x;\n\t       ^\nvelc: 1 error; " +
                        t.f("p") + " not written\n");
  EXPECT_EQ(t.read("p"), old);
  EXPECT_EQ(t.count(), 3);  // p.vel, p and p.dbg only
}

TEST(VelcCli, WarningsKeepStatusZero) {
  Tmp t;
  t.write("p.vel", "fn main() { var x; }\n");
  Out o = sh(velc_bin + " " + t.f("p.vel"));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.text.find("warning: local 'x' is never used"), std::string::npos) << o.text;
}

TEST(VelcCli, NeverOverAnInputNorIntoAMissingDirectory) {
  Tmp t;
  t.write("p.vel", "import \"h.velh\";\nfn main() { return C; }\n");
  t.write("h.velh", "const C = 3;\n");
  std::string before = t.read("h.velh");
  Out o = sh(velc_bin + " -o " + t.f("h.velh") + " " + t.f("p.vel"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.text, "velc: error: the output would overwrite the input " + t.f("h.velh") + "\n");
  EXPECT_EQ(t.read("h.velh"), before);
  o = sh(velc_bin + " -o " + t.f("p.vel") + " " + t.f("p.vel"));
  EXPECT_EQ(o.status, 1);
  o = sh(velc_bin + " -o " + t.f("no/such/dir/p") + " " + t.f("p.vel"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.text, "velc: error: cannot write " + t.f("no/such/dir/p") + ": there is no directory " +
                        t.f("no/such/dir") + "\n");
}

TEST(VelcCli, DepfileListsEveryImport) {
  Tmp t;
  t.write("p.vel", "import \"a.velh\";\nfn main() { return A + B; }\n");
  t.write("a.velh", "import \"b.velh\";\nconst A = 1;\n");
  mkdir(t.f("inc").c_str(), 0755);
  t.write("inc/b.velh", "const B = 2;\n");
  Out o = sh(velc_bin + " -I " + t.f("inc") + " --depfile " + t.f("p.d") + " " + t.f("p.vel"));
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_EQ(t.read("p.d"), t.f("p") + ": " + t.f("p.vel") + " " + t.f("a.velh") + " " + t.f("inc/b.velh") + "\n");
}

TEST(VelcCli, HeaderSearchOrder) {
  Tmp t;
  mkdir(t.f("one").c_str(), 0755);
  mkdir(t.f("two").c_str(), 0755);
  t.write("one/h.velh", "const H = 1;\n");
  t.write("two/h.velh", "const H = 2;\n");
  t.write("two/only.velh", "const O = 5;\n");
  t.write("p.vel", "import \"h.velh\"; import \"only.velh\";\nglobal main = 200;\nfn main() { return H * 10 + O; }\n");
  // -I comes before VELHDRS; a file beside the source before both.
  Out o = sh("VELHDRS=" + t.f("two") + " " + velc_bin + " -I " + t.f("one") + " -S -o " + t.f("p.oms") + " " + t.f("p.vel"));
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_NE(t.read("p.oms").find("L 15"), std::string::npos);
  t.write("h.velh", "const H = 3;\n");
  o = sh("VELHDRS=" + t.f("two") + " " + velc_bin + " -I " + t.f("one") + " -S -o " + t.f("p.oms") + " " + t.f("p.vel"));
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_NE(t.read("p.oms").find("L 35"), std::string::npos);
  o = sh(velc_bin + " " + t.f("p.vel"));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.text.find("error: cannot find the import 'only.velh'"), std::string::npos) << o.text;
}

// The resident system's headers are found without -I or VELHDRS in an
// in-tree build: velc's own, and omasm's for the same names.
TEST(VelcCli, ResidentHeadersFoundByDefault) {
  Tmp t;
  t.write("p.vel", "import \"resident.velh\";\nfn start(args, name) { writef(\"%s\\n\", name); return 0; }\n");
  t.write("k.vel", "import \"kernel.velh\";\nfn start(args, name) { return ktrap(OP_YIELD, 0, 0, 0); }\n");
  t.write("k.oms", ".include \"kernel.oms\"\n.section s\n.word op_yield, kyield, GLOBAL_MAX\n");
  for (const char* f : {"p.vel", "k.vel"}) {
    Out o = sh("env -u VELHDRS " + velc_bin + " " + t.f(f));
    EXPECT_EQ(o.status, 0) << f << ": " << o.text;
  }
  Out o = sh(std::string(OMASM_BIN) + " -o " + t.f("k") + " " + t.f("k.oms"));
  EXPECT_EQ(o.status, 0) << o.text;
}

// A program that imports resident.velh (directly or through another header)
// checks every frame against global 158, the running task's stack limit,
// unless told otherwise; other programs get no check unless asked.
TEST(VelcCli, StackCheckByDefaultForResidentPrograms) {
  Tmp t;
  t.write("res.vel", "import \"resident.velh\";\nfn start(args, name) { return 0; }\n");
  t.write("via.velh", "import \"resident.velh\";\n");
  t.write("via.vel", "import \"via.velh\";\nfn start(args, name) { return 0; }\n");
  t.write("bare.vel", "global main = 200;\nfn main() { return 0; }\n");
  const struct {
    const char* file;
    const char* options;
    const char* limit;  // the global load of the check, or "" for none
  } cases[] = {
      {"res.vel", "", "LG 158"},
      {"via.vel", "", "LG 158"},
      {"res.vel", "--no-stack-check", ""},
      {"res.vel", "--stack-check 158 --no-stack-check", ""},
      {"res.vel", "--stack-check 300", "LG1 300"},
      {"bare.vel", "", ""},
      {"bare.vel", "--stack-check 220", "LG 220"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.options);
    Out o = sh(velc_bin + " " + c.options + " -S -o " + t.f("out.oms") + " " + t.f(c.file));
    ASSERT_EQ(o.status, 0) << o.text;
    EXPECT_EQ(o.text, "");
    std::string text = t.read("out.oms");
    if (*c.limit) {
      EXPECT_NE(text.find(std::string("\t") + c.limit + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find("\tBRK\n"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("BRK"), std::string::npos) << text;
    }
  }
  // A function made before the header is read has no check: said so.
  t.write("late.vel", "fn f(x) { return x; }\nimport \"resident.velh\";\nfn start(args, name) { return f(1); }\n");
  Out o = sh(velc_bin + " -o " + t.f("late") + " " + t.f("late.vel"));
  EXPECT_EQ(o.status, 0) << o.text;
  EXPECT_NE(o.text.find(t.f("late.vel") + ":2:8: warning: the functions before this import are built without the stack check\n"),
            std::string::npos) << o.text;
  EXPECT_EQ(sh(velc_bin + " --no-stack-check -o " + t.f("late") + " " + t.f("late.vel")).text, "");
}

// velc's memory grows with its input, not with its square: 20,000 locals in
// one function on one line of 300 KB, one in ten never used, compile
// within 400 MB of address space. Each warning keeps only the part of the
// line it shows.
TEST(VelcCli, ManyLocalsOnOneLineInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  Tmp t;
  const int n = 20000;
  std::string src = "global main = 200; fn main() { var x0 = 1;";
  for (int i = 1; i < n; i++) {
    std::string v = "x" + std::to_string(i);
    src += i % 10 == 0 ? " var " + v + " = " + std::to_string(i) + ";"
                       : " var " + v + " = x" + std::to_string(i - 1) + " + 1;";
  }
  src += " return x" + std::to_string(n - 1) + "; }\n";
  t.write("many.vel", src);
  Out o = sh("ulimit -v 400000; " + velc_bin + " -o " + t.f("many") + " " + t.f("many.vel") + " 2>" + t.f("err") +
             "; echo status $?");
  EXPECT_EQ(o.text, "status 0\n");
  std::string err = t.read("err");
  size_t warnings = 0, longest = 0;
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    if (nl == std::string::npos) nl = err.size();
    if (err.compare(at, 9, t.f("many.vel").substr(0, 9)) == 0 && err.find("warning: local 'x", at) < nl) warnings++;
    longest = std::max(longest, nl - at);
    at = nl + 1;
  }
  EXPECT_EQ(warnings, (size_t)n / 10 - 1);  // x9, x19, ..., x19989
  EXPECT_LE(longest, 410u);
  EXPECT_TRUE(t.exists("many"));
}

}  // namespace

namespace {

// resident.velh names every global and constant of resident.oms with the
// same value: a program prints them all and the assembler's values are
// compared with what it printed.
TEST(VelResidentHeader, AgreesWithTheAssemblerHeader) {
  AsmResult a = assemble_source(".include \"" + std::string(VELMOR_SOURCE_DIR) +
                                "/sysomb/include/resident.oms\"\n.section s\n.word 0\n");
  ASSERT_TRUE(a.ok) << a.error_text();
  ASSERT_GT(a.globals.size(), 30u);
  std::string body, want;
  for (auto& [name, number] : a.globals) {
    // @g is the word address of global g; global 1 (sysstart) anchors it.
    body += "out(@" + name + " - @sysstart + 1);\n";
    want += std::to_string(number) + " ";
  }
  for (auto& [name, value] : a.constants) {
    body += "out(" + name + ");\n";
    want += std::to_string((int32_t)value) + " ";
  }
  std::ifstream in(std::string(VEL_HEADER_DIR) + "/resident.velh");
  std::stringstream header;
  header << in.rdbuf();
  ASSERT_FALSE(header.str().empty());
  // main must not take global 200's place in the header's names: the
  // header is imported under another name here.
  std::map<std::string, std::string> files = {{"r.velh", header.str()}};
  VelRun r = run_vel("import \"r.velh\"; fn main() {\n" + body + "}\n", true, 0, files);
  ASSERT_TRUE(r.compiled) << r.messages;
  EXPECT_EQ(r.out, want);
}

}  // namespace

// velc builds a segment from its items and prints the same items for -S: the
// printed text, assembled by omasm, must give the very same segment file.
// The programs of the tree (the examples, the benchmark programs, the
// resident system's own Vel parts and test fixtures), with the options they
// are built with.
struct TreeProgram {
  const char* name;
  const char* files;  // under the source folder, separated by spaces
  const char* options;
  bool host_numbers = false;  // imports abi.velh, which the build writes
};
void PrintTo(const TreeProgram& p, std::ostream* os) { *os << p.name; }

const TreeProgram kTreePrograms[] = {
    {"hello", "sysomb/examples/hello.vel", ""},
    {"fact", "sysomb/examples/fact.vel", ""},
    {"fact_unchecked", "sysomb/examples/fact.vel", "--no-stack-check"},
    {"echo", "sysomb/examples/echo.vel", "-I sysomb/include"},
    {"bench", "bench/bench.vel", "--no-stack-check"},
    {"bench_checked", "bench/bench.vel", "--stack-check 220"},
    {"klib",
     "sysomb/kernel/tasks.vel sysomb/kernel/sched.vel sysomb/kernel/requests.vel sysomb/kernel/devices.vel "
     "sysomb/kernel/console.vel sysomb/kernel/tcpcon.vel sysomb/kernel/irq.vel",
     "-I sysomb/include --stack-check 158", true},
    {"lined", "sysomb/lined.vel", "-I sysomb/include --stack-check 158"},
    {"shell", "sysomb/shell.vel", "-I sysomb/include --stack-check 158", true},
    {"recurse", "tests/kernel/fixtures/recurse.vel", ""},
    {"chatter", "tests/shell/fixtures/chatter.vel", "-I sysomb/include"},
};

class VelcTreeText : public ::testing::TestWithParam<TreeProgram> {};

TEST_P(VelcTreeText, AssembledTextIsTheSameSegment) {
  const TreeProgram& p = GetParam();
  Tmp t;
  std::string src;
  std::istringstream files(p.files);
  for (std::string f; files >> f;) src += std::string(" ") + VELMOR_SOURCE_DIR + "/" + f;
  std::string cd = std::string("cd ") + VELMOR_SOURCE_DIR + " && ";
  std::string options = p.options;
  if (p.host_numbers) options += std::string(" -I ") + VELMOR_BUILD_DIR + "/sysomb/include";
  Out o = sh(cd + velc_bin + " " + options + " -o " + t.f("seg") + src);
  ASSERT_EQ(o.status, 0) << o.text;
  o = sh(cd + velc_bin + " " + options + " -S -o " + t.f("seg.oms") + src);
  ASSERT_EQ(o.status, 0) << o.text;
  o = sh(std::string(OMASM_BIN) + " -o " + t.f("again") + " " + t.f("seg.oms"));
  ASSERT_EQ(o.status, 0) << o.text;
  EXPECT_FALSE(t.read("seg").empty());
  EXPECT_EQ(t.read("again"), t.read("seg"));
}

INSTANTIATE_TEST_SUITE_P(Tree, VelcTreeText, ::testing::ValuesIn(kTreePrograms),
                         [](const auto& info) { return std::string(info.param.name); });
