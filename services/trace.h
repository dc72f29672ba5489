// Instruction tracing (one line per instruction of the supervised build) and
// the trace vector, a ring of 4096 time-stamped words.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "vm/machine.h"

// pc: byte address of the instruction; p: frame word address; a, b: A and B.
int32_t trace(int32_t pc, int32_t p, int32_t a, int32_t b);
void trval(int32_t x);
void wrcode(const char* form, int op, int32_t x);

constexpr int trvecsize = 4096;
extern word trvec[trvecsize];
extern int32_t trcount;           // -1: recording off
extern pthread_mutex_t trpush_mutex;

void trpush(int32_t val);
int32_t settrcount(int32_t count);
int32_t gettrval(int32_t index);
