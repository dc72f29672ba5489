// A client of velmor's TCP consoles for the shell tests: a plain loopback
// socket, with every read bounded in time.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace shelltest {

// One client connection, with reads bounded in time.
class Client {
 public:
  explicit Client(int port) {
    for (int tries = 0; tries < 200 && fd_ < 0; tries++) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, (sockaddr*)&a, sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const std::string& s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the text has come after position from (true), or the
  // connection ends or 30 s pass (false).
  bool wait_for(const std::string& text, size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got_.find(text, from) == std::string::npos) {
      if (!pump(end)) return false;
    }
    return true;
  }
  // Reads to the end of the connection: true when it ended in time.
  bool wait_end() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pump(end)) {
    }
    return closed_;
  }
  const std::string& got() const { return got_; }

 private:
  bool pump(std::chrono::steady_clock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    got_.append(buf, (size_t)n);
    return true;
  }
  int fd_ = -1;
  bool closed_ = false;
  std::string got_;
};

}  // namespace shelltest
