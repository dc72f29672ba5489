// The host services: a nested run of the interpreter, a shell command, the
// process id, a native routine, the GPIO word and the raster stub.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/alloc.h"
#include "services/sysfuncs.h"
#include "vm/rescodes.h"

using namespace svc;

namespace {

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

}  // namespace

word sys_interpret(word p, word) {
  word k = arg(p, 1);
  if (!in_block(k, 9)) return rc_addr;
  return sys_hooks.nested_run(k);
}

word sys_shell(word p, word) {
  const char* cmd = machine_name(arg(p, 1), services.names.name1);
  if (!cmd) return -1;
  fflush(stdout);
  return system(cmd);
}

word sys_getpid(word, word) { return (word)getpid(); }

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

word sys_setraster(word p, word) { return setraster(arg(p, 1), arg(p, 2)); }
