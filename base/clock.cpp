/*
 * Derives day and millisecond from the host clock, and builds stamps and delays on that reading.
 * Both time and sleep go through replaceable pointers, so a delay ends when machine_clock reaches
 * its target, however long the sleeps took.
 */
#include "base/clock.h"

#include <sys/select.h>
#include <sys/time.h>

#include <atomic>

void system_hostclock(int64_t* sec, int64_t* usec) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  *sec = tv.tv_sec;
  *usec = tv.tv_usec;
}

void system_hostsleep(int32_t msec) {
  struct timeval tv;
  tv.tv_sec = 0;
  tv.tv_usec = (suseconds_t)msec * 1000;
  select(0, nullptr, nullptr, nullptr, &tv);
}

HostClock hostclock = system_hostclock;
HostSleep hostsleep = system_hostsleep;
int32_t* clockmins_cell = nullptr;

static int32_t clockmins() {
  // The resident system may change the minutes at any time; the clock is read
  // from device threads too.
  int32_t* c = clockmins_cell;
  return c ? std::atomic_ref<int32_t>(*c).load(std::memory_order_relaxed) : 0;
}

void machine_clock(int32_t* day, int32_t* msec) {
  int64_t sec, usec;
  hostclock(&sec, &usec);
  int64_t s = sec + 3600 + 60 * (int64_t)clockmins();
  int64_t d = s / 86400, r = s % 86400;
  // Division truncates toward zero, so times before 1970 borrow a day: s = -1 gives day -1, second
  // 86399.
  if (r < 0) { r += 86400; d -= 1; }
  *day = (int32_t)d;
  *msec = (int32_t)(r * 1000 + usec / 1000);
}

int32_t timestamp(int32_t* v) {
  int32_t d, m;
  machine_clock(&d, &m);
  v[0] = d;
  v[1] = m;
  v[2] = -1;
  return -1;
}

static void msecdelay_day(int32_t n) {
  int32_t d0, m0;
  machine_clock(&d0, &m0);
  int64_t t = (int64_t)m0 + n;
  int64_t e = d0;
  if (t > 86399999) { t -= 86400000; e = d0 + 1; }
  for (;;) {
    int32_t d, m;
    machine_clock(&d, &m);
    int64_t r = t - m;
    // Target is past midnight, today is not: m0 = 86399000, n = 2000 give t = 1000; at m =
    // 86399500, r = 1500.
    if (e - d > 0) r += 86400000;
    if (r <= 0) return;
    hostsleep(r <= 900 ? (int32_t)r : 900);
  }
}

void msecdelay(int32_t n) {
  while (n >= 86400000) {
    msecdelay_day(86000000);
    n -= 86000000;
  }
  if (n > 0) msecdelay_day(n);
}
