/*
 * Parses the profile text, then spreads its counts over functions and source lines and formats
 * them as a listing or a chart. read_profile checks addresses and lengths, and the rest relies on
 * that: a section's words start at vec+1 and lie below memupb. functions() and source_lines() both
 * get debugging names through section_names, so the same list of files gives them the same choice
 * for a section. A Function keeps a pointer to its section, which annotate and svg_chart follow,
 * so the Profile must outlive the list.
 */
#include "tools/omprof/profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace inspect;

namespace {

// A number of the profile; none is beyond 32 bits, so sums of two stay
// far inside long long.
bool num(const std::string& s, long long& v, int base = 10) {
  // Twelve characters cannot overflow strtoll, even in base 16. Callers narrow the range further
  // for each field.
  if (s.empty() || s.size() > 12) return false;
  char* e;
  v = std::strtoll(s.c_str(), &e, base);
  return *e == 0 && v >= -0x1FFFFFFFFLL && v <= 0x1FFFFFFFFLL;
}

std::string xml(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else if (c < 32 || c >= 127) o += '?';
    else o += (char)c;
  }
  return o;
}

}  // namespace

// Works line by line, with cur as the section that words and count lines belong to. Values are
// stored as they are checked, so after a failure p holds what was read up to then. memupb must
// come before the first section: while it is 0 the range test refuses every section.
bool read_profile(const std::string& text, Profile& p, std::string& err) {
  std::istringstream in(text);
  std::string line;
  int ln = 0;
  ProfSection* cur = nullptr;
  bool ended = false;
  auto bad = [&](const std::string& m) {
    err = "line " + std::to_string(ln) + ": " + m;
    return false;
  };
  while (std::getline(in, line)) {
    ln++;
    if (ended) return bad("text after the end line");
    std::istringstream ls(line);
    std::string k;
    ls >> k;
    if (ln == 1) {
      if (line != "velmor profile 1") return bad("not a velmor profile (expected \"velmor profile 1\")");
      continue;
    }
    std::vector<std::string> f;
    for (std::string x; ls >> x;) f.push_back(x);
    long long a, b;
    if (k == "memupb") {
      if (f.size() != 1 || !num(f[0], a) || a < 0 || a > INT32_MAX) return bad("bad memupb line");
      p.memupb = (word)a;
    } else if (k == "section") {
      if (cur && (word)cur->words.size() != cur->len)
        return bad("the section before has " + std::to_string(cur->words.size()) + " of its " +
                   std::to_string(cur->len) + " words");
      // The last word, vec+len, must lie below memupb. With memupb 1000 and vec 900, len 99
      // passes, as 900+1+99 is 1000, and len 100 fails. The limit in num keeps the sum from
      // overflowing.
      if (f.size() < 3 || !num(f[0], a) || !num(f[1], b) || a <= 0 || b < 2 || a + 1 + b > p.memupb ||
          (f[2] != "live" && f[2] != "unloaded"))
        return bad("bad section line");
      p.sections.emplace_back();
      // emplace_back may move the sections, so cur is taken afresh each time.
      cur = &p.sections.back();
      cur->vec = (word)a;
      cur->len = (word)b;
      cur->live = f[2] == "live";
      // The name is the rest of the line after one separator, so it may hold spaces or be empty.
      // The search finds the right field because the keyword and numbers before it cannot contain
      // live or unloaded.
      size_t at = line.find(f[2]) + f[2].size();
      cur->name = at < line.size() ? line.substr(at + 1) : "";
    } else if (k == "words") {
      if (!cur) return bad("words before any section");
      for (auto& x : f) {
        if (!num(x, a, 16) || a < 0 || a > UINT32_MAX) return bad("bad word " + x);
        if ((word)cur->words.size() >= cur->len) return bad("more words than the section's length");
        cur->words.push_back((word)(uint32_t)a);
      }
    } else if (k == "count" || k == "outside") {
      if (f.size() != 2 || !num(f[0], a) || !num(f[1], b) || a <= 0 || a > UINT32_MAX || b < 0 || b > UINT32_MAX)
        return bad("bad " + k + " line");
      if (k == "count") {
        if (!cur) return bad("count before any section");
        // Counts are keyed by byte address, four to a word: vec 900 and len 99 allow 3604 to 3999.
        // The product is done in 64 bits because a high word address times 4 passes 32 bits.
        if ((uint64_t)a < (uint64_t)(cur->vec + 1) * 4 || (uint64_t)a >= (uint64_t)(cur->vec + 1 + cur->len) * 4)
          return bad("count outside its section");
        cur->counts[(uint32_t)a] += (uint32_t)b;
      } else {
        p.outside[(uint32_t)a] += (uint32_t)b;
      }
    } else if (k == "global") {
      if (f.size() != 2 || !num(f[0], a) || !num(f[1], b) || a < 0 || a > 65535 || b < INT32_MIN || b > INT32_MAX)
        return bad("bad global line");
      // A global given twice keeps the later value, whereas repeated count and outside lines add
      // up.
      p.globals[(int)a] = (word)b;
    } else if (k == "end") {
      ended = true;
    } else if (!k.empty()) {
      return bad("unknown line \"" + k + "\"");
    }
    // Catches a section left short by any other line, the end line and a blank one included. A
    // words line may still be filling the section, and a section line made its own test before cur
    // moved on.
    if (cur && k != "words" && k != "section" && k != "count" && (word)cur->words.size() != cur->len) {
      return bad("section at " + std::to_string(cur->vec) + " has " + std::to_string(cur->words.size()) +
                 " of its " + std::to_string(cur->len) + " words");
    }
  }
  if (ln == 0) {
    err = "the file is empty";
    return false;
  }
  if (!ended) return bad("no end line: the profile is truncated");
  return true;
}

