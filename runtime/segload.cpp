#include "runtime/segload.h"

#include <vector>

#include "runtime/alloc.h"
#include "runtime/filenames.h"
#include "vm/hostwrite.h"
#include "runtime/segwatch.h"

// Binary sections are read straight into the memory: the file's words and
// the machine's are both little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

static_assert(EOF == -1, "read_hex takes -1 for the end of the input");

word rdhex(FILE* f) {
  return read_hex([f] { return std::getc(f); });
}

// Releases every section of a list, reading each link before its release.
static void release(word seg) {
  while (seg != 0) {
    word next = W[seg];
    freevec(seg);
    seg = next;
  }
}

word loadsegfp(FILE* f) {
  word first = 0, last = 0;
  for (;;) {
    word t = rdhex(f);
    if (t == -1) return first;
    if (t == seg_skip) continue;
    if (t != seg_text && t != seg_binary) break;

    word n;
    if (t == seg_text) {
      n = rdhex(f);
    } else {
      uint8_t b[4];
      if (std::fread(b, 1, 4, f) != 4) break;
      n = (word)((uword)b[0] | (uword)b[1] << 8 | (uword)b[2] << 16 | (uword)b[3] << 24);
    }
    // A negative count (the end of the file among them) is a broken file.
    if (n < 0) break;
    word v = getvec(n);
    if (v == 0) break;
    host_put_word(v, 0);
    // Linked in at once, so that a failure below releases it with the rest.
    if (first == 0) first = v;
    else host_put_word(last, v);
    last = v;

    if (t == seg_text) {
      for (word i = 1; i <= n; i++) host_put_word(v + i, rdhex(f));
    } else {
      // The words read become the section's code: compiled code made from
      // what the memory held before must go.
      size_t got = std::fread(W + v + 1, sizeof(word), (size_t)n, f);
      note_machine_write(v + 1, (word)got);
      if (got != (size_t)n) break;
    }
  }
  release(first);
  return 0;
}

word loadseg(const char* name) {
  if (FILE* f = pathinput(name, nullptr)) {
    word seg = loadsegfp(f);
    std::fclose(f);
    if (seg != 0) {
      if (seg_load_hook) seg_load_hook(seg, name);
      return seg;
    }
  }
  // The search-path variable's name is read from the root node each time,
  // so the resident system can change it.
  char var[namebufsize];
  const char* vp = nullptr;
  if (in_block(rootnode + rtn_pathvar)) {
    word s = rootword(rtn_pathvar);
    if (s != 0) vp = b2c_str(s, var);
  }
  FILE* f = pathinput(name, vp);
  if (!f) return 0;
  word seg = loadsegfp(f);
  std::fclose(f);
  if (seg != 0 && seg_load_hook) seg_load_hook(seg, name);
  return seg;
}

// Upper bound of the vector v as its allocator block records it, or -1 when
// v is not an allocated block lying inside the memory proper.
static word vector_upb(word v) {
  if (v < 1 || v >= memupb) return -1;
  word h = v - 1;
  word n = W[h];
  if (n < alloc_min_block || (n & 1) || n > memupb - h) return -1;
  if (trailer(W, h, n, at_head) != h) return -1;
  word upb = trailer(W, h, n, at_upb);
  if (upb < 0 || upb > n || alloc_block_words(upb) != n) return -1;
  return upb;
}

// Most sections a list can have: each occupies a block of at least 10 words.
static word maxsections() { return memupb / 10 + 1; }

// Reads one section's table and checks it against the global vector g
// (upper bound gupb): true, with the pairs in application order, when every
// pair can be applied. Every word read lies among the section's own words
// s+1 to s+L, and L within the section's vector.
struct Entry {
  word gn, value;
};
static bool readtable(word s, word g, word gupb, std::vector<Entry>& out) {
  out.clear();
  word upb = vector_upb(s);
  if (upb < 1) return false;
  word len = W[s + 1];
  if (len < 2 || len > upb) return false;
  word top = W[s + len];
  if (gupb < top) return false;
  for (word oi = len - 1;; oi -= 2) {
    if (oi < 1) return false;  // the table ran past the section's start
    word o = W[s + oi];
    if (o == 0) return true;
    if (oi - 1 < 1) return false;
    word gn = W[s + oi - 1];
    if (gn < 0 || gn > top || (int64_t)g + gn > blockupb) return false;
    out.push_back({gn, (word)((uword)(s + 1) * 4 + (uword)o)});
  }
}

word globin(word seg, word g) {
  if (seg == 0 || !in_block(g)) return 0;
  word gupb = W[g];
  word count = 0;
  std::vector<Entry> table;
  for (word s = seg; s != 0; s = W[s]) {
    if (++count > maxsections()) return 0;  // a list that loops
    // A section is applied whole or not at all; earlier sections stay set.
    if (!readtable(s, g, gupb, table)) return 0;
    for (const Entry& e : table) host_put_word(g + e.gn, e.value);
  }
  return seg;
}

// Last section of a list, or 0 when a link leaves the memory or the list loops.
static word lastsection(word seg) {
  word count = 0;
  for (;;) {
    if (!in_block(seg) || ++count > maxsections()) return 0;
    if (W[seg] == 0) return seg;
    seg = W[seg];
  }
}

word concatsegs(word seg1, word seg2) {
  if (seg1 == 0 || seg2 == 0) return 0;
  word last = lastsection(seg1);
  if (last == 0 || lastsection(seg2) == 0) return 0;
  // Appending a list that reaches seg1's last section would make a loop.
  for (word s = seg2; s != 0; s = W[s])
    if (s == last) return 0;
  host_put_word(last, seg2);
  return seg1;
}

word unloadseg(word seg) {
  word res = 0;
  word count = 0;
  while (seg != 0) {
    if (++count > maxsections()) return 0;  // a list that loops
    // An address outside the memory proper is refused by freevec; its link
    // word is not followed.
    if (seg < 1 || seg > memupb) return freevec(seg);
    word next = W[seg];
    // A section that is already free ends the walk: its link may be stale.
    bool wasfree = W[seg - 1] & 1;
    if (seg_unload_hook && !wasfree) seg_unload_hook(seg);
    res = freevec(seg);
    if (wasfree) return res;
    seg = next;
  }
  return res;
}
