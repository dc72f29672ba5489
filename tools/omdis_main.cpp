// omdis: shows a segment file as assembler source.
#include <cstdio>
#include <string>

#include "base/outfile.h"
#include "tools/common/infile.h"
#include "tools/common/toolmain.h"
#include "tools/omasm.h"
#include "tools/omdis.h"
#include "velmor_version.h"

// Turns one segment file into assembler text: tool_main parses the options, reads the file's
// bytes, splits them with read_segment and has disassemble build the whole listing in memory
// before anything is written. A file that cannot be read or split therefore leaves no partial
// listing. A bad command line ends with status 2, a later failure with status 1, after a message
// on standard error.
static const char* usage_text =
    "usage: omdis [-o OUT] [--no-comments] [--break-links] FILE\n"
    "Shows the segment file FILE (text or binary sections) as omasm source:\n"
    "code with labels for its jump targets, switch tables, data and the\n"
    "global table. Assembling the output gives the same sections again.\n"
    "  -o OUT          write the listing to OUT instead of standard output\n"
    "  --no-comments   leave out the offset and byte comments\n"
    "  --break-links   replace an output file that has other hard links (they keep\n"
    "                  the old contents) instead of refusing\n"
    "  -h, --help      show this text\n"
    "  --version       show the version and the commit it was built from\n"
    "Exit status: 0 shown, 1 unreadable or malformed file, 2 bad command line.\n";

static int usage_error(const std::string& m) {
  std::fprintf(stderr, "omdis: %s\n%s", m.c_str(), usage_text);
  return 2;
}

static int tool_main(int argc, char** argv) {
  std::string in, out;
  DisOptions opt;
  OutputOptions oopt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Acts at once: arguments after it are not looked at, while a bad one before it has already
    // ended the run with status 2.
    if (a == "-h" || a == "--help") {
      std::string e = write_stdout(usage_text);
      if (!e.empty()) std::fprintf(stderr, "omdis: %s\n", e.c_str());
      return e.empty() ? 0 : 1;
    } else if (a == "--version") {
      return print_version("omdis");
    } else if (a == "-o") {
      if (i + 1 >= argc) return usage_error("-o needs a file name");
      // Takes the next argument whatever it looks like, so "-o --no-comments" names a file; with
      // several -o the last wins.
      out = argv[++i];
    } else if (a == "--break-links") {
      oopt.break_links = true;
    } else if (a == "--no-comments") {
      opt.comments = false;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not get here, as the test asks for two characters; it counts as the file
      // name.
      return usage_error("unknown option " + a);
    } else if (in.empty()) {
      in = a;
    } else {
      return usage_error("more than one segment file");
    }
  }
  if (in.empty()) return usage_error("no segment file");
  std::string data;
  std::string err = read_input(in, data);
  if (!err.empty()) {
    std::fprintf(stderr, "omdis: cannot read %s\n", err.c_str());
    return 1;
  }
  std::vector<std::vector<uint32_t>> sections;
  if (!read_segment(data, sections, err)) {
    std::fprintf(stderr, "omdis: %s: %s\n", in.c_str(), err.c_str());
    return 1;
  }
  // read_segment also succeeds on an empty file or one holding only skipped items, which would
  // give an empty listing.
  if (sections.empty()) {
    std::fprintf(stderr, "omdis: %s: no section in the file\n", in.c_str());
    return 1;
  }
  std::string text = "; omdis " + in + "\n" + disassemble(sections, opt);
  if (out.empty()) err = write_stdout(text);
  else err = write_output(out, text, {in}, oopt);
  if (!err.empty()) {
    std::fprintf(stderr, "omdis: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  return run_tool("omdis", [&] { return tool_main(argc, argv); });
}
