// Every Vel example of docs/vel.md is compiled with velc; those marked
// "run" are run by the resident system and their output compared with the
// block that follows, those marked "fails" give exactly the messages shown
// (those marked "debug" are run under the debugger by tests/debug).
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/child.h"
#include "tests/support/tempdir.h"
#include "tests/velc/veltest.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Sh {
  int status;
  std::string out;
};
// Standard output; standard error goes to the test's log.
Sh sh(const std::string& cmd) {
  testsupport::ShellResult r = testsupport::run_shell(cmd);
  std::cerr << r.err;
  return {r.status, std::move(r.out)};
}

struct Example {
  std::string kind;  // run, fails, compiles
  std::string name, args;
  std::string code, expect;
  int line = 0;
};

// The code block that starts at or after pos, with its info string.
bool block(const std::string& doc, size_t& pos, std::string& info, std::string& body) {
  size_t open = doc.find("```", pos);
  if (open == std::string::npos) return false;
  size_t eol = doc.find('\n', open);
  info = doc.substr(open + 3, eol - open - 3);
  // The search starts on the newline that ends the info line, so in an empty block that same
  // newline also begins the closing fence and the body comes out empty.
  size_t close = doc.find("\n```", eol);
  // The length takes in the newline before the closing fence: for "```vel\nab\n```" eol is 6 and
  // close is 9, so the body is the three characters "ab\n".
  body = doc.substr(eol + 1, close - eol);
  pos = close + 4;
  return true;
}

std::vector<Example> examples(const std::string& doc) {
  std::vector<Example> out;
  size_t pos = 0;
  std::string info, body;
  for (;;) {
    size_t at = pos;
    if (!block(doc, pos, info, body)) break;
    if (info != "vel") continue;
    Example e;
    e.code = body;
    e.line = (int)std::count(doc.begin(), doc.begin() + (long)at, '\n') + 1;
    // Searching backwards from the opening fence picks the nearest mark above the example.
    size_t mark = doc.rfind("<!-- ", doc.rfind("```vel", pos));
    size_t mark_end = mark == std::string::npos ? mark : doc.find(" -->", mark);
    std::string m = mark == std::string::npos ? "" : doc.substr(mark + 5, mark_end - mark - 5);
    std::istringstream ms(m);
    ms >> e.kind;
    if (!e.kind.empty() && e.kind.back() == ':') e.kind.pop_back();
    ms >> e.name;
    // What is left of the mark keeps its leading space, so "run: hello 3" gives the name "hello"
    // and the args " 3", which can be joined to the name as they are.
    std::getline(ms, e.args);
    if (e.kind == "run" || e.kind == "fails") {
      std::string info2, body2;
      // Reading the expected block here also moves pos past it, so the loop goes on with the block
      // after it.
      if (block(doc, pos, info2, body2)) e.expect = body2;
    }
    out.push_back(e);
  }
  return out;
}

TEST(VelDocs, EveryExampleCompilesAndRuns) {
  std::string doc = slurp(std::string(DOCS_DIR) + "/vel.md");
  auto ex = examples(doc);
  ASSERT_GT(ex.size(), 8u);
  testsupport::TempDir tmp("veldocs");
  const std::string& dir = tmp.path;
  int ran = 0;
  for (auto& e : ex) {
    SCOPED_TRACE("docs/vel.md example at line " + std::to_string(e.line));
    // "debug": a debugger session's program, compiled here and run under
    // the debugger by tests/debug/source_test.cpp.
    ASSERT_TRUE(e.kind == "run" || e.kind == "fails" || e.kind == "compiles" || e.kind == "debug")
        << "unmarked example: " << e.kind;
    std::string name = e.name.empty() ? "example" : e.name;
    std::ofstream(dir + "/" + name + ".vel") << e.code;
    Sh c = sh("cd '" + dir + "' && env -u VELHDRS " + VELC_BIN + " " + name + ".vel 2>&1");
    if (e.kind == "fails") {
      EXPECT_EQ(c.status, 1);
      std::string msgs = c.out.substr(0, c.out.rfind("velc: "));
      EXPECT_EQ(msgs, e.expect);
      continue;
    }
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(c.out.find("warning"), std::string::npos) << c.out;
    if (e.kind != "run") continue;
    Sh r = sh("cd '" + dir + "' && VELPATH=" + VELMOR_BUILD_DIR + " " + VELMOR_EXE + " -c run " + name + e.args +
              " </dev/null 2>&1");
    const std::string banner = "velmor resident system. Type help for the commands.\n> ";
    std::string o = r.out;
    if (o.rfind(banner, 0) == 0) o = o.substr(banner.size());
    if (o.size() >= 3 && o.compare(o.size() - 3, 3, "> \n") == 0) o.resize(o.size() - 3);
    EXPECT_EQ(o, e.expect) << r.out;
    ran++;
  }
  EXPECT_GT(ran, 5);
}

}  // namespace
