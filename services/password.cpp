// Number 70: password hashes for the kernel's login, made and checked with
// the system's crypt(3). Nothing here computes a hash itself. The password
// passes through the machine string the caller gives and two host buffers;
// all three are cleared before the call returns, so it is in no memory
// dump made later.
#include <crypt.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/alloc.h"
#include "services/sysfuncs.h"
#include "services/userrules.h"
#include "vm/hostwrite.h"

namespace svc {

namespace {

// The salt's random bytes, from the system's random device.
bool random_bytes(char* out, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, out + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += (size_t)k;
  }
  close(fd);
  return got == n;
}

// A setting for a new hash: yescrypt where the library has it, else
// SHA-512-crypt.
bool new_setting(char* out, int size) {
  char rnd[32];
  if (!random_bytes(rnd, sizeof rnd)) return false;
  bool ok = false;
  for (const char* method : {"$y$", "$6$"}) {
    if (crypt_gensalt_rn(method, 0, rnd, (int)sizeof rnd, out, size) && out[0] == '$') {
      ok = true;
      break;
    }
  }
  explicit_bzero(rnd, sizeof rnd);
  return ok;
}

// A hash crypt(3) gives back: a method's "$...", never the failure tokens
// ("*0", "*1") nor an old DES hash.
bool is_hash(const char* h) { return h && h[0] == '$'; }

// Constant time in the length compared.
bool same(const char* a, const char* b) {
  size_t na = std::strlen(a), nb = std::strlen(b);
  if (na != nb) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < na; i++) d |= (unsigned char)(a[i] ^ b[i]);
  return d == 0;
}

void clear_machine_string(word s) {
  MachineString m;
  if (!read_machine_string(s, &m)) return;
  uint8_t* b = mem_bytes() + 4 * (size_t)s;
  explicit_bzero(b, (size_t)m.len + 1);
  note_machine_write_bytes(4 * (int64_t)s, m.len + 1);
}

struct Work {
  char password[256];
  crypt_data data;
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ~Work() { explicit_bzero(this, sizeof *this); }
};

}  // namespace

word sys_password(word p, word) {
  word op = arg(p, 1), pw = arg(p, 2), out = arg(p, 3);
  MachineString m;
  if (!read_machine_string(pw, &m)) return 0;
  // The work space is large (crypt_data): on the heap, zeroed at the
  // start (value-initialised) and cleared at the end.
  auto w = std::make_unique<Work>();
  std::memcpy(w->password, m.chars, (size_t)m.len);
  w->password[m.len] = 0;
  clear_machine_string(pw);
  // A NUL inside the password would cut it short without a word.
  if (std::strlen(w->password) != (size_t)m.len) return 0;

  if (op == 1) {
    if (!in_block(out, 64) || !new_setting(w->setting, (int)sizeof w->setting)) return 0;
    const char* h = crypt_rn(w->password, w->setting, &w->data, (int)sizeof w->data);
    size_t n = is_hash(h) ? std::strlen(h) : 0;
    if (n == 0 || n > 255) return 0;
    uint8_t* b = mem_bytes() + 4 * (size_t)out;
    b[0] = (uint8_t)n;
    std::memcpy(b + 1, h, n);
    note_machine_write_bytes(4 * (int64_t)out, (int64_t)n + 1);
    return -1;
  }
  if (op == 2) {
    MachineString hm;
    if (!read_machine_string(out, &hm) || hm.len == 0 || hm.len >= (int)sizeof w->setting) return 0;
    std::memcpy(w->setting, hm.chars, (size_t)hm.len);
    w->setting[hm.len] = 0;
    if (!is_hash(w->setting)) return 0;
    const char* h = crypt_rn(w->password, w->setting, &w->data, (int)sizeof w->data);
    return is_hash(h) && same(h, w->setting) ? -1 : 0;
  }
  return 0;
}

}  // namespace svc
