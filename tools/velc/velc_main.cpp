// velc: compiles a Vel program (one source file or several) into one
// segment file, or with -S into the assembler text that omasm turns into the
// same segment.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#endif

#include "base/outfile.h"
#include "tools/common/headerdir.h"
#include "tools/omasm.h"
#include "tools/velc/velc.h"
#include "velmor_version.h"

static const char* usage_text =
    "usage: velc [-o OUT] [-S] [-I DIR]... [--depfile FILE] [--stack-check G | --no-stack-check] FILE.vel...\n"
    "Compiles FILE.vel (Vel source) into a segment file; several files make one\n"
    "program, whose functions and exported statics every file may use.\n"
    "  -o OUT          output file (default: the first FILE without .vel, or FILE.oms with -S)\n"
    "  -S              write the assembler text instead of the segment file\n"
    "                  (without -S, OUT.dbg beside OUT gets the functions' names and\n"
    "                  the source lines, for the debugger, omdump and omprof)\n"
    "  -I DIR          search DIR for imports (after the importing file's directory)\n"
    "  --depfile FILE  write a make-style list of the files read, for build systems\n"
    "  --stack-check G every function checks its frame against global G, which holds\n"
    "                  the stack's last usable word address, and stops with BRK past it\n"
    "                  (the default for a program that imports resident.velh: G = 158)\n"
    "  --no-stack-check  no check, also for a program that imports resident.velh\n"
    "  -h, --help      show this text\n"
    "  --version       show the version and the commit velc was built from\n"
    "Imports are also looked for in the directories of VELHDRS (colon-separated)"
#ifdef VELC_DEFAULT_HDRS
    ",\nthen in " VELC_DEFAULT_HDRS " (resident.velh, kernel.velh)"
#endif
    ".\nExit status: 0 compiled, 1 errors.\n";

// The resident system's global that holds the running task's stack limit.
static const int kResidentStackLimit = 158;

static int usage_error(const std::string& m) {
  std::fprintf(stderr, "velc: error: %s\n%s", m.c_str(), usage_text);
  return 1;
}

// Every output goes through here: the tools' output routine (a regular file
// written whole through a temporary file and renamed, so a failed run leaves
// no partial file and an older output stays as it was; devices, FIFOs and
// links written as what they are).
static bool write_output(const std::string& path, const std::string& data, std::string& err) {
  err = write_outputs({OutputFile{path, data}}, std::vector<std::string>{});
  return err.empty();
}

static std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

#ifdef __GLIBC__
// A long source makes a compilation of some megabytes (the code
// generator's items above all), which the heap serves from its top. That
// room is made here once, at about what the compilation will take, and
// asked to be backed by large pages where the system offers them: it is
// then faulted in a few times instead of page by page.
static void prepare_heap(const std::string& source) {
  struct stat st;
  if (stat(source.c_str(), &st) != 0 || st.st_size < (1 << 18)) return;
  const size_t huge = 2u << 20;
  size_t bytes = std::min<size_t>((size_t)st.st_size * 16, 200u << 20);
  char* p = (char*)std::malloc(bytes);
  if (!p) return;
  uintptr_t from = ((uintptr_t)p + huge - 1) & ~(uintptr_t)(huge - 1);
  uintptr_t to = ((uintptr_t)p + bytes) & ~(uintptr_t)(huge - 1);
  if (to > from) madvise((void*)from, to - from, MADV_HUGEPAGE);
  std::free(p);
}
#endif

