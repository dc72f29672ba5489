// velmor's debugging options, as main sees them: -debug, -debug-script
// FILE, -syms FILE and -prof FILE. Without them none of this runs and the
// boot activation is the plain interpret(11, W).
#pragma once
#include <cstdint>

namespace vdb {

// Matches argv[i]: the number of arguments taken (1 or 2), or 0 when it is
// not one of these options. A missing FILE ends velmor with a message.
int debug_option(int argc, char** argv, int i);
// -debug (or -debug-script) came before -h: show the debugging help page.
bool debug_help_wanted();
void debug_help();
// After the command line: -prof sizes the tally vector to the memory and
// makes every run supervised; -debug makes every run supervised.
void debug_configure();
// True when any of the options was given.
bool debug_active();
// Runs the boot register block: with the debugger's prompts, and with the
// profile written when the machine stops. Returns the interpreter's result.
int32_t debug_run(int32_t regs);

}  // namespace vdb
