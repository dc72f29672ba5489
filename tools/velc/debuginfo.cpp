// The debugging records of a compilation and the PROG.dbg text made of them.
#include "tools/velc/debuginfo.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/stamp.h"
#include "tools/asm/build.h"

namespace velc {

void DebugRecorder::fn_begin(omasm_build::Program& prog, omasm_build::Code& out, const std::string& name, int file,
                             int line) {
  Fn f;
  f.name = name;
  f.file = file;
  f.line = line;
  f.start = prog.new_mark();
  out.mark(f.start);
  fns.push_back(std::move(f));
  // The prologue is put after this mark: it counts as the function's line.
  lines.push_back({(uint32_t)fns.back().start, file, line});
  last_file = file;
  last_line = line;
}

void DebugRecorder::statement(omasm_build::Program& prog, omasm_build::Code& out, int file, int line) {
  if (fns.empty() || (file == last_file && line == last_line)) return;
  int m = prog.new_mark();
  out.mark(m);
  lines.push_back({(uint32_t)m, file, line});
  last_file = file;
  last_line = line;
}

void DebugRecorder::fn_end(omasm_build::Program& prog, omasm_build::Code& out) {
  if (fns.empty()) return;
  fns.back().end = prog.new_mark();
  out.mark(fns.back().end);
  last_file = last_line = -1;
}

DebugTable debug_table(DebugRecorder&& rec, const std::vector<int32_t>& mark_at,
                       const std::vector<std::string>& files) {
  DebugTable t;
  t.files = files;
  const int32_t* at_of = mark_at.data();
  const size_t n_at = mark_at.size();
  auto at = [&](int mark) -> int64_t { return mark >= 0 && (size_t)mark < n_at ? at_of[mark] : -1; };
  t.fns.reserve(rec.fns.size());
  for (auto& f : rec.fns) {
    int64_t s = at(f.start), e = at(f.end);
    if (s < 4 || e < s) continue;
    t.fns.push_back({std::move(f.name), f.file, f.line, (uint32_t)s, (uint32_t)e});
    t.code_end = std::max(t.code_end, (uint32_t)e);
  }
  // Marks are made in code order; several at one offset (a statement that
  // made no code) keep the last, and a line equal to the one before adds
  // nothing. The records are rewritten in place: n kept so far, never
  // more than those read.
  t.lines = std::move(rec.lines);
  DebugLine* b = t.lines.data();
  const size_t total = t.lines.size();
  size_t n = 0;
  bool sorted = true;
  for (size_t k = 0; k < total; k++) {
    const DebugLine l = b[k];
    int64_t a = at((int)l.at);
    if (a < 4) continue;
    if (n && b[n - 1].at == (uint32_t)a) n--;
    if (n) {
      if (b[n - 1].file == l.file && b[n - 1].line == l.line) continue;
      if (b[n - 1].at > (uint32_t)a) sorted = false;
    }
    b[n++] = {(uint32_t)a, l.file, l.line};
  }
  t.lines.resize(n);
  auto by_at = [](const auto& x, const auto& y) { return x.at < y.at; };
  if (!sorted) std::stable_sort(t.lines.begin(), t.lines.end(), by_at);
  return t;
}

namespace {

std::string hex16(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
}

// The four decimal digits of every number below 10000, and room to read
// four bytes from any place in it.
struct Digits4 {
  char d[40004] = {};
  constexpr Digits4() {
    for (int v = 0; v < 10000; v++) {
      d[4 * v] = (char)('0' + v / 1000);
      d[4 * v + 1] = (char)('0' + v / 100 % 10);
      d[4 * v + 2] = (char)('0' + v / 10 % 10);
      d[4 * v + 3] = (char)('0' + v % 10);
    }
  }
};
constexpr Digits4 digits4{};

// Writes v (below 10000) without leading zeros: four bytes are stored, of
// which as many as v has digits count (the rest is written over later).
[[gnu::always_inline]] inline char* put_short(char* p, uint32_t v) {
  int n = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : 4;
  std::memcpy(p, digits4.d + 4 * v + (4 - n), 4);
  return p + n;
}

// Writes the decimal digits of v and then c at p: the file has a few
// numbers for every statement of the program, so this is kept cheap (it
// may store up to four bytes past the end it returns).
[[gnu::always_inline]] inline char* put(char* p, uint32_t v, char c) {
  if (v < 10000) {
    p = put_short(p, v);
  } else if (v < 100000000) {
    p = put_short(p, v / 10000);
    std::memcpy(p, digits4.d + 4 * (v % 10000), 4);
    p += 4;
  } else {
    p = put_short(p, v / 100000000);
    uint32_t r = v % 100000000;
    std::memcpy(p, digits4.d + 4 * (r / 10000), 4);
    std::memcpy(p + 4, digits4.d + 4 * (r % 10000), 4);
    p += 8;
  }
  *p = c;
  return p + 1;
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
  s += "segment " + hex16(stamp64((const uint8_t*)segment.data(), segment.size())) + " " +
       std::to_string(segment.size()) + "\n";
  for (size_t k = 0; k < sections.size(); k++) {
    const auto& w = sections[k];
    // The code of the section, from its first instruction to the end of the
    // last function, as bytes in memory order.
    uint32_t end = k == 0 ? std::min<uint32_t>(t.code_end, (uint32_t)w.size() * 4) : 4;
    uint64_t h;
    if constexpr (std::endian::native == std::endian::little) {
      h = stamp64(reinterpret_cast<const uint8_t*>(w.data()) + 4, end > 4 ? end - 4 : 0);
    } else {
      std::vector<uint8_t> b(end > 4 ? end - 4 : 0);
      for (uint32_t i = 4; i < end; i++) b[i - 4] = (uint8_t)(w[i / 4] >> (8 * (i % 4)));
      h = stamp64(b.data(), b.size());
    }
    s += "section " + std::to_string(k + 1) + " " + std::to_string(w.size()) + " " + std::to_string(end) + " " +
         hex16(h) + "\n";
  }
  for (size_t k = 0; k < t.files.size(); k++) s += "file " + std::to_string(k) + " " + one_line(t.files[k]) + "\n";
  // The records are made in a buffer on the stack and appended to s a few
  // thousand bytes at a time: no room is cleared first, and no record is a
  // string of its own.
  s.reserve(s.size() + t.lines.size() * 14 + t.fns.size() * 40 + 64);
  char buf[4096];
  char* const full = buf + sizeof buf - 64;  // room enough for any record but a long name
  char* p = buf;
  auto flush = [&] {
    s.append(buf, (size_t)(p - buf));
    p = buf;
  };
  for (const auto& f : t.fns) {
    if (p > full) flush();
    p = put(p, "fn 1 ", 5);
    p = put(p, f.start, ' ');
    p = put(p, f.end, ' ');
    p = put(p, (uint32_t)f.file, ' ');
    p = put(p, (uint32_t)f.line, ' ');
    if (f.name.size() < 512 && p + f.name.size() <= buf + sizeof buf - 8) {
      p = put(p, f.name.data(), f.name.size());
    } else {
      flush();
      s.append(f.name);
    }
    *p++ = '\n';
  }
  // Lines come in runs of one file: "lines S FILE", then "AT LINE" records.
  int file = -1;
  for (const auto& l : t.lines) {
    if (p > full) flush();
    if (l.file != file) {
      p = put(p, "lines 1 ", 8);
      p = put(p, (uint32_t)l.file, '\n');
      file = l.file;
    }
    p = put(p, l.at, ' ');
    p = put(p, (uint32_t)l.line, '\n');
  }
  flush();
  s += "end\n";
  return s;
}

}  // namespace velc
