// The memory services: vectors with the task-name stamp, segments, single
// machine words, and scaled arithmetic with its second result.
#include <cstdint>

#include "runtime/alloc.h"
#include "runtime/segload.h"
#include "runtime/segwatch.h"
#include "services/sysfuncs.h"
#include "vm/hostwrite.h"

using namespace svc;

namespace {

// Copies the current task's name into taskname; limit15 cuts its length byte
// to 15 in the task's own block first. False when the task block does not
// lie inside the host block.
bool stamp_taskname(bool limit15) {
  word t = rootword(rtn_crntask);
  if (t == 0) {
    for (int i = 0; i < 4; i++) taskname[i] = 0;
    return true;
  }
  if (!in_block(t + tcb_name, 4)) return false;
  const int64_t len = 4 * (int64_t)(t + tcb_name);
  if (limit15 && mem_bytes()[len] > 15) host_put_byte(len, 15);
  for (int i = 0; i < 4; i++) taskname[i] = W[t + tcb_name + i];
  return true;
}

}  // namespace

// ---- Vectors and segments -----------------------------------------------------------

word sys_getvec(word p, word) {
  if (!stamp_taskname(true)) return 0;
  return getvec(arg(p, 1));
}

// The resident kernel gives back a finished program's sections with the
// rest of its vectors, by freevec rather than unloadseg: observers of the
// sections in memory hear of it as of an unloading (they ignore vectors
// that are no section of theirs).
word sys_freevec(word p, word) {
  word v = arg(p, 1);
  if (seg_unload_hook && v > 1 && v <= memupb && !(W[v - 1] & 1)) seg_unload_hook(v);
  return freevec(v);
}

word sys_loadseg(word p, word) {
  const char* n = machine_name(arg(p, 1), services.names.name1);
  if (!n || !stamp_taskname(false)) return 0;
  return loadseg(n);
}

word sys_globin(word p, word g) {
  word seg = arg(p, 1);
  if (seg == 0 || !in_block(g)) return 0;
  return globin(seg, g);
}

word sys_unloadseg(word p, word) {
  unloadseg(arg(p, 1));
  return 0;
}

// ---- Machine words ------------------------------------------------------------------

word sys_getword(word p, word) {
  word a = arg(p, 1);
  return in_block(a) ? W[a] : 0;
}

word sys_putword(word p, word) {
  word a = arg(p, 1);
  if (in_block(a)) host_put_word(a, arg(p, 2));
  return 0;
}

word sys_addword(word p, word) {
  word a = arg(p, 1);
  if (!in_block(a)) return 0;
  host_put_word(a, (word)((uword)W[a] + (uword)arg(p, 2)));
  return W[a];
}

// ---- Scaled arithmetic --------------------------------------------------------------

word sys_muldiv(word p, word g) {
  word r;
  word q = muldiv1(arg(p, 1), arg(p, 2), arg(p, 3), &r);
  result2 = r;
  set_g10(g, r);
  return q;
}

word sys_getresult2(word, word g) {
  set_g10(g, result2);
  return 0;
}

int32_t muldiv1(int32_t a, int32_t b, int32_t d, int32_t* rem) {
  if (d == 0) d = 1;
  // Magnitudes as unsigned words: |INT32_MIN| is 2^31, which fits.
  uint32_t ua = a < 0 ? 0u - (uint32_t)a : (uint32_t)a;
  uint32_t ub = b < 0 ? 0u - (uint32_t)b : (uint32_t)b;
  uint32_t ud = d < 0 ? 0u - (uint32_t)d : (uint32_t)d;
  // q_i, r_i: quotient and remainder of 2^i * |b| by |d| (q_i cut to 32
  // bits). Since |d| <= 2^31, no sum of two remainders overflows.
  uint32_t qi = ub / ud, ri = ub % ud, Q = 0, R = 0;
  while (ua != 0) {
    if (ua & 1) {
      R += ri;
      Q += qi;
      if (R >= ud) {
        R -= ud;
        Q += 1;
      }
    }
    ua >>= 1;
    if (ua == 0) break;
    ri <<= 1;
    qi <<= 1;
    if (ri >= ud) {
      ri -= ud;
      qi += 1;
    }
  }
  int negs = (a < 0) + (b < 0) + (d < 0);
  if (negs & 1) Q = 0u - Q;
  if ((a < 0) != (b < 0)) R = 0u - R;
  *rem = (int32_t)R;
  return (int32_t)Q;
}

int32_t muldiv(int32_t a, int32_t b, int32_t d, int32_t* rem) {
  if (d == 0) d = 1;
  int64_t prod = (int64_t)a * b;
  int64_t q = prod / d;
  *rem = (int32_t)(prod % d);
  return (int32_t)(uint32_t)(uint64_t)q;
}
