// The main file is compiled a top-level statement at a time, its syntax
// tree's nodes and its tokens used again as it goes, and as a whole when
// anything is wrong with it. Both ways must give the same segment, the same
// assembler text and the same messages: the table holds what could set
// them apart (functions called before they are defined, words that look
// like declarations in comments and literals, a global that exports a
// later function, statements larger than a block of nodes or of tokens,
// errors and warnings).
#include <gtest/gtest.h>

#include <string>

#include "tests/velc/veltest.h"

namespace {

// A function with many statements and expressions (n of each).
std::string big_function(const std::string& name, int n) {
  std::string s = "fn " + name + "(a) {\n  var s = a;\n";
  for (int k = 0; k < n; k++) s += "  s = s * 3 + (a ^ " + std::to_string(k) + ") - (s >> 2);\n";
  return s + "  return s;\n}\n";
}

TEST(VelStream, StatementAtATimeGivesWhatTheWholeFileGives) {
  struct Case {
    const char* name;
    std::string source;
  };
  const std::string main_fn = "fn main(n) { out(later(n)); return 0; }\n";
  const Case cases[] = {
      {"calls before the definition", "import \"t.velh\";\n" + main_fn + "fn later(x) { return x * 2 + helper(x); }\nfn helper(y) { return y - 1; }\n"},
      {"fn in comments and literals",
       "import \"t.velh\";\n// fn ghost(a) { }\n/* fn ghost2(b) {\n } */\nstatic s = \"{ fn x(\";\nconst c = '{';\n"
       "const d = '\\'';\nstatic v = [\"}\", \"fn y\"];\n" + main_fn + "fn later(x) { return x + c + d + byte(s, 1); }\n"},
      {"fn with a comment before its name", "import \"t.velh\";\n" + main_fn + "fn /* the name: */ later(x) { return x; }\n"},
      {"fn on its own line", "import \"t.velh\";\n" + main_fn + "fn\nlater(x) { return x; }\n"},
      {"a global before its function", "import \"t.velh\";\nglobal later = 300;\n" + main_fn + "fn later(x) { return x + 1; }\n"},
      {"a global after its function", "import \"t.velh\";\nfn later(x) { return x + 1; }\n" + main_fn + "global later = 300;\n"},
      {"large statements between small ones",
       "import \"t.velh\";\n" + big_function("later", 700) + "fn small(x) { return x; }\n" + big_function("third", 900) + main_fn},
      {"an unused local warns", "import \"t.velh\";\n" + main_fn + "fn later(x) { var unused = 1; return x; }\n"},
      {"a syntax error after good functions", "import \"t.velh\";\n" + main_fn + "fn later(x) { return x; }\nfn bad( { }\n"},
      {"an undeclared name", "import \"t.velh\";\nfn later(x) { return nothing + x; }\n" + main_fn},
      {"a lexical error", "import \"t.velh\";\n" + main_fn + "fn later(x) { return x # 1; }\n"},
      {"a duplicate function", "import \"t.velh\";\n" + main_fn + "fn later(x) { return x; }\nfn later(y) { return y; }\n"},
      {"a missing import", "import \"nowhere.velh\";\n" + main_fn + "fn later(x) { return x; }\n"},
      {"unbalanced braces at the end", "import \"t.velh\";\n" + main_fn + "fn later(x) { return x; }\n}\n"},
  };
  for (const Case& k : cases) {
    VelcOptions streamed = mem_options();
    VelcOptions whole = mem_options();
    whole.whole_file = true;
    VelcResult a = velc_compile_source(k.source, "s.vel", streamed);
    VelcResult b = velc_compile_source(k.source, "s.vel", whole);
    EXPECT_EQ(a.ok, b.ok) << k.name;
    EXPECT_EQ(a.message_text(), b.message_text()) << k.name;
    EXPECT_EQ(a.sections, b.sections) << k.name;
    EXPECT_EQ(a.asm_text, b.asm_text) << k.name;
    EXPECT_EQ(a.files, b.files) << k.name;
  }
}

// A long program runs the same when compiled a statement at a time: its
// functions are many, call each other both ways and reuse the same locals'
// names, and its largest statements need more than one block of nodes.
TEST(VelStream, ALongProgramRuns) {
  std::string src = "import \"t.velh\";\n";
  const int n = 200;
  for (int k = 0; k < n; k++) {
    src += "fn f" + std::to_string(k) + "(a, b) {\n  var s = a + " + std::to_string(k) + ";\n";
    src += "  for i in 0..3 { s += i * b; }\n";
    src += k + 1 < n && k % 2 == 0 ? "  if a < 0 { return f" + std::to_string(k + 1) + "(a + 1, b); }\n" : "";
    src += k > 0 ? "  return f" + std::to_string(k - 1) + "(s & 255, b) + 1;\n}\n" : "  return s;\n}\n";
  }
  src += big_function("big", 400);
  src += "fn main(n) { out(f" + std::to_string(n - 1) + "(n, 2)); out(big(n)); return 0; }\n";
  VelcOptions whole = mem_options();
  whole.whole_file = true;
  VelcResult a = velc_compile_source(src, "long.vel", mem_options());
  VelcResult b = velc_compile_source(src, "long.vel", whole);
  ASSERT_TRUE(a.ok) << a.message_text();
  EXPECT_EQ(a.sections, b.sections);
  for (bool supervised : {true, false}) {
    VelRun r = run_sections(a.sections, supervised, 5);
    EXPECT_TRUE(r.returned) << supervised;
    VelRun w = run_sections(b.sections, supervised, 5);
    EXPECT_EQ(r.out, w.out) << supervised;
  }
}

}  // namespace