namespace {

// The names and lines of one saved section.
DebugNames section_names(const ProfSection& s, word memupb, const std::vector<const DebugFile*>& dbgs) {
  DebugNames dn;
  if (dbgs.empty()) return dn;
  WindowView m(s.vec + 1, s.words, memupb);
  Section sec;
  sec.vec = s.vec;
  sec.len = s.len;
  for (const DebugFile* f : dbgs)
    if (dn.bind(*f, m, {sec})) break;
  return dn;
}

}  // namespace

// Sums counts under the pair of line text and function, so the instructions of one line merge, as
// do equal pairs from different sections. Addresses without a line text are dropped. Equal counts
// stay ordered by line text, then function.
std::vector<SourceLine> source_lines(const Profile& p, const std::vector<const DebugFile*>& dbgs) {
  std::map<std::pair<std::string, std::string>, uint64_t> by;
  for (const ProfSection& s : p.sections) {
    DebugNames dn = section_names(s, p.memupb, dbgs);
    if (dn.empty()) continue;
    for (auto& [pc, n] : s.counts) {
      std::string w = dn.line_text(pc);
      if (!w.empty()) by[{w, dn.at(pc).fn}] += n;
    }
  }
  std::vector<SourceLine> out;
  for (auto& [k, n] : by) out.push_back({k.first, k.second, n});
  std::stable_sort(out.begin(), out.end(), [](const SourceLine& a, const SourceLine& b) { return a.count > b.count; });
  return out;
}

