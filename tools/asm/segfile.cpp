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

namespace {

// v as 8 upper-case hexadecimal digits.
void hex8(std::string& out, uint32_t v) {
  static const char digits[] = "0123456789ABCDEF";
  char b[8];
  for (int i = 7; i >= 0; i--, v >>= 4) b[i] = digits[v & 15];
  out.append(b, 8);
}

}  // namespace

std::string segment_text(const std::vector<std::vector<uint32_t>>& sections) {
  std::string out;
  size_t n = 0;
  for (auto& w : sections) n += 18 + 9 * w.size();
  out.reserve(n);
  for (auto& w : sections) {
    hex8(out, (uint32_t)seg_text);
    out += '\n';
    hex8(out, (uint32_t)w.size());
    out += '\n';
    for (size_t i = 0; i < w.size(); i++) {
      hex8(out, w[i]);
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
