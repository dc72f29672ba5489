// The debugging records of a compilation and the PROG.dbg text made of them.
#include "tools/velc/debuginfo.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "tools/asm/build.h"

namespace velc {

uint64_t debug_hash(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t c;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&c, p + i, 8);
    } else {
      c = 0;
      for (int k = 0; k < 8; k++) c |= (uint64_t)p[i + (size_t)k] << (8 * k);
    }
    h = (h ^ c) * 0x100000001b3ull;
  }
  if (i < n) {
    uint64_t c = 0;
    for (size_t k = 0; i + k < n; k++) c |= (uint64_t)p[i + k] << (8 * k);
    h = (h ^ c) * 0x100000001b3ull;
  }
  return (h ^ n) * 0x100000001b3ull;
}

void DebugRecorder::fn_begin(omasm_build::Program& prog, omasm_build::Code& out, const std::string& name, int file,
                             int line) {
  Fn f;
  f.name = name;
  f.file = file;
  f.line = line;
  f.start = prog.new_mark();
  out.label(f.start);
  fns.push_back(std::move(f));
  // The prologue is put after this mark: it counts as the function's line.
  lines.push_back({fns.back().start, file, line});
  last_file = file;
  last_line = line;
}

void DebugRecorder::statement(omasm_build::Program& prog, omasm_build::Code& out, int file, int line) {
  if (fns.empty() || (file == last_file && line == last_line)) return;
  int m = prog.new_mark();
  out.label(m);
  lines.push_back({m, file, line});
  last_file = file;
  last_line = line;
}

void DebugRecorder::fn_end(omasm_build::Program& prog, omasm_build::Code& out) {
  if (fns.empty()) return;
  fns.back().end = prog.new_mark();
  out.label(fns.back().end);
  last_file = last_line = -1;
}

DebugTable debug_table(const DebugRecorder& rec, const std::vector<int32_t>& label_at,
                       const std::vector<std::string>& files) {
  DebugTable t;
  t.files = files;
  auto at = [&](int mark) -> int64_t {
    return mark >= 0 && (size_t)mark < label_at.size() ? label_at[(size_t)mark] : -1;
  };
  for (const auto& f : rec.fns) {
    int64_t s = at(f.start), e = at(f.end);
    if (s < 4 || e < s) continue;
    t.fns.push_back({f.name, f.file, f.line, (uint32_t)s, (uint32_t)e});
    t.code_end = std::max(t.code_end, (uint32_t)e);
  }
  // Marks are made in code order; several at one offset (a statement that
  // made no code) keep the last, and a line equal to the one before adds
  // nothing.
  for (const auto& l : rec.lines) {
    int64_t a = at(l.mark);
    if (a < 4) continue;
    if (!t.lines.empty() && t.lines.back().at == (uint32_t)a) t.lines.pop_back();
    if (!t.lines.empty() && t.lines.back().file == l.file && t.lines.back().line == l.line) continue;
    t.lines.push_back({(uint32_t)a, l.file, l.line});
  }
  auto by_at = [](const auto& x, const auto& y) { return x.at < y.at; };
  if (!std::is_sorted(t.lines.begin(), t.lines.end(), by_at)) std::stable_sort(t.lines.begin(), t.lines.end(), by_at);
  return t;
}

namespace {

std::string hex16(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

// Writes the decimal digits of v and then c at p: the file has a few
// numbers for every statement of the program, so this is kept cheap.
char* put(char* p, uint32_t v, char c) {
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  int n = 1;
  for (uint32_t x = v; x >= 10; x /= 10) n++;
  char* end = p + n;
  char* q = end;
  while (v >= 100) {
    uint32_t r = v % 100;
    v /= 100;
    q -= 2;
    q[0] = pairs[2 * r];
    q[1] = pairs[2 * r + 1];
  }
  if (v >= 10) {
    q -= 2;
    q[0] = pairs[2 * v];
    q[1] = pairs[2 * v + 1];
  } else {
    *--q = (char)('0' + v);
  }
  *end = c;
  return end + 1;
}

char* put(char* p, const char* text, size_t n) {
  std::memcpy(p, text, n);
  return p + n;
}

// A file name on one line: the bytes that could end or break the line are
// replaced.
std::string one_line(const std::string& s) {
  std::string o = s.substr(0, 1024);
  for (char& c : o)
    if ((unsigned char)c < 32 || c == 127) c = '?';
  return o;
}

}  // namespace

std::string debug_file_text(const DebugTable& t, const std::vector<std::vector<uint32_t>>& sections,
                            const std::string& segment) {
  std::string s = "velmor-dbg 1\n";
  s += "segment " + hex16(debug_hash((const uint8_t*)segment.data(), segment.size())) + " " +
       std::to_string(segment.size()) + "\n";
  for (size_t k = 0; k < sections.size(); k++) {
    const auto& w = sections[k];
    // The code of the section, from its first instruction to the end of the
    // last function, as bytes in memory order.
    uint32_t end = k == 0 ? std::min<uint32_t>(t.code_end, (uint32_t)w.size() * 4) : 4;
    uint64_t h;
    if constexpr (std::endian::native == std::endian::little) {
      h = debug_hash(reinterpret_cast<const uint8_t*>(w.data()) + 4, end > 4 ? end - 4 : 0);
    } else {
      std::vector<uint8_t> b(end > 4 ? end - 4 : 0);
      for (uint32_t i = 4; i < end; i++) b[i - 4] = (uint8_t)(w[i / 4] >> (8 * (i % 4)));
      h = debug_hash(b.data(), b.size());
    }
    s += "section " + std::to_string(k + 1) + " " + std::to_string(w.size()) + " " + std::to_string(end) + " " +
         hex16(h) + "\n";
  }
  for (size_t k = 0; k < t.files.size(); k++) s += "file " + std::to_string(k) + " " + one_line(t.files[k]) + "\n";
  // The records are written into room sized for the longest numbers.
  size_t room = 0;
  for (size_t k = 0; k < t.lines.size(); k++)
    room += 22 + (k == 0 || t.lines[k].file != t.lines[k - 1].file ? 20 : 0);
  for (const auto& f : t.fns) room += 5 + 4 * 11 + f.name.size() + 1;
  size_t at = s.size();
  s.resize(at + room);
  char* p = s.data() + at;
  for (const auto& f : t.fns) {
    p = put(p, "fn 1 ", 5);
    p = put(p, f.start, ' ');
    p = put(p, f.end, ' ');
    p = put(p, (uint32_t)f.file, ' ');
    p = put(p, (uint32_t)f.line, ' ');
    p = put(p, f.name.data(), f.name.size());
    *p++ = '\n';
  }
  // Lines come in runs of one file: "lines S FILE", then "AT LINE" records.
  int file = -1;
  for (const auto& l : t.lines) {
    if (l.file != file) {
      p = put(p, "lines 1 ", 8);
      p = put(p, (uint32_t)l.file, '\n');
      file = l.file;
    }
    p = put(p, l.at, ' ');
    p = put(p, (uint32_t)l.line, '\n');
  }
  s.resize((size_t)(p - s.data()));
  s += "end\n";
  return s;
}

}  // namespace velc
