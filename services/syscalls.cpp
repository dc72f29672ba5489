// Placeholder dispatcher until the system calls land: every number is bad.
#include "services/syscalls.h"

#include <cstdio>

int32_t dosys(int32_t p, int32_t) {
  int32_t n = W[p + 3];
  printf("\nBad sys number: %d\n", n);
  return n;
}
