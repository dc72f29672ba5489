// Random programs: thousands of random memory images and register states run
// in both builds and in the compiling engine. Nothing may read or write
// outside the host block or crash (the ASan+UBSan build checks that); where
// the builds are comparable they must agree, and the compiling engine must
// always agree with omfast, register for register and word for word.
//
// Bounding the runs: the fast build has no budget, so both builds are
// stopped the same deterministic way. The host clock is replaced; its first
// reading (the entry poll's date stamp) asks for the next date stamp two
// polls later, and its second reading sets the SIGINT flag, which that same
// poll then finds. Every run therefore ends within about 3000 instructions.
//
// System calls: SYS with numbers other than -1..5 appears freely in the
// random code. The test executable installs its own system-call handler, so
// those calls reach a stub that returns a constant and never a host service.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <map>

#include "tests/vm/vmtest.h"

namespace vt {
namespace {

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return (uint32_t)(s >> 16);
  }
  uint32_t below(uint32_t n) { return next() % n; }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// Values that hit the edges: small numbers, the bounds of the memory and of
// the block, extremes, and anything at all.
word interesting(Rng& r) {
  switch (r.below(10)) {
    case 0: return (word)r.below(17) - 8;
    case 1: return memupb + (word)r.below(9) - 4;
    case 2: return blockupb + (word)r.below(9) - 4;
    case 3: return INT_MIN + (word)r.below(4);
    case 4: return INT_MAX - (word)r.below(4);
    case 5: return (word)r.below((uint32_t)memupb + 1);
    case 6: return 4 * (word)r.below((uint32_t)memupb + 1);
    case 7: return -(word)r.below(1u << 20);
    default: return (word)r.next();
  }
}

word random_p(Rng& r) {
  switch (r.below(8)) {
    case 0: return memupb - (word)r.below(300);
    case 1: return memupb + 1 + (word)r.below(50);
    case 2: return -(word)r.below(100) - 1;
    case 3: return interesting(r) >> 2;
    default: return 1000 + (word)r.below((uint32_t)memupb - 2000);
  }
}

// Stdout to /dev/null while random programs trace and print.
struct QuietStdout {
  int saved;
  QuietStdout() {
    fflush(stdout);
    saved = dup(1);
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    close(fd);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

TEST(RandomPrograms, StayInsideTheBlockAndBothBuildsAgree) {
  const word mupb = 8000;
  TestMachine m(mupb, 1000);
  const size_t nwords = (size_t)blockupb + 1;
  std::vector<word> image(nwords);
  std::vector<word> after_sup, after_fast;
  std::vector<std::string> jit_failures;
  const uint64_t blocks_before = jitstats.blocks;
  Rng rng(20240611);

  FakeClock clock((int64_t)20000 * 86400 * 1000000);
  clock_hook = [] {
    if (fake_clock_reads == 1) kcount = 2;
    else rootword(rtn_sigint) = -1;
  };

  int compared = 0, runs = 0;
  std::map<int32_t, int> codes;
  std::vector<std::string> failures;
  {
    QuietStdout quiet;
    for (int it = 0; it < 6000; it++) {
      // Memory proper: random bytes (code) or interesting words (data).
      for (word w = 0; w <= mupb; w++) image[w] = rng.chance(50) ? (word)rng.next() : interesting(rng);
      for (size_t w = (size_t)mupb + 1; w < nwords; w++) image[w] = 0;
      image[tallyvec] = tallyupb;
      // Root node: mostly quiet, sometimes a timer record.
      for (int f = 0; f <= 50; f++) image[rootnode + f] = 0;
      if (rng.chance(10)) image[rootnode + rtn_timer] = interesting(rng);
      // Interrupt routine block.
      image[44] = 4 * random_p(rng);
      image[45] = interesting(rng);
      image[47] = rng.chance(80) ? (word)rng.below(4 * (uint32_t)mupb + 4) : interesting(rng);
      // Registers.
      const word count = rng.chance(50) ? -1 : (word)rng.below(3000);
      word regs[9] = {interesting(rng), interesting(rng), interesting(rng),
                      (word)((uword)random_p(rng) << 2) | (word)rng.below(4),
                      rng.chance(70) ? 4 * (word)rng.below((uint32_t)mupb) : interesting(rng),
                      rng.chance(70) ? 0 : interesting(rng),
                      rng.chance(95) ? (word)rng.below(4 * (uint32_t)mupb + 4) : interesting(rng),
                      count, (word)rng.next()};
      for (int i = 0; i < 9; i++) image[11 + i] = regs[i];
      std::vector<word> posts;
      for (uint32_t n = rng.below(4); n > 0; n--) posts.push_back(rng.chance(20) ? 0 : interesting(rng));
      const bool tally = count >= 0 && rng.chance(50);

      int32_t rc[3];
      for (int b = 0; b < 3; b++) {
        const bool sup = b == 0;
        std::copy(image.begin(), image.end(), W);
        watchaddr = nullptr;
        tracing = 0;
        tallylim = sup && tally ? tallyupb : 0;
        fake_clock_reads = 0;
        initdevices();
        pthread_mutex_lock(&irq_mutex);
        for (word v : posts) irqpost_locked(v);
        pthread_mutex_unlock(&irq_mutex);
        rc[b] = sup ? interpret(11, W) : b == 1 ? omfast(11, W) : jit_run(11, W, false);
        runs++;
        if (sup) after_sup.assign(W, W + mupb + 1);
        if (b == 1) after_fast.assign(W, W + nwords);
      }
      // The compiling engine against omfast: always comparable, the whole
      // host block included.
      if (rc[2] != rc[1] || !std::equal(after_fast.begin(), after_fast.end(), W)) {
        size_t first = 0;
        while (first < nwords && after_fast[first] == W[first]) first++;
        if (jit_failures.size() < 10)
          jit_failures.push_back(cat("iteration ", it, ": omfast ", rc[1], ", jit ", rc[2], ", first differing word ", first));
      }
      codes[rc[0]]++;
      tallylim = 0;
      // Comparable: no budget, and no stop that only the supervised build
      // makes (watch, checked access).
      if (count == -1 && rc[0] != rc_watch && rc[0] != rc_addr) {
        compared++;
        bool same = rc[0] == rc[1];
        word first = -1;
        for (word w = 0; w <= mupb && same; w++)
          if (after_sup[w] != W[w]) same = false, first = w;
        if (!same && failures.size() < 10)
          failures.push_back(cat("iteration ", it, ": interpret ", rc[0], ", omfast ", rc[1], ", first differing word ", first));
      }
    }
  }
  watchaddr = nullptr;
  tracing = 0;
  for (auto& f : failures) ADD_FAILURE() << f;
  for (auto& f : jit_failures) ADD_FAILURE() << f;
  EXPECT_EQ(runs, 18000);
  EXPECT_GT(jitstats.blocks - blocks_before, 1000u) << "the compiling engine must have compiled code";
  EXPECT_GT(compared, 1000) << "the comparison must not be vacuous";
  // The random states reach the interesting stops.
  for (int32_t code : {rc_badop, rc_addr, rc_sigint, rc_badpc, rc_badp})
    EXPECT_GT(codes[code], 0) << "no run stopped with code " << code;
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// The supervised build keeps its watchpoint and budget off the path of each
// instruction. The reference is the same build with a debugger hook that
// does nothing, which sends every instruction through the steps between
// instructions one by one: with random watched words (near the frame, in
// the interrupt and date-stamp cells, anywhere), random budgets across
// polls, interrupts and system calls that write the watched word, both
// must stop at the same instruction with the same state, word for word.
// The compiling engine, standing in for the supervised build, must too.
void no_hook(word*) {}

TEST(RandomPrograms, SupervisedRunsStopWhereTheStepByStepRunStops) {
  const word mupb = 8000;
  TestMachine m(mupb, 1000);
  const size_t nwords = (size_t)blockupb + 1;
  std::vector<word> image(nwords), after_ref;
  Rng rng(20270104);
  FakeClock clock((int64_t)20000 * 86400 * 1000000);
  clock_hook = [] {
    if (fake_clock_reads == 1) kcount = 2;
    else rootword(rtn_sigint) = -1;
  };
  // Every third system call writes the watched word (a host write).
  int sys_seen = 0;
  DosysGuard hook([&](int32_t, int32_t) {
    if (watchaddr && ++sys_seen % 3 == 0) host_put_word((word)(watchaddr - W), *watchaddr + 1);
    return dosys_default;
  });
  std::map<int32_t, int> codes;
  std::vector<std::string> failures;
  int runs = 0;
  const uint64_t blocks_before = jitstats.blocks;
  {
    QuietStdout quiet;
    for (int it = 0; it < 4000; it++) {
      for (word w = 0; w <= mupb; w++) image[w] = rng.chance(50) ? (word)rng.next() : interesting(rng);
      for (size_t w = (size_t)mupb + 1; w < nwords; w++) image[w] = 0;
      image[tallyvec] = tallyupb;
      for (int f = 0; f <= 50; f++) image[rootnode + f] = 0;
      if (rng.chance(10)) image[rootnode + rtn_timer] = interesting(rng);
      image[44] = 4 * random_p(rng);
      image[45] = interesting(rng);
      image[47] = rng.chance(80) ? (word)rng.below(4 * (uint32_t)mupb + 4) : interesting(rng);
      const word p = random_p(rng);
      word count;
      switch (rng.below(4)) {
        case 0: count = rng.chance(80) ? -1 : INT_MIN + (word)rng.below(3); break;
        case 1: count = (word)rng.below(8); break;
        case 2: count = 995 + (word)rng.below(10); break;
        default: count = (word)rng.below(3000); break;
      }
      word regs[9] = {interesting(rng), interesting(rng), interesting(rng),
                      (word)((uword)p << 2) | (word)rng.below(4),
                      rng.chance(70) ? 4 * (word)rng.below((uint32_t)mupb) : interesting(rng),
                      rng.chance(70) ? 0 : interesting(rng),
                      rng.chance(95) ? (word)rng.below(4 * (uint32_t)mupb + 4) : interesting(rng),
                      count, (word)rng.next()};
      for (int i = 0; i < 9; i++) image[11 + i] = regs[i];
      // The watched word: none, near the frame, a cell the poll writes, or
      // anywhere in the memory; sometimes already changed at entry.
      word watch = -1;
      switch (rng.below(6)) {
        case 0: break;
        case 1: case 2: watch = p + (word)rng.below(24) - 4; break;
        case 3: watch = rng.chance(50) ? 31 + (word)rng.below(8) : rootnode + rtn_days + (word)rng.below(3); break;
        default: watch = (word)rng.below((uint32_t)mupb + 1); break;
      }
      if (watch < 0 || watch > mupb) watch = -1;
      const bool changed_at_entry = rng.chance(5);
      std::vector<word> posts;
      for (uint32_t n = rng.below(4); n > 0; n--) posts.push_back(rng.chance(20) ? 0 : interesting(rng));

      int32_t rc[3];
      word wval[3];
      const int builds = jit_supported() ? 3 : 2;
      for (int b = 0; b < builds; b++) {
        std::copy(image.begin(), image.end(), W);
        watchaddr = watch >= 0 ? W + watch : nullptr;
        watchval = watch >= 0 ? (word)((uword)W[watch] + (changed_at_entry ? 1u : 0u)) : 0;
        tracing = 0;
        tallylim = 0;
        insn_hook = b == 0 ? no_hook : nullptr;
        fake_clock_reads = 0;
        sys_seen = 0;
        initdevices();
        pthread_mutex_lock(&irq_mutex);
        for (word v : posts) irqpost_locked(v);
        pthread_mutex_unlock(&irq_mutex);
        rc[b] = b == 2 ? jit_run(11, W, true) : interpret(11, W);
        insn_hook = nullptr;
        wval[b] = watchval;
        runs++;
        if (b == 0) after_ref.assign(W, W + nwords);
        else if (rc[0] != rc[b] || wval[0] != wval[b] || !std::equal(after_ref.begin(), after_ref.end(), W)) {
          size_t first = 0;
          while (first < nwords && after_ref[first] == W[first]) first++;
          if (failures.size() < 10)
            failures.push_back(cat("iteration ", it, ": step by step ", rc[0], ", ",
                                   b == 1 ? "supervised " : "engine ", rc[b], ", first differing word ", first));
        }
      }
      codes[rc[0]]++;
    }
  }
  watchaddr = nullptr;
  for (auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(runs, 4000 * (jit_supported() ? 3 : 2));
  if (jit_supported()) EXPECT_GT(jitstats.blocks - blocks_before, 1000u) << "the engine compiled too little";
  for (int32_t code : {rc_budget, rc_watch, rc_addr, rc_sigint})
    EXPECT_GT(codes[code], 5) << "too few runs stopped with code " << code;
}

}  // namespace
}  // namespace vt
