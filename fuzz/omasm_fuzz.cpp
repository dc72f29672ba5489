// Feeds arbitrary text to the assembler. The part of the input after the
// first NUL byte becomes the file "inc.oms", which the source may include
// (any other include is missing). Besides the sanitizers it checks what the
// assembler promises about its output: both segment file forms read back to
// the same words, and the disassembly of every section assembles again to
// the same words unless the disassembler itself says it cannot.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/omasm.h"
#include "tools/omdis.h"

namespace {

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) {
    std::fprintf(stderr, "omasm_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t nul = all.find('\0');
  std::string src = all.substr(0, nul);
  std::string inc = nul == std::string::npos ? "" : all.substr(nul + 1);

  AsmOptions opt;
  opt.listing = size % 2 == 1;
  opt.read_file = [&](const std::string& path, std::string& text) {
    if (nul == std::string::npos) return false;
    if (path != "inc.oms" && path.size() < 8) return false;
    if (path != "inc.oms" && path.compare(path.size() - 8, 8, "/inc.oms") != 0) return false;
    text = inc;
    return true;
  };
  AsmResult r = assemble_source(src, "fuzz.oms", opt);
  check(r.ok == r.errors.empty(), "ok does not match the error list", r.error_text());
  if (!r.ok) return 0;

  auto words = section_words(r.sections);
  std::vector<std::vector<uint32_t>> back;
  std::string err;
  check(read_segment(segment_text(words), back, err) && back == words, "text segment does not read back", err);
  check(read_segment(segment_binary(words), back, err) && back == words, "binary segment does not read back", err);

  for (size_t i = 0; i < words.size(); i++) {
    const auto& w = words[i];
    std::string dis = disassemble_section(w, (int)i + 1);
    AsmResult again = assemble_source(dis, "dis.oms");
    check(again.ok, "the disassembly does not assemble", again.error_text() + dis);
    if (dis.find("reassembly") != std::string::npos || dis.find("outside the code") != std::string::npos)
      continue;
    check(again.sections.size() == 1 && again.sections[0].words == w, "the round trip changed a section", dis);
  }
  return 0;
}
