/*
 * Expands the one call list twice: into the table that sys_name searches, and into a compile-time
 * check of the numbers' order.
 */
#include "services/sysnames.h"

#include <cstddef>

#include "vm/abi.h"

namespace svc {

const SysName sysnames[] = {
#define SYS_INPLACE(id, number, name) {sysno::id, name},
#define SYS_SERVED(id, number, service, name) {sysno::id, name},
#include "vm/syscalls.inc"
#undef SYS_INPLACE
#undef SYS_SERVED
    {0, nullptr},
};

// The list is written in ascending order of number, as the tools expect.
static_assert([] {
  constexpr int32_t numbers[] = {
#define SYS_INPLACE(id, number, name) number,
#define SYS_SERVED(id, number, service, name) number,
#include "vm/syscalls.inc"
#undef SYS_INPLACE
#undef SYS_SERVED
  };
  // Equal neighbours fail too, so a number listed twice stops the build.
  for (std::size_t i = 1; i < sizeof numbers / sizeof numbers[0]; i++)
    if (numbers[i] <= numbers[i - 1]) return false;
  return true;
}());

const char* sys_name(int32_t n) {
  // The null name ends the scan, not the number 0, so a call numbered 0 would still be found.
  for (const SysName* s = sysnames; s->name; s++)
    if (s->number == n) return s->name;
  return nullptr;
}

}  // namespace svc
