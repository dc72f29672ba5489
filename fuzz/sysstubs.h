// Stubs for the system calls that act outside the machine, shared by the
// fuzz targets that run the real dispatcher. While `stubs_on` is set,
// file opens give in-memory streams (a read gives a small segment file),
// deletes, renames, shell commands and running host code do nothing,
// waits on the interrupt condition end at once, the processor and calendar
// clocks stand still, the console reads nothing, delays up to
// `stub_delay_limit` milliseconds run (the longer ones and, with a limit of
// 0, all of them are skipped), and a nested run has a small instruction
// budget, one level deep. The libc calls are redirected at link time
// (--wrap, listed in fuzz/CMakeLists.txt); the nested run and the dump are
// replaced through the dispatcher's hooks.
#pragma once
#include <cstdint>

extern bool stubs_on;
extern int32_t stub_delay_limit;

// Installs the nested-run and dump stubs in the dispatcher's hooks.
void install_sys_stubs();

// The hooks' stubs count the calls they take. expect_stub_reached aborts
// when the call just dispatched (number n) should have reached its stub
// and did not: a hook no longer in force would let a fuzz input run the
// real service.
struct StubCounts {
  long nested = 0;
  long dumps = 0;
};
extern StubCounts stub_counts;
void expect_stub_reached(int32_t n, const StubCounts& before, bool nested_possible);
