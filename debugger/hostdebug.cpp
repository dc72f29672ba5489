/*
 * Turns velmor's debugging arguments into settings in dbgcfg and runs the boot registers under
 * them. The order of calls matters: debug_option fills the settings argument by argument,
 * debug_configure then derives tallyupb and slowflag from them and from memupb, and debug_run
 * comes last, because prof_begin copies tallyupb into tallylim. The session flags remember that an
 * option was seen and that the profile has been dealt with.
 */
#include "debugger/hostdebug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debugger/state.h"
#include "vm/interp.h"

namespace vdb {

DebugConfig dbgcfg;

namespace {

// Whether any debugging option was given, and whether the end of the boot
// run has been seen to (the profile is written once).
struct Session {
  bool active = false;
  bool finished = false;
  void reset() { *this = Session(); }
};
Session session;

}  // namespace

int debug_option(int argc, char** argv, int i) {
  const char* a = argv[i];
  bool withfile = !strcmp(a, "-debug-script") || !strcmp(a, "-syms") || !strcmp(a, "-prof");
  if (!withfile && strcmp(a, "-debug") != 0) return 0;
  session.active = true;
  if (!withfile) {
    dbgcfg.debug = true;
    return 1;
  }
  if (i + 1 >= argc) {
    fprintf(stderr, "velmor: %s needs a file name\n", a);
    exit(10);
  }
  // The next argument is taken as the name whatever it looks like, even if it starts with a dash.
  const char* f = argv[i + 1];
  if (!strcmp(a, "-debug-script")) {
    dbgcfg.debug = true;
    dbgcfg.script = f;
  } else if (!strcmp(a, "-syms")) {
    // Symbol files add up, while a repeated -debug-script or -prof replaces the earlier name.
    dbgcfg.syms.push_back(f);
  } else {
    dbgcfg.prof = f;
  }
  return 2;
}

bool debug_help_wanted() { return dbgcfg.debug; }

void debug_help() {
  puts("\nvelmor's own arguments (besides the ones above):");
  puts("-jit                Run unsupervised code in the compiling engine (x86-64);");
  puts("                    elsewhere a line says so and the interpreter runs");
  puts("-debug              Run under the debugger: its prompt comes before the first");
  puts("                    instruction, at breakpoints, on Control-C, on a watchpoint");
  puts("                    and on every non-zero stop");
  puts("-debug-script FILE  As -debug, with the debugger's commands read from FILE");
  puts("-syms FILE          Names of globals for the debugger (.global NAME = N or");
  puts("                    global NAME = N lines); may be given more than once");
  puts("-prof FILE          Count every instruction from the first one and write the");
  puts("                    counts and the code they count to FILE when the machine");
  puts("                    stops (read it with omprof)");
  puts("Functions and source lines of Vel code come from PROG.dbg beside each");
  puts("segment file PROG (velc writes it); without one, names come from globals.");
  puts("\nDebugger commands:");
  print_command_page();
}

void debug_configure() {
  if (!session.active) return;
  sections_follow();
  if (!dbgcfg.prof.empty()) {
    // Byte addresses 1 .. 4 * memupb + 3 of the memory proper can hold code.
    int64_t t = (int64_t)memupb * 4 + 4;
    // With memupb 1000, t is 4004, one past the last byte address 4003. The 64-bit product lets a
    // large memupb reach the cap instead of overflowing.
    tallyupb = t > 0x3fffffff ? 0x3fffffff : (word)t;
  }
  if (dbgcfg.debug || !dbgcfg.prof.empty()) slowflag = 1;
}

bool debug_active() { return session.active; }

void debug_finish() {
  if (session.finished) return;
  // Set before the write, so a failed write is reported once and not tried again.
  session.finished = true;
  if (dbgcfg.prof.empty()) return;
  fflush(stdout);
  std::string err;
  if (!prof_write(err)) fprintf(stderr, "velmor: %s\n", err.c_str());
}

int32_t debug_run(int32_t regs) {
  if (!dbgcfg.prof.empty()) prof_begin();
  // The result is held across debug_finish, so a profile that can't be written doesn't change it.
  int32_t res = dbgcfg.debug ? debugger_run(regs) : interpret(regs, W);
  debug_finish();
  return res;
}

}  // namespace vdb
