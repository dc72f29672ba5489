// omasm: assembles one source file into one segment file.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/outfile.h"
#include "tools/common/headerdir.h"
#include "tools/common/toolmain.h"
#include "tools/omasm.h"
#include "velmor_version.h"

#ifndef OMASM_DEFAULT_INCS
// Used when the build names no directory. default_header_dir() returns it as the fallback when it
// finds no installed headers beside the program.
#define OMASM_DEFAULT_INCS ""
#endif

// Printed on standard output by --help and on standard error by usage_error(). The defaults and
// exit statuses it states must be kept in step with tool_main().
static const char* usage_text =
    "usage: omasm [-o OUT] [-l LISTING] [--binary] [-I DIR]... [--depfile FILE]\n"
    "             [--break-links] FILE\n"
    "Assembles FILE (Ombra assembler source, usually FILE.oms) into a segment file.\n"
    "  -o OUT          output file (default: FILE without its extension)\n"
    "  -l LISTING      also write a listing: offsets, bytes and source lines\n"
    "  --binary        write binary sections (type BB8) instead of text (type 3E8)\n"
    "  -I DIR          search DIR for .include files (after the including file's directory)\n"
    "  --depfile FILE  write a make-style list of the files read, for build systems\n"
    "  --break-links   replace an output file that has other hard links (they keep\n"
    "                  the old contents) instead of refusing\n"
    "  -h, --help      show this text\n"
    "  --version       show the version and the commit it was built from\n"
    ".include files are last looked for among the resident system's headers\n"
    "(resident.oms, kernel.oms): the installed ones, or those of the source tree\n"
    "this omasm was built from.\n"
    "Exit status: 0 assembled, 1 errors in the source or files, 2 bad command line.\n";

// Returns the status so that a caller can report and leave in one statement; 2 keeps a bad command
// line apart from failures in the source or files, which give 1.
static int usage_error(const std::string& m) {
  std::fprintf(stderr, "omasm: %s\n%s", m.c_str(), usage_text);
  return 2;
}

static std::string depquote(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == ' ' || c == '#' || c == '\\') o += '\\';
    if (c == '$') o += '$';
    o += c;
  }
  return o;
}

// Reads the command line, checks the output names, assembles, and hands all output files to a
// single write_outputs() call at the end, so an error in the source leaves no listing or
// dependency file either.
static int tool_main(int argc, char** argv) {
  std::string in, out, lst, dep;
  bool binary = false;
  AsmOptions opt;
  OutputOptions oopt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again. The value is taken even when it starts with "-": "-o -l" names the output "-l".
    auto value = [&](std::string& to) {
      if (i + 1 >= argc) return false;
      to = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::string e = write_stdout(usage_text);
      if (!e.empty()) std::fprintf(stderr, "omasm: %s\n", e.c_str());
      return e.empty() ? 0 : 1;
    } else if (a == "--version") {
      return print_version("omasm");
    } else if (a == "-o") {
      if (!value(out)) return usage_error("-o needs a file name");
    } else if (a == "-l") {
      if (!value(lst)) return usage_error("-l needs a file name");
    } else if (a == "--depfile") {
      if (!value(dep)) return usage_error("--depfile needs a file name");
    } else if (a == "-I") {
      std::string d;
      if (!value(d)) return usage_error("-I needs a directory");
      opt.include_dirs.push_back(d);
    } else if (a.size() > 2 && a.compare(0, 2, "-I") == 0) {
      // The joined form: "-Iinc" adds "inc". A bare -I was handled by the branch above.
      opt.include_dirs.push_back(a.substr(2));
    } else if (a == "--break-links") {
      oopt.break_links = true;
    } else if (a == "--binary") {
      binary = true;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here but counts as the source name. A source whose name starts
      // with "-" has to be given with a path, as in "./-x.oms".
      return usage_error("unknown option " + a);
    } else if (in.empty()) {
      in = a;
    } else {
      return usage_error("more than one source file");
    }
  }
  if (in.empty()) return usage_error("no source file");
  // Last, the resident system's headers (resident.oms, kernel.oms).
  if (std::string d = default_header_dir("resident.oms", OMASM_DEFAULT_INCS); !d.empty())
    opt.include_dirs.push_back(d);
  if (out.empty()) {
    size_t slash = in.rfind('/');
    size_t dot = in.rfind('.');
    // The dot must lie in the last path component and not begin it: "src/a.b.oms" gives "src/a.b",
    // while "dir.d/prog" and "src/.oms" are refused. Without a slash, slash + 1 wraps to 0, so
    // ".oms" is refused too.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
      return usage_error("cannot name the output after " + in + " (it has no extension): give -o");
    out = in.substr(0, dot);
  }
  std::vector<std::string> outs{out};
  if (!lst.empty()) outs.push_back(lst);
  if (!dep.empty()) outs.push_back(dep);
  // Done before assembling, when only the main source is known as an input. The included files are
  // known afterwards, and write_outputs() gets the full list.
  std::string err = check_outputs(outs, {in});
  if (!err.empty()) {
    std::fprintf(stderr, "omasm: %s\n", err.c_str());
    return 1;
  }
  opt.listing = !lst.empty();

  AsmResult r = assemble_file(in, opt);
  if (!r.ok) {
    std::fputs(r.error_text().c_str(), stderr);
    std::fprintf(stderr, "omasm: %zu error%s; %s not written\n", r.errors.size(), r.errors.size() == 1 ? "" : "s",
                 out.c_str());
    return 1;
  }
  auto words = section_words(r.sections);
  std::vector<OutputFile> files{{out, binary ? segment_binary(words) : segment_text(words)}};
  if (!lst.empty()) files.push_back({lst, r.listing});
  if (!dep.empty()) {
    // One rule with the segment file as its target: "prog: prog.oms defs.oms". The listing is not
    // named as a target.
    std::string d = depquote(out) + ":";
    for (auto& f : r.files) {
      d += ' ';
      d += depquote(f);
    }
    d += "\n";
    files.push_back({dep, d});
  }
  // Every file read (the source and its includes) is an input no output may be.
  err = write_outputs(files, r.files, oopt);
  if (!err.empty()) {
    std::fprintf(stderr, "omasm: %s\n", err.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  // An escaping exception ends with status 1, like an error in the source.
  return run_tool("omasm", [&] { return tool_main(argc, argv); });
}
