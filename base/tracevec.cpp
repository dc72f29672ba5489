/*
 * Events enter a ring as stamp and value pairs under one mutex, which also guards the count, so
 * concurrent pairs stay whole.
 */
#include "base/tracevec.h"

#include "base/clock.h"

int32_t trvec[trvecsize];
int32_t trcount = -1;
pthread_mutex_t trpush_mutex = PTHREAD_MUTEX_INITIALIZER;

void trpush(int32_t val) {
  pthread_mutex_lock(&trpush_mutex);
  if (trcount >= 0) {
    int32_t d, ms;
    machine_clock(&d, &ms);
    trvec[trcount & (trvecsize - 1)] = (int32_t)(0x66000000 + ms % 60000);
    // With trcount 4095 the stamp takes the last word and val wraps to word 0.
    trvec[((uint32_t)trcount + 1) & (trvecsize - 1)] = val;
    trcount = (int32_t)((uint32_t)trcount + 2);
  }
  pthread_mutex_unlock(&trpush_mutex);
}

int32_t settrcount(int32_t count) {
  pthread_mutex_lock(&trpush_mutex);
  int32_t old = trcount;
  trcount = count;
  pthread_mutex_unlock(&trpush_mutex);
  return old;
}

int32_t gettrval(int32_t index) {
  pthread_mutex_lock(&trpush_mutex);
  // The mask keeps a negative index in range: -1 reads word 4095.
  int32_t v = trvec[index & (trvecsize - 1)];
  pthread_mutex_unlock(&trpush_mutex);
  return v;
}
