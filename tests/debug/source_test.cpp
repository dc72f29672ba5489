// Names and source lines from the debugging file velc writes beside a
// segment (PROG.dbg): the debugger's breakpoints by function and by
// FILE:LINE (also before the program is loaded), bt and step by line,
// omdump's backtrace, omprof's functions and lines, and the fallback to
// globals when the file is stale or of another build.
#include <filesystem>

#include "inspect/dbginfo.h"
#include "tests/debug/harness.h"

using namespace dbgtest;

namespace {

const char* kProg =
    "import \"resident.velh\";\n"       // 1
    "\n"                                // 2
    "fn helper(n) {\n"                  // 3
    "    var s = 0;\n"                  // 4
    "    for i in 0..n {\n"             // 5
    "        s += i * i;\n"             // 6
    "    }\n"                           // 7
    "    return 100 / (s - 14);\n"      // 8
    "}\n"                               // 9
    "\n"                                // 10
    "fn start(args, name) {\n"          // 11
    "    writef(\"%d\\n\", helper(3));\n"  // 12
    "    writef(\"%d\\n\", helper(4));\n"  // 13
    "    return 0;\n"                   // 14
    "}\n";

// A work folder with the kernel's debugging file and the program
// examples/prog compiled by velc beside its source.
struct SourceDir : Workdir {
  SourceDir() {
    spit(at("examples/prog.vel"), kProg);
    Result r = run_in(path(), VELC_BIN, {"-o", at("examples/prog"), at("examples/prog.vel")});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  Result debug(const std::string& script) const {
    spit(at("s.vdb"), script);
    return run(VELMOR_BIN, {"-debug-script", "s.vdb", "-c", "run", "examples/prog"});
  }
};

TEST(SourceNames, BreakByNameAndLineBeforeTheProgramIsLoaded) {
  SourceDir d;
  Result r = d.debug("break helper\nbreak prog.vel:13\ncontinue\nbt\ndelete 1\ncontinue\ninfo break\nquit 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Breakpoint 1 at helper (pending: nothing loaded has it yet)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Breakpoint 2 at prog.vel:13 (pending"), std::string::npos) << r.out;
  // Stopped at helper's entry, on its own line; bt names every frame with
  // its place, the kernel's too.
  EXPECT_NE(r.out.find("Breakpoint 1, PC "), std::string::npos);
  EXPECT_NE(r.out.find(" (helper, prog.vel:3): "), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("#0  P=\\d+ +helper +entry .*  at prog.vel:3\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("#1  P=\\d+ +start +entry .*  at prog.vel:12\n"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("#2  P=\\d+ +progtask +entry .*  at tasks.vel:\\d+\n"))) << r.out;
  EXPECT_EQ(r.out.find(" ?  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Breakpoint 2, PC "), std::string::npos);
  EXPECT_NE(r.out.find("(start+"), std::string::npos);
  EXPECT_NE(r.out.find(", prog.vel:13): "), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("2   breakpoint prog.vel:13 \\(at \\d+\\)"))) << r.out;
}

TEST(SourceNames, StepAndNextByLine) {
  SourceDir d;
  Result r = d.debug("break helper\ncontinue\nnext line\nnext line\nstep line\nquit 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Line, PC "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(helper+"), std::string::npos);
  // From the entry to line 4, then the loop's line 5, then into its body.
  size_t a = r.out.find(", prog.vel:4): "), b = r.out.find(", prog.vel:5): "), c = r.out.find(", prog.vel:6): ");
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  ASSERT_NE(c, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(SourceNames, StaleOrForeignFileFallsBackToGlobals) {
  SourceDir d;
  // Rebuilt with other code, the old .dbg kept: stale by its stamp.
  std::string old = slurp(d.at("examples/prog.dbg"));
  std::string src = kProg;
  src.replace(src.find("s - 14"), 6, "s - 15");
  spit(d.at("examples/prog.vel"), src);
  ASSERT_EQ(run_in(d.path(), VELC_BIN, {"-o", d.at("examples/prog"), d.at("examples/prog.vel")}).status, 0);
  std::string fresh = slurp(d.at("examples/prog.dbg"));
  spit(d.at("examples/prog.dbg"), old);
  Result r = d.debug("break helper\ncontinue\nquit 0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("examples/prog.dbg is stale (the segment file has changed since it was written); names "
                       "from globals only"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Breakpoint 1, "), std::string::npos);
  // A .dbg of another build with a stamp that does not say so: its code
  // does not match the loaded section.
  std::string foreign = old;
  foreign.erase(foreign.find("segment "), foreign.find('\n', foreign.find("segment ")) - foreign.find("segment ") + 1);
  spit(d.at("examples/prog.dbg"), foreign);
  r = d.debug("break helper\ncontinue\nquit 0\n");
  EXPECT_NE(r.out.find("examples/prog.dbg does not match the loaded examples/prog (a file of another build)"),
            std::string::npos)
      << r.out;
  // The program runs to its end either way.
  EXPECT_NE(r.out.find("-10\n-100\n"), std::string::npos) << r.out;
  (void)fresh;
}

TEST(SourceNames, OmdumpBacktraceHasNamesAndLines) {
  SourceDir d;
  Result r = d.run(VELMOR_BIN, {"-d", "-c", "run", "examples/prog"});
  ASSERT_NE(r.out.find("Memory dumped to DUMP.mem"), std::string::npos) << r.out;
  Result o = d.run(OMDUMP_BIN, {"DUMP.mem", "--dbg", "examples/prog"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("#0  frame +\\d+  entry +\\d+ \\(helper\\) .*  at prog.vel:8\n")))
      << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("#1  frame +\\d+  entry +\\d+ \\(start\\) .*  at prog.vel:13\n")))
      << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\\(progtask\\) .*  at tasks.vel:\\d+\n"))) << o.out;
  // A missing file is said, and the report goes on with the globals.
  Result m = d.run(OMDUMP_BIN, {"DUMP.mem", "--dbg", "examples/none"});
  EXPECT_EQ(m.status, 0);
  EXPECT_NE(m.err.find("omdump: --dbg examples/none: cannot read examples/none.dbg; names from globals only"),
            std::string::npos)
      << m.err;
  EXPECT_NE(m.out.find("backtrace of the failed task"), std::string::npos);
}

TEST(SourceNames, ProfileByFunctionAndByLine) {
  SourceDir d;
  Result r = d.run(VELMOR_BIN, {"-prof", "p.prof", "-c", "run", "examples/prog"});
  ASSERT_EQ(r.status, 0) << r.err;
  Result o = d.run(OMPROF_BIN, {"p.prof", "--lines", "100000"});
  EXPECT_EQ(o.status, 0) << o.err;
  // helper is no global: its name comes from the file, not "(... start)".
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\\d+ +\\d+\\.\\d% +helper +examples/prog \\(unloaded\\)"))) << o.out;
  EXPECT_EQ(o.out.find("(examples/prog start)"), std::string::npos) << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\\d+ +\\d+\\.\\d% +prog.vel:6 +helper\n"))) << o.out;
  EXPECT_TRUE(std::regex_search(o.out, std::regex("\\d+ +\\d+\\.\\d% +(tasks|sched|requests|devices|console|tcpcon|irq)\\.vel:\\d+ +\\w+\n"))) << o.out;
}

// The reader refuses what it cannot trust, each with its line.
TEST(SourceNames, ReaderRefusesDamagedFiles) {
  const std::string head = "velmor-dbg 1\nsection 1 10 20 0000000000000000\nfile 0 a.vel\n";
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", "the file is empty"},
      {"velmor-dbg 2\nend\n", "line 1: not a velmor debugging file"},
      {head + "fn 1 4 30 0 1 f\nend\n", "line 4: bad end of function"},
      {head + "fn 1 2 8 0 1 f\nend\n", "line 4: fn outside its section's code"},
      {head + "fn 1 4 8 1 1 f\nend\n", "line 4: bad file or line of function"},
      {head + "fn 2 4 8 0 1 f\nend\n", "line 4: fn in section 2, which no section line describes"},
      {head + "lines 1 0\n6 0\nend\n", "line 5: bad line record"},
      {head + "lines 1 0\n99 3\nend\n", "line 5: bad line record"},
      {head + "6 3\nend\n", "line 4: a line record before any \"lines\" line"},
      {head + "lines 1 1\nend\n", "line 4: lines of a file no file line names"},
      {head + "lines 3 0\nend\n", "line 4: lines in section 3, which no section line describes"},
      {head + "fn 1 4 8 0 1 f\x1b[2J\nend\n", "line 4: bad function name"},
      {head + "file 2 b.vel\nend\n", "line 4: bad file line"},
      {head + "lines 1 0\n6 3\n", "line 5: no end line"},
      {head + "end\nlines 1 0\n", "line 5: text after the end line"},
      {head + "end", "line 4: the last line has no end"},
      {"velmor-dbg 1\nsection 1 10 99999 0000000000000000\nend\n", "line 2: bad section line"},
  };
  for (auto& c : cases) {
    inspect::DebugFile f;
    std::string err;
    EXPECT_FALSE(f.parse(c.text, err)) << c.text;
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.text << " gave " << err;
    EXPECT_TRUE(f.fns.empty() && f.secs.empty());
  }
  inspect::DebugFile f;
  std::string err;
  EXPECT_TRUE(f.parse(head + "fn 1 4 8 0 3 f\nlines 1 0\n4 3\n6 4\nend\n", err)) << err;
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1].at, 6u);
  EXPECT_EQ(f.lines[1].line, 4);
}

}  // namespace

namespace {

// The code block after marker in doc (from pos on): its body, and where
// the body starts and ends.
bool block_after(const std::string& doc, const std::string& marker, size_t& pos, std::string& body, size_t& from,
                 size_t& to) {
  size_t m = doc.find(marker, pos);
  if (m == std::string::npos) return false;
  size_t open = doc.find("```", m);
  from = doc.find('\n', open) + 1;
  to = doc.find("\n```", from) + 1;
  body = doc.substr(from, to - from);
  pos = to;
  return true;
}

// docs/vel.md's debugging session runs as shown: the program compiled by
// velc, the script given to the debugger, the transcript compared.
// VELMOR_UPDATE_GOLDEN=1 writes the transcript into the page instead.
TEST(SourceNames, VelPageSessionRunsAsShown) {
  std::string page_path = std::string(SOURCE_DIR) + "/docs/vel.md";
  std::string doc = slurp(page_path);
  size_t pos = 0, from = 0, to = 0;
  std::string code, script, expect;
  size_t mark = doc.find("<!-- debug: ");
  ASSERT_NE(mark, std::string::npos);
  std::string name = doc.substr(mark + 12, doc.find(" -->", mark) - mark - 12);
  pos = mark;
  ASSERT_TRUE(block_after(doc, "<!-- debug: ", pos, code, from, to));
  ASSERT_TRUE(block_after(doc, "<!-- debug script -->", pos, script, from, to));
  ASSERT_TRUE(block_after(doc, "<!-- debug output -->", pos, expect, from, to));
  Workdir d;
  spit(d.at(name + ".vel"), code);
  Result c = run_in(d.path(), VELC_BIN, {"-o", "examples/" + name, name + ".vel"});
  ASSERT_EQ(c.status, 0) << c.err;
  spit(d.at("s.vdb"), script);
  Result r = d.run(VELMOR_BIN, {"-debug-script", "s.vdb", "-c", "run", "examples/" + name});
  if (getenv("VELMOR_UPDATE_GOLDEN")) {
    spit(page_path, doc.substr(0, from) + r.out + doc.substr(to));
    return;
  }
  EXPECT_EQ(r.out, expect);
}

}  // namespace