static std::string depquote(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == ' ' || c == '#' || c == '\\') o += '\\';
    if (c == '$') o += '$';
    o += c;
  }
  return o;
}

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A compilation makes a few large vectors one after another (the tokens,
  // then the items): served from the heap and kept there when freed, the
  // memory of one is used again for the next instead of being given back and
  // faulted in anew.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
  std::string in, out, dep;
  std::vector<std::string> sources;
  bool to_asm = false;
  velc::VelcOptions opt;
  // A program for the resident system checks every frame against the
  // running task's stack limit (global 158), so that a runaway recursion
  // ends its own task, not the machine.
  opt.resident_stack_check = kResidentStackLimit;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string& to) {
      if (i + 1 >= argc) return false;
      to = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      std::fputs(usage_text, stdout);
      return 0;
    } else if (a == "--version") {
      return print_version("velc");
    } else if (a == "-o") {
      if (!value(out)) return usage_error("-o needs a file name");
    } else if (a == "-S") {
      to_asm = true;
    } else if (a == "--depfile") {
      if (!value(dep)) return usage_error("--depfile needs a file name");
    } else if (a == "--stack-check") {
      std::string g;
      if (!value(g)) return usage_error("--stack-check needs a global number");
      char* end = nullptr;
      long n = std::strtol(g.c_str(), &end, 10);
      if (g.empty() || *end || n < 0 || n > 65535) return usage_error("--stack-check needs a global number 0..65535");
      opt.stack_check_global = (int)n;
    } else if (a == "--no-stack-check") {
      opt.stack_check_global = -1;
      opt.resident_stack_check = -1;
    } else if (a == "-I") {
      std::string d;
      if (!value(d)) return usage_error("-I needs a directory");
      opt.include_dirs.push_back(d);
    } else if (a.size() > 2 && a.compare(0, 2, "-I") == 0) {
      opt.include_dirs.push_back(a.substr(2));
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else {
      sources.push_back(a);
    }
  }
  if (!sources.empty()) in = sources[0];
  if (in.empty()) return usage_error("no source file");
  if (const char* hdrs = getenv("VELHDRS")) {
    std::string s = hdrs;
    size_t start = 0;
    while (start <= s.size()) {
      size_t colon = s.find(':', start);
      std::string dir = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) opt.include_dirs.push_back(dir);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // An installed velc finds the installed headers beside its data; one run
  // from the build folder finds the headers the build made.
#ifndef VELC_DEFAULT_HDRS
#define VELC_DEFAULT_HDRS ""
#endif
  if (std::string d = default_header_dir("resident.velh", VELC_DEFAULT_HDRS); !d.empty())
    opt.include_dirs.push_back(d);
  if (out.empty()) {
    if (in.size() <= 4 || in.compare(in.size() - 4, 4, ".vel") != 0 || in[in.size() - 5] == '/')
      return usage_error("cannot name the output after " + in + " (it does not end in .vel): give -o");
    out = in.substr(0, in.size() - 4) + (to_asm ? ".oms" : "");
  }

  opt.asm_text = to_asm;
#ifdef __GLIBC__
  prepare_heap(in);
#endif
  velc::VelcResult r = velc::velc_compile_files(sources, opt);
  std::fputs(r.message_text().c_str(), stderr);
  if (!r.ok) {
    int n = r.errors();
    if (n > 0) std::fprintf(stderr, "velc: %d error%s; %s not written\n", n, n == 1 ? "" : "s", out.c_str());
    return 1;
  }
  std::string cout_ = canonical(out);
  for (auto& f : r.files) {
    if (canonical(f) == cout_ || (!dep.empty() && canonical(f) == canonical(dep))) {
      std::fprintf(stderr, "velc: error: the output would overwrite the input %s\n", f.c_str());
      return 1;
    }
  }
  for (const std::string* f : {&out, &dep}) {
    if (f->empty()) continue;
    size_t slash = f->rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : f->substr(0, slash);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "velc: error: cannot write %s: there is no directory %s\n", f->c_str(), dir.c_str());
      return 1;
    }
  }
  std::string data = to_asm ? r.asm_text : segment_text(r.sections);
  std::string err;
  // The names and lines go into OUT.dbg beside a segment file (not beside
  // a device or a pipe, which has no "beside"). The texts are moved, not
  // copied, into the list of files to write.
  std::string dbg;
  struct stat ost;
  bool with_dbg = !to_asm && (stat(out.c_str(), &ost) != 0 || S_ISREG(ost.st_mode));
  if (with_dbg) dbg = velc::debug_file_text(r.debug, r.sections, data);
  std::vector<OutputFile> outs;
  outs.reserve(2);
  outs.push_back(OutputFile{out, std::move(data)});
  if (with_dbg) outs.push_back(OutputFile{out + ".dbg", std::move(dbg)});
  err = write_outputs(outs, r.files);
  if (!err.empty()) {
    std::fprintf(stderr, "velc: error: %s\n", err.c_str());
    return 1;
  }
  if (!dep.empty()) {
    std::string d = depquote(out) + ":";
    for (auto& f : r.files) d += " " + depquote(f);
    d += "\n";
    if (!write_output(dep, d, err)) {
      std::fprintf(stderr, "velc: error: %s\n", err.c_str());
      return 1;
    }
  }
  // Everything is written: the compilation's memory is left to the system
  // rather than freed piece by piece.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
