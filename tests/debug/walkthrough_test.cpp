// docs/debugging.md, run: every "<!-- file: NAME -->" block is written to
// NAME, every "<!-- run -->" block's "$ " command is run in a build-like
// folder and its output compared with the rest of the block. A line "..."
// in the page stands for any lines, "..." inside a line for any text.
// VELMOR_UPDATE_GOLDEN=1 writes the page afresh where only numbers differ
// (addresses move whenever the resident system changes size): each line of
// a block takes the numbers and spacing of the output line it stands for,
// and the addresses in commands and text move as those in the output of
// commands without addresses did.
// Run it twice (the second run sees the moved commands' output), then read
// the page's diff.
#include <fstream>

#include "harness.h"
#include "renumber.h"

using namespace dbgtest;

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

bool line_matches(const std::string& want, const std::string& got) {
  if (want.find("...") == std::string::npos) return want == got;
  std::string re;
  for (size_t i = 0; i < want.size();) {
    if (want.compare(i, 3, "...") == 0) {
      re += ".*";
      i += 3;
    } else {
      if (std::string("\\^$.|?*+()[]{}").find(want[i]) != std::string::npos) re += '\\';
      re += want[i++];
    }
  }
  return std::regex_match(got, std::regex(re));
}

bool block_matches(const std::vector<std::string>& w, size_t i, const std::vector<std::string>& g, size_t j) {
  if (i == w.size()) return j == g.size();
  if (w[i] == "...") {
    for (size_t k = j; k <= g.size(); k++)
      if (block_matches(w, i + 1, g, k)) return true;
    return false;
  }
  return j < g.size() && line_matches(w[i], g[j]) && block_matches(w, i + 1, g, j + 1);
}


TEST(Walkthrough, DebuggingPageRunsAsShown) {
  std::string page = slurp(std::string(SOURCE_DIR) + "/docs/debugging.md");
  ASSERT_FALSE(page.empty());
  // The source tree's headers beside a build folder, as for a user in build/.
  Workdir d;
  std::string b = d.at("build");
  fs::create_directories(b);
  for (const char* sub : {"sysomb", "examples"}) fs::rename(d.at(sub), b + "/" + sub);
  fs::create_directories(d.at("sysomb/include"));
  fs::create_directories(d.at("sysomb/examples"));
  fs::copy_file(std::string(SOURCE_DIR) + "/sysomb/include/resident.oms", d.at("sysomb/include/resident.oms"));
  for (const char* e : {"crash.oms", "slow.oms"})
    fs::copy_file(std::string(SOURCE_DIR) + "/sysomb/examples/" + e, d.at(std::string("sysomb/examples/") + e));

  const std::map<std::string, std::string> progs = {
      {"./velmor", VELMOR_BIN}, {"tools/omdump", OMDUMP_BIN}, {"tools/omprof", OMPROF_BIN}};
  const bool update = getenv("VELMOR_UPDATE_GOLDEN") != nullptr;
  // The page as written afresh, in pieces: the text around the sessions,
  // their commands (whose addresses move) and their output.
  std::vector<std::pair<std::string, bool>> pieces;
  Moves moves;
  int runs = 0;
  std::regex marker("<!-- (file: ([^ ]+)|run) -->\\n```\\n");
  std::smatch m;
  std::string rest = page;
  while (std::regex_search(rest, m, marker)) {
    size_t start = (size_t)m.position(0) + (size_t)m.length(0);
    size_t end = rest.find("```\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string block = rest.substr(start, end - start);
    pieces.push_back({rest.substr(0, start), true});
    if (m[2].matched) {
      spit(b + "/" + m[2].str(), block);
      pieces.push_back({block, true});
    } else {
      std::vector<std::string> l = lines(block);
      ASSERT_FALSE(l.empty());
      ASSERT_EQ(l[0].rfind("$ ", 0), 0u) << l[0];
      std::istringstream cmd(l[0].substr(2));
      std::vector<std::string> argv;
      for (std::string w; cmd >> w;) argv.push_back(w);
      ASSERT_TRUE(progs.count(argv[0])) << argv[0];
      std::string prog = progs.at(argv[0]);
      argv.erase(argv.begin());
      // Run in build/: a Workdir's run works in its own folder.
      Result r = run_in(b, prog, argv);
      std::vector<std::string> want(l.begin() + 1, l.end());
      if (update) {
        std::vector<std::string> was = want;
        want = refreshed(want, lines(r.out));
        if (moves.empty() && big_numbers(l[0]).empty()) learn(moves, was, want);
        pieces.push_back({l[0] + "\n", true});
        std::string out;
        for (const std::string& w : want) out += w + "\n";
        pieces.push_back({out, false});
      }
      EXPECT_TRUE(block_matches(want, 0, lines(r.out), 0)) << l[0] << "\n--- got:\n" << r.out << "--- status " << r.status;
      runs++;
    }
    pieces.push_back({"```\n", false});
    rest = rest.substr(end + 4);
  }
  pieces.push_back({rest, true});
  // The commands and the text move with the addresses too: a second run
  // then brings the sessions after the first one up to date.
  std::string fresh;
  for (const auto& [text, move] : pieces) fresh += move ? moved_page(moves, text) : text;
  if (update && fresh != page) {
    std::ofstream(std::string(SOURCE_DIR) + "/docs/debugging.md", std::ios::binary) << fresh;
  }
  EXPECT_GT(runs, 0) << "no session found in the page";
  EXPECT_TRUE(fs::exists(b + "/slow.svg"));
}

}  // namespace
