// The diagnostic services: tallying, the trace vector and the memory dump.
#include <cstdio>
#include <cstring>

#include "base/tracevec.h"
#include "services/sysfuncs.h"

using namespace svc;

word sys_tally(word p, word) {
  if (arg(p, 1) == 0) {
    tallylim = 0;
  } else {
    tallylim = tallyupb;
    if (tallyupb > 0) std::memset(tallyv + 1, 0, (size_t)tallyupb * sizeof(word));
  }
  return 0;
}

word sys_trpush(word p, word) {
  trpush(arg(p, 1));
  return 0;
}

word sys_settrcount(word p, word) { return settrcount(arg(p, 1)); }
word sys_gettrval(word p, word) { return gettrval(arg(p, 1)); }

word sys_dumpmem(word p, word) {
  sys_hooks.dump(W, memupb, arg(p, 1));
  printf("\nMemory dumped to DUMP.mem, context=%d\n", arg(p, 1));
  return 0;
}
