// The machine clock: host UTC plus one hour plus a number of minutes that
// the resident system keeps in a machine word, giving date stamps (day
// number, millisecond of the day, -1).
#pragma once
#include <cstdint>

// The word that holds the minutes (root node field rtn_clockmins), or null
// for none (0 minutes). The memory image points it into each new image.
extern int32_t* clockmins_cell;

// The host wall clock (seconds since 1970 UTC and microseconds). Tests
// replace it to place the machine clock anywhere, midnight included.
using HostClock = void (*)(int64_t* sec, int64_t* usec);
extern HostClock hostclock;
void system_hostclock(int64_t* sec, int64_t* usec);

// Day number and millisecond of the day of the machine clock, one reading.
void machine_clock(int32_t* day, int32_t* msec);

// Stores D, M and -1 into v[0..2]; returns -1.
int32_t timestamp(int32_t* v);

// Waits until the machine clock has advanced by n milliseconds, in slices of
// at most 900 ms. n <= 0 returns at once. Counts of a day or more are
// served as consecutive delays of less than a day each.
void msecdelay(int32_t n);

// The sleep msecdelay uses between clock readings (tests may replace it).
using HostSleep = void (*)(int32_t msec);
extern HostSleep hostsleep;
void system_hostsleep(int32_t msec);
