#include "runtime/filenames.h"
#include "runtime/hostopen.h"
#include "vm/hostwrite.h"

#include <cstdlib>
#include <cstring>

// The naming convention is fixed when the host is built. A Unix host that
// sets none of the three uses UNIXNAMES.
#if !defined(UNIXNAMES) && !defined(WINNAMES) && !defined(VMSNAMES) && defined(__unix__)
#define UNIXNAMES 1
#endif

int filetracing = 0;
char chbuf4[namebufsize];

void c2b_str(const char* str, word s) {
  int n = 0;
  while (n < 64 && str[n]) n++;
  // The string must land inside the machine memory; otherwise nothing is written.
  if (!bytes_in_block(s, n + 1)) return;
  uint8_t* b = mem_bytes() + 4 * (size_t)s;
  for (int i = 0; i < n; i++) b[1 + i] = (uint8_t)str[i];
  b[0] = (uint8_t)n;
}

char* b2c_str(word s, char* buf) {
  MachineString m;
  if (!read_machine_string(s, &m)) return nullptr;
  std::memcpy(buf, m.chars, (size_t)m.len);
  buf[m.len] = 0;
  return buf;
}

word sysomb2b_str(const char* name, word s) {
  static const char dir[] = "sysomb/";
  size_t dl = sizeof dir - 1;
  size_t nl = std::strlen(name);
  // The length byte holds at most 255; a longer name is refused.
  if (dl + nl > 255 || !bytes_in_block(s, (word)(dl + nl + 1))) return 0;
  const int64_t b = 4 * (int64_t)s;
  host_copy_bytes(b + 1, dir, dl);
  host_copy_bytes(b + 1 + (int64_t)dl, name, nl);
  host_put_byte(b, (uint8_t)(dl + nl));
  return s;
}

char* catstr2c_str(const char* a, const char* b, char* buf) {
  buf[0] = 0;
  if (!a) return buf;
  size_t al = std::strlen(a), bl = b ? std::strlen(b) : 0;
  if (al + bl + 1 > (size_t)namebufsize) return nullptr;
  std::memcpy(buf, a, al);
  if (bl) std::memcpy(buf + al, b, bl);
  buf[al + bl] = 0;
  return buf;
}

int relfilename(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return 0;
  return std::strchr(name, ':') ? 0 : 1;
}

// Length and characters of the current prefix; empty before an image exists.
static size_t prefix(const char** chars) {
  if (!prefixbp) {
    *chars = "";
    return 0;
  }
  *chars = reinterpret_cast<const char*>(prefixbp + 1);
  return prefixbp[0];
}

const char* prepend_prefix(const char* name, char* buf) {
  const char* pre;
  size_t pl = prefix(&pre);
  size_t nl = std::strlen(name);
  if (pl == 0 || !relfilename(name)) return nl < (size_t)namebufsize ? name : nullptr;
  if (pl + 1 + nl + 1 > (size_t)namebufsize) return nullptr;
  std::memcpy(buf, pre, pl);
  buf[pl] = '/';
  std::memcpy(buf + pl + 1, name, nl + 1);
  return buf;
}

// Copy of name with every character from changed to to, or null when it
// does not fit a name buffer.
static char* swapchar(const char* name, char* buf, char from, char to) {
  size_t nl = std::strlen(name);
  if (nl + 1 > (size_t)namebufsize) return nullptr;
  for (size_t i = 0; i <= nl; i++) buf[i] = name[i] == from ? to : name[i];
  return buf;
}

char* unixfname(const char* name, char* buf) { return swapchar(name, buf, '\\', '/'); }

char* winfname(const char* name, char* buf) { return swapchar(name, buf, '/', '\\'); }

char* vmsfname(const char* name, char* buf) {
  size_t o = 0;
  auto put = [&](char c) {
    if (o + 1 >= (size_t)namebufsize) return false;  // keep room for the NUL
    buf[o++] = c;
    return true;
  };
  // Device part: everything up to and including the first colon.
  const char* path = name;
  if (const char* colon = std::strchr(name, ':')) {
    for (const char* q = name; q <= colon; q++)
      if (!put(*q)) return nullptr;
    path = colon + 1;
  }
  const char* last = std::strrchr(path, '/');
  const char* p = path;
  if (*p == '/') {
    if (p != last && !put('[')) return nullptr;
    p++;
  } else if (last) {
    if (!put('[')) return nullptr;
    if (!(p[0] == '.' && p[1] == '.') && !put('.')) return nullptr;
  }
  for (; *p; p++) {
    char c = *p;
    if (c == '.' && p[1] == '.') {
      c = '-';
      p++;
    } else if (p == last) {
      c = ']';
    } else if (c == '/') {
      c = '.';
    }
    if (!put(c)) return nullptr;
  }
  buf[o] = 0;
  return buf;
}

char* osfname(const char* name, char* buf) {
  char src[namebufsize];
  const char* s = prepend_prefix(name, src);
  if (!s) return nullptr;
#if defined(UNIXNAMES)
  char* out = unixfname(s, buf);
#elif defined(WINNAMES)
  char* out = winfname(s, buf);
#elif defined(VMSNAMES)
  char* out = vmsfname(s, buf);
#else
  printf("Configuration error: ");
  printf("One of UNIXNAMES, WINNAMES or VMSNAMES must be set\n");
  char* out = nullptr;
#endif
  if (out && filetracing) printf("osfname: %s => %s\n", name, out);
  return out;
}

// Opens the translated form of name for binary reading.
static FILE* openin(const char* name) {
  if (!osfname(name, chbuf4)) return nullptr;
  return openhostfile(chbuf4, "rb");
}

FILE* pathinput(const char* name, const char* var) {
  if (var && relfilename(name)) {
    const char* value = std::getenv(var);
    if (filetracing) {
      printf("pathinput: attempting to open %s", name);
      printf(" using\n  %s", var);
      printf(" = %s\n", value ? value : "(null)");
    }
    const char* p = value;
    while (p && *p) {
      while (*p == ':' || *p == ';') p++;
      if (!*p) break;
      const char* d = p;
      while (*p && *p != ':' && *p != ';') p++;
      size_t dl = (size_t)(p - d);
      if (*p) p++;  // the separator that ended the directory
      char path[namebufsize];
      size_t nl = std::strlen(name);
      bool slash = d[dl - 1] != '/' && d[dl - 1] != '\\';
      FILE* f = nullptr;
      // A directory and name that would not fit are not tried.
      if (dl + slash + nl + 1 <= (size_t)namebufsize) {
        std::memcpy(path, d, dl);
        if (slash) path[dl] = '/';
        std::memcpy(path + dl + slash, name, nl + 1);
        f = openin(path);
        if (filetracing) printf("Trying: %s - %s\n", path, f ? "found" : "not found");
      } else if (filetracing) {
        printf("Trying: %.*s%s%s - not found\n", (int)dl, d, slash ? "/" : "", name);
      }
      if (f) return f;
    }
  }
  FILE* f = openin(name);
  if (filetracing)
    printf("Trying: %s in the current directory - %s\n", name, f ? "found" : "not found");
  return f;
}
