#include "runtime/hostopen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int openhostfd(const char* path, int flags, mode_t perm) {
  // O_NONBLOCK keeps the open itself from waiting (a FIFO without a peer
  // would hold the interpreter thread, and every console with it, until
  // someone came). The file is judged by the descriptor it gave, so nothing
  // can be swapped in between the look and the open.
  int fd;
  do {
    fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  return hostfd_accept(fd);
}

int hostfd_accept(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // Reads and writes wait as they always have (a terminal, /dev/zero ...).
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int hostopen_flags(const char* mode) {
  int flags;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return -1;
  }
  for (const char* m = mode + 1; *m; m++) {
    if (*m == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    else if (*m == 'x') flags |= O_EXCL;
    else if (*m != 'b' && *m != 'e') {
      errno = EINVAL;
      return -1;
    }
  }
  return flags;
}

FILE* hostfd_stream(int fd, const char* mode) {
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (!f) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

FILE* openhostfile(const char* path, const char* mode) {
  int flags = hostopen_flags(mode);
  if (flags < 0) return nullptr;
  return hostfd_stream(openhostfd(path, flags, 0666), mode);
}
