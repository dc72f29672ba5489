// The system-call dispatcher: a table indexed by the call number, and the
// services behind it. Every service reads its argument words from the
// calling frame (P!4 to P!7) and returns one word, which becomes A.
//
// Machine programs hand the host word addresses, byte buffers, names and
// stream handles. None of them is trusted: an address, buffer or name that
// would reach outside the host block gives the call's failure result with
// nothing read or written, and a stream handle is a small index into a host
// table, never a host pointer.
#include "services/syscalls.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/kblib.h"
#include "base/tracevec.h"
#include "devices/devices.h"
#include "runtime/alloc.h"
#include "runtime/filenames.h"
#include "runtime/hostopen.h"
#include "runtime/segload.h"
#include "runtime/segwatch.h"
#include "runtime/stdintext.h"
#include "services/console.h"
#include "services/dump.h"
#include "services/sysnames.h"
#include "services/userrules.h"
#include "vm/hostwrite.h"
#include "vm/interp.h"
#include "vm/nested.h"
#include "vm/irq.h"
#include "vm/userrun.h"

namespace {

// ---- Arguments, globals, names ----------------------------------------------

inline word arg(word p, int k) { return W[p + 3 + k]; }  // P!4 is arg(p, 1)

// G!10, the machine's second result; skipped when the global vector would
// place it outside the block.
void set_g10(word g, word v) {
  if (in_block(g + gl_result2)) host_put_word(g + gl_result2, v);
}

// The machine string at word address s as a host string in buf (256 bytes),
// or null when s is 0 or the string would not lie wholly inside the block.
char namebuf1[namebufsize], namebuf2[namebufsize];   // untranslated names
char hostbuf1[namebufsize], hostbuf2[namebufsize];   // translated names

const char* machine_name(word s, char* buf) { return b2c_str(s, buf); }

// The host path of the machine name at s, or null (no name, or too long).
const char* host_name(word s, char* namebuf, char* hostbuf) {
  const char* n = machine_name(s, namebuf);
  return n ? osfname(n, hostbuf) : nullptr;
}

// ---- Streams ------------------------------------------------------------------

FILE* streams[sys_maxstreams];
// For each open stream, rtn_crntask when it was opened: the resident
// system's task that owns it (number 67 closes a task's streams at its end).
word stream_owner[sys_maxstreams];

word add_stream(FILE* f) {
  if (!f) return 0;
  for (int i = 0; i < sys_maxstreams; i++) {
    if (!streams[i]) {
      streams[i] = f;
      stream_owner[i] = rootword(rtn_crntask);
      return i + 1;
    }
  }
  fclose(f);  // no handle left to name it
  return 0;
}

FILE* stream(word h) { return h >= 1 && h <= sys_maxstreams ? streams[h - 1] : nullptr; }

FILE* open_name(word s, const char* mode) {
  const char* n = host_name(s, namebuf1, hostbuf1);
  return n ? openhostfile(n, mode) : nullptr;
}

// A host position or size as a machine word; beyond 32 bits it is a failure.
word position_word(long v) { return v < 0 || v > INT32_MAX ? -1 : (word)v; }

// ---- Task name stamping ---------------------------------------------------------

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

// ---- The services --------------------------------------------------------------

using Service = word (*)(word p, word g);

word sys_tally(word p, word) {
  if (arg(p, 1) == 0) {
    tallylim = 0;
  } else {
    tallylim = tallyupb;
    if (tallyupb > 0) std::memset(tallyv + 1, 0, (size_t)tallyupb * sizeof(word));
  }
  return 0;
}

word sys_interpret(word p, word) {
  word k = arg(p, 1);
  if (!in_block(k, 9)) return rc_addr;
  return sys_hooks.nested_run(k);
}

word sys_conin(word, word) {
  int c = stdintext_take();
  if (c != kbd_next) return c;
  c = Readch();
  if (c == 127) c = 8;
  // The end of input also reads as 255; it is no character, so not echoed.
  if (c >= 0 && !(c == 255 && keyb_at_end())) {
    putchar(c);
    if (c == 13) {
      putchar(10);
      c = 10;
    }
  }
  fflush(stdout);
  return c;
}

word sys_conout(word p, word) {
  putchar(arg(p, 1) & 255);
  fflush(stdout);
  return 0;
}

word sys_read(word p, word) {
  FILE* f = stream(arg(p, 1));
  word buf = arg(p, 2), n = arg(p, 3);
  if (!f || !bytes_in_block(buf, n)) return -1;
  clearerr(f);
  size_t got = fread(mem_bytes() + 4 * (size_t)buf, 1, (size_t)n, f);
  note_machine_write_bytes(4 * (int64_t)buf, (int64_t)got);
  if (ferror(f)) {
    perror("sys_read");
    return -1;
  }
  return (word)got;
}

word sys_write(word p, word) {
  FILE* f = stream(arg(p, 1));
  word buf = arg(p, 2), n = arg(p, 3);
  if (!f || !bytes_in_block(buf, n)) return 0;
  size_t put = fwrite(mem_bytes() + 4 * (size_t)buf, 1, (size_t)n, f);
  fflush(f);
  return (word)put;
}

word sys_openread(word p, word) {
  const char* n = machine_name(arg(p, 1), namebuf1);
  if (!n) return 0;
  const char* var = nullptr;
  if (arg(p, 2) != 0) {
    var = machine_name(arg(p, 2), namebuf2);
    if (!var) return 0;
  }
  return add_stream(pathinput(n, var));
}

word sys_openwrite(word p, word) { return add_stream(open_name(arg(p, 1), "wb")); }
word sys_openappend(word p, word) { return add_stream(open_name(arg(p, 1), "ab")); }

word sys_openupdate(word p, word) {
  const char* n = host_name(arg(p, 1), namebuf1, hostbuf1);
  if (!n) return 0;
  FILE* f = openhostfile(n, "rb+");
  if (!f) f = openhostfile(n, "wb+");
  return add_stream(f);
}

word sys_close(word p, word) {
  word h = arg(p, 1);
  FILE* f = stream(h);
  if (!f) return 0;
  streams[h - 1] = nullptr;
  stream_owner[h - 1] = 0;
  return fclose(f) == 0 ? -1 : 0;
}

// Closes every stream opened while rtn_crntask was P!4 (not 0): the streams
// of a task that has ended. The result is the number closed.
word sys_closetask(word p, word) {
  word t = arg(p, 1);
  if (t == 0) return 0;
  word n = 0;
  for (int i = 0; i < sys_maxstreams; i++) {
    if (streams[i] && stream_owner[i] == t) {
      fclose(streams[i]);
      streams[i] = nullptr;
      stream_owner[i] = 0;
      n++;
    }
  }
  return n;
}

word sys_delete(word p, word) {
  const char* n = host_name(arg(p, 1), namebuf1, hostbuf1);
  return n && remove(n) == 0 ? 1 : 0;
}

word sys_rename(word p, word) {
  const char* from = host_name(arg(p, 1), namebuf1, hostbuf1);
  const char* to = host_name(arg(p, 2), namebuf2, hostbuf2);
  if (!from || !to) return 0;
  remove(to);
  return rename(from, to) == 0 ? 1 : 0;
}

word sys_filedate(word p, word) {
  word v = arg(p, 2);
  if (!in_block(v, 3)) return 0;
  const char* n = host_name(arg(p, 1), namebuf1, hostbuf1);
  struct stat st;
  if (!n || stat(n, &st) != 0) {
    const word none[3] = {0, 0, -1};
    host_copy_words(v, none, 3);
    return 0;
  }
  int64_t s = (int64_t)st.st_mtime;
  int64_t days = s / 86400, secs = s % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const word stamp[3] = {(word)days, (word)(secs * 1000), -1};
  host_copy_words(v, stamp, 3);
  return -1;
}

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
  const char* n = machine_name(arg(p, 1), namebuf1);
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

word sys_muldiv(word p, word g) {
  word r;
  word q = muldiv1(arg(p, 1), arg(p, 2), arg(p, 3), &r);
  result2 = r;
  set_g10(g, r);
  return q;
}

word sys_intflag(word, word) { return intflag() ? -1 : 0; }

word sys_setraster(word p, word) { return setraster(arg(p, 1), arg(p, 2)); }

word sys_cputime(word, word) {
  int64_t t = (int64_t)clock() * 1000;
  result2 = (word)(t % 1000000);
  return (word)(t / 1000000);
}

word sys_setprefix(word p, word) {
  word s = arg(p, 1);
  MachineString m;
  if (!read_machine_string(s, &m) || prefixstr == 0 || !in_block(prefixstr, 16) || m.len > 63) return 0;
  // The string may overlap the slot (for instance the prefix itself).
  host_copy_bytes(4 * (int64_t)prefixstr, mem_bytes() + 4 * (size_t)s, (size_t)m.len + 1);
  return prefixstr;
}

word sys_getprefix(word, word) { return prefixstr; }

word sys_none0(word, word) { return 0; }
word sys_none1(word, word) { return -1; }

word sys_seek(word p, word g) {
  FILE* f = stream(arg(p, 1));
  if (!f) return 0;
  errno = 0;
  int r = fseek(f, (long)arg(p, 2), SEEK_SET);
  set_g10(g, errno);
  return r == 0 ? -1 : 0;
}

word sys_tell(word p, word g) {
  FILE* f = stream(arg(p, 1));
  if (!f) return -1;
  errno = 0;
  long r = ftell(f);
  set_g10(g, errno);
  return position_word(r);
}

// Waits for a device post (irq_cv) or the deadline, then forces a poll. An
// entry already pending in the queue, or an interrupt key not yet taken,
// ends the wait at once: its signal came before we began to listen and would
// otherwise be slept through. The signal thread sets the interrupt flag and
// then signals irq_cv under the mutex, so a key during the wait ends it.
word sys_waitirq(word p, word) {
  word n = arg(p, 1);
  if (n < 0) n = 0;
  struct timeval now;
  gettimeofday(&now, nullptr);
  int64_t sec = (int64_t)now.tv_sec + n / 1000;
  int64_t usec = (int64_t)now.tv_usec + (int64_t)(n % 1000) * 1000;
  while (usec > 999999) {
    usec -= 1000000;
    sec += 1;
  }
  struct timespec deadline;
  deadline.tv_sec = (time_t)sec;
  deadline.tv_nsec = (long)(usec * 1000);
  // The machine program may already hold the mutex (sys_lockirq): then this
  // thread owns it and waits with it as it is.
  const bool own = machine_holds_irq();
  if (!own) pthread_mutex_lock(&irq_mutex);
  const bool key = std::atomic_ref<word>(rootword(rtn_sigint)).load(std::memory_order_relaxed) != 0;
  if (irqfifop == irqfifoq && !key) pthread_cond_timedwait(&irq_cv, &irq_mutex, &deadline);
  if (!own) pthread_mutex_unlock(&irq_mutex);
  icount.store(0);
  kcount.store(0);
  return 0;
}

word sys_lockirq(word, word) {
  machine_lockirq();
  return 0;
}

word sys_unlockirq(word, word) {
  machine_unlockirq();
  return 0;
}

word sys_devcommand(word p, word) { return devcommand(arg(p, 1), arg(p, 2), arg(p, 3)); }

word sys_timestamp(word p, word) {
  word v = arg(p, 1);
  if (!in_block(v, 3)) return 0;
  word stamp[3];
  word r = timestamp(stamp);
  host_copy_words(v, stamp, 3);
  return r;
}

word sys_filesize(word p, word) {
  FILE* f = stream(arg(p, 1));
  if (!f) return -1;
  long pos = ftell(f);
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  if (pos < 0 || fseek(f, pos, SEEK_SET) != 0) return -1;
  return position_word(size);
}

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

word sys_shell(word p, word) {
  const char* cmd = machine_name(arg(p, 1), namebuf1);
  if (!cmd) return -1;
  fflush(stdout);
  return system(cmd);
}

word sys_getpid(word, word) { return (word)getpid(); }

word sys_dumpmem(word p, word) {
  sys_hooks.dump(W, memupb, arg(p, 1));
  printf("\nMemory dumped to DUMP.mem, context=%d\n", arg(p, 1));
  return 0;
}

// The number of code bytes in the vector that starts at v, or 0 when v does
// not start a vector the allocator handed out with its trailer intact.
size_t vector_bytes(word v) {
  if (v <= 0) return 0;
  word h = v - 1;
  if (h >= memupb) return 0;
  word n = W[h];
  if ((n & 1) != 0 || n < alloc_min_block || n > memupb - h) return 0;
  if (!trailer_intact(W, h, n)) return 0;
  word upb = trailer(W, h, n, at_upb);
  if (upb < 0 || upb > n - alloc_min_block) return 0;
  return ((size_t)upb + 1) * sizeof(word);
}

// The code is copied out of the machine memory into a mapping of its own,
// which is made executable only after it has been made read-only; the
// machine memory itself never becomes executable.
word sys_callnative(word p, word) {
  word v = arg(p, 1);
  size_t len = vector_bytes(v);
  if (len == 0) return 0;
  void* m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  std::memcpy(m, mem_bytes() + 4 * (size_t)v, len);
  word r = 0;
  if (mprotect(m, len, PROT_READ | PROT_EXEC) == 0) {
    auto fn = reinterpret_cast<int32_t (*)(int32_t, int32_t, int32_t)>(m);
    r = fn(arg(p, 2), arg(p, 3), arg(p, 4));
  }
  munmap(m, len);
  return r;
}

word sys_gpio(word, word) {
  int fd = open("/dev/GPIO", O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  int32_t w = 0;
  ssize_t k = read(fd, &w, sizeof w);
  close(fd);
  return k < (ssize_t)sizeof w ? -2 : w;
}

word sys_msecdelay(word p, word) {
  msecdelay(arg(p, 1));
  return 0;
}

word sys_trpush(word p, word) {
  trpush(arg(p, 1));
  return 0;
}

word sys_settrcount(word p, word) { return settrcount(arg(p, 1)); }
word sys_gettrval(word p, word) { return gettrval(arg(p, 1)); }

word sys_getresult2(word, word g) {
  set_g10(g, result2);
  return 0;
}

word sys_pollch(word, word) { return pollReadch(); }

// The characters of the start-up text still to come (-1: none). Number 65
// is the resident system's own addition to the table: the terminal-input
// device marks no boundary between the start-up text and the keyboard.
word sys_startuptext(word, word) { return stdintext_left(); }

word sys_utcdate(word p, word) {
  word v = arg(p, 1);
  if (!in_block(v, 6)) return -1;
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  const word date[6] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  host_copy_words(v, date, 6);
  return 0;
}

const std::array<Service, sys_maxnumber + 1> systab = [] {
  std::array<Service, sys_maxnumber + 1> t{};
#define SYS_INPLACE(id, number, name)
#define SYS_SERVED(id, number, service, name) t[sysno::id] = service;
#include "vm/syscalls.inc"
#undef SYS_INPLACE
#undef SYS_SERVED
  return t;
}();

}  // namespace

SysHooks sys_hooks = {run_nested, dumpmem};
void reset_sys_hooks() { sys_hooks = {run_nested, dumpmem}; }

// ---- Scaled arithmetic ------------------------------------------------------------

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

// ---- The dispatcher ----------------------------------------------------------------

int32_t dosys(int32_t p, int32_t g) {
  // The interpreter keeps P inside the memory; a frame whose argument words
  // would leave the block gets no service at all.
  if (!in_block(p, 8)) return 0;
  word n = W[p + 3];
  // A user's run is held to its rules (services/userrules.h).
  if (userrun.marked) {
    word r;
    if (user_syscall(n, p, g, &r)) return r;
  }
  Service s = n >= 0 && n <= sys_maxnumber ? systab[n] : nullptr;
  if (!s) {
    printf("\nBad sys number: %d\n", n);
    return n;
  }
  return s(p, g);
}

int32_t sys_add_stream(FILE* f) { return add_stream(f); }

bool sys_known(int32_t n) { return n >= 0 && n <= sys_maxnumber && systab[n] != nullptr; }
