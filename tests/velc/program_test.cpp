// Programs as the velc program builds them for the resident system, run by
// velmor: a program far beyond the 32 KB that code-relative addressing
// reaches, a program of several source files, writef's items; and the
// compiler's checks of writef's formats and of the start entry.
#include <fstream>
#include <sstream>

#include "tests/support/child.h"
#include "tests/support/tempdir.h"
#include "tests/velc/veltest.h"

namespace {

struct Sh {
  int status;
  std::string out;
};

Sh sh(const std::string& cmd) {
  testsupport::ShellResult r = testsupport::run_shell(cmd, false);
  return {r.status, std::move(r.out)};
}

// A directory of sources, compiled with the velc program and run by velmor.
struct Dir : testsupport::TempDir {
  Dir() : testsupport::TempDir("velcprog") {}
  void put(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
  Sh velc(const std::string& args) const {
    return sh("cd '" + path + "' && env -u VELHDRS " + VELC_BIN + " " + args + " 2>&1");
  }
  // What the program wrote, without the banner and the last prompt.
  std::string run(const std::string& prog) const {
    Sh r = sh("cd '" + path + "' && VELPATH=" + VELMOR_BUILD_DIR + " " + VELMOR_EXE + " -c run " + prog +
              " </dev/null 2>&1");
    const std::string banner = "velmor resident system. Type help for the commands.\n> ";
    std::string o = r.out;
    if (o.rfind(banner, 0) == 0) o = o.substr(banner.size());
    if (o.size() >= 3 && o.compare(o.size() - 3, 3, "> \n") == 0) o.resize(o.size() - 3);
    return o;
  }
};

// 3,000 functions calling each other across the whole segment, with
// statics at its end and strings in statics, checked against the same
// computation done here.
TEST(VelcLarge, ThreeThousandFunctionsCompileAndRun) {
  const int n = 3000;
  std::ostringstream src;
  src << "import \"resident.velh\";\nstatic total = 0;\nstatic words = [\"first\", \"last\"];\n";
  for (int i = 0; i < n; i++)
    src << "fn f" << i << "(x) { total += " << i % 7 << "; if x > 0 { return f" << (i * 7 + 3) % n
        << "(x - 1) + " << i << "; } return x + " << i << "; }\n";
  src << "fn start(args, name) {\n  var s = 0;\n  for i in 0..100 { s += f0(i % 6); s += f" << n - 1
      << "(3); }\n  writef(\"%d %d %s %s\\n\", s, total, words[0], words[1]);\n  return 0;\n}\n";
  int64_t total = 0, s = 0;
  std::function<int64_t(int, int)> f = [&](int i, int x) -> int64_t {
    total += i % 7;
    if (x > 0) return f((i * 7 + 3) % n, x - 1) + i;
    return x + i;
  };
  for (int i = 0; i < 100; i++) {
    s += f(0, i % 6);
    s += f(n - 1, 3);
  }
  Dir d;
  d.put("big.vel", src.str());
  Sh c = d.velc("big.vel");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "");
  std::ifstream seg(d.file("big"), std::ios::binary | std::ios::ate);
  EXPECT_GT((long)seg.tellg(), 200000L);  // far beyond the reach of one relative reference
  EXPECT_EQ(d.run("big"), std::to_string(s) + " " + std::to_string(total) + " first last\n");
  // The -S text of such a program assembles to the same segment.
  ASSERT_EQ(d.velc("-S big.vel").status, 0);
  ASSERT_EQ(sh(std::string(OMASM_BIN) + " -o '" + d.file("big2") + "' '" + d.file("big.oms") + "'").status, 0);
  EXPECT_EQ(sh("cmp '" + d.file("big") + "' '" + d.file("big2") + "'").status, 0);
}

// A program of three files: calls every way between them, a private static
// of the same name in two files, a static shared with 'export static', an
// exported function called through its global; the depfile names them all.
TEST(VelcFiles, SeveralFilesMakeOneProgram) {
  Dir d;
  d.put("main.vel", R"(import "resident.velh";
static count = 100;
export static shared[2];
fn start(args, name) {
    count += 1;
    bump(); bump();
    writef("main %d, util %d, shared %d, %s, %d\n", count, util_count(), shared[0], greeting(), twice(21));
    return 0;
}
)");
  d.put("util.vel", R"(import "resident.velh";
static count = 0;
static hello = "hello from util";
fn bump() { count += 5; shared[0] += 1; shared[1] = helper(); }
fn util_count() { return count; }
fn greeting() { return hello; }
)");
  d.put("more.vel", R"(global twice = 300;
fn twice(x) { return x * 2; }
fn helper() { return start; }
)");
  Sh c = d.velc("-o prog --depfile prog.d main.vel util.vel more.vel");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(d.run("prog"), "main 101, util 10, shared 2, hello from util, 42\n");
  std::ifstream dep(d.file("prog.d"));
  std::string line;
  std::getline(dep, line);
  EXPECT_EQ(line.rfind("prog: main.vel util.vel more.vel ", 0), 0u) << line;
  EXPECT_NE(line.find("resident.velh"), std::string::npos) << line;
}

// Mistakes between files are told in the file they are in.
TEST(VelcFiles, MistakesAcrossFilesNameTheirFile) {
  struct Case {
    const char* what;
    const char* b;    // the second file; the first is a.vel below
    const char* says;
  } cases[] = {
      {"undefined function", "fn g() { return nowhere(1); }\n",
       "b.vel:1:17: error: 'nowhere' is not declared\n"},
      {"duplicate export", "export static table[3];\n",
       "b.vel:1:15: error: 'table' is exported by another file too (at a.vel:1:15)\n"},
      {"a function in two files", "fn f() { return 2; }\n",
       "b.vel:1:1: error: 'f' is already declared (at a.vel:2:1)\n"},
      {"another file's private static", "fn g() { return secret; }\n",
       "b.vel:1:17: error: 'secret' is not declared\n"},
  };
  const char* a = "export static table[2];\nfn f() { return table; }\nstatic secret = 1;\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    VelcOptions o = mem_options({{"a.vel", a}, {"b.vel", k.b}});
    VelcResult r = velc::velc_compile_files({"a.vel", "b.vel"}, o);
    EXPECT_FALSE(r.ok);
    std::string m = r.message_text();
    EXPECT_EQ(m.substr(0, m.find('\n') + 1), k.says) << m;
  }
}

