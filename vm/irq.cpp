// The interrupt FIFO and the interrupt mutex.
#include "vm/irq.h"

#include <time.h>

// Only the interpreter thread reads or writes this flag.
static bool machine_holds = false;

int initdevices() {
  pthread_mutex_lock(&irq_mutex);
  for (int i = 0; i < irqfifosize; i++) irqfifov[i] = 0;
  irqfifoq = 0;
  irqfifop = 0;
  pthread_mutex_unlock(&irq_mutex);
  return 0;
}

void irqappend_locked(word v) {
  irqfifov[irqfifoq] = v;
  int next = (irqfifoq + 1) & (irqfifosize - 1);
  // A full ring would look empty: drop the oldest pending value.
  if (next == irqfifop) irqfifop = (next + 1) & (irqfifosize - 1);
  irqfifoq = next;
}

void irqpost_locked(word v) {
  irqappend_locked(v);
  pthread_cond_signal(&irq_cv);
}

bool irqtake_locked(word* v) {
  if (irqfifop == irqfifoq) return false;
  *v = irqfifov[irqfifop];
  irqfifop = (irqfifop + 1) & (irqfifosize - 1);
  return true;
}

void devwords_changed_locked() { pthread_cond_broadcast(&dev_cv); }

bool devwords_wait_locked(int ms) {
  struct timespec dl;
  clock_gettime(CLOCK_MONOTONIC, &dl);
  dl.tv_sec += ms / 1000;
  dl.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (dl.tv_nsec >= 1000000000L) {
    dl.tv_sec++;
    dl.tv_nsec -= 1000000000L;
  }
  return pthread_cond_clockwait(&dev_cv, &irq_mutex, CLOCK_MONOTONIC, &dl) == 0;
}

// The machine program may not hold the mutex twice or release it when it
// does not hold it: both would wedge or corrupt the host, so such calls are
// ignored.
void machine_lockirq() {
  if (machine_holds) return;
  pthread_mutex_lock(&irq_mutex);
  machine_holds = true;
}

void machine_unlockirq() {
  if (!machine_holds) return;
  machine_holds = false;
  devwords_changed_locked();
  pthread_mutex_unlock(&irq_mutex);
}

bool machine_holds_irq() { return machine_holds; }
