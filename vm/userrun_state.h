// The state of a user's run (vm/userrun.h says what it is for), kept in
// the machine state so that one reset clears it with the rest.
#pragma once
#include <cstdint>

#include "vm/abi.h"

struct UserRun {
  bool marked = false;   // the running activation is a user's
  bool sysmode = false;  // the system's interrupt routine runs inside it
  // P, G (byte addresses) and PC of the interrupt routine (words 44, 45,
  // 47) as the kernel left them when the user's run began: interrupts
  // taken inside the run enter this routine, whatever the program has
  // since written into those words.
  word isr_p = 0, isr_g = 0, isr_pc = 0;
  // The owner's name (the running task's, at the mark): vectors the run
  // allocates are stamped with it, and only those it may free.
  word name[4] = {0, 0, 0, 0};
  // Byte address of the SYS the dispatcher is serving (the interpreter
  // notes it before every call it hands on).
  uint32_t sys_pc = 0;
  // Refusals since the kernel last asked: how many, and the last number.
  int32_t refusals = 0;
  int32_t last_refused = 0;
};

// The system's code: the sections loaded at boot, as byte address ranges.
constexpr int userrun_maxranges = 64;
struct UserCodeRanges {
  uint32_t lo[userrun_maxranges] = {}, hi[userrun_maxranges] = {};
  int n = 0;
  bool known = false;
};
