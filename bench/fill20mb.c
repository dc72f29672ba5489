/* Allocates the host block velmor allocates with its default sizes
 * (4000000 + 1000000 + 20000 + 7 words) and fills it the way start-up does:
 * the memory proper with one pattern, the rest with zeros. The start-up
 * benchmark compares velmor's whole start-up and exit with this. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
  size_t mem = 4000000, tally = 1000000, stats = 20000;
  size_t words = mem + tally + stats + 7;
  int32_t *w = malloc(words * sizeof *w);
  if (!w) return 1;
  for (size_t i = 0; i < mem; i++) w[i] = (int32_t)0xDEADC0DE;
  memset(w + mem, 0, (words - mem) * sizeof *w);
  printf("%d\n", w[words / 2] + w[7]);
  free(w);
  return 0;
}
