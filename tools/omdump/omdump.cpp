// omdump: reads a memory dump file (DUMP.mem) and shows what the machine
// was doing: why and when it was dumped, the register blocks, the root
// node, a backtrace from the last frame, the allocator's blocks and the
// vector statistics derived from them, the resident system's blocks of
// small vectors, and on request words and code.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/outfile.h"
#include "inspect/inspect.h"
#include "tools/common/infile.h"
#include "tools/common/toolmain.h"
#include "velmor_version.h"
#include "tools/omdump/report.h"

using namespace inspect;

// Gathers what the report needs and prints what dump_report makes of it. Options are parsed first,
// with --syms files loaded on the spot and --dbg paths only collected; then the dump is read, then
// the debugging files, the resident system's before the user's. ReportOptions holds pointers to
// syms and to the elements of dbgs, so both must stay alive and unmoved until dump_report returns.
// The report is printed before its result is looked at, so a damaged dump shows its readable part
// and still ends with status 1.
static const char* usage_text =
    "usage: omdump DUMP.mem [--syms FILE]... [--dbg PROG]... [--json] [--words A..B] [--dis ADDR N]\n"
    "Shows a velmor memory dump: context and date, last P, G and ST, the\n"
    "register blocks at words 11, 31 and 41, the root node, a backtrace from\n"
    "the last P, the allocator's block map and the vector statistics derived\n"
    "from the block trailers, and the resident system's blocks of small\n"
    "vectors with their slots counted. A failed program's dump (context 4) also shows\n"
    "the register block of its task (named by rtn_crntask), and the backtrace\n"
    "walks that task's stack.\n"
    "  --syms FILE    global names from a header (.global NAME = N, or\n"
    "                 global NAME = N); may be given more than once\n"
    "  --dbg PROG     functions' names and source lines of the segment file PROG\n"
    "                 from PROG.dbg beside it (the resident system's are found by\n"
    "                 themselves, in sysomb/ here or along VELPATH); may be repeated\n"
    "  --json         the same as one JSON object\n"
    "  --words A..B   also the words A to B (inclusive, word addresses)\n"
    "  --dis ADDR N   also N instructions from byte address ADDR\n"
    "  --version      show the version and the commit it was built from\n"
    "  -h, --help     show this text\n"
    "Exit status: 0 shown, 1 on any error (a damaged dump is shown as far as\n"
    "it could be read, then the error).\n";

namespace {

// Returns 1 so that callers can write "return fail(...)"; command line errors give 1 here too, not
// 2 as in omdis.
int fail(const std::string& m) {
  std::fprintf(stderr, "omdump: %s\n", m.c_str());
  return 1;
}

// Accepts s only if the whole string is a number: "12x" and "" fail. Base 0 means "0x10" is 16 and
// "010" is 8. A minus sign passes, so callers check the range themselves.
bool number(const std::string& s, long long& v) {
  if (s.empty()) return false;
  char* end;
  v = std::strtoll(s.c_str(), &end, 0);
  return *end == 0;
}

}  // namespace

static int tool_main(int argc, char** argv) {
  std::string file;
  Symbols syms;
  bool json = false;
  bool words = false, dis = false;
  long long wa = 0, wb = 0, da = 0, dn = 0;
  std::vector<std::string> dbg_paths;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage_text, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (a == "--version") {
      return print_version("omdump");
    } else if (a == "--syms") {
      if (i + 1 >= argc) return fail("--syms needs a file name");
      std::string err;
      // Loading here means an unusable header ends the run before later arguments are parsed.
      // Every --syms file goes into the same syms object.
      if (!syms.load(argv[++i], err)) return fail(err);
    } else if (a == "--dbg") {
      if (i + 1 >= argc) return fail("--dbg needs a segment file name");
      dbg_paths.push_back(argv[++i]);
    } else if (a == "--json") {
      json = true;
    } else if (a == "--words") {
      if (i + 1 >= argc) return fail("--words needs a range A..B");
      std::string r = argv[++i];
      size_t d = r.find("..");
      // For "10..20" the dots are found at 2, giving "10" and "20". An open range such as "5.."
      // fails because number refuses the empty half. The comparisons come last, when wa and wb are
      // both set.
      if (d == std::string::npos || !number(r.substr(0, d), wa) || !number(r.substr(d + 2), wb) || wa < 0 ||
          wb < wa)
        return fail("--words " + r + ": expected A..B with 0 <= A <= B");
      // Bounds the report, which is built in memory with a line and a JSON object for each word.
      // The subtraction cannot overflow, since 0 <= wa <= wb holds here.
      if (wb - wa > 10000000) return fail("--words " + r + ": more than 10000000 words");
      words = true;
    } else if (a == "--dis") {
      if (i + 2 >= argc) return fail("--dis needs a byte address and a count");
      // These limits are what let dump_report cast da to uint32_t and dn to int without losing
      // anything.
      if (!number(argv[i + 1], da) || !number(argv[i + 2], dn) || da < 0 || da > UINT32_MAX || dn < 1 ||
          dn > 100000)
        return fail(std::string("--dis ") + argv[i + 1] + " " + argv[i + 2] +
                    ": expected a byte address and a count from 1 to 100000");
      i += 2;
      dis = true;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "omdump: unknown option %s\n%s", a.c_str(), usage_text);
      return 1;
    } else if (file.empty()) {
      file = a;
    } else {
      return fail("more than one dump file: " + file + " and " + a);
    }
  }
  if (file.empty()) {
    std::fprintf(stderr, "omdump: no dump file\n%s", usage_text);
    return 1;
  }
  std::string data;
  if (std::string e = read_input_reason(file, data); !e.empty()) return fail("cannot open " + file + ": " + e);
  // Filled by position, so the values must follow the member order of ReportOptions. The dbgs
  // member is filled further down.
  ReportOptions ro{&syms, json, words, wa, wb, dis, da, dn};
  // A debugging file that cannot be used leaves the names to the globals,
  // with a note; it does not stop the report.
  std::vector<DebugFile> dbgs;
  // The 5 is headroom for the resident segments. More of them would only make the vector grow,
  // which does no harm because no element's address has been taken yet.
  dbgs.reserve(dbg_paths.size() + 5);
  for (const std::string& p : resident_segment_paths()) {
    DebugFile f;
    std::string err;
    if (load_debug_for(p, f, err)) dbgs.push_back(std::move(f));
    else std::fprintf(stderr, "omdump: %s; names from globals only\n", err.c_str());
  }
  for (const std::string& p : dbg_paths) {
    DebugFile f;
    std::string err;
    if (load_debug_for(p, f, err)) dbgs.push_back(std::move(f));
    else std::fprintf(stderr, "omdump: --dbg %s: %s; names from globals only\n", p.c_str(), err.c_str());
  }
  // Must come after the last push_back: a pointer taken inside the loops above would dangle once
  // dbgs reallocated.
  for (auto& f : dbgs) ro.dbgs.push_back(&f);
  std::string text, err;
  bool ok = dump_report(file, data, ro, text, err);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // ferror catches an fwrite that failed earlier even when the flush itself succeeds. A write
  // error is reported in preference to the dump's own error.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("cannot write the output");
  if (!ok) return fail(err);
  return 0;
}

int main(int argc, char** argv) {
  return run_tool("omdump", [&] { return tool_main(argc, argv); });
}
