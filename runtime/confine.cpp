#include "runtime/confine.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
bool use_openat2 = true;

int retry_openat(int dfd, const char* name, int flags, mode_t perm) {
  int fd;
  do fd = openat(dfd, name, flags, perm);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// One step with the kernel's own resolution below dfd; -2 when the kernel
// has no openat2 (or a filter forbids it), so the caller walks instead.
int open_beneath(int dfd, const char* rel, int flags, mode_t perm) {
#ifdef SYS_openat2
  if (use_openat2) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)flags;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? perm : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do fd = syscall(SYS_openat2, dfd, rel, &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) return (int)fd;
    if (errno != ENOSYS && errno != EPERM) return -1;
    // EPERM from a seccomp filter looks like the real thing; the walk below
    // gives the same answer for a real refusal, so nothing is lost.
    if (errno == ENOSYS) use_openat2 = false;
  }
#endif
  return -2;
}

// Component by component: every directory on the way is opened with
// O_NOFOLLOW | O_DIRECTORY below the one before, and the last component
// with O_NOFOLLOW. ".." never reaches here (confine_relname refuses it).
int open_walk(int dfd, const char* rel, int flags, mode_t perm) {
  char part[confine_namesize];
  int cur = dfd;
  const char* s = rel;
  for (;;) {
    const char* slash = std::strchr(s, '/');
    if (!slash) break;
    size_t n = (size_t)(slash - s);
    if (n == 0 || n >= sizeof part) {
      if (cur != dfd) close(cur);
      errno = ENOENT;
      return -1;
    }
    std::memcpy(part, s, n);
    part[n] = 0;
    int next = retry_openat(cur, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    int e = errno;
    if (cur != dfd) close(cur);
    if (next < 0) {
      errno = e == ENOTDIR ? ELOOP : e;
      return -1;
    }
    cur = next;
    s = slash + 1;
  }
  int fd = retry_openat(cur, s, flags, perm);
  int e = errno;
  if (cur != dfd) close(cur);
  // O_PATH with O_NOFOLLOW opens a final symbolic link itself: refused as
  // the one-step open refuses it.
  struct stat st;
  if (fd >= 0 && (flags & O_PATH) && (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode))) {
    close(fd);
    e = ELOOP;
    fd = -1;
  }
  errno = e;
  return fd;
}

bool bad_start(const char* rel) { return rel[0] == 0 || rel[0] == '/'; }
}  // namespace

void confine_allow_openat2(bool on) { use_openat2 = on; }
bool confine_openat2_allowed() { return use_openat2; }

bool confine_relname(const char* name, size_t len, char* out) {
  size_t o = 0;
  size_t i = 0;
  while (i < len) {
    // One component: up to the next separator.
    while (i < len && (name[i] == '/' || name[i] == '\\')) i++;
    size_t start = i;
    while (i < len && name[i] != '/' && name[i] != '\\') {
      if (name[i] == 0) return false;
      i++;
    }
    size_t n = i - start;
    if (n == 0) break;
    if (n == 1 && name[start] == '.') continue;
    if (n == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    if (o + (o != 0) + n >= confine_namesize) return false;
    if (o != 0) out[o++] = '/';
    std::memcpy(out + o, name + start, n);
    o += n;
  }
  out[o] = 0;
  return o != 0;
}

int confine_openat(int dfd, const char* rel, int flags, mode_t perm) {
  if (dfd < 0 || bad_start(rel)) {
    errno = dfd < 0 ? EBADF : ENOENT;
    return -1;
  }
  // openat2 takes nothing but these beside O_PATH.
  flags |= (flags & O_PATH) ? O_NOFOLLOW | O_CLOEXEC : O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = open_beneath(dfd, rel, flags, perm);
  if (fd != -2) return fd;
  return open_walk(dfd, rel, flags, perm);
}

int confine_parent(int dfd, const char* rel, const char** last) {
  if (dfd < 0 || bad_start(rel)) {
    errno = dfd < 0 ? EBADF : ENOENT;
    return -1;
  }
  const char* slash = std::strrchr(rel, '/');
  *last = slash ? slash + 1 : rel;
  if (**last == 0) {
    errno = ENOENT;
    return -1;
  }
  if (!slash) return fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  char dir[confine_namesize];
  size_t n = (size_t)(slash - rel);
  if (n >= sizeof dir) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(dir, rel, n);
  dir[n] = 0;
  return confine_openat(dfd, dir, O_PATH | O_DIRECTORY, 0);
}
