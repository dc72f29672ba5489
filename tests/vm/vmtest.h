// Shared helpers of the interpreter tests: a table-driven case runner that
// executes one program in the supervised build (plain and with the tally on)
// and in the fast build and compares the three outcomes, a replaceable
// system-call dispatcher, a fake host clock, and stdout capture.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/tracevec.h"
#include "tests/support/codebuilder.h"
#include "tests/support/stdout_capture.h"
#include "vm/interp.h"
#include "vm/irq.h"
#include "vm/jit/jit.h"
#include "vm/machine.h"
#include "vm/nested.h"
#include "vm/opcodes.h"
#include "vm/trace.h"

namespace vt {

// ---- System calls --------------------------------------------------------
// The test executables install their own system-call handler, so that SYS
// with a number other than -1..5 never reaches a host service. While no hook
// is set the handler returns `dosys_default`.
using DosysFn = std::function<int32_t(int32_t p, int32_t g)>;
extern DosysFn dosys_hook;
extern int dosys_calls;
constexpr int32_t dosys_default = 0x5EED;

struct DosysGuard {
  explicit DosysGuard(DosysFn f) { dosys_hook = std::move(f); dosys_calls = 0; }
  ~DosysGuard() { dosys_hook = nullptr; }
};

// ---- Host clock ----------------------------------------------------------
// A fake wall clock in microseconds since 1970 UTC. `clock_hook`, when set,
// runs at each reading (before the time is returned).
extern int64_t fake_usec;
extern int fake_clock_reads;
extern std::function<void()> clock_hook;
extern std::vector<int32_t> fake_sleeps;
void fake_hostclock(int64_t* sec, int64_t* usec);
// Records the slice and advances the fake clock by exactly that much.
void fake_hostsleep_exact(int32_t msec);

struct FakeClock {
  explicit FakeClock(int64_t usec_since_1970) {
    fake_usec = usec_since_1970;
    fake_clock_reads = 0;
    fake_sleeps.clear();
    clock_hook = nullptr;
    hostclock = fake_hostclock;
    hostsleep = fake_hostsleep_exact;
  }
  ~FakeClock() {
    hostclock = system_hostclock;
    hostsleep = system_hostsleep;
    clock_hook = nullptr;
  }
};

// ---- Standard output -----------------------------------------------------
using testsupport::StdoutCapture;

// ---- Table-driven instruction cases ----------------------------------------
struct Regs {
  word a = 0, b = 0, c = 0;
  word p = 2000, g = 3000;  // word addresses
  word st = 0, count = -1, mw = 0;
};
struct Out {
  std::optional<word> a{}, b{}, c{}, p{}, g{}, st{}, count{}, mw{};
};
using Mem = std::vector<std::pair<word, word>>;

struct Case {
  std::string name{};
  std::function<void(Code&)> prog{};  // assembled at org; "end" gets a BRK unless defined
  Regs in{};
  Mem mem{};                        // words stored after the code is placed
  int32_t rc = rc_brk;
  std::string at = "end";           // label of the expected PC; empty: use pc
  word pc = 0;
  Out out{};
  Mem want{};
  uint32_t org = 1000;
  std::string start{};              // label to start at (default: org)
  std::function<void()> setup{};    // extra preparation after the memory is set
  std::function<void(const struct Run&)> extra{};  // extra checks
};

// gtest prints a case by its name.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// JitSup: the compiling engine standing in for the supervised build.
enum class Build { Sup, SupTally, Fast, Jit, JitSup };
const char* build_name(Build b);

struct Run {
  int32_t rc = 0;
  word regs[9] = {};
  std::vector<word> mem;       // words 0..memupb after the run
  uint32_t expect_pc = 0;
  std::set<int> executed;      // opcodes the tally saw (SupTally only)
};

// Every case runs on a fake clock whose second reading (the date stamp some
// 100,000 instructions on) sets the SIGINT flag: a program that runs away
// stops with code 13 instead of hanging the test.
constexpr int64_t case_clock = (int64_t)19000 * 86400 * 1000000;

constexpr word case_memupb = 100000;
constexpr word case_tallyupb = 20000;

Run run_case(const Case& k, Build b);
void check_case(const Case& k, const Run& r, Build b);
// Runs all builds, checks each and compares them with each other; the
// compiling engine is compared with omfast, the whole host block included.
void run_all_builds(const Case& k);

// Test names for parameterised suites.
std::string case_name(const ::testing::TestParamInfo<Case>& info);

// The instruction tables (each defined beside its tests).
std::vector<Case> constant_cases();
std::vector<Case> local_cases();
std::vector<Case> global_cases();
std::vector<Case> coderel_cases();
std::vector<Case> arith_cases();
std::vector<Case> jump_cases();
std::vector<Case> call_cases();
std::vector<Case> sys_cases();
std::vector<Case> indirection_cases();
std::vector<Case> byte_cases();
std::vector<Case> switch_cases();
std::vector<Case> frame_cases();   // CHGCO, MDIV
std::vector<Case> field_cases();   // SELLD, SELST
std::vector<Case> control_cases(); // FLTOP, BRK, NOP, 0, MW

// String building for case names (appending only).
inline void cat_piece(std::string& s, const std::string& x) { s += x; }
inline void cat_piece(std::string& s, const char* x) { s += x; }
template <class T>
  requires std::is_arithmetic_v<T>
void cat_piece(std::string& s, T x) { s += std::to_string(x); }
template <class... T>
std::string cat(const T&... x) {
  std::string s;
  (cat_piece(s, x), ...);
  return s;
}

// Programs: the usual way a case stops ("L0 SP4 SYS": result code 0).
inline void sys_stop(Code& c) { c.ins("L0").ins("SP4").ins("SYS"); }

}  // namespace vt
