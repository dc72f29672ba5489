// Helpers for the Vel compiler tests: compile Vel source in memory (with a
// small prelude of output routines), load the segment into a fresh test
// machine, call main and collect what it wrote, on either interpreter build.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/segload.h"
#include "tests/support/test_machine.h"
#include "tools/omasm.h"
#include "tools/velc/velc.h"

// The compiler's interface by the short names the tests use.
using velc::VelcMessage;
using velc::VelcOptions;
using velc::VelcResult;
using velc::velc_compile_file;
using velc::velc_compile_source;

// Imported by every test program: main is global 200; out(x) records a
// number, outc(c) a character, outs(s) a string's characters.
inline const char* kPrelude = R"(
global main = 200;
global outv = 250, outn = 251, outk = 252;
fn out(x) { outv[outn] = x; outk[outn] = 0; outn += 1; }
fn outc(c) { outv[outn] = c; outk[outn] = 1; outn += 1; }
fn outs(s) { for i in 1..byte(s, 0) + 1 { outc(byte(s, i)); } }
)";

// Options whose file reader serves the prelude and the given files from memory.
inline VelcOptions mem_options(const std::map<std::string, std::string>& files = {}) {
  VelcOptions o;
  o.read_file = [files](const std::string& path, std::string& text) {
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (base == "t.velh") {
      text = kPrelude;
      return true;
    }
    auto it = files.find(path);
    if (it == files.end()) it = files.find(base);
    if (it == files.end()) return false;
    text = it->second;
    return true;
  };
  return o;
}

struct VelRun {
  bool compiled = false;
  std::string messages;  // the compiler's messages
  int32_t code = 0;      // main's result, or the machine's stop code
  bool returned = false; // main returned (rather than the machine stopping)
  std::string out;       // numbers as "n ", characters as themselves
};

// Runs a compiled program's main (global 200) with the first argument arg.
// The supervised build gets an instruction budget, so a runaway program
// stops with code 3 instead of hanging the test.
inline VelRun run_sections(const std::vector<std::vector<uint32_t>>& sections, bool supervised, word arg = 0,
                           std::function<void(word* G, word stack)> setup = nullptr) {
  VelRun r;
  r.compiled = true;
  TestMachine tm(120000);
  EXPECT_NE(getvec(4100), 0);  // keep the machine's fixed words out of the allocator's way
  std::string text = segment_text(sections);
  FILE* f = fmemopen(text.data(), text.size(), "rb");
  word seg = loadsegfp(f);
  std::fclose(f);
  EXPECT_NE(seg, 0);
  if (!seg || globin(seg, tm.glob) != seg) return r;
  word outv = getvec(4000), outk = getvec(4000), stack = getvec(40000);
  word* G = W + tm.glob;
  G[250] = outv;
  G[251] = 0;
  G[252] = outk;
  // The caller: main's frame returns to a stub that stops the machine with
  // main's result (SP4; L0; SYS in the caller's frame).
  word stub = getvec(4);
  uint8_t* sb = (uint8_t*)(W + stub);
  sb[0] = 164;  // SP4
  sb[1] = 16;   // L0
  sb[2] = 145;  // SYS
  if (setup) setup(G, stack);
  word p = stack + 10;
  W[stack + 4] = 0x5EED;
  W[p + 0] = stack * 4;
  W[p + 1] = stub * 4;
  W[p + 2] = G[200];
  W[p + 3] = arg;
  tm.set_regs(arg, 0, 0, p, tm.glob, 0, G[200], supervised ? 200000000 : -1);
  int32_t rc = tm.run(supervised);
  word pc = tm.PC();
  r.returned = rc == W[stack + 4] && pc == stub * 4 + 3;
  r.code = rc;
  for (word i = 0; i < G[251] && i < 4000; i++) {
    if (W[outk + i]) r.out += (char)W[outv + i];
    else r.out += std::to_string((int32_t)W[outv + i]) + " ";
  }
  return r;
}

// Compiles src (with the prelude imported on its first line, so that line
// numbers stay those of src) and runs it.
inline VelRun run_vel(const std::string& src, bool supervised, word arg = 0,
                      const std::map<std::string, std::string>& files = {}) {
  VelcResult c = velc_compile_source("import \"t.velh\"; " + src, "t.vel", mem_options(files));
  if (!c.ok) {
    VelRun r;
    r.messages = c.message_text();
    return r;
  }
  VelRun r = run_sections(c.sections, supervised, arg);
  r.messages = c.message_text();
  return r;
}

// The compiler's messages for src (no prelude).
inline std::string vel_messages(const std::string& src, const std::map<std::string, std::string>& files = {}) {
  VelcResult c = velc_compile_source(src, "t.vel", mem_options(files));
  return c.message_text();
}
