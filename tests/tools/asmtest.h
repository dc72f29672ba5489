// Helpers for the assembler tests: assemble snippets, look at the bytes of
// a section's code, load assembled segments into a test machine through the
// segment loader, and run them on both interpreter builds.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/segload.h"
#include "services/syscalls.h"
#include "tests/support/codebuilder.h"
#include "tests/support/tempdir.h"
#include "tools/omasm.h"
#include "tools/omdis.h"

// Assembles src and fails the test (with the messages) when it has errors.
inline AsmResult asm_ok(const std::string& src, const AsmOptions& opt = {}) {
  AsmResult r = assemble_source(src, "t.oms", opt);
  EXPECT_TRUE(r.ok) << r.error_text() << "in:\n" << src;
  return r;
}

// The bytes of a section from byte 0 (w[0] included).
inline std::vector<uint8_t> section_bytes(const std::vector<uint32_t>& w) {
  std::vector<uint8_t> b;
  for (uint32_t x : w)
    for (int k = 0; k < 4; k++) b.push_back((uint8_t)(x >> (8 * k)));
  return b;
}

// Word index where the global table starts (its leading 0), read backwards
// from the end as the loader does; w.size() when there is none.
inline size_t table_start(const std::vector<uint32_t>& w) {
  if (w.size() < 3) return w.size();
  for (size_t j = w.size() - 2; j >= 1; j -= 2) {
    if (w[j] == 0) return j;
    if (j < 3) break;
  }
  return w.size();
}

// The code and data bytes of a section: from byte 4 to the global table.
inline std::vector<uint8_t> code_bytes(const std::vector<uint32_t>& w) {
  auto b = section_bytes(w);
  size_t end = 4 * table_start(w);
  return std::vector<uint8_t>(b.begin() + 4, b.begin() + (long)end);
}

// The code bytes of the first section of src; empty (and a failure) on errors.
inline std::vector<uint8_t> code_of(const std::string& src) {
  AsmResult r = asm_ok(src);
  if (!r.ok || r.sections.empty()) return {};
  return code_bytes(r.sections[0].words);
}

// The expected code bytes padded with zeros to a whole word, as a section
// pads its code before the global table.
inline std::vector<uint8_t> padded(std::vector<uint8_t> v) {
  while (v.size() % 4) v.push_back(0);
  return v;
}

// Assembles, loads (text segment through fmemopen and loadsegfp) and links
// into a fresh test machine.
struct Loaded {
  TestMachine tm;
  word seg = 0;
  std::vector<word> sect;  // vector of each section
  AsmResult r;

  explicit Loaded(const std::string& src, word mupb = 200000) : tm(mupb) {
    // Keep the test machine's fixed words (register block, frame, globals)
    // out of the allocator's way.
    EXPECT_NE(getvec(4100), 0);
    set_syscall_handler(dosys);
    r = asm_ok(src);
    if (!r.ok) return;
    std::string text = segment_text(section_words(r.sections));
    FILE* f = fmemopen(text.data(), text.size(), "rb");
    seg = loadsegfp(f);
    std::fclose(f);
    EXPECT_NE(seg, 0);
    if (!seg) return;
    EXPECT_EQ(globin(seg, tm.glob), seg);
    for (word s = seg; s; s = W[s]) sect.push_back(s);
  }
  // Run-time byte address of a label of section i.
  word addr(const std::string& label, size_t i = 0) {
    EXPECT_TRUE(r.sections.at(i).labels.count(label)) << label;
    return 4 * (sect.at(i) + 1) + (word)r.sections.at(i).labels[label];
  }
  // Runs from the label start with A = a, on the chosen build; returns the
  // result code.
  int32_t run(const std::string& start, bool supervised, word a = 0) {
    tm.set_regs(a, 0, 0, tm.frame, tm.glob, 0, addr(start), -1);
    return tm.run(supervised);
  }
};

using testsupport::TempDir;
