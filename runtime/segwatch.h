// Observers of segment loading. The profiler and the debugger keep their own
// list of the sections in memory (with the names of their segment files)
// through these hooks; they are null, and cost a test, otherwise.
#pragma once
#include "vm/machine.h"

// Called after loadseg(name) loaded the list that starts at seg.
extern void (*seg_load_hook)(word seg, const char* name);
// Called for each section of a list that unloadseg is about to release.
extern void (*seg_unload_hook)(word section);
