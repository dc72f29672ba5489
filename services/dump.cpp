#include "services/dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "runtime/hostopen.h"
#include "vm/hostwrite.h"

namespace {

// Words collected on the stack and written in blocks; a failed write makes
// every later put a no-op and ends the dump.
struct DumpWriter {
  explicit DumpWriter(int f) : fd(f) {}
  int fd;
  bool failed = false;
  int n = 0;
  word buf[1024];

  void flush() {
    if (failed || n == 0) return;
    const char* b = reinterpret_cast<const char*>(buf);
    size_t left = (size_t)n * sizeof(word);
    while (left > 0) {
      ssize_t k = write(fd, b, left);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        failed = true;
        return;
      }
      b += k;
      left -= (size_t)k;
    }
    n = 0;
  }
  void put(word w) {
    if (n == (int)(sizeof buf / sizeof buf[0])) flush();
    if (failed) return;
    buf[n++] = w;
  }
};

constexpr word minrun = 200;

// A DUMP.mem that is a FIFO or anything else but a file (or a device such
// as /dev/null) is not written: the dump must not wait for a reader.
int create_dumpfile() { return openhostfd("DUMP.mem", O_WRONLY | O_CREAT | O_TRUNC, 0666); }

// The header and the records for words 0..upb; stops at the first failed write.
void write_records(int fd, const word* mem, word upb) {
  DumpWriter out(fd);
  out.put(upb);
  word lit = 0;  // first word of the pending literal record
  word i = 0;
  while (i <= upb && !out.failed) {
    // Device threads may change words while we look: judge the stretch by
    // the one value read here.
    word v = mem[i];
    word j = i;
    while (j < upb && mem[j + 1] == v) j++;
    int64_t len = (int64_t)j - i + 1;
    if (len >= minrun || j == upb) {
      if (i > lit) {
        out.put(i - lit);
        for (word k = lit; k < i; k++) out.put(mem[k]);
      }
      out.put((word)-len);
      out.put(v);
      lit = j + 1;
    }
    if (j == upb) break;
    i = j + 1;
  }
  out.flush();
}

}  // namespace

bool svc::dumpwords(const word* mem, word upb) {
  if (!mem || upb < 0) return false;
  int fd = create_dumpfile();
  if (fd < 0) return false;
  write_records(fd, mem, upb);
  close(fd);
  return true;
}

void dumpmem(word* mem, word upb, word context) {
  if (!mem || upb < 0) return;
  int fd = create_dumpfile();
  if (fd < 0) return;
  if (rootnode + rtn_ticks <= upb) {
    int32_t d, m;
    machine_clock(&d, &m);
    static_assert(rtn_lastp == rtn_dumpcontext + 1 && rtn_lastg == rtn_dumpcontext + 2 &&
                  rtn_lastst == rtn_dumpcontext + 3 && rtn_msecs == rtn_days + 1 && rtn_ticks == rtn_days + 2);
    const word last[4] = {context, lastWp ? (word)(lastWp - mem) : 0, lastWg ? (word)(lastWg - mem) : 0, lastst};
    const word stamp[3] = {d, m, -1};
    // The machine's own memory is stored with a report; any other copy
    // has no compiled code made from it.
    if (mem == W) {
      host_copy_words(rootnode + rtn_dumpcontext, last, 4);
      host_copy_words(rootnode + rtn_days, stamp, 3);
    } else {
      std::memcpy(mem + rootnode + rtn_dumpcontext, last, sizeof last);
      std::memcpy(mem + rootnode + rtn_days, stamp, sizeof stamp);
    }
  }
  write_records(fd, mem, upb);
  close(fd);
}
