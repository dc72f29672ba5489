// velmor -prof and omprof: the counts of a run program whose instruction
// count is known, the annotated code, the SVG chart, and broken profiles.
#include <sys/stat.h>

#include "harness.h"

using namespace dbgtest;

namespace {

const std::string velmor = VELMOR_BIN;
const std::string omprof = OMPROF_BIN;
const std::string fixtures = FIXTURE_OUT;
const std::string fibsyms = std::string(SOURCE_DIR) + "/tests/debug/fixtures/fibrun.oms";

// Instructions fib(n) executes, and how often it is entered.
uint64_t fib_instructions(int n, uint64_t& calls) {
  calls++;
  if (n < 2) return 4;
  return 11 + fib_instructions(n - 1, calls) + fib_instructions(n - 2, calls);
}

std::string count_of(const std::string& out, const std::string& fn) {
  return grab(out, "\\n +(\\d+) +[0-9.]+% +" + fn + " ");
}

TEST(Omprof, FibCountsAreTheKnownInstructionCount) {
  Workdir d;
  fs::copy_file(fixtures + "/fibrun", d.at("fibrun"));
  Result v = d.run(velmor, {"-prof", "fib.prof", "-c", "run", "fibrun"});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  ASSERT_TRUE(fs::exists(d.at("fib.prof"))) << v.err;
  uint64_t calls = 0;
  uint64_t expect = fib_instructions(15, calls);
  ASSERT_EQ(expect, 14794u);

  Result r = d.run(omprof, {"fib.prof", "--syms", fibsyms, "--annotate", "fib", "--svg", "fib.svg", "--top", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.out, "fib"), std::to_string(expect)) << r.out;
  EXPECT_NE(r.out.find("fibrun (unloaded)"), std::string::npos) << "the program was gone when the machine stopped";
  // Annotated: fib's first instruction runs once per call, the leaf's LP3
  // once per leaf (fib(16) of them).
  std::string ann = r.out.substr(r.out.find("\nfib ("));
  EXPECT_NE(ann.find("\n" + std::string(12 - std::to_string(calls).size(), ' ') + std::to_string(calls) + "  "),
            std::string::npos)
      << ann;
  EXPECT_NE(ann.find(": L2\n"), std::string::npos);
  EXPECT_NE(ann.find("         987  "), std::string::npos) << ann;
  // Names from a Vel header, several to a declaration.
  spit(d.at("fib.velh"), "// names\nglobal start = 2, fib = 200; // both\nconst N = 15;\n");
  Result vel = d.run(omprof, {"fib.prof", "--syms", "fib.velh"});
  EXPECT_EQ(count_of(vel.out, "fib"), std::to_string(expect)) << vel.out;
  EXPECT_EQ(count_of(vel.out, "start"), "4") << vel.out;
  // Without names the functions are named by their globals.
  Result plain = d.run(omprof, {"fib.prof"});
  EXPECT_EQ(count_of(plain.out, "G200"), std::to_string(expect));
  EXPECT_EQ(count_of(plain.out, "G2"), "4") << plain.out;  // start: L, K5G, L0, RTN

  // The chart is well-formed XML with one bar per function shown.
  Result py = d.run("/usr/bin/python3",
                    {"-c",
                     "import xml.etree.ElementTree as E\n"
                     "r = E.parse('fib.svg').getroot()\n"
                     "ns = '{http://www.w3.org/2000/svg}'\n"
                     "print(r.tag == ns + 'svg', len(r.findall(ns + 'rect')) - 1, "
                     "any('fib [fibrun]' == (t.text or '') for t in r.iter(ns + 'text')))"});
  EXPECT_EQ(py.out, "True 5 True\n") << py.err;
}

TEST(Omprof, TheResidentSystemsOwnCodeIsCountedToo) {
  Workdir d;
  Result v = d.run(velmor, {"-prof", "p", "-c", "echo", "hi"});
  ASSERT_EQ(v.status, 0);
  Result r = d.run(omprof, {"p", "--syms", std::string(SOURCE_DIR) + "/sysomb/include/resident.oms"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(count_of(r.out, "runline").empty()) << r.out;
  EXPECT_FALSE(count_of(r.out, "wrch").empty());
  EXPECT_NE(r.out.find("sysomb/dlib"), std::string::npos);
}

// The profile file is written as the tools write their outputs: an
// existing file keeps its mode, a symbolic link stays and its target gets
// the profile, a header read with -syms is never overwritten, and a
// failure is one message naming the file.
TEST(Omprof, TheProfileIsWrittenLikeAToolsOutput) {
  Workdir d;
  auto profiled = [&](const std::string& f) { return slurp(d.at(f)).rfind("velmor profile 1\n", 0) == 0; };

  spit(d.at("kept.prof"), "old");
  ASSERT_EQ(chmod(d.at("kept.prof").c_str(), 0640), 0);
  Result r = d.run(velmor, {"-prof", "kept.prof", "-c", "echo", "hi"});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(profiled("kept.prof"));
  struct stat st;
  ASSERT_EQ(stat(d.at("kept.prof").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  fs::create_symlink("real.prof", d.at("link.prof"));
  r = d.run(velmor, {"-prof", "link.prof", "-c", "echo", "hi"});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_symlink(d.at("link.prof")));
  EXPECT_TRUE(profiled("real.prof"));

  spit(d.at("h.oms"), ".global start = 1\n");
  r = d.run(velmor, {"-syms", "h.oms", "-prof", "h.oms", "-c", "echo", "hi"});
  EXPECT_EQ(r.err, "velmor: cannot write h.oms: it is the same file as the input h.oms\n");
  EXPECT_TRUE(slurp(d.at("h.oms")) == ".global start = 1\n") << "the header was overwritten";

  r = d.run(velmor, {"-prof", "nodir/p", "-c", "echo", "hi"});
  EXPECT_EQ(r.err.rfind("velmor: cannot write nodir/p: ", 0), 0u) << r.err;
}

// A profile written by hand: a section whose table names entries at byte
// offsets 4 and 6, counts before, at and between them, and counts at no
// section.
TEST(Omprof, CountsGoToTheEntryAtOrBelowThem) {
  Workdir d;
  spit(d.at("p"),
       "velmor profile 1\nmemupb 1000\nsection 100 8 live x\nwords 8 7B131211 0 C8 4 C9 6 C9\n"
       "count 404 3\ncount 408 5\ncount 409 1\ncount 410 7\ncount 411 2\noutside 5000 10\nend\n");
  Result r = d.run(omprof, {"p", "--annotate", "G201"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "p: 28 instructions counted\n"
            "  instructions   share  function                  section\n"
            "            10   35.7%  (outside the loaded sections)  \n"
            "             9   32.1%  G201                      x\n"
            "             6   21.4%  G200                      x\n"
            "             3   10.7%  (x start)                 x\n"
            "\n"
            "G201 (x, bytes 410 to 411): 9 instructions\n"
            "           7        410: L3\n"
            "           2        411: RTN\n");
}

// A section's name is the rest of its line in the profile, any bytes: a
// NUL or an escape sequence in it is shown escaped, in every line that
// names it.
TEST(Omprof, SectionNamesAreEscaped) {
  Workdir d;
  spit(d.at("p"), std::string("velmor profile 1\nmemupb 1000\nsection 100 8 live x\0\x1b[2J\x07\nwords 8 7B131211 0 C8 4 C9 6 C9\n"
                              "count 404 3\ncount 410 7\nend\n", 116));
  Result r = d.run(omprof, {"p", "--annotate", "G201"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "p: 10 instructions counted\n"
            "  instructions   share  function                  section\n"
            "             7   70.0%  G201                      x\\0\\x1b[2J\\x07\n"
            "             3   30.0%  (x\\0\\x1b[2J\\x07 start)    x\\0\\x1b[2J\\x07\n"
            "\n"
            "G201 (x\\0\\x1b[2J\\x07, bytes 410 to 411): 7 instructions\n"
            "           7        410: L3\n"
            "           0        411: RTN\n");
}

TEST(Omprof, BrokenProfilesAndBadArguments) {
  Workdir d;
  struct Case {
    std::string text;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"", {"p"}, "p: the file is empty"},
      {"hello\n", {"p"}, "p:1: not a velmor profile"},
      {"velmor profile 1\nmemupb 100\n", {"p"}, "no end line"},
      {"velmor profile 1\nmemupb 100\nsection 10 4 live x\nwords 4 0 0\nend\n", {"p"}, "p:5: section at 10 has 3 of its 4"},
      {"velmor profile 1\nmemupb 100\nsection 10 4 live x\nwords 4 0 0 0\ncount 9 1\nend\n", {"p"}, "p:5: count outside its section"},
      {"velmor profile 1\nmemupb 100\nfrob 1\nend\n", {"p"}, "p:3: unknown line"},
      {"velmor profile 1\nmemupb 100\nend\n", {"p", "--annotate", "nothing"}, "no function named nothing"},
      {"velmor profile 1\nmemupb 100\nend\n", {"p", "--top", "0"}, "--top 0"},
      {"velmor profile 1\nmemupb 100\nend\n", {"p", "--svg", "nodir/x.svg"}, "cannot write nodir/x.svg"},
      {"", {"missing"}, "cannot open missing"},
  };
  for (const Case& c : cases) {
    spit(d.at("p"), c.text);
    Result r = d.run(omprof, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.message << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(d.at("nodir")));
  spit(d.at("p"), "velmor profile 1\nmemupb 100\nend\n");
  EXPECT_EQ(d.run(omprof, {"p"}).status, 0);
}

}  // namespace
