// Segment files: reading them into chains of sections, linking their global
// tables into a global vector, joining and releasing segments.
#pragma once
#include <cstdio>

#include "vm/machine.h"

word rdhex(FILE* f);
word loadsegfp(FILE* f);
word loadseg(const char* name);
word globin(word seg, word g);
word concatsegs(word seg1, word seg2);
word unloadseg(word seg);
