// Shared state of the debugging tools inside velmor: the options, the list
// of sections in memory, the profile and the debugger.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "inspect/dbginfo.h"
#include "inspect/inspect.h"
#include "vm/machine.h"

namespace vdb {

struct DebugConfig {
  bool debug = false;            // -debug or -debug-script
  std::string script;            // -debug-script FILE
  std::vector<std::string> syms; // -syms FILE...
  std::string prof;              // -prof FILE
  void reset() { *this = DebugConfig(); }
};
extern DebugConfig dbgcfg;

// ---- Sections in memory (sections.cpp) ---------------------------------------
struct LoadedSection {
  word vec;
  std::string name;  // the segment file it was loaded from
};
// Starts following loadseg and unloadseg.
void sections_follow();
// The sections loaded now, in address order, each checked to be still a
// section in its block.
std::vector<LoadedSection> loaded_sections();
std::vector<inspect::Section> loaded_section_info();
// Counts the loads and unloads seen: a change means other sections.
unsigned sections_generation();
// Names and lines of the loaded sections, from their debugging files
// (dbgnames.cpp); valid until the next load or unload.
const inspect::DebugNames& debug_names();
void debug_names_reset();
// Called with each section about to be unloaded (the profile keeps its code).
extern void (*section_unloading)(word vec, const std::string& name);

// ---- Profile (profile.cpp) ------------------------------------------------------
void prof_begin();
// Writes the profile file; false with a message in err.
bool prof_write(std::string& err);

// Writes the profile when -prof was given, reporting a failure on standard
// error; every way out of the boot run comes through here once.
void debug_finish();

// ---- Debugger (debugger.cpp) ---------------------------------------------------------
// Runs the boot block under the debugger; the result is the one main reports.
int32_t debugger_run(int32_t regs);
// The commands, one line each with what it does, for velmor's help page.
void print_command_page();

}  // namespace vdb
