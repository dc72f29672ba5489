// Feeds arbitrary bytes to the Vel compiler as a source file (with one
// importable header and the input itself importable under a second name, so
// that imports and cycles are reached). Besides the sanitizers it checks
// what the compiler promises: it ends, an accepted program's assembler text
// assembles to the very sections it returned, and a rejected program has
// at least one error and no sections.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/omasm.h"
#include "tools/velc/velc.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "velc_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string src(reinterpret_cast<const char*>(data), size);
  velc::VelcOptions opt;
  opt.read_file = [&src](const std::string& path, std::string& text) {
    if (path == "f.vel" || path == "self.vel") {
      text = src;
      return true;
    }
    if (path == "h.velh") {
      text = "global writef = 39, start = 2;\nconst LIMIT = 255, GLOBAL_MAX = 1000;\nstatic shared = [1, \"s\"];\n";
      return true;
    }
    return false;
  };
  velc::VelcResult r = velc::velc_compile_file("f.vel", opt);
  if (r.ok) {
    check(r.errors() == 0, "accepted with errors");
    AsmResult a = assemble_source(r.asm_text, "f.vel.oms");
    check(a.ok, "the assembler text does not assemble");
    check(section_words(a.sections) == r.sections, "the assembler text makes other sections");
  } else {
    check(r.sections.empty(), "rejected, yet sections");
    check(r.errors() > 0, "rejected without an error");
    for (auto& m : r.messages) check(!m.str().empty(), "an empty message");
  }
  return 0;
}
