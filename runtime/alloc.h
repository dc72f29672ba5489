// The vector allocator: first fit over one chain of blocks that tiles the
// memory proper, each allocated block ending in a checked trailer.
#pragma once
#include "vm/machine.h"

// Word address of element 0 of a new vector with upper bound upb, or 0.
// upb < 0 and upb > memupb are refused with 0.
word getvec(word upb);
// -1: released with an intact trailer (or v = 0); 0: already free, damaged,
// or not a block inside the memory proper.
word freevec(word v);
