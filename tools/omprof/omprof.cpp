// omprof: shows a profile written by velmor -prof: the instructions each
// function executed and its share, the code of a function with the count
// of each instruction, and a bar chart of the top functions as SVG.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "base/outfile.h"
#include "tools/common/infile.h"
#include "tools/common/toolmain.h"
#include "tools/omprof/profile.h"
#include "velmor_version.h"

// Turns the command line into a profile report. tool_main reads the profile into p, gathers
// debugging files, lets functions() hand the counts to functions, and builds the text in one
// string before writing it. functions() also sets total, the base of the percentages, so it must
// run before a row is formatted. The Function rows point into p, which therefore must stay
// unchanged while they are in use. The chart comes last, after the text has gone to stdout.
static const char* usage_text =
    "usage: omprof FILE [--syms FILE]... [--dbg PROG]... [--top N] [--lines N] [--annotate NAME] [--svg OUT.svg]\n"
    "Shows the profile FILE that velmor -prof wrote: for each function (found\n"
    "from the sections' global tables and the global vector) the instructions\n"
    "it executed and their share of all, most first.\n"
    "  --syms FILE      global names from a header (.global NAME = N, or\n"
    "                   global NAME = N); may be given more than once\n"
    "  --dbg PROG       functions' names and source lines of the segment file\n"
    "                   PROG from PROG.dbg beside it; a section's segment is\n"
    "                   looked for by itself (its name, here or along VELPATH)\n"
    "  --top N          only the first N functions (and N bars in the chart)\n"
    "  --lines N        also the N source lines that executed most\n"
    "  --annotate NAME  the code of function NAME with each instruction's count\n"
    "  --svg OUT.svg    also write a bar chart of the top functions (10 unless\n"
    "                   --top says otherwise)\n"
    "  --version        show the version and the commit it was built from\n"
    "  -h, --help       show this text\n"
    "Exit status: 0 shown, 1 on any error.\n";

static int fail(const std::string& m) {
  std::fprintf(stderr, "omprof: %s\n", m.c_str());
  return 1;
}

