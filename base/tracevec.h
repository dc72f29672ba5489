// The trace vector: a ring of 4096 time-stamped words that the machine
// program, the host services and the devices record events into.
#pragma once
#include <pthread.h>

#include <cstdint>

constexpr int trvecsize = 4096;
extern int32_t trvec[trvecsize];
extern int32_t trcount;           // -1: recording off
extern pthread_mutex_t trpush_mutex;

// Records a stamp (0x66000000 + the millisecond within the minute of the
// machine clock) and val, while recording is on.
void trpush(int32_t val);
// Sets the count (and so switches recording on or off); returns the old one.
int32_t settrcount(int32_t count);
// The word at index (taken modulo the ring size).
int32_t gettrval(int32_t index);