// Builds, for each section, a map from entry address to name and gives each entry the counts up to
// the next one. Names from the section's own table go in first, the profile's globals only fill
// free addresses, and debugging names replace either.
std::vector<Function> functions(const Profile& p, const Symbols& syms, uint64_t& total,
                                const std::vector<const DebugFile*>& dbgs) {
  std::vector<Function> out;
  total = 0;
  for (const ProfSection& s : p.sections) {
    WindowView m(s.vec + 1, s.words, p.memupb);
    Section sec;
    std::map<uint32_t, std::string> entries;
    if (read_section(m, s.vec, sec, false))
      for (auto& [gn, e] : sec.entries) entries.emplace(e, syms.global(gn));
    uint32_t lo = (uint32_t)(s.vec + 1) * 4, hi = sec.vec ? sec.table_byte : lo + 4 * (uint32_t)s.len;
    // p.globals is a single set of values, so it is used only for code still loaded. When two
    // globals hold one address, the lower number gives the name.
    if (s.live)
      for (auto& [n, v] : p.globals)
        if ((uint32_t)v >= lo && (uint32_t)v < hi && !entries.count((uint32_t)v)) entries.emplace((uint32_t)v, syms.global(n));
    // Every function of a debugging file by its own name, globals or not.
    DebugNames dn = section_names(s, p.memupb, dbgs);
    for (auto& f : dn.functions()) {
      // Assigning, not emplacing, lets this name replace one from a global, and also the data
      // entry made at the previous function's end when this one begins right there.
      if (f.start >= lo && f.start < hi) entries[f.start] = f.name;
      // The code after the last function (the statics) is the section's own.
      if (f.end > lo && f.end < hi && !entries.count(f.end)) entries.emplace(f.end, "(" + s.name + " data)");
    }
    // Code before the first entry belongs to the section itself.
    if (entries.empty() || entries.begin()->first > lo) entries.emplace(lo, "(" + s.name + " start)");
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      Function f;
      f.name = it->second;
      f.section = &s;
      f.entry = it->first;
      auto nx = std::next(it);
      // Ranges are half open: entries at 3604 and 3700 with hi 4000 give 3604 to 3699 and 3700 to
      // 3999.
      f.end = nx == entries.end() ? hi : nx->first;
      for (auto c = s.counts.lower_bound(f.entry); c != s.counts.end() && c->first < f.end; ++c) f.count += c->second;
      total += f.count;
      out.push_back(f);
    }
  }
  // These counts enter total as well. The section stays null, which users of the list must test
  // before following it.
  Function o;
  o.name = "(outside the loaded sections)";
  for (auto& [pc, n] : p.outside) o.count += n;
  total += o.count;
  if (o.count) out.push_back(o);
  std::stable_sort(out.begin(), out.end(), [](const Function& a, const Function& b) { return a.count > b.count; });
  return out;
}

std::string annotate(const Function& f, const Symbols& syms) {
  std::string out;
  char b[160];
  if (!f.section) {
    out += escaped(f.name) + ": no code\n";
    return out;
  }
  const ProfSection& s = *f.section;
  std::snprintf(b, sizeof b, ", bytes %u to %u): %llu instructions\n", f.entry, f.end - 1,
                (unsigned long long)f.count);
  out += escaped(f.name) + " (" + escaped(s.name) + b;
  WindowView m(s.vec + 1, s.words, INT32_MAX);
  for (uint32_t pc = f.entry; pc < f.end;) {
    Instr in = decode(m, pc, &syms);
    auto c = s.counts.find(pc);
    std::snprintf(b, sizeof b, "%12u  %9u: %s\n", c == s.counts.end() ? 0u : c->second, pc, in.text.c_str());
    out += b;
    // What could not be decoded is still printed, then the listing ends, so pc never advances by
    // the length of a failed decode.
    if (in.op < 0) break;
    pc += in.len;
  }
  return out;
}

std::string svg_chart(const std::vector<Function>& fs, size_t n, uint64_t total, const std::string& title) {
  n = std::min(n, fs.size());
  const int bar = 22, top = 40, left = 230, width = 520;
  int h = top + (int)n * (bar + 6) + 20;
  // The bars are scaled to fs[0], so the list must come sorted, most first. The minimum of 1
  // avoids dividing by zero. With a top count of 400, a count of 100 gets 100/400 of 520, or 130
  // units.
  uint64_t maxc = n ? std::max<uint64_t>(fs[0].count, 1) : 1;
  std::string o;
  char b[512];
  std::snprintf(b, sizeof b,
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                "font-family=\"sans-serif\" font-size=\"13\">\n"
                "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n"
                "<text x=\"10\" y=\"24\" font-size=\"15\" font-weight=\"bold\">%s</text>\n",
                left + width + 120, h, left + width + 120, h, xml(title).c_str());
  o += b;
  for (size_t i = 0; i < n; i++) {
    const Function& f = fs[i];
    int y = top + (int)i * (bar + 6);
    int w = (int)((double)f.count / (double)maxc * width);
    if (w < 1) w = 1;
    double share = total ? 100.0 * (double)f.count / (double)total : 0.0;
    std::string label = f.name + (f.section ? " [" + f.section->name + "]" : "");
    std::snprintf(b, sizeof b,
                  "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%s</text>\n"
                  "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"#4a7ab5\"><title>%llu instructions</title></rect>\n"
                  "<text x=\"%d\" y=\"%d\">%llu (%.1f%%)</text>\n",
                  left - 8, y + 16, xml(label).c_str(), left, y, w, bar, (unsigned long long)f.count, left + w + 6,
                  y + 16, (unsigned long long)f.count, share);
    o += b;
  }
  o += "</svg>\n";
  return o;
}
