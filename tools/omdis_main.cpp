// omdis: shows a segment file as assembler source.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/omasm.h"
#include "tools/omdis.h"
#include "velmor_version.h"

// Reads a whole segment file into memory, splits it with read_segment and shows the sections as
// assembler source. Each stage must succeed before the next runs, so a malformed file gives a
// message and status 1 but no partial listing. The text is built completely before it goes to
// standard output or, with -o, to write_file_atomic.
static const char* usage_text =
    "usage: omdis [-o OUT] [--no-comments] FILE\n"
    "Shows the segment file FILE (text or binary sections) as omasm source:\n"
    "code with labels for its jump targets, switch tables, data and the\n"
    "global table. Assembling the output gives the same sections again.\n"
    "  -o OUT          write the listing to OUT instead of standard output\n"
    "  --no-comments   leave out the offset and byte comments\n"
    "  -h, --help      show this text\n"
    "  --version       show the version and the commit it was built from\n"
    "Exit status: 0 shown, 1 unreadable or malformed file, 2 bad command line.\n";

static int usage_error(const std::string& m) {
  std::fprintf(stderr, "omdis: %s\n%s", m.c_str(), usage_text);
  return 2;
}

int main(int argc, char** argv) {
  std::string in, out;
  DisOptions opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(usage_text, stdout);
      return 0;
    } else if (a == "--version") {
      return print_version("omdis");
    } else if (a == "-o") {
      if (i + 1 >= argc) return usage_error("-o needs a file name");
      out = argv[++i];
    } else if (a == "--no-comments") {
      opt.comments = false;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (in.empty()) {
      in = a;
    } else {
      return usage_error("more than one segment file");
    }
  }
  if (in.empty()) return usage_error("no segment file");
  // Binary mode keeps the raw bytes of binary sections intact on platforms where text mode
  // translates line ends.
  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "omdis: cannot open %s\n", in.c_str());
    return 1;
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  std::vector<std::vector<uint32_t>> sections;
  std::string err;
  if (!read_segment(ss.str(), sections, err)) {
    std::fprintf(stderr, "omdis: %s: %s\n", in.c_str(), err.c_str());
    return 1;
  }
  // read_segment succeeds on an empty file, because reaching the end between items is its normal
  // finish, so the lack of sections has to be caught here.
  if (sections.empty()) {
    std::fprintf(stderr, "omdis: %s: no section in the file\n", in.c_str());
    return 1;
  }
  // The heading starts with ";" so that it reads as a comment when the output is assembled again.
  std::string text = "; omdis " + in + "\n" + disassemble(sections, opt);
  if (out.empty()) {
    std::fputs(text.c_str(), stdout);
    // Flushing before the return lets a failed write of buffered text show in the exit status.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (!write_file_atomic(out, text, err)) {
    std::fprintf(stderr, "omdis: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
