// Writing an output file so that its path never holds a partial file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/omasm.h"

bool write_file_atomic(const std::string& path, const std::string& data, std::string& err) {
  // The temporary name lies in the directory of path, because rename cannot move a file across
  // file systems.
  std::string tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkstemp overwrites the six X in place, so it needs a writable, null-terminated copy.
  name.push_back(0);
  int fd = mkstemp(name.data());
  if (fd < 0) {
    err = "cannot create " + tmpl + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "cannot write " + path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(name.data());
      return false;
    }
    // A write may take fewer bytes than asked; the next one starts after those taken.
    done += (size_t)n;
  }
  // mkstemp makes the file private; give it the usual permissions.
  mode_t mask = umask(0);
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 gives mode
  // 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0) {
    err = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(name.data());
    return false;
  }
  if (std::rename(name.data(), path.c_str()) != 0) {
    err = "cannot rename " + std::string(name.data()) + " to " + path + ": " + std::strerror(errno);
    ::unlink(name.data());
    return false;
  }
  return true;
}