// writef's items with flags and widths, up to eight arguments.
TEST(VelcWritef, FlagsWidthsAndEightArguments) {
  struct Case {
    const char* call;  // writef's arguments
    const char* out;
  } cases[] = {
      {"\"[%5d]\", 42", "[   42]"},
      {"\"[%-4d]\", 7", "[7   ]"},
      {"\"[%-8s]\", \"ab\"", "[ab      ]"},
      {"\"[%8s]\", \"ab\"", "[      ab]"},
      {"\"[%-3s]\", \"toolong\"", "[toolong]"},
      {"\"[%08x]\", 255", "[000000FF]"},
      {"\"[%x]\", 255", "[000000FF]"},
      {"\"[%4x]\", 255", "[  FF]"},
      {"\"[%1x]\", -1", "[FFFFFFFF]"},
      {"\"[%05d]\", -42", "[-0042]"},
      {"\"[%6d]\", -42", "[   -42]"},
      {"\"[%d]\", -2147483647 - 1", "[-2147483648]"},
      {"\"[%3c]\", 'x'", "[  x]"},
      {"\"[%-3c]\", 'x'", "[x  ]"},
      {"\"[%n|%%]\", 0", "[0|%]"},
      {"\"%d %d %d %d %d %d %d %d\", 1, 2, 3, 4, 5, 6, 7, 8", "1 2 3 4 5 6 7 8"},
      {"\"%s-%d-%s-%c-%x-%5d-%-5s|\", \"a\", 1, \"b\", 'c', 10, 6, \"e\"", "a-1-b-c-0000000A-    6-e    |"},
  };
  std::string src = "import \"resident.velh\";\nfn start(args, name) {\n";
  std::string want;
  for (const Case& k : cases) {
    src += std::string("    writef(") + k.call + ");\n    newline();\n";
    want += std::string(k.out) + "\n";
  }
  src += "    return 0;\n}\n";
  Dir d;
  d.put("fmt.vel", src);
  Sh c = d.velc("fmt.vel");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(d.run("fmt"), want);
}

// A format's items against the call's arguments: their number always, their
// kind where the argument is a literal.
TEST(VelcWritef, LiteralFormatsAreChecked) {
  struct Case {
    const char* call;
    const char* says;  // the first message, "" for none
  } cases[] = {
      {"writef(\"%d %s\", 1, \"a\");", ""},
      {"writef(\"%5d|%-8s|%08x|%%\", 1, \"a\", 3);", ""},
      {"writef(\"%d %d\", 1);", "t.vel:2:13: error: the format has 2 items that take an argument, and 1 argument is given"},
      {"writef(\"%d\", 1, 2);", "t.vel:2:13: error: the format has 1 item that takes an argument, and 2 arguments are given"},
      {"writef(\"%d\", \"ten\");", "t.vel:2:26: error: '%d' in the format takes a number, and this argument is a string"},
      {"writef(\"%-8s\", 5);", "t.vel:2:28: error: '%-8s' in the format takes a string, and this argument is a number"},
      {"writef(\"%c\", \"c\");", "t.vel:2:26: error: '%c' in the format takes a character, and this argument is a string"},
      {"writef(\"%d%d%d%d%d%d%d%d%d\", 1, 2, 3, 4, 5, 6, 7, 8, 9);",
       "t.vel:2:13: error: writef takes at most 8 arguments after the format, not 9"},
      {"writef(\"%q\");", "t.vel:2:20: warning: '%q' is not an item of writef's format: it is written as it stands"},
      {"var f = \"%d\"; writef(f, \"any\");", ""},  // not a literal: not checked
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    std::string src = "global writef = 39;\nfn main() { " + std::string(k.call) + " }\n";
    std::string m = vel_messages(src);
    if (!*k.says) EXPECT_EQ(m, "");
    else EXPECT_EQ(m.rfind(k.says, 0), 0u) << m;
  }
}

// A program with a start function that run would not find.
TEST(VelcStart, WarnsWhenStartIsNotGlobalTwo) {
  struct Case {
    const char* src;
    const char* says;
  } cases[] = {
      {"fn start(a, n) { return 0; }\n",
       "t.vel:1:1: warning: function 'start' is not exported as global 2, so run finds no start entry"},
      {"global start = 300;\nfn start(a, n) { return 0; }\n",
       "t.vel:2:1: warning: function 'start' is exported as global 300, not 2"},
      {"global start = 2;\nfn start(a, n) { return 0; }\n", ""},
      {"fn begin(a, n) { return 0; }\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.src);
    std::string m = vel_messages(k.src);
    if (!*k.says) EXPECT_EQ(m, "");
    else EXPECT_EQ(m.rfind(k.says, 0), 0u) << m;
  }
}

}  // namespace
