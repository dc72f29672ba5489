/*
 * Opens a path, checks the open descriptor for a regular file within the limit, then reads it in
 * chunks to the end. Both functions return an empty string on success; on failure data is left
 * empty. One only puts the path before the other's reason.
 */
#include "tools/common/infile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string read_input(const std::string& path, std::string& data, size_t limit) {
  std::string why = read_input_reason(path, data, limit);
  return why.empty() ? why : path + ": " + why;
}

std::string read_input_reason(const std::string& path, std::string& data, size_t limit, bool* absent) {
  data.clear();
  if (absent) *absent = false;
  // Non-blocking open, so that a FIFO with no writer cannot hold the tool
  // before it has been seen to be one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ENOTDIR counts as absent too: in a/b with a regular file a, no b can exist.
    if (absent) *absent = errno == ENOENT || errno == ENOTDIR;
    return std::strerror(errno);
  }
  struct stat st;
  std::string err;
  // Asking the descriptor, not the path, ties the checks to the very file that is read.
  if (fstat(fd, &st) != 0) err = std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) err = "is a directory, not a file";
  else if (!S_ISREG(st.st_mode)) err = "is not a regular file";
  else if ((unsigned long long)st.st_size > limit)
    err = "too large (" + std::to_string((long long)st.st_size) + " bytes; at most " +
          std::to_string(limit) + ")";
  if (err.empty()) {
    data.reserve((size_t)st.st_size);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (data.size() + (size_t)n > limit) {
        err = "too large (more than " + std::to_string(limit) + " bytes)";
        break;
      }
      data.append(buf, (size_t)n);
    }
  }
  ::close(fd);
  // A failure midway leaves earlier chunks in data, so they are dropped here.
  if (!err.empty()) data.clear();
  return err;
}
