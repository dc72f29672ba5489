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

// True at the start of a word printed as eight hexadecimal digits.
bool hex_word(const std::string& w, size_t i) {
  if (i > 0 && isalnum((unsigned char)w[i - 1])) return false;
  if (i + 8 > w.size() || (i + 8 < w.size() && isalnum((unsigned char)w[i + 8]))) return false;
  for (size_t k = i; k < i + 8; k++)
    if (!isdigit((unsigned char)w[k]) && !(w[k] >= 'A' && w[k] <= 'F')) return false;
  return true;
}

// The output line that the page's line w stands for when numbers and runs
// of blanks may differ, with the page's "..." kept in place; empty when g
// is not such a line.
std::string renumbered(const std::string& w, const std::string& g) {
  std::string re;
  std::vector<std::string> kept;  // each "..." with the blanks around it, as the page has it
  for (size_t i = 0; i < w.size();) {
    size_t b = i;
    while (b < w.size() && w[b] == ' ') b++;
    if (w.compare(b, 3, "...") == 0) {
      size_t e = b + 3;
      while (e < w.size() && w[e] == ' ') e++;
      kept.push_back(w.substr(i, e - i));
      re += "(.*?)";
      i = e;
    } else if (hex_word(w, i)) {
      re += "[0-9A-F]{8}";
      i += 8;
    } else if (isdigit((unsigned char)w[i]) || (w[i] == '-' && i + 1 < w.size() && isdigit((unsigned char)w[i + 1]))) {
      // Numbers of four digits and more are addresses and counts that may
      // move; shorter ones (operands, small arguments) must stay.
      size_t j = w[i] == '-' ? i + 1 : i;
      while (j < w.size() && isdigit((unsigned char)w[j])) j++;
      re += j - i >= 4 ? std::string("-?[0-9]+") : w[i] == '-' ? "-" + w.substr(i + 1, j - i - 1) : w.substr(i, j - i);
      i = j;
    } else if (w[i] == ' ') {
      while (i < w.size() && w[i] == ' ') i++;
      re += " +";
    } else {
      if (std::string("\\^$.|?*+()[]{}").find(w[i]) != std::string::npos) re += '\\';
      re += w[i++];
    }
  }
  std::smatch m;
  if (!std::regex_match(g, m, std::regex(re))) return "";
  std::string out;
  size_t at = 0;
  for (size_t k = 1; k < m.size(); k++) {
    out += g.substr(at, (size_t)m.position(k) - at) + kept[k - 1];
    at = (size_t)(m.position(k) + m.length(k));
  }
  return out + g.substr(at);
}

// The page's block want brought up to the output got: every line that is
// not "..." takes its numbers from the next output line of its shape.
std::vector<std::string> refreshed(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> out;
  size_t j = 0;
  for (const std::string& w : want) {
    if (w == "...") {
      out.push_back(w);
      continue;
    }
    size_t k = j;
    std::string n;
    while (k < got.size() && (n = renumbered(w, got[k])).empty()) k++;
    if (k == got.size()) {
      out.push_back(w);
      continue;
    }
    out.push_back(n);
    j = k + 1;
  }
  return out;
}

// True when the digits from i to j stand alone as a decimal number (not a
// hexadecimal word such as 000440F0, nor one with leading zeros).
bool decimal_token(const std::string& l, size_t i, size_t j) {
  if (j < l.size() && isalnum((unsigned char)l[j])) return false;
  return l[i] != '0' && j - i < 10;
}

// The numbers of 1000 and more in a line, in order.
std::vector<long> big_numbers(const std::string& l) {
  std::vector<long> v;
  for (size_t i = 0; i < l.size();) {
    if (isdigit((unsigned char)l[i]) && (i == 0 || !isalnum((unsigned char)l[i - 1]))) {
      size_t j = i;
      while (j < l.size() && isdigit((unsigned char)l[j])) j++;
      if (decimal_token(l, i, j)) {
        long n = std::stol(l.substr(i, j - i));
        if (n >= 1000) v.push_back(n);
      }
      i = j;
    } else {
      i++;
    }
  }
  return v;
}

// Addresses move by a few distances (the kernel's code, the program's code,
// frames and vectors): learnt from the first session whose command names
// no address and whose output has some, as old number -> new number.
using Moves = std::map<long, long>;

void learn(Moves& mv, const std::vector<std::string>& was, const std::vector<std::string>& now) {
  for (size_t i = 0; i < was.size() && i < now.size(); i++) {
    std::vector<long> a = big_numbers(was[i]), b = big_numbers(now[i]);
    if (a.size() != b.size()) continue;
    for (size_t k = 0; k < a.size(); k++) mv.emplace(a[k], b[k]);
  }
}

// n moved as the learnt numbers around it did: by their distance when the
// nearest below and above moved alike (or only one lies within 64).
long moved(const Moves& mv, long n) {
  auto hi = mv.lower_bound(n);
  if (hi != mv.end() && hi->first == n) return hi->second;
  bool has_lo = hi != mv.begin(), has_hi = hi != mv.end();
  auto lo = has_lo ? std::prev(hi) : hi;
  long dl = has_lo ? lo->second - lo->first : 0, dh = has_hi ? hi->second - hi->first : 0;
  if (has_lo && has_hi && dl == dh) return n + dl;
  if (has_lo && n - lo->first <= 64 && (!has_hi || hi->first - n > 64)) return n + dl;
  if (has_hi && hi->first - n <= 64 && (!has_lo || n - lo->first > 64)) return n + dh;
  return n;
}

// The page with every number of 1000 and more moved.
std::string moved_page(const Moves& mv, const std::string& page) {
  std::string out;
  for (size_t i = 0; i < page.size();) {
    if (isdigit((unsigned char)page[i]) && (i == 0 || !isalnum((unsigned char)page[i - 1]))) {
      size_t j = i;
      while (j < page.size() && isdigit((unsigned char)page[j])) j++;
      std::string d = page.substr(i, j - i);
      long n = decimal_token(page, i, j) ? std::stol(d) : 0;
      out += n >= 1000 ? std::to_string(moved(mv, n)) : d;
      i = j;
    } else {
      out += page[i++];
    }
  }
  return out;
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
