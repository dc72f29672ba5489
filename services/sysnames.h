// Names of the system calls, for the tools that show them (the debugger's
// disassembly, the reference page's check). The numbers are those of the
// dispatcher's table; the ones the SYS instruction handles itself come first.
#pragma once
#include <cstdint>

namespace svc {

struct SysName {
  int32_t number;
  const char* name;
};

// Every call number the machine knows, in ascending order, ended by {0, nullptr}.
extern const SysName sysnames[];

// The name of call n, or null when n is not a known call.
const char* sys_name(int32_t n);

// True when the dispatcher's table has a service for n (defined beside it).
bool sys_known(int32_t n);

}  // namespace svc
