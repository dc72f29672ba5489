// The system-call dispatcher: a table indexed by the call number, built
// from the one list of calls (vm/syscalls.inc), and the services' state.
// The services themselves live in one file per domain (services/sysfuncs.h
// lists them).
//
// Machine programs hand the host word addresses, byte buffers, names and
// stream handles. None of them is trusted: an address, buffer or name that
// would reach outside the host block gives the call's failure result with
// nothing read or written, and a stream handle is a small index into a host
// table, never a host pointer.
#include "services/syscalls.h"

#include <array>
#include <cstdio>

#include "services/console.h"
#include "services/dump.h"
#include "services/sysfuncs.h"
#include "services/sysnames.h"
#include "services/userrules.h"
#include "vm/hostwrite.h"
#include "vm/nested.h"
#include "vm/userrun.h"

namespace svc {

SysHooks sys_hooks = {run_nested, dumpmem};
void reset_sys_hooks() { sys_hooks = {run_nested, dumpmem}; }

ServiceState services;

void ServiceState::reset() {
  streams.reset();
  names.reset();
  userrules_reset();
  if (prefixstr != 0 && in_block(prefixstr, 16)) host_put_byte(4 * (int64_t)prefixstr, 0);
}

void set_g10(word g, word v) {
  if (in_block(g + gl_result2)) host_put_word(g + gl_result2, v);
}

namespace {

// The numbers that name no service but are no bad numbers either.
word sys_none0(word, word) { return 0; }
word sys_none1(word, word) { return -1; }

using Service = word (*)(word p, word g);

const std::array<Service, sys_maxnumber + 1> systab = [] {
  std::array<Service, sys_maxnumber + 1> t{};
#define SYS_INPLACE(id, number, name)
#define SYS_SERVED(id, number, service, name) t[sysno::id] = service;
#include "vm/syscalls.inc"
#undef SYS_INPLACE
#undef SYS_SERVED
  return t;
}();

}  // namespace

bool sys_known(int32_t n) { return n >= 0 && n <= sys_maxnumber && systab[n] != nullptr; }

}  // namespace svc

int32_t dosys(int32_t p, int32_t g) {
  // The interpreter keeps P inside the memory; a frame whose argument words
  // would leave the block gets no service at all.
  if (!in_block(p, 8)) return 0;
  word n = W[p + 3];
  // A user's run is held to its rules (services/userrules.h).
  if (userrun.marked) {
    word r;
    if (svc::user_syscall(n, p, g, &r)) return r;
  }
  svc::Service s = n >= 0 && n <= svc::sys_maxnumber ? svc::systab[n] : nullptr;
  if (!s) {
    printf("\nBad sys number: %d\n", n);
    return n;
  }
  return s(p, g);
}
