// The time services: processor time, the machine clock's date stamp, the
// UTC calendar date, and the delay.
#include <cstdint>
#include <ctime>

#include "base/clock.h"
#include "services/sysfuncs.h"
#include "vm/hostwrite.h"

using namespace svc;

word sys_cputime(word, word) {
  int64_t t = (int64_t)clock() * 1000;
  result2 = (word)(t % 1000000);
  return (word)(t / 1000000);
}

word sys_timestamp(word p, word) {
  word v = arg(p, 1);
  if (!in_block(v, 3)) return 0;
  word stamp[3];
  word r = timestamp(stamp);
  host_copy_words(v, stamp, 3);
  return r;
}

word sys_utcdate(word p, word) {
  word v = arg(p, 1);
  if (!in_block(v, 6)) return -1;
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  const word date[6] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  host_copy_words(v, date, 6);
  return 0;
}

word sys_msecdelay(word p, word) {
  msecdelay(arg(p, 1));
  return 0;
}