static int tool_main(int argc, char** argv) {
  std::string file, annot, svg;
  inspect::Symbols syms;
  // A top of -1 means --top was not given: the table then leaves out functions that never ran, and
  // the chart takes ten. A lines of 0 leaves out the table of source lines.
  long top = -1, lines = 0;
  std::vector<std::string> dbg_paths;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage_text, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (a == "--version") {
      return print_version("omprof");
    } else if (a == "--syms" || a == "--top" || a == "--annotate" || a == "--svg" || a == "--dbg" || a == "--lines") {
      if (i + 1 >= argc) return fail(a + " needs a value");
      std::string v = argv[++i];
      if (a == "--syms") {
        std::string err;
        if (!syms.load(v, err)) return fail(err);
      } else if (a == "--top") {
        char* e;
        top = std::strtol(v.c_str(), &e, 10);
        // Text left after the digits, as in 12x, is an error, not a 12. A number too large for
        // long comes back from strtol as LONG_MAX, which the upper limit rejects.
        if (v.empty() || *e || top < 1 || top > 1000000) return fail("--top " + v + ": expected a number from 1");
      } else if (a == "--lines") {
        char* e;
        lines = std::strtol(v.c_str(), &e, 10);
        if (v.empty() || *e || lines < 1 || lines > 1000000) return fail("--lines " + v + ": expected a number from 1");
      } else if (a == "--dbg") {
        dbg_paths.push_back(v);
      } else if (a == "--annotate") {
        annot = v;
      } else {
        svg = v;
      }
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "omprof: unknown option %s\n%s", a.c_str(), usage_text);
      return 1;
    } else if (file.empty()) {
      file = a;
    } else {
      return fail("more than one profile: " + file + " and " + a);
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "omprof: no profile file\n%s", usage_text);
    return 1;
  }
  std::string data;
  if (std::string e = read_input_reason(file, data); !e.empty()) return fail("cannot open " + file + ": " + e);
  Profile p;
  std::string err;
  if (!read_profile(data, p, err))
    return fail(file + ":" + (err.rfind("line ", 0) == 0 ? err.substr(5) : " " + err));
  uint64_t total = 0;
  // The debugging files of the profile's segments, and those named; one
  // that cannot be used leaves the names to the globals, with a note.
  std::vector<inspect::DebugFile> dbgs;
  dbgs.reserve(p.sections.size() + dbg_paths.size());
  std::vector<std::string> tried;
  // Tries each path once, so several sections of one segment share a single file. A failure does
  // not stop the report. For a segment looked up from a section's name a "cannot read" message is
  // dropped; with named set, it is noted on stderr like the other failures.
  auto load = [&](const std::string& path, bool named) {
    if (std::find(tried.begin(), tried.end(), path) != tried.end()) return;
    tried.push_back(path);
    inspect::DebugFile f;
    std::string e;
    if (inspect::load_debug_for(path, f, e)) dbgs.push_back(std::move(f));
    else if (named || e.find("cannot read") == std::string::npos)
      std::fprintf(stderr, "omprof: %s; names from globals only\n", e.c_str());
  };
  // Files found from the section names go in ahead of those given by --dbg. The order matters: the
  // first file that matches a section's code supplies its names.
  for (const ProfSection& s : p.sections)
    if (std::string seg = inspect::find_segment(s.name); !seg.empty()) load(seg, false);
  for (auto& d : dbg_paths) load(d, true);
  std::vector<const inspect::DebugFile*> dp;
  // Pointers are taken only after the last push_back, since a growing vector may move its
  // elements.
  for (auto& f : dbgs) dp.push_back(&f);
  std::vector<Function> fs = functions(p, syms, total, dp);

  std::string out;
  char b[256];
  std::snprintf(b, sizeof b, "%s: %llu instructions counted\n", file.c_str(), (unsigned long long)total);
  out += b;
  out += "  instructions   share  function                  section\n";
  size_t n = top > 0 ? std::min<size_t>((size_t)top, fs.size()) : fs.size();
  for (size_t i = 0; i < n; i++) {
    const Function& x = fs[i];
    // The rows are sorted by count, so the first zero means the rest are zero too. With --top they
    // are still shown, up to the number asked for.
    if (x.count == 0 && top < 0) break;
    // Names come from the profile file: escaped, and never cut by the buffer.
    std::string sec = x.section ? inspect::escaped(x.section->name) + (x.section->live ? "" : " (unloaded)") : "";
    std::string name = inspect::escaped(x.name);
    if (name.size() < 24) name.resize(24, ' ');
    std::snprintf(b, sizeof b, "  %12llu  %5.1f%%  ", (unsigned long long)x.count,
                  total ? 100.0 * (double)x.count / (double)total : 0.0);
    out += b + name + "  " + sec + "\n";
  }
  if (lines > 0) {
    std::vector<SourceLine> ls = source_lines(p, dp);
    out += "\n  instructions   share  line                      function\n";
    if (ls.empty()) out += "  (no source lines: no debugging file matches the profile's code)\n";
    // Shares are of total, which also has instructions with no known source line, so this column
    // can add up to less than 100%.
    for (size_t i = 0; i < ls.size() && i < (size_t)lines; i++) {
      std::string w = inspect::escaped(ls[i].where);
      if (w.size() < 24) w.resize(24, ' ');
      std::snprintf(b, sizeof b, "  %12llu  %5.1f%%  ", (unsigned long long)ls[i].count,
                    total ? 100.0 * (double)ls[i].count / (double)total : 0.0);
      out += b + w + "  " + inspect::escaped(ls[i].function) + "\n";
    }
  }
  if (!annot.empty()) {
    bool found = false;
    // There is no break: functions of the same name in different sections are each shown, the most
    // executed first.
    for (const Function& x : fs) {
      if (x.name != annot) continue;
      out += "\n" + annotate(x, syms);
      found = true;
    }
    if (!found) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      return fail("no function named " + inspect::escaped(annot) + " in " + file);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // stdout may be buffered, so a full disk can show only at the flush. Failing here also leaves
  // the chart unwritten.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the output");
  if (!svg.empty()) {
    std::string text = svg_chart(fs, top > 0 ? (size_t)top : 10, total, "Instructions per function: " + file);
    if (std::string e = write_output(svg, text, {file}); !e.empty()) return fail(e);
  }
  return 0;
}

int main(int argc, char** argv) {
  return run_tool("omprof", [&] { return tool_main(argc, argv); });
}
