// The device services: waiting for an interrupt, the interrupt mutex on the
// machine program's behalf, and device commands.
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "devices/devices.h"
#include "services/sysfuncs.h"
#include "vm/interp.h"
#include "vm/irq.h"

using namespace svc;

// Waits for a device post (irq_cv) or the deadline, then forces a poll. An
// entry already pending in the queue, or an interrupt key not yet taken,
// ends the wait at once: its signal came before we began to listen and would
// otherwise be slept through. The signal thread sets the interrupt flag and
// then signals irq_cv under the mutex, so a key during the wait ends it.
word sys_waitirq(word p, word) {
  word n = arg(p, 1);
  if (n < 0) n = 0;
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t sec = (int64_t)now.tv_sec + n / 1000;
  int64_t usec = (int64_t)now.tv_usec + (int64_t)(n % 1000) * 1000;
  while (usec > 999999) {
    usec -= 1000000;
    sec += 1;
  }
  struct timespec deadline;
  deadline.tv_sec = (time_t)sec;
  deadline.tv_nsec = (long)(usec * 1000);
  // The machine program may already hold the mutex (sys_lockirq): then this
  // thread owns it and waits with it as it is.
  const bool own = machine_holds_irq();
  if (!own) pthread_mutex_lock(&irq_mutex);
  const bool key = std::atomic_ref<word>(rootword(rtn_sigint)).load(std::memory_order_relaxed) != 0;
  if (irqfifop == irqfifoq && !key) pthread_cond_timedwait(&irq_cv, &irq_mutex, &deadline);
  if (!own) pthread_mutex_unlock(&irq_mutex);
  icount.store(0);
  kcount.store(0);
  return 0;
}

word sys_lockirq(word, word) {
  machine_lockirq();
  return 0;
}

word sys_unlockirq(word, word) {
  machine_unlockirq();
  return 0;
}

word sys_devcommand(word p, word) { return devcommand(arg(p, 1), arg(p, 2), arg(p, 3)); }
