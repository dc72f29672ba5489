// Instruction tracing: one line per instruction of the supervised build.
#pragma once
#include <cstdint>

#include "vm/machine.h"

// pc: byte address of the instruction; p: frame word address; a, b: A and B.
int32_t trace(int32_t pc, int32_t p, int32_t a, int32_t b);
void trval(int32_t x);
void wrcode(const char* form, int op, int32_t x);
