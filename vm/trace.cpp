/*
 * Prints a trace line to stdout, formatting A and B through trval and the instruction through
 * wrcode.
 */
#include "vm/trace.h"

#include <cstdio>

#include "vm/opcodes.h"

void trval(int32_t x) {
  uint32_t u = (uint32_t)x;
  // 0x8F8F0064 prints as #G100#; a low half above 1000 falls through to hex.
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
  // The byte after the opcode is read and shown even for forms without an operand.
  int op = m[(uint32_t)pc], x = m[(uint32_t)pc + 1];
  wrcode("(%3d)", op, x);
  putchar(13);
  return 0;
}
