// A user's run: a nested run the resident kernel marks as one of a user's
// (the user of a TCP console), as opposed to the owner's and the kernel's
// own. Kept here, in the machine core, because the SYS instruction serves
// some calls itself: whether the running activation is a user's, whether
// the system's interrupt routine is running inside it, where that routine
// was when the run began, which code is the system's, and the one table
// of what a user's run may call. The dispatcher's side (files, vectors,
// the calls that start and query a user's run) is services/userrules.h.
// A run that is not marked is never affected.
#pragma once
#include <cstdint>

#include "vm/abi.h"
#include "vm/machine.h"

inline constexpr UserRun& userrun = machine_state.userrun;

// Back to no user's run, no refusals, and no known system code.
void userrun_reset();

// ---- What a user's run may call ---------------------------------------------
// Every call number the machine knows has one rule. Outside the system's
// interrupt routine a user's run is held to it; the refused call does
// nothing and gives `refusal` (the call's own failure result), and
// nothing is printed.
enum class UserRuleKind : uint8_t {
  allow,        // as for any run
  refuse,       // never
  st_system,    // SYS 1 and 3: ST 0 always; a non-zero ST only from a system site
  system_site,  // only from a system site (the system's own code in a task)
  devices,      // 43: create and destroy never; other commands from a system site
  budget,       // 7: only a block with a budget (Count >= 0); the run stays a user's
  files,        // a name below the run's folder (services/userrules.cpp)
  stamp,        // 21, 23: stamped with the run's owner
  own_vector,   // 22, 25: only vectors (sections) stamped with the run's owner
  userrun,      // the user-run call itself: starting one is refused, asking allowed
};
struct UserRule {
  int32_t number;
  UserRuleKind kind;
  word refusal;
};
// The table, in ascending order of numbers, ended by a number above
// sysno::maxnumber.
extern const UserRule userrun_rules[];
// The rule for n, or null for a number the machine does not know (such a
// number gives n back, as for any run, but without the message).
const UserRule* userrun_rule(int32_t n);

// ---- The system's code -------------------------------------------------------
// Byte ranges [lo, hi) of the sections loaded at boot, noted once (the
// first user's run notes them when nothing has). A system site is a SYS
// whose byte address and whose frame's return link (P!1) both lie in the
// system's code: the system's routines that need interrupts off for a few
// instructions inside a task pass, while a program that calls the
// system's `sys` routine (global 11) with its own arguments is refused,
// since the link then names the program.
inline constexpr UserCodeRanges& userrun_code = machine_state.usercode;
void userrun_clear_system_code();
bool userrun_add_system_code(uint32_t lo, uint32_t hi);
inline bool userrun_system_code_known() { return userrun_code.known; }
inline bool userrun_in_system_code(uint32_t a) {
  for (int i = 0; i < userrun_code.n; i++)
    if (a >= userrun_code.lo[i] && a < userrun_code.hi[i]) return true;
  return false;
}
inline bool userrun_system_site(uint32_t pc, word p, const word* M) {
  if (!userrun_in_system_code(pc) || !in_block(p + 1)) return false;
  return userrun_in_system_code((uint32_t)M[p + 1]);
}

// Records a refused call.
inline void userrun_refused(int32_t n) {
  userrun.refusals++;
  userrun.last_refused = n;
}

// For the calls the SYS instruction serves itself (1, 3, 4, 5): true when
// the running activation may not make call n with ST (the new ST for 1
// and 3) at byte address pc in the frame p. Records the refusal. Inline
// and without a call, so that the interpreter's loop keeps its registers;
// the rules of -1 to 5 are the table's first seven.
inline bool userrun_sys_refused(int32_t n, word st, uint32_t pc, word p, const word* M) {
  if (!userrun.marked || userrun.sysmode || n < -1 || n > 5) return false;
  const UserRule& r = userrun_rules[n + 1];
  bool refused = r.kind == UserRuleKind::refuse ||
                 (r.kind == UserRuleKind::st_system && st != 0 && !userrun_system_site(pc, p, M));
  if (refused) userrun_refused(n);
  return refused;
}

// Interrupt entry inside a user's run: the routine's P, G and PC become
// those noted at the mark, and the routine runs as the system's.
inline void userrun_isr_entry(word* p, word* g, word* pc) {
  *p = userrun.isr_p;
  *g = userrun.isr_g;
  *pc = userrun.isr_pc;
  userrun.sysmode = true;
}

// SYS 1 leaves the interrupt routine (it resumes what it interrupted).
inline void userrun_loadregs_done() { userrun.sysmode = false; }

// Saves the state of the running activation for a nested run and puts it
// back when the nested run ends, however it ends; the refusals counted
// meanwhile are kept for the kernel to ask.
struct UserRunScope {
  UserRun saved;
  UserRunScope() : saved(userrun) {}
  ~UserRunScope() {
    int32_t r = userrun.refusals, l = userrun.last_refused;
    userrun = saved;
    userrun.refusals = r;
    userrun.last_refused = l;
  }
  UserRunScope(const UserRunScope&) = delete;
  UserRunScope& operator=(const UserRunScope&) = delete;
};
