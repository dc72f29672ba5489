// The profile: the tally counts of every code byte address, with the code
// they count. Sections unloaded during the run (a program started with run)
// are saved with their counts when they go, and their counts cleared, so
// that code loaded later at the same addresses counts afresh.
//
// File (text): "velmor profile 1", "memupb N", then for each section
// "section VEC LEN live|unloaded NAME", its LEN words as "words" lines of
// hexadecimal numbers, and its counts as "count PC N"; then the boot global
// vector as "global N VALUE" (unset globals left out), the counts at no
// section as "outside PC N", and "end".
#include <cstdio>
#include <string>
#include <vector>

#include "base/outfile.h"
#include "debugger/state.h"
#include "vm/interp.h"

namespace vdb {

namespace {

// The records of the sections unloaded so far, kept until the profile is
// written.
struct Profile {
  std::string saved;
  void reset() { saved.clear(); }
};
Profile prof;

void section_record(std::string& out, word vec, const std::string& name, bool live) {
  word len = W[vec + 1];
  char b[128];
  std::snprintf(b, sizeof b, "section %d %d %s ", vec, len, live ? "live" : "unloaded");
  out += b;
  for (char c : name) out += (c == '\n' || c == '\r') ? '?' : c;
  out += "\n";
  for (word i = 0; i < len; i++) {
    if (i % 8 == 0) out += i ? "\nwords" : "words";
    std::snprintf(b, sizeof b, " %X", (uword)W[vec + 1 + i]);
    out += b;
  }
  out += "\n";
  int64_t lo = ((int64_t)vec + 1) * 4, hi = ((int64_t)vec + 1 + len) * 4;
  for (int64_t pc = lo; pc < hi && pc < tallylim; pc++) {
    if (pc <= 0 || pc > tallyupb || tallyv[pc] == 0) continue;
    std::snprintf(b, sizeof b, "count %lld %u\n", (long long)pc, (uword)tallyv[pc]);
    out += b;
    if (!live) tallyv[pc] = 0;
  }
}

void unloading(word vec, const std::string& name) { section_record(prof.saved, vec, name, false); }

}  // namespace

void prof_begin() {
  prof.reset();
  section_unloading = unloading;
  // Counting from the first instruction: words 1..tallyupb start at 0.
  tallylim = tallyupb;
}

bool prof_write(std::string& err) {
  std::string out = "velmor profile 1\nmemupb " + std::to_string(memupb) + "\n" + prof.saved;
  std::vector<LoadedSection> live = loaded_sections();
  for (auto& s : live) section_record(out, s.vec, s.name, true);
  char b[96];
  for (word n = 1; n <= 1000 && globbase + n <= memupb; n++) {
    word v = W[globbase + n];
    if ((uword)v - globmarker <= 1000) continue;
    std::snprintf(b, sizeof b, "global %d %d\n", n, v);
    out += b;
  }
  size_t k = 0;
  for (int64_t pc = 1; pc < tallylim && pc <= tallyupb; pc++) {
    while (k < live.size() && ((int64_t)live[k].vec + 1 + W[live[k].vec + 1]) * 4 <= pc) k++;
    if (tallyv[pc] == 0) continue;
    if (k < live.size() && pc >= ((int64_t)live[k].vec + 1) * 4) continue;
    std::snprintf(b, sizeof b, "outside %lld %u\n", (long long)pc, (uword)tallyv[pc]);
    out += b;
  }
  out += "end\n";
  // Written as the tools write their outputs; the header and script files
  // velmor read for the debugger are never overwritten by it.
  std::vector<std::string> inputs = dbgcfg.syms;
  if (!dbgcfg.script.empty()) inputs.push_back(dbgcfg.script);
  err = write_output(dbgcfg.prof, out, inputs);
  return err.empty();
}

}  // namespace vdb
