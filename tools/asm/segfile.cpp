// The segment file images of assembled sections: the text and the binary
// form.
#include <cstdio>

#include "tools/omasm.h"
#include "vm/abi.h"

std::vector<std::vector<uint32_t>> section_words(const std::vector<AsmSection>& sections) {
  std::vector<std::vector<uint32_t>> v;
  for (auto& s : sections) v.push_back(s.words);
  return v;
}

std::string segment_text(const std::vector<std::vector<uint32_t>>& sections) {
  std::string out;
  char buf[16];
  for (auto& w : sections) {
    std::snprintf(buf, sizeof buf, "%08X\n", (unsigned)seg_text);
    out += buf;
    std::snprintf(buf, sizeof buf, "%08X\n", (unsigned)w.size());
    out += buf;
    for (size_t i = 0; i < w.size(); i++) {
      std::snprintf(buf, sizeof buf, "%08X", w[i]);
      out += buf;
      out += (i % 8 == 7 || i + 1 == w.size()) ? '\n' : ' ';
    }
  }
  return out;
}

std::string segment_binary(const std::vector<std::vector<uint32_t>>& sections) {
  std::string out;
  char buf[16];
  auto le = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) out += (char)((v >> (8 * i)) & 255);
  };
  for (auto& w : sections) {
    std::snprintf(buf, sizeof buf, "%08X\n", (unsigned)seg_binary);
    out += buf;
    le((uint32_t)w.size());
    for (uint32_t x : w) le(x);
    out += '\n';
  }
  return out;
}
