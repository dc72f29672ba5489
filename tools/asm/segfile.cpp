// The segment file images of assembled sections: the text and the binary
// form.
#include <array>
#include <cstdio>

#include "tools/omasm.h"
#include "vm/abi.h"

std::vector<std::vector<uint32_t>> section_words(const std::vector<AsmSection>& sections) {
  std::vector<std::vector<uint32_t>> v;
  for (auto& s : sections) v.push_back(s.words);
  return v;
}

namespace {

// v as 8 upper-case hexadecimal digits at p, two digits a byte.
char* hex8(char* p, uint32_t v) {
  static const auto pairs = [] {
    std::array<char, 512> t{};
    const char* digits = "0123456789ABCDEF";
    for (int b = 0; b < 256; b++) t[2 * b] = digits[b >> 4], t[2 * b + 1] = digits[b & 15];
    return t;
  }();
  for (int i = 3; i >= 0; i--) {
    const char* d = &pairs[2 * ((v >> (8 * i)) & 255)];
    *p++ = d[0];
    *p++ = d[1];
  }
  return p;
}

}  // namespace

// Each word takes nine characters (eight digits and a space or line feed):
// the text is sized first and written in place.
std::string segment_text(const std::vector<std::vector<uint32_t>>& sections) {
  size_t n = 0;
  for (auto& w : sections) n += 18 + 9 * w.size();
  std::string out(n, '\0');
  char* p = out.data();
  for (auto& w : sections) {
    p = hex8(p, (uint32_t)seg_text);
    *p++ = '\n';
    p = hex8(p, (uint32_t)w.size());
    *p++ = '\n';
    for (size_t i = 0; i < w.size(); i++) {
      p = hex8(p, w[i]);
      *p++ = (i % 8 == 7 || i + 1 == w.size()) ? '\n' : ' ';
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
