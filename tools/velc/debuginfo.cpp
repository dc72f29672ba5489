// The debugging records of a compilation and the PROG.dbg text made of them.
#include "tools/velc/debuginfo.h"

#include <algorithm>
#include <cstdio>

#include "tools/asm/build.h"

namespace velc {

uint64_t debug_hash(const uint8_t* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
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
  std::stable_sort(t.lines.begin(), t.lines.end(), [](const auto& x, const auto& y) { return x.at < y.at; });
  return t;
}

namespace {

std::string hex16(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%016llx", (unsigned long long)v);
  return b;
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
    std::vector<uint8_t> b;
    b.reserve(end);
    for (uint32_t i = 4; i < end; i++) b.push_back((uint8_t)(w[i / 4] >> (8 * (i % 4))));
    s += "section " + std::to_string(k + 1) + " " + std::to_string(w.size()) + " " + std::to_string(end) + " " +
         hex16(debug_hash(b.data(), b.size())) + "\n";
  }
  for (size_t k = 0; k < t.files.size(); k++) s += "file " + std::to_string(k) + " " + one_line(t.files[k]) + "\n";
  for (const auto& f : t.fns)
    s += "fn 1 " + std::to_string(f.start) + " " + std::to_string(f.end) + " " + std::to_string(f.file) + " " +
         std::to_string(f.line) + " " + f.name + "\n";
  for (const auto& l : t.lines)
    s += "line 1 " + std::to_string(l.at) + " " + std::to_string(l.file) + " " + std::to_string(l.line) + "\n";
  s += "end\n";
  return s;
}

}  // namespace velc
