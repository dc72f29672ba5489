#include "runtime/filenames.h"

#include <cstring>

int filetracing = 0;
char chbuf4[namebufsize];

void c2b_str(const char* str, word s) {
  uint8_t* b = mem_bytes() + 4 * (size_t)s;
  int n = 0;
  while (n < 64 && str[n]) {
    b[1 + n] = (uint8_t)str[n];
    n++;
  }
  b[0] = (uint8_t)n;
}

char* b2c_str(word s, char* buf) {
  if (s == 0) return nullptr;
  const uint8_t* b = mem_bytes() + 4 * (size_t)s;
  int n = b[0];
  std::memcpy(buf, b + 1, (size_t)n);
  buf[n] = 0;
  return buf;
}
