/*
 * Prints machine state for each traced instruction and, separately, records values in a ring
 * shared under one mutex. Recording starts once settrcount sets a count of 0 or more.
 */
#include "services/trace.h"

#include <cstdio>

#include "services/clock.h"
#include "vm/opcodes.h"

word trvec[trvecsize];
int32_t trcount = -1;
pthread_mutex_t trpush_mutex = PTHREAD_MUTEX_INITIALIZER;

// The 0x8F8F test comes first because such values are also below -10000000: 0x8F8F0005 prints as
// #G005, not in hex.
void trval(int32_t x) {
  uint32_t u = (uint32_t)x;
  if ((u & 0xFFFF) <= 1000 && (u >> 16) == 0x8F8F)
    printf("     #G%03d# ", (int)(u & 0xFFFF));
  else if (x < -10000000 || x > 10000000)
    printf(" #x%8X ", u);
  else
    printf(" %10d ", x);
}

void wrcode(const char* form, int op, int32_t x) {
  printf("%s  ", opfield(op).c_str());
  printf(form, x);
  printf("\n");
}

int32_t trace(int32_t pc, int32_t p, int32_t a, int32_t b) {
  const uint8_t* m = mem_bytes();
  printf("A=");
  trval(a);
  printf("B=");
  trval(b);
  printf("P=%5d ", p);
  printf("%9d: ", pc);
  int op = m[(uint32_t)pc], x = m[(uint32_t)pc + 1];
  wrcode("(%3d)", op, x);
  putchar(13);
  return 0;
}

void trpush(int32_t val) {
  pthread_mutex_lock(&trpush_mutex);
  if (trcount >= 0) {
    int32_t d, ms;
    machine_clock(&d, &ms);
    // The remainder is at most 59999, which fits in 16 bits, so the top byte stays 0x66.
    trvec[trcount & (trvecsize - 1)] = (word)(0x66000000 + ms % 60000);
    trvec[(trcount + 1) & (trvecsize - 1)] = val;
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
  // The mask wraps any index into the ring: 4096 reads slot 0 and -1 reads slot 4095.
  word v = trvec[index & (trvecsize - 1)];
  pthread_mutex_unlock(&trpush_mutex);
  return v;
}
