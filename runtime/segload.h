// Segment files: reading them into chains of sections, linking their global
// tables into a global vector, joining and releasing segments.
#pragma once
#include <cstdio>

#include "vm/machine.h"

// Next hexadecimal number of a segment file, or -1 at the end of the file.
word rdhex(FILE* f);
// Reads a segment from an open file (left open): its first section's vector,
// or 0 when the file held no section or was broken; a failure releases every
// vector it took.
word loadsegfp(FILE* f);
// Finds name (as given, then along the search path named in the root node)
// and loads it; 0 when not found or not loadable.
word loadseg(const char* name);
// Sets the globals named in each section's table in the global vector at g:
// seg, or 0 when seg is 0 or a section's table does not fit the vector or
// its own section (that section sets nothing; earlier ones stay set).
word globin(word seg, word g);
// seg1 with seg2 appended; 0 and no change when either is 0 or the join
// would leave the memory or make the list loop.
word concatsegs(word seg1, word seg2);
// Releases every section; the last freevec result, or 0 for seg 0.
word unloadseg(word seg);
