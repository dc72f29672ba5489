#include "runtime/alloc.h"
#include "vm/hostwrite.h"

#include <cstdio>

static word statslot(word upb) {
  if (upb < 0) return 0;
  return upb < vecstatsvupb ? upb : vecstatsvupb;
}

word getvec(word upb) {
  if (upb < 0 || upb > memupb) return 0;
  word n = alloc_block_words(upb);
  word p = 0;
  for (;;) {
    word w = W[p];
    // Skip allocated blocks. A header that would lead outside the memory
    // proper (a damaged chain) ends the search.
    while (w != 0 && (w & 1) == 0) {
      if (w < 0 || w > memupb - p) return 0;
      p += w;
      w = W[p];
    }
    if (w == 0) return 0;
    word start = p;
    while (W[p] & 1) {
      word sz = W[p] - 1;
      if (sz <= 0 || sz > memupb - p) return 0;
      p += sz;
    }
    word run = p - start;
    if (n > run) continue;
    if (run > n) host_put_word(start + n, (run - n) + 1);
    host_put_word(start, n);
    // The trailer, from its first word (at_fill) to its last (at_head).
    word t[at_fill];
    t[at_fill - at_fill] = alloc_fill;
    t[at_fill - at_mark1] = alloc_mark1;
    t[at_fill - at_mark2] = alloc_mark2;
    t[at_fill - at_upb] = upb;
    for (int i = 0; i < 4; i++) t[at_fill - at_name + i] = taskname[i];
    t[at_fill - at_head] = start;
    host_copy_words(start + n - at_fill, t, at_fill);
    vecstatsv[statslot(upb)] += 1;
    return start + 1;
  }
}

word freevec(word v) {
  if (v == 0) return -1;
  // A header outside the memory proper, or a block that would run past it,
  // cannot be one getvec made: report it as damaged and touch nothing.
  if (v < 1 || v > memupb) {
    printf("\n#### freevec: block at %d outside memory\n", (word)((uword)v - 1));
    return 0;
  }
  word h = v - 1;
  word size = W[h];
  if (size & 1) {
    printf("\n#### freevec: block at %d already free\n", h);
    return 0;
  }
  if (size < alloc_min_block || size > memupb - h) {
    printf("\n#### freevec: block at %d size %d corrupted\n", h, size);
    return 0;
  }
  word res = -1;
  if (!trailer_intact(W, h, size)) {
    printf("\n#### freevec: block at %d ", h);
    printf("size %d corrupted", size);
    printf("\n#### freevec: last 4 words %8X ", (unsigned)trailer(W, h, size, at_mark1));
    printf("%8X ", (unsigned)trailer(W, h, size, at_mark2));
    printf("%6d ", trailer(W, h, size, at_upb));
    printf("%7d\n", trailer(W, h, size, at_head));
    printf("#### freevec: should be    55555555 AAAAAAAA requpb %7d\n\n", h);
    res = 0;
  }
  host_put_word(h, size | 1);
  vecstatsv[statslot(trailer(W, h, size, at_upb))] -= 1;
  return res;
}
