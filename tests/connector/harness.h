// Test helpers: a program run on a pseudo-terminal (or with plain pipes),
// waiting for its output with generous time bounds, and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace th {

constexpr int kLongMs = 10000;  // bound for anything that should be quick

using Clock = std::chrono::steady_clock;

inline int ms_left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d < 0 ? 0 : (int)d;
}

// A pseudo-terminal pair with the default cooked modes except output
// post-processing, which is switched off so that the program's bytes reach
// the master unchanged. The test keeps the slave open, so its attributes
// can be read at any time, also after the program has ended.
struct Pty {
  int master = -1;
  int slave = -1;
  termios before{};

  bool open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const char* name = ptsname(master);
    if (!name) return false;
    slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) return false;
    termios t;
    if (tcgetattr(slave, &t) != 0) return false;
    t.c_oflag &= ~(tcflag_t)OPOST;
    if (tcsetattr(slave, TCSANOW, &t) != 0) return false;
    return tcgetattr(slave, &before) == 0;
  }
  termios attrs() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  void close_all() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
  }
};

inline bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME] && a.c_cc[VINTR] == b.c_cc[VINTR];
}

// A child process whose output the test collects. With a terminal, the
// child runs in its own session with the pty as controlling terminal and as
// descriptors 0 to 2, so the interrupt character reaches it as a signal.
// Without one, standard input comes from in_fd (or /dev/null) and the
// output goes to a pipe.
class Proc {
 public:
  Proc() = default;
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { stop(); }

  bool start_pty(const std::vector<std::string>& argv) {
    if (!pty_.open()) return false;
    out_fd_ = pty_.master;
    return spawn(argv, nullptr, -1);
  }

  bool start_pipe(const std::vector<std::string>& argv, int in_fd = -1) {
    return pipe_and_spawn(argv, nullptr, in_fd);
  }

  // The same with a function of this test program run in the child; its
  // result becomes the exit status through _exit, so exit handlers run only
  // if the body calls exit itself.
  bool start_pty(const std::function<int()>& body) {
    if (!pty_.open()) return false;
    out_fd_ = pty_.master;
    return spawn({}, &body, -1);
  }

  bool start_pipe(const std::function<int()>& body, int in_fd = -1) {
    return pipe_and_spawn({}, &body, in_fd);
  }

  // Waits until text appears in the output after the last match; moves the
  // match position past it.
  bool wait_for(const std::string& text, int ms = kLongMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t at = out_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (!read_some(ms_left(deadline)) && (eof_ || ms_left(deadline) == 0)) return false;
    }
  }

  // Waits for the child to end; returns false on time-out. Output written
  // before the end is collected.
  bool wait_exit(int ms = kLongMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!exited_) {
      int st;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = st;
        break;
      }
      if (ms_left(deadline) == 0) return false;
      if (!read_some(std::min(20, ms_left(deadline))) && eof_) poll(nullptr, 0, 5);
    }
    while (read_some(0)) {
    }
    return true;
  }

  void type(const std::string& keys) {
    size_t off = 0;
    while (off < keys.size()) {
      ssize_t n = ::write(pty_.master, keys.data() + off, keys.size() - off);
      if (n <= 0) break;
      off += (size_t)n;
    }
  }

  void signal(int sig) { kill(pid_, sig); }

  bool exited_with(int code) const {
    return exited_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
  }
  int status() const { return status_; }
  const std::string& output() const { return out_; }
  std::string rest() const { return out_.substr(seen_); }
  size_t mark() const { return seen_; }
  const Pty& pty() const { return pty_; }

  void stop() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    if (out_fd_ >= 0 && out_fd_ != pty_.master) ::close(out_fd_);
    out_fd_ = -1;
    pty_.close_all();
  }

 private:
  bool pipe_and_spawn(const std::vector<std::string>& argv, const std::function<int()>* body,
                      int in_fd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    out_fd_ = p[0];
    pipe_w_ = p[1];
    bool ok = spawn(argv, body, in_fd);
    ::close(pipe_w_);
    pipe_w_ = -1;
    return ok;
  }

  bool spawn(const std::vector<std::string>& args, const std::function<int()>* body, int in_fd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setsid();
      if (pty_.slave >= 0) {
        ioctl(pty_.slave, TIOCSCTTY, 0);
        dup2(pty_.slave, 0);
        dup2(pty_.slave, 1);
        dup2(pty_.slave, 2);
      } else {
        dup2(in_fd >= 0 ? in_fd : devnull, 0);
        dup2(pipe_w_, 1);
        dup2(pipe_w_, 2);
      }
      // Test sockets must not stay open in the child.
      for (int fd = 3; fd < 1024; fd++) ::close(fd);
      if (body) _exit((*body)());
      // Default dispositions and no blocked signals, whatever the runner
      // had (a background job starts with the interrupt signal ignored).
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGQUIT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(devnull);
    return true;
  }

  // Reads what is available within ms; false when nothing came.
  bool read_some(int ms) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || errno != EINTR) eof_ = true;
      return false;
    }
    out_.append(buf, (size_t)n);
    return true;
  }

  Pty pty_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int pipe_w_ = -1;
  bool exited_ = false;
  bool eof_ = false;
  int status_ = 0;
  std::string out_;
  size_t seen_ = 0;
};

// ---- loopback sockets ----

inline sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

inline int port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, (sockaddr*)&sa, &len);
  return ntohs(sa.sin_port);
}

// A port that nothing uses now: the kernel picks it, the socket is closed.
inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  bind(s, (sockaddr*)&sa, sizeof sa);
  int p = port_of(s);
  close(s);
  return p;
}

// A listening socket on a port of the kernel's choice.
inline int listen_any(int* port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  if (bind(s, (sockaddr*)&sa, sizeof sa) != 0 || listen(s, 5) != 0) {
    close(s);
    return -1;
  }
  *port = port_of(s);
  return s;
}

inline int accept_within(int ls, int ms = kLongMs) {
  pollfd p{ls, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
}

// True when some socket listens on the port (with any_address, only one
// bound to every local address counts).
inline bool listening_on(int port, bool any_address = false) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  char want[16];
  snprintf(want, sizeof want, ":%04X", port);
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st;
    in >> sl >> local >> remote >> st;
    if (st != "0A" || local.size() <= 5 || local.compare(local.size() - 5, 5, want) != 0) continue;
    if (!any_address || local.compare(0, local.size() - 5, "00000000") == 0) return true;
  }
  return false;
}

inline bool wait_listening(int port, int ms = kLongMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!listening_on(port)) {
    if (ms_left(deadline) == 0) return false;
    poll(nullptr, 0, 5);
  }
  return true;
}

// One connect attempt; the descriptor, or -1 with errno set.
inline int connect_once(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  if (connect(s, (sockaddr*)&sa, sizeof sa) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

// Receives exactly n bytes, or fewer if the time runs out or the peer closes.
inline std::string recv_n(int s, size_t n, int ms = kLongMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string got;
  while (got.size() < n) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) break;
    char buf[256];
    ssize_t r = recv(s, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, (size_t)r);
  }
  return got;
}

// True when the peer has closed the connection (end of stream) in time.
inline bool sees_end(int s, int ms = kLongMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) <= 0) return false;
    char buf[256];
    ssize_t r = recv(s, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

inline void send_all(int s, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += (size_t)n;
  }
}

// Bytes that are waiting on s right now (without blocking).
inline std::string pending(int s) {
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t r = recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    got.append(buf, (size_t)r);
  }
  return got;
}

}  // namespace th
