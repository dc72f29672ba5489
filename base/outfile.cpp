#include "base/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

std::string failure(const std::string& path, const std::string& why) { return "cannot write " + path + ": " + why; }
std::string failure(const std::string& path, int e) { return failure(path, std::strerror(e)); }

std::string dir_of(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return p.substr(0, s);
}
std::string base_of(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The name a path finally stands for: symbolic links followed, one step at
// a time, so that a link to a file not yet there gives that file's name.
// Empty with *err set when the chain cannot be followed.
std::string resolve(const std::string& path, std::string* err) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      *err = failure(path, errno);
      return "";
    }
    if (!S_ISLNK(st.st_mode)) return p;
    // The link's size may be unknown (0) or change: the buffer grows until
    // the whole target fits.
    std::vector<char> buf((size_t)(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    while ((n = readlink(p.c_str(), buf.data(), buf.size())) == (ssize_t)buf.size() && buf.size() < (1u << 20))
      buf.resize(2 * buf.size());
    if (n < 0) {
      *err = failure(path, errno);
      return "";
    }
    std::string target(buf.data(), (size_t)n);
    p = !target.empty() && target[0] == '/' ? target : dir_of(p) + "/" + target;
  }
  *err = failure(path, std::strerror(ELOOP));
  return "";
}

// What decides whether two names are one file: device and inode of the
// file, or for a name where nothing is yet, of its directory and the last
// name. None for a character device, or when the directory is not there.
struct Identity {
  dev_t dev;
  ino_t ino;
  std::string name;
  bool operator==(const Identity& o) const { return dev == o.dev && ino == o.ino && name == o.name; }
};

std::optional<Identity> identity_of(const std::string& path) {
  std::string err;
  std::string p = resolve(path, &err);
  if (p.empty()) return std::nullopt;
  struct stat st;
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, ""};
  }
  if (errno != ENOENT || stat(dir_of(p).c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino, base_of(p)};
}

bool write_all(int fd, const std::string& data, int* e) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *e = errno;
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

// A device or FIFO: opened as it is, written, closed; every failure counts.
std::string write_direct(const std::string& path, const std::string& target, const std::string& data) {
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure(path, errno);
  int e = 0;
  bool ok = write_all(fd, data, &e);
  if (::close(fd) != 0 && ok && errno != EINTR) {
    e = errno;
    ok = false;
  }
  return ok ? "" : failure(path, e);
}

// A regular file or a new name: a temporary file beside the target, renamed
// over it once it is complete. old is the existing file, whose mode, owner
// and group the new one takes.
std::string write_replacing(const std::string& path, const std::string& target, const std::string& data,
                            const struct stat* old) {
  static unsigned counter = 0;
  std::string dir = dir_of(target);
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; tries++) {
    tmp = dir + "/." + base_of(target) + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
    // Created with the usual permissions (the umask applies), as a new
    // output file would be.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) {
      int e = errno;
      return failure(path, std::string(std::strerror(e)) + " (making a temporary file in " + dir + ")");
    }
  }
  if (fd < 0) return failure(path, "no free name for a temporary file in " + dir);
  int e = 0;
  bool ok = true;
  if (old) {
    // The owner first: changing it may clear the set-user and set-group
    // bits that the mode then puts back. Without the right to give the file
    // away it keeps this process's owner.
    if (fchown(fd, old->st_uid, old->st_gid) != 0) (void)!fchown(fd, (uid_t)-1, old->st_gid);
    if (fchmod(fd, old->st_mode & 07777) != 0) {
      e = errno;
      ok = false;
    }
  }
  if (ok) ok = write_all(fd, data, &e);
  if (ok && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    e = errno;
    ok = false;
  }
  if (::close(fd) != 0 && ok && errno != EINTR) {
    e = errno;
    ok = false;
  }
  if (ok && std::rename(tmp.c_str(), target.c_str()) != 0) {
    e = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return failure(path, e);
  }
  return "";
}

std::string write_one(const OutputFile& out, const OutputOptions& opt) {
  std::string err;
  std::string target = resolve(out.path, &err);
  if (target.empty()) return err.empty() ? failure(out.path, std::strerror(ENOENT)) : err;
  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return failure(out.path, errno);
    return write_replacing(out.path, target, out.data, nullptr);
  }
  if (S_ISDIR(st.st_mode)) return failure(out.path, "it is a directory");
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))
    return write_direct(out.path, target, out.data);
  if (!S_ISREG(st.st_mode)) return failure(out.path, "it is not a regular file, a device or a FIFO");
  if (st.st_nlink > 1 && !opt.break_links)
    return failure(out.path, "it has " + std::to_string((unsigned long)st.st_nlink) +
                                 " hard links, and replacing it would part it from the others");
  return write_replacing(out.path, target, out.data, &st);
}

}  // namespace

std::string check_outputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  std::vector<std::optional<Identity>> in;
  for (auto& i : inputs) in.push_back(identity_of(i));
  std::vector<std::optional<Identity>> seen;
  for (size_t k = 0; k < outputs.size(); k++) {
    auto id = identity_of(outputs[k]);
    if (id) {
      for (size_t i = 0; i < inputs.size(); i++)
        if (in[i] && *in[i] == *id)
          return failure(outputs[k], "it is the same file as the input " + inputs[i]);
      for (size_t j = 0; j < k; j++)
        if (seen[j] && *seen[j] == *id)
          return failure(outputs[k], "it is the same file as the output " + outputs[j]);
    }
    seen.push_back(id);
  }
  return "";
}

std::string write_outputs(const std::vector<OutputFile>& outputs, const std::vector<std::string>& inputs,
                          const OutputOptions& opt) {
  std::vector<std::string> paths;
  for (auto& o : outputs) paths.push_back(o.path);
  std::string err = check_outputs(paths, inputs);
  if (!err.empty()) return err;
  for (auto& o : outputs) {
    err = write_one(o, opt);
    if (!err.empty()) return err;
  }
  return "";
}

std::string write_output(const std::string& path, const std::string& data, const std::vector<std::string>& inputs,
                         const OutputOptions& opt) {
  return write_outputs({OutputFile{path, data}}, inputs, opt);
}

std::string write_stdout(const std::string& data, bool close) {
  const std::string what = "cannot write standard output: ";
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
    return what + std::strerror(errno);
  if (std::fflush(stdout) != 0) return what + std::strerror(errno);
  if (close && std::fclose(stdout) != 0) return what + std::strerror(errno);
  return "";
}
