#include "vm/userrun.h"

#include "vm/rescodes.h"


using K = UserRuleKind;

// What a user's run may call. Refusal results are each call's own failure
// result where it has one; otherwise the result that means "nothing done".
constexpr UserRule userrun_rules[] = {
    {sysno::setcount, K::allow, 0},      // stops the run; its caller picks the next budget
    {sysno::stop, K::allow, 0},
    {sysno::loadregs, K::st_system, 0},  // refused: nothing loaded, A = 0, on after the SYS
    {sysno::saveregs, K::allow, 0},
    {sysno::setst, K::st_system, 0},     // refused: ST unchanged, A = 0
    {sysno::settracing, K::refuse, 0},
    {sysno::setwatch, K::refuse, 0},     // the kernel's guard-word watch stays where it is
    {sysno::tally, K::refuse, 0},
    {sysno::interpret, K::budget, rc_addr},
    {sysno::conin, K::refuse, -1},       // as at the end of the input
    {sysno::conout, K::refuse, 0},       // nothing written
    {sysno::read, K::allow, 0},
    {sysno::write, K::allow, 0},
    {sysno::openread, K::files, 0},
    {sysno::openwrite, K::files, 0},
    {sysno::close, K::allow, 0},
    {sysno::del, K::files, 0},
    {sysno::rename, K::files, 0},
    {sysno::openappend, K::files, 0},
    {sysno::getvec, K::stamp, 0},
    {sysno::freevec, K::own_vector, 0},
    {sysno::loadseg, K::files, 0},       // stamped with the owner, too
    {sysno::globin, K::allow, 0},
    {sysno::unloadseg, K::own_vector, 0},
    {sysno::muldiv, K::allow, 0},
    {sysno::intflag, K::allow, 0},
    {sysno::setraster, K::allow, 0},
    {sysno::cputime, K::allow, 0},
    {sysno::filedate, K::files, 0},
    {sysno::setprefix, K::refuse, 0},
    {sysno::getprefix, K::allow, 0},
    {sysno::none0_a, K::allow, 0},
    {sysno::none1_a, K::allow, 0},
    {sysno::none0_b, K::allow, 0},
    {sysno::none0_c, K::allow, 0},
    {sysno::seek, K::allow, 0},
    {sysno::tell, K::allow, 0},
    {sysno::waitirq, K::refuse, 0},      // returns at once
    {sysno::lockirq, K::system_site, 0},
    {sysno::unlockirq, K::system_site, 0},
    {sysno::devcommand, K::devices, 0},
    {sysno::timestamp, K::allow, 0},
    {sysno::filesize, K::allow, 0},
    {sysno::openupdate, K::files, 0},
    {sysno::getword, K::refuse, 0},
    {sysno::putword, K::refuse, 0},
    {sysno::shell, K::refuse, -1},       // as when no shell could start
    {sysno::getpid, K::allow, 0},
    {sysno::dumpmem, K::refuse, 0},      // no file, no message
    {sysno::callnative, K::refuse, 0},
    {sysno::none0_d, K::allow, 0},
    {sysno::addword, K::refuse, 0},
    {sysno::gpio, K::refuse, -1},        // as without the device
    {sysno::msecdelay, K::refuse, 0},    // returns at once
    {sysno::none0_e, K::allow, 0},
    {sysno::none1_b, K::allow, 0},
    {sysno::trpush, K::refuse, 0},
    {sysno::settrcount, K::refuse, 0},
    {sysno::gettrval, K::refuse, 0},
    {sysno::getresult2, K::allow, 0},
    {sysno::pollch, K::refuse, -1},
    {sysno::startuptext, K::refuse, -1},  // as when there is none
    {sysno::coninfo, K::allow, 0},
    {sysno::conwrite, K::refuse, -1},    // the owner's standard output: nothing written
    {sysno::closetask, K::refuse, 0},    // the kernel's, at a task's end
    {sysno::userrun, K::userrun, rc_addr},
    {sysno::password, K::refuse, 0},
    {sysno::utcdate, K::allow, 0},
    {sysno::maxnumber + 1, K::refuse, 0},
};

// The SYS instruction reads the rules of -1 to 5 by position, and the
// lookup below needs the numbers ascending.
constexpr bool rules_in_order() {
  for (int i = 0; i < 7; i++)
    if (userrun_rules[i].number != i - 1) return false;
  for (int i = 1; userrun_rules[i - 1].number <= sysno::maxnumber; i++)
    if (userrun_rules[i].number <= userrun_rules[i - 1].number) return false;
  return true;
}
static_assert(rules_in_order(), "the rules must start at -1 and ascend");

// Every call of the list has its rule.
constexpr int32_t known_numbers[] = {
#define SYS_INPLACE(id, number, name) number,
#define SYS_SERVED(id, number, service, name) number,
#include "vm/syscalls.inc"
#undef SYS_INPLACE
#undef SYS_SERVED
};
constexpr bool every_call_has_a_rule() {
  for (int32_t n : known_numbers) {
    bool found = false;
    for (int i = 0; userrun_rules[i].number <= sysno::maxnumber; i++)
      if (userrun_rules[i].number == n) found = true;
    if (!found) return false;
  }
  return true;
}
static_assert(every_call_has_a_rule(), "every system call needs a rule for users' runs");

const UserRule* userrun_rule(int32_t n) {
  for (const UserRule* r = userrun_rules; r->number <= sysno::maxnumber; r++) {
    if (r->number == n) return r;
    if (r->number > n) break;
  }
  return nullptr;
}


void userrun_clear_system_code() { userrun_code = UserCodeRanges{}; }

void userrun_reset() {
  userrun = UserRun{};
  userrun_clear_system_code();
}

bool userrun_add_system_code(uint32_t lo, uint32_t hi) {
  userrun_code.known = true;
  if (lo >= hi) return true;
  if (userrun_code.n == userrun_maxranges) return false;
  userrun_code.lo[userrun_code.n] = lo;
  userrun_code.hi[userrun_code.n] = hi;
  userrun_code.n++;
  return true;
}
