// Files that are not files, for the tests of what the host refuses to
// open: a FIFO, a bound Unix-domain socket, and a guard that frees a
// thread stuck opening a FIFO, so that a test of code that would wait
// there for ever fails instead of hanging.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace testsupport {

// Makes a FIFO at path (mode 0666 less the umask); throws when it cannot.
inline void make_fifo(const std::string& path) {
  if (mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed for " + path);
}

// A Unix-domain stream socket bound (and listening) at path while the
// object lives.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0)
      throw std::runtime_error("cannot bind a socket at " + path);
  }
  ~BoundSocket() {
    if (fd_ >= 0) close(fd_);
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

 private:
  int fd_ = -1;
};

// While it lives, watches the FIFO at path: if it is not dismissed within
// bound_ms, it opens the FIFO for reading and writing itself, which lets
// any open of it that waits for a peer complete, and reads (and drops)
// whatever is written into it until it is dismissed, so that a writer does
// not wait either. rescued() then says so: the code under test waited.
class FifoRescue {
 public:
  explicit FifoRescue(const std::string& path, int bound_ms = 10000)
      : path_(path), thread_([this, bound_ms] { watch(bound_ms); }) {}
  ~FifoRescue() {
    dismiss();
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  FifoRescue(const FifoRescue&) = delete;
  FifoRescue& operator=(const FifoRescue&) = delete;

  // The code under test came back: no rescue is needed.
  void dismiss() {
    std::lock_guard<std::mutex> l(m_);
    done_ = true;
    cv_.notify_all();
  }
  bool rescued() {
    std::lock_guard<std::mutex> l(m_);
    return fd_ >= 0;
  }

 private:
  void watch(int bound_ms) {
    std::unique_lock<std::mutex> l(m_);
    if (cv_.wait_for(l, std::chrono::milliseconds(bound_ms), [this] { return done_; })) return;
    fd_ = open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    int fd = fd_;
    while (!done_) {
      l.unlock();
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      if (poll(&p, 1, 50) > 0) (void)!read(fd, buf, sizeof buf);
      l.lock();
    }
  }

  std::string path_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  int fd_ = -1;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace testsupport
