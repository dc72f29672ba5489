// A velmor started as a subprocess for end-to-end tests of the shell, on a
// pseudo-terminal (keys typed, Control-C through the terminal's interrupt
// character) or on pipes, in a temporary directory, with VELPATH leading to
// the resident segments, the examples and the fixture programs.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace shelltest {

constexpr int kTimeoutMs = 60000;

inline std::string velpath() {
  return std::string(VELMOR_BUILD_DIR) + ":" + SHELL_FIXTURE_DIR + ":" + KERNEL_FIXTURE_DIR + ":" +
         RESIDENT_FIXTURE_DIR;
}

// A velmor whose standard input and output are a pseudo-terminal (tty) or
// two pipes; it is the session leader of the terminal, so the interrupt
// character typed there reaches it as SIGINT.
class Machine {
 public:
  Machine(bool tty, const std::vector<std::string>& args = {}) {
    char tmpl[] = "/tmp/shell_test.XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    std::string slave;
    if (tty) {
      master_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
      slave = ptsname(master_);
    } else if (pipe(in) != 0 || pipe(out) != 0) {
      return;
    }
    std::string vp = "VELPATH=" + velpath();
    pid_ = fork();
    if (pid_ == 0) {
      if (tty) {
        setsid();
        int s = open(slave.c_str(), O_RDWR);
        if (s < 0) _exit(126);
        dup2(s, 0);
        dup2(s, 1);
        dup2(s, 2);
        close(s);
        close(master_);
      } else {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
      }
      if (chdir(dir_.c_str()) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>(VELMOR_EXE)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      char* envp[] = {const_cast<char*>(vp.c_str()), nullptr};
      execve(VELMOR_EXE, argv.data(), envp);
      _exit(127);
    }
    if (tty) {
      to_ = from_ = master_;
    } else {
      close(in[0]);
      close(out[1]);
      to_ = in[1];
      from_ = out[0];
    }
    fcntl(from_, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    start_ = std::chrono::steady_clock::now();
  }

  ~Machine() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0 && to_ != from_) close(to_);
    if (from_ >= 0) close(from_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }

  void send(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t n = write(to_, s.data() + done, s.size() - done);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      done += (size_t)n;
    }
  }

  // Reads output until it holds text after position from; false when the
  // time runs out or the output ends first.
  bool wait_for(const std::string& text, size_t from = 0) {
    while (output_.find(text, from) == std::string::npos) {
      if (!pump()) return false;
    }
    return true;
  }

  // Closes the input (pipes only), reads to the end and returns the exit
  // status, or -1 if velmor did not end in time.
  int finish() {
    if (to_ != from_) {
      close(to_);
      to_ = -1;
    }
    while (pump()) {
    }
    if (timed_out_) return -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1000 - WTERMSIG(st);
  }

  // Host processor time the process has used so far, in milliseconds.
  long cpu_ms() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream rest(all.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
  }

  const std::string& output() const { return output_; }
  size_t size() const { return output_.size(); }

 private:
  bool pump() {
    auto left = kTimeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start_).count();
    if (left <= 0) {
      timed_out_ = true;
      return false;
    }
    struct pollfd p = {from_, POLLIN, 0};
    int r = poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) {
      timed_out_ = true;
      return false;
    }
    char buf[4096];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, (size_t)n);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // end of output (EIO on a terminal whose slave is closed)
  }

  std::string dir_;
  pid_t pid_ = -1;
  int master_ = -1, to_ = -1, from_ = -1;
  bool reaped_ = false, timed_out_ = false;
  std::string output_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace shelltest
