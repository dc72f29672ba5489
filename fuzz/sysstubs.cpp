/*
 * Replaces host calls with fixed answers in two ways: link-time wrappers stand in for libc and
 * machine functions, and two hooks are put into the dispatcher by install_sys_stubs. A wrapper
 * that has a __real_ twin passes its call on while stubs_on is false; the two console readers have
 * none and give the same answer at all times. The hooks' stubs count their calls in stub_counts,
 * and expect_stub_reached compares a copy taken before a call with the counters after it.
 */
#include "fuzz/sysstubs.h"

#include <pthread.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "services/syscalls.h"
#include "vm/interp.h"
#include "vm/machine.h"

bool stubs_on = false;
int32_t stub_delay_limit = 3000;
StubCounts stub_counts;

namespace {

const char segment_text[] = "000003E8 00000005 00000005 0000B29B 00000000 00000001\n";
int nested = 0;

int32_t nested_stub(int32_t regs) {
  // Counted before the checks below, so a run that is refused still shows as having reached the
  // stub.
  stub_counts.nested++;
  if (nested > 0 || !in_block(regs, 9)) return 0;
  // A reference into the machine's memory, so the limit is written into the register block that
  // interpret reads: -1 or 5000 becomes 300, while 0 to 300 stay as they are.
  word& count = W[regs + r_count];
  if (count < 0 || count > 300) count = 300;
  nested++;
  int32_t r = interpret(regs, W);
  nested--;
  return r;
}

void dump_stub(word*, word, word) { stub_counts.dumps++; }

}  // namespace

void install_sys_stubs() { svc::sys_hooks = {nested_stub, dump_stub}; }

// A dump must raise its counter every time; a nested run only when the caller found its register
// block in range.
void expect_stub_reached(int32_t n, const StubCounts& before, bool nested_possible) {
  bool missed = (n == sysno::dumpmem && stub_counts.dumps == before.dumps) ||
                (n == sysno::interpret && nested_possible && stub_counts.nested == before.nested);
  if (missed) {
    std::fprintf(stderr, "system call %d did not reach its stub\n", n);
    std::abort();
  }
}

// Outside stubs_on these go on to the real functions.
extern "C" {
FILE* __real_fopen(const char*, const char*);
int __real_remove(const char*);
int __real_rename(const char*, const char*);
int __real_system(const char*);
int __real_mprotect(void*, size_t, int);
int __real_pthread_cond_timedwait(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
clock_t __real_clock();
time_t __real_time(time_t*);

FILE* __wrap_fopen(const char* name, const char* mode) {
  if (!stubs_on) return __real_fopen(name, mode);
  // Modes such as "r" and "rb" read segment_text, without its closing null byte; "r+", "w" and "a"
  // get an empty 4096-byte buffer that fmemopen allocates and frees on close.
  if (mode[0] == 'r' && !std::strchr(mode, '+'))
    return fmemopen(const_cast<char*>(segment_text), sizeof segment_text - 1, "r");
  return fmemopen(nullptr, 4096, "w+");
}
int __wrap_remove(const char* name) { return stubs_on ? -1 : __real_remove(name); }
int __wrap_rename(const char* a, const char* b) { return stubs_on ? -1 : __real_rename(a, b); }
int __wrap_system(const char* cmd) { return stubs_on ? 0 : __real_system(cmd); }
int __wrap_mprotect(void* a, size_t n, int prot) { return stubs_on ? -1 : __real_mprotect(a, n, prot); }
int __wrap_pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t) {
  if (!stubs_on) return __real_pthread_cond_timedwait(c, m, t);
  // The mutex stays locked throughout, so the caller holds it on return just as after a real
  // timeout.
  return ETIMEDOUT;
}
clock_t __wrap_clock() { return stubs_on ? (clock_t)0 : __real_clock(); }
time_t __wrap_time(time_t* t) {
  if (!stubs_on) return __real_time(t);
  if (t) *t = 1'800'000'000;
  return 1'800'000'000;
}
}

// The machine's own functions (C++ names).
// Every file the services open goes through the host's open helper: the
// same in-memory streams as fopen above, and no descriptor.
extern "C" FILE* __real__Z12openhostfilePKcS0_(const char*, const char*);
// The name is the C++ mangled form of openhostfile(const char*, const char*), and extern "C" keeps
// it from being mangled again. A change to that function's parameters changes the symbol, and the
// wrapper must be renamed with it.
extern "C" FILE* __wrap__Z12openhostfilePKcS0_(const char* name, const char* mode) {
  if (!stubs_on) return __real__Z12openhostfilePKcS0_(name, mode);
  return __wrap_fopen(name, mode);
}
extern "C" int __real__Z10openhostfdPKcij(const char*, int, unsigned);
extern "C" int __wrap__Z10openhostfdPKcij(const char* name, int flags, unsigned perm) {
  return stubs_on ? -1 : __real__Z10openhostfdPKcij(name, flags, perm);
}
// A user's run reaches the host's files only through the confined opens:
// they find nothing here.
extern "C" int __real__Z14confine_openatiPKcij(int, const char*, int, unsigned);
extern "C" int __wrap__Z14confine_openatiPKcij(int d, const char* name, int flags, unsigned perm) {
  if (!stubs_on) return __real__Z14confine_openatiPKcij(d, name, flags, perm);
  // Set along with the -1, so a caller that looks at errno finds a missing file and not a value
  // left by an earlier call.
  errno = ENOENT;
  return -1;
}
extern "C" int __real__Z14confine_parentiPKcPS0_(int, const char*, const char**);
extern "C" int __wrap__Z14confine_parentiPKcPS0_(int d, const char* name, const char** last) {
  if (!stubs_on) return __real__Z14confine_parentiPKcPS0_(d, name, last);
  errno = ENOENT;
  return -1;
}
extern "C" void __real__Z9msecdelayi(int32_t);
extern "C" void __wrap__Z9msecdelayi(int32_t n) {
  // With the limit at 3000, a delay of 3000 is run and one of 3001 returns at once.
  if (!stubs_on || n <= stub_delay_limit) __real__Z9msecdelayi(n);
}
extern "C" int __wrap__Z6Readchv() { return 255; }
extern "C" int __wrap__Z10pollReadchv() { return -3; }
