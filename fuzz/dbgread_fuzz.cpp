// libFuzzer harness for the reader of the debugging files (PROG.dbg) behind
// the debugger, omdump and omprof: any text as a file, and for one that
// reads, its functions and lines bound to a memory whose one section it
// describes, and every lookup made over that section.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/stamp.h"
#include "inspect/dbginfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  inspect::DebugFile f;
  std::string err;
  if (!f.parse(text, err)) return 0;
  // A memory with a section at word 100 whose code the file describes
  // (the hash is made to match, so that binding goes on to the lookups).
  for (const auto& s : f.secs) {
    std::vector<word> mem(200 + (size_t)s.words, 0);
    inspect::Section sec;
    sec.vec = 100;
    sec.len = (word)s.words;
    mem[101] = (word)s.words;
    inspect::DebugFile g = f;
    std::vector<uint8_t> b(s.code_end > 4 ? s.code_end - 4 : 0, 0);
    for (auto& gs : g.secs) gs.hash = stamp64(b.data(), b.size());
    inspect::DenseView m(mem.data(), (word)mem.size() - 1, (int64_t)mem.size());
    inspect::DebugNames dn;
    dn.bind(g, m, {sec});
    uint32_t base = sec.first_byte();
    for (uint32_t pc = base; pc < base + s.code_end + 8 && pc < base + 4096; pc++) {
      dn.at(pc);
      dn.line_text(pc);
    }
    for (auto& fn : g.fns) dn.entries_of(fn.name);
    for (auto& l : g.lines)
      if ((size_t)l.file < g.files.size()) dn.line_addrs(g.files[(size_t)l.file], l.line);
  }
  return 0;
}
