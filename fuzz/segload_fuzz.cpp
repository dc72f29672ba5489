// Feeds arbitrary bytes to the segment loader as a file, links whatever
// loads into a global vector and releases it again, on a fresh small memory.
// Besides the sanitizers it checks three things the loader promises: a
// failed load leaves the vector statistics as they were, the linker writes
// nothing outside the global vector, and unloading releases every section.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/segload.h"
#include "vm/machine.h"

namespace {

constexpr word kMem = 20000;  // small, so that large counts exhaust it
constexpr word kTally = 64;
constexpr word kGlobUpb = 200;

word glob = 0;                 // the global vector
std::vector<word> fresh;       // the whole block just after set-up
std::vector<word> snap;        // the block before a globin

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "segload_fuzz: %s\n", what);
    std::abort();
  }
}

// The memory as alloc_memory leaves it, with the global vector allocated.
// Built once; every input starts from a copy of it.
void setup() {
  check(alloc_memory(kMem, kTally), "no memory");
  for (word& t : taskname) t = 0;
  glob = getvec(kGlobUpb);
  check(glob != 0, "no global vector");
  for (word n = 0; n <= kGlobUpb; n++) W[glob + n] = (word)(globmarker + (uword)n);
  W[glob] = kGlobUpb;
  fresh.assign(W, W + blockupb + 1);
  snap.resize(fresh.size());
}

bool same(word from, word to, const std::vector<word>& ref) {
  if (from > to) return true;
  return std::memcmp(W + from, ref.data() + from, (size_t)(to - from + 1) * sizeof(word)) == 0;
}

bool stats_fresh() { return same(vecstatsvec, vecstatsvec + vecstatsvupb, fresh); }

// Runs globin on g and checks that only words lo to hi changed; with
// restore the memory is put back as it was.
void linkcheck(word seg, word g, word lo, word hi, bool restore) {
  std::memcpy(snap.data(), W, snap.size() * sizeof(word));
  globin(seg, g);
  check(same(0, lo - 1, snap) && same(hi + 1, blockupb, snap), "globin wrote outside the global vector");
  if (restore) std::memcpy(W, snap.data(), snap.size() * sizeof(word));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (fresh.empty()) setup();
  std::memcpy(W, fresh.data(), fresh.size() * sizeof(word));

  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  word seg = loadsegfp(f);
  std::fclose(f);
  if (seg == 0) {
    check(stats_fresh(), "failed load left vectors allocated");
    return 0;
  }

  // A global vector at the top of the block claiming a huge upper bound:
  // its entries must stay inside the host block.
  word top = blockupb - 3;
  W[top] = 0x7FFFFFFF;
  linkcheck(seg, top, top, blockupb, true);
  W[top] = fresh[(size_t)top];

  // The real global vector: only its elements may change.
  linkcheck(seg, glob, glob, glob + kGlobUpb, false);

  check(unloadseg(seg) == -1, "unloadseg reported a damaged section");
  check(stats_fresh(), "unloadseg left vectors allocated");
  return 0;
}
