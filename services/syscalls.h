// The system-call dispatcher and its services.
#pragma once
#include <cstdint>
#include <cstdio>

#include "services/svcstate.h"
#include "vm/machine.h"

// Handles SYS numbers other than -1..5; p and g are word addresses.
// P!3 is the call number, P!4..P!7 the arguments; the result becomes A.
int32_t dosys(int32_t p, int32_t g);

// a * b / d with the exact product, the quotient truncated toward zero and
// cut to 32 bits; *rem receives a * b - q * d. d = 0 counts as 1.
// muldiv1 uses 32-bit operations only; muldiv one 64-bit multiply and
// divide. Both give the same answer for every input.
int32_t muldiv1(int32_t a, int32_t b, int32_t d, int32_t* rem);
int32_t muldiv(int32_t a, int32_t b, int32_t d, int32_t* rem);

// The raster stub: this system has no raster graphics (nullrastlib.cpp).
int32_t setraster(int32_t x, int32_t y);

namespace svc {

// The two services that leave the dispatcher's own ground, the nested run
// (number 7) and the memory dump (number 52), go through these hooks, so
// that a fuzz target can bound the one and silence the other. They are
// run_nested and dumpmem unless replaced; reset_sys_hooks puts them back.
struct SysHooks {
  int32_t (*nested_run)(int32_t regs);
  void (*dump)(word* mem, word upb, word context);
};
extern SysHooks sys_hooks;
void reset_sys_hooks();

// Highest call number the dispatcher knows; every other number is bad.
constexpr int32_t sys_maxnumber = sysno::maxnumber;

// A handle for the open stream f, owned by the running task (closed when
// no handle is left), or 0 for a null f.
int32_t sys_add_stream(FILE* f);

// The services' state back to that of a fresh run (svcstate.h).
inline void reset_services() { services.reset(); }

}  // namespace svc
