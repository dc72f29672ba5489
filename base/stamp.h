// The stamp of a byte string that the debugging files carry (of a segment
// and of each of its sections): FNV-1a with 64-bit steps over the bytes
// taken as little-endian 8-byte words (the last one padded with zeros),
// then one more step with their number. Written by velc, checked by the
// tools that read the files.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint64_t stamp64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four steps a turn (the same steps, with less looping).
    for (; i + 32 <= n; i += 32) {
      uint64_t c[4];
      std::memcpy(c, p + i, 32);
      h = (h ^ c[0]) * 0x100000001b3ull;
      h = (h ^ c[1]) * 0x100000001b3ull;
      h = (h ^ c[2]) * 0x100000001b3ull;
      h = (h ^ c[3]) * 0x100000001b3ull;
    }
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t c;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&c, p + i, 8);
    } else {
      c = 0;
      for (int k = 0; k < 8; k++) c |= (uint64_t)p[i + (size_t)k] << (8 * k);
    }
    h = (h ^ c) * 0x100000001b3ull;
  }
  if (i < n) {
    uint64_t c = 0;
    for (size_t k = 0; i + k < n; k++) c |= (uint64_t)p[i + k] << (8 * k);
    h = (h ^ c) * 0x100000001b3ull;
  }
  return (h ^ n) * 0x100000001b3ull;
}
