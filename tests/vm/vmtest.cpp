/*
 * Runs one table case in each build of the machine and compares the outcomes. run_case builds a
 * fresh machine and fake clock, assembles and runs the program, and returns a snapshot that
 * outlives both; check_case holds it against the case's expectations, and run_all_builds also
 * compares the snapshots with each other. The system-call hook and fake clock are plain globals
 * shared by all tests, so whoever sets them must reset them.
 */
#include "tests/vm/vmtest.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vt {

DosysFn dosys_hook;
int dosys_calls = 0;

int64_t fake_usec = 0;
int fake_clock_reads = 0;
std::function<void()> clock_hook;
std::vector<int32_t> fake_sleeps;

// The reading is counted before the hook runs, so the hook sees its own reading included, and a
// hook that moves fake_usec affects the time returned.
void fake_hostclock(int64_t* sec, int64_t* usec) {
  fake_clock_reads++;
  if (clock_hook) clock_hook();
  *sec = fake_usec / 1000000;
  *usec = fake_usec % 1000000;
}

void fake_hostsleep_exact(int32_t msec) {
  fake_sleeps.push_back(msec);
  fake_usec += (int64_t)msec * 1000;
}


const char* build_name(Build b) {
  switch (b) {
    case Build::Sup: return "interpret";
    case Build::SupTally: return "interpret+tally";
    case Build::Fast: return "omfast";
    case Build::Jit: return "jit";
    case Build::JitSup: return "jit supervised";
  }
  return "?";
}

Run run_case(const Case& k, Build b) {
  TestMachine m(case_memupb, case_tallyupb);
  FakeClock clock(case_clock);
  // This must follow the FakeClock construction, which clears the hook and the read count.
  clock_hook = [] {
    if (fake_clock_reads >= 2) rootword(rtn_sigint) = -1;
  };
  Code c(k.org);
  k.prog(c);
  // The label has to exist even if the program never mentions it, since a case expects its PC at
  // "end" by default.
  if (!c.has("end")) c.label("end").op(op_BRK);
  c.place();
  for (auto& [addr, val] : k.mem) W[addr] = val;
  uint32_t pc0 = k.start.empty() ? k.org : c.at(k.start);
  m.set_regs(k.in.a, k.in.b, k.in.c, k.in.p, k.in.g, k.in.st, (word)pc0, k.in.count);
  // set_regs takes no MW, so it goes straight into the register block; setup runs afterwards and
  // can still override registers and memory.
  W[m.regs + r_mw] = k.in.mw;
  if (k.setup) k.setup();
  if (b == Build::SupTally) tallylim = tallyupb;

  Run r;
  r.rc = b == Build::Jit      ? jit_run(m.regs, W, false)
         : b == Build::JitSup ? jit_run(m.regs, W, true)
                              : m.run(b != Build::Fast);
  for (int i = 0; i < 9; i++) r.regs[i] = W[m.regs + i];
  // Fast and Jit snapshots run to blockupb, the others to memupb, so the sizes may differ.
  r.mem.assign(W, W + (b == Build::Fast || b == Build::Jit ? blockupb : memupb) + 1);
  // The date stamp differs from run to run.
  for (int w = rootnode + rtn_days; w <= rootnode + rtn_ticks; w++) r.mem[w] = 0;
  // Labels are resolved here because the Code object dies with this call.
  r.expect_pc = k.at.empty() ? (uint32_t)k.pc : c.at(k.at);
  if (b == Build::SupTally) {
    const auto& bytes = c.bytes();
    for (size_t i = 0; i < bytes.size(); i++) {
      uint32_t pc = k.org + (uint32_t)i;
      // Tallies are indexed by byte address: with org 1000, byte 3 of the code is looked up at
      // tallyv[1003].
      if (pc > 0 && pc < (uint32_t)tallylim && tallyv[pc] != 0) r.executed.insert(bytes[i]);
    }
    tallylim = 0;
  }
  return r;
}

void check_case(const Case& k, const Run& r, Build b) {
  SCOPED_TRACE(std::string(k.name) + " in " + build_name(b));
  EXPECT_EQ(r.rc, k.rc) << "result code";
  EXPECT_EQ(r.regs[r_pc], (word)r.expect_pc) << "PC";
  // An expectation left unset in the table is not checked.
  auto reg = [&](const std::optional<word>& want, int off, const char* what) {
    if (want) {
      EXPECT_EQ(r.regs[off], *want) << what;
    }
  };
  reg(k.out.a, r_a, "A");
  reg(k.out.b, r_b, "B");
  reg(k.out.c, r_c, "C");
  if (k.out.p) {
    // The table gives P and G as word addresses while the registers hold byte addresses, so 2000
    // is expected as 8000.
    EXPECT_EQ(r.regs[r_p], *k.out.p * 4) << "P (byte address)";
  }
  if (k.out.g) {
    EXPECT_EQ(r.regs[r_g], *k.out.g * 4) << "G (byte address)";
  }
  reg(k.out.st, r_st, "ST");
  reg(k.out.count, r_count, "Count");
  reg(k.out.mw, r_mw, "MW");
  for (auto& [addr, val] : k.want) EXPECT_EQ(r.mem.at(addr), val) << "word " << addr;
  if (k.extra) k.extra(r);
}

void run_all_builds(const Case& k) {
  Run runs[5];
  Build builds[5] = {Build::Sup, Build::SupTally, Build::Fast, Build::Jit, Build::JitSup};
  for (int i = 0; i < 5; i++) {
    runs[i] = run_case(k, builds[i]);
    check_case(k, runs[i], builds[i]);
  }
  for (int i = 1; i < 5; i++) {
    // Indexes 0 and 2 refer to Sup and Fast in the builds array, so its order matters.
    const int ref = builds[i] == Build::Jit ? 2 : 0;
    SCOPED_TRACE(std::string(k.name) + ": " + build_name(builds[i]) + " against " + build_name(builds[ref]));
    EXPECT_EQ(runs[i].rc, runs[ref].rc);
    for (int j = 0; j < 9; j++) EXPECT_EQ(runs[i].regs[j], runs[ref].regs[j]) << "register word " << j;
    // Only the words both snapshots hold are compared.
    size_t n = std::min(runs[i].mem.size(), runs[ref].mem.size());
    size_t diff = 0;
    for (size_t w = 0; w < n; w++)
      if (runs[i].mem[w] != runs[ref].mem[w] && diff++ < 5) ADD_FAILURE() << "memory word " << w << " differs";
    EXPECT_EQ(diff, 0u);
  }
}

// gtest allows only letters, digits and underscores here, so "L-1" as case 4 becomes "Lm1_4". The
// cut comes before the index is added, which keeps long names distinct.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string s;
  for (char ch : info.param.name) {
    if (std::isalnum((unsigned char)ch)) s += ch;
    else if (ch == '$') s += 'I';
    else if (ch == '-') s += 'm';
    else s += '_';
  }
  // The index keeps names unique; a short name keeps ctest's result lines,
  // which are padded to the longest name, readable.
  if (s.size() > 48) s.resize(48);
  return s + "_" + std::to_string(info.index);
}

}  // namespace vt

// The system-call handler of every interpreter test, installed before the
// tests run.
static int32_t test_syscalls(int32_t p, int32_t g) {
  vt::dosys_calls++;
  if (vt::dosys_hook) return vt::dosys_hook(p, g);
  return vt::dosys_default;
}
// The comma expression exists to make the call during static initialisation; the value true is
// just what it leaves behind.
static const bool test_syscalls_installed = (set_syscall_handler(test_syscalls), true);
