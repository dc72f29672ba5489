// Feeds arbitrary bytes to the disassembler as a segment file. Every
// section it reads is disassembled; the listing must assemble (each line
// stands for its own bytes, whatever the disassembler guessed), and give
// the section back word for word unless the listing says it cannot.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/omasm.h"
#include "tools/omdis.h"

namespace {

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) {
    std::fprintf(stderr, "omdis_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<uint32_t>> sections;
  std::string err;
  if (!read_segment(file, sections, err)) return 0;
  // A section holds no more words than the file has bytes.
  size_t total = 0;
  for (auto& s : sections) total += s.size();
  check(total <= size, "more words than the file holds");

  for (size_t i = 0; i < sections.size(); i++) {
    const auto& w = sections[i];
    if (w.empty()) continue;
    std::string dis = disassemble_section(w, (int)i + 1, DisOptions{size % 2 == 0});
    AsmResult r = assemble_source(dis, "dis.oms");
    check(r.ok, "the disassembly does not assemble", r.error_text() + dis);
    if (dis.find("reassembly") != std::string::npos || dis.find("outside the code") != std::string::npos)
      continue;
    check(r.sections.size() == 1 && r.sections[0].words == w, "the round trip changed a section", dis);
  }
  return 0;
}
