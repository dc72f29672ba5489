// Helpers for running the built velmor as a child process: a temporary
// directory laid out with fixture segment files, the child with its output
// collected through pipes (or a pseudo-terminal), waits for output markers
// and for the exit with generous bounds, and a reader for DUMP.mem.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLongMs = 20000;  // bound for anything that should be quick

// Layout of the machine image with the default options.
constexpr int kStackbase = 299;
constexpr int kGlobbase = 815;
constexpr int kRootnode = 100;

inline const char* const kHelp =
    "\nValid arguments:\n"
    "-h            Output this help information\n"
    "-m n          Set Ombra memory size to n words\n"
    "-t n          Set Tally vector size to n words\n"
    "-c args       Pass args to interpreter as standard input (executable bytecode)\n"
    "-- args       Pass args to interpreter standard input, then re-attach stdin\n"
    "-s file args  Invoke command interpreter on file with args (executable scripts)\n"
    "-omb name     Set the pathvar environment variable name\n"
    "-f            Trace the use of environment variables in pathinput\n"
    "-v            Trace the bootstrapping process\n"
    "-v -v         As -v, but also include some Ombra level tracing\n"
    "-d            Cause a dump of the Ombra memory to DUMP.mem\n"
    "              if a fault/error is encountered\n"
    "-slow         Force the slow interpreter to always be selected\n";

inline int ms_left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d < 0 ? 0 : (int)d;
}

inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> v;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      v.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  if (!cur.empty()) v.push_back(cur);
  return v;
}

// A fresh directory under TMPDIR (or /tmp), removed with everything in it,
// with the fixture segments at hand.
class TempDir {
 public:
  TempDir() : dir_("velmor-e2e"), path_(dir_.path) {}

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  bool exists(const std::string& rel) const { return fs::exists(at(rel)); }

  // Copies the assembled fixture segment to rel (directories made as needed).
  void put(const std::string& rel, const std::string& fixture) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    fs::copy_file(std::string(E2E_FIXTURE_DIR) + "/" + fixture, at(rel),
                  fs::copy_options::overwrite_existing);
  }
  void put_text(const std::string& rel, const std::string& text) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream f(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The five resident segments under dir/sysomb: boot from the fixture
  // given, the four libraries from the plain library fixture.
  void resident(const std::string& boot, const std::string& dir = "") const {
    std::string d = dir.empty() ? "sysomb/" : dir + "/sysomb/";
    put(d + "boot", boot);
    for (const char* l : {"klib", "blib", "syslib", "dlib"}) put(d + l, "lib");
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

enum class Input { Null, Pipe, Pty };

struct Options {
  Input input = Input::Null;
  std::map<std::string, std::string> env;  // added to the environment
  bool one_cpu = false;                     // run on a single processor
};

// velmor as a child process. Standard output and standard error are read
// separately (on a pseudo-terminal both arrive on its master, in out).
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& cwd, const Options& o = {}) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
      std::string s = *e;
      std::string name = s.substr(0, s.find('='));
      // The search-path variables of the machine belong to the test.
      if (name.rfind("VEL", 0) == 0 || name == "MYPATH") continue;
      envs.push_back(s);
    }
    for (auto& [k, v] : o.env) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(VELMOR_PATH));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int outp[2] = {-1, -1}, errp[2] = {-1, -1}, inp[2] = {-1, -1};
    int slave = -1;
    if (o.input == Input::Pty) {
      if (openpty(&pty_, &slave, nullptr, nullptr, nullptr) != 0) return;
      fcntl(pty_, F_SETFD, FD_CLOEXEC);
      // Kept open so that the terminal's modes can be read after the exit.
      pty_slave_ = dup(slave);
      fcntl(pty_slave_, F_SETFD, FD_CLOEXEC);
      tcgetattr(slave, &tty_before_);
    } else {
      if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return;
      if (o.input == Input::Pipe && pipe2(inp, O_CLOEXEC) != 0) return;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (o.one_cpu && sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus)) first++;
      CPU_ZERO(&cpus);
      CPU_SET(first, &cpus);
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(121);
      if (o.one_cpu && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(123);
      if (o.input == Input::Pty) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
      } else {
        int in = o.input == Input::Pipe ? inp[0] : open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
      }
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGSEGV, SIG_DFL);
      execve(argv[0], argv.data(), envp.data());
      _exit(122);
    }
    if (o.input == Input::Pty) {
      close(slave);
      out_fd_ = pty_;
    } else {
      close(outp[1]);
      close(errp[1]);
      out_fd_ = outp[0];
      err_fd_ = errp[0];
      if (inp[0] >= 0) {
        close(inp[0]);
        in_fd_ = inp[1];
      }
    }
  }

  ~Child() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0 && out_fd_ != pty_) close(out_fd_);
    for (int fd : {err_fd_, in_fd_, pty_, pty_slave_})
      if (fd >= 0) close(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  int pty_slave() const { return pty_slave_; }
  // The terminal's modes before the child started.
  const termios& tty_before() const { return tty_before_; }

  void write_input(const std::string& s) {
    int fd = in_fd_ >= 0 ? in_fd_ : pty_;
    size_t off = 0;
    while (off < s.size()) {
      ssize_t k = ::write(fd, s.data() + off, s.size() - off);
      if (k <= 0) break;
      off += (size_t)k;
    }
  }
  void close_input() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
  }
  // Only ever the child itself: never a process group or every process.
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }

  // Reads output until marker has appeared in standard output (counting
  // from the start). False at the bound or when the output ends first.
  bool wait_out(const std::string& marker, int ms = kLongMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (out_.find(marker) == std::string::npos) {
      if (pump(ms_left(deadline)) < 0 || ms_left(deadline) == 0) break;
    }
    return out_.find(marker) != std::string::npos;
  }

  // Waits until the interpreter thread (the process's first thread) is
  // blocked, for instance inside a long system call.
  bool wait_main_thread_sleeping(int ms = kLongMs) {
    if (pid_ <= 0) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/stat";
    for (;;) {
      std::ifstream f(path);
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      size_t r = s.rfind(')');
      if (r != std::string::npos && r + 2 < s.size() && s[r + 2] == 'S') return true;
      if (ms_left(deadline) == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Collects the rest of the output and the exit. The exit status, 1000 +
  // the signal number when a signal ended the child, or -1 when it did not
  // end within the bound (it is then killed).
  int finish(int ms = kLongMs) {
    close_input();
    if (pid_ <= 0) return -1;  // the child could not be started
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (status_ == kRunning) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_)
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
      }
      if (status_ != kRunning) {
        if (pty_ >= 0) {
          // The test's own copy of the terminal keeps it open: read what
          // is still there.
          while (pump(0) > 0) {
          }
        } else {
          // The pipes end with the child.
          while (ms_left(deadline) > 0 && pump(ms_left(deadline)) >= 0) {
          }
        }
        return status_;
      }
      if (ms_left(deadline) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        return status_;
      }
      // Output is read while waiting, so that a full pipe cannot stall the
      // child; the exit itself is polled.
      if (pump(std::min(10, ms_left(deadline))) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  static constexpr int kRunning = -2;

  // One round of reading what arrives within ms: the number of bytes read
  // (0 when nothing came), or -1 once every output has ended.
  int pump(int ms) {
    pollfd p[2];
    int n = 0;
    if (out_fd_ >= 0) p[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) p[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return -1;
    if (poll(p, (nfds_t)n, ms) <= 0) return 0;
    int got = 0;
    for (int i = 0; i < n; i++) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t k = read(p[i].fd, buf, sizeof buf);
      bool is_out = p[i].fd == out_fd_;
      if (k > 0) {
        (is_out ? out_ : err_).append(buf, (size_t)k);
        got += (int)k;
      } else if (k == 0 || errno != EINTR) {
        // End of output (a pseudo-terminal master reports EIO instead).
        if (is_out) {
          if (out_fd_ != pty_) close(out_fd_);
          out_fd_ = -1;
        } else {
          close(err_fd_);
          err_fd_ = -1;
        }
      }
    }
    if (out_fd_ < 0 && err_fd_ < 0 && got == 0) return -1;
    return got;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  int pty_ = -1, pty_slave_ = -1;
  int status_ = kRunning;
  termios tty_before_{};
  std::string out_, err_;
};

struct Result {
  int status;
  std::string out, err;
};

// Runs velmor with args in dir and input on standard input (a pipe; with
// no input, /dev/null) to its end.
inline Result run(const std::vector<std::string>& args, const TempDir& dir,
                  const std::map<std::string, std::string>& env = {},
                  const std::optional<std::string>& input = std::nullopt) {
  Options o;
  o.env = env;
  o.input = input ? Input::Pipe : Input::Null;
  Child c(args, dir.path(), o);
  if (input) c.write_input(*input);
  int st = c.finish();
  return {st, c.out(), c.err()};
}

// DUMP.mem decoded into machine words 0..upb. Empty when the file is not a
// well-formed dump: records must cover 0..upb exactly, the last one a run
// record, with nothing after it.
inline std::optional<std::vector<int32_t>> read_dump(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<int32_t> in;
  int32_t w;
  while (f.read(reinterpret_cast<char*>(&w), 4)) in.push_back(w);
  if (f.gcount() != 0 || in.empty() || in[0] < 0) return std::nullopt;
  int64_t upb = in[0];
  std::vector<int32_t> mem;
  size_t i = 1;
  bool last_was_run = false;
  while (i < in.size()) {
    int64_t n = in[i++];
    if (n > 0) {
      if (i + n > in.size() || (int64_t)mem.size() + n > upb + 1) return std::nullopt;
      mem.insert(mem.end(), in.begin() + (long)i, in.begin() + (long)(i + n));
      i += n;
      last_was_run = false;
    } else if (n < 0) {
      if (i >= in.size() || (int64_t)mem.size() - n > upb + 1) return std::nullopt;
      mem.insert(mem.end(), (size_t)-n, in[i++]);
      last_was_run = true;
    } else {
      return std::nullopt;
    }
    if ((int64_t)mem.size() == upb + 1) break;
  }
  if (i != in.size() || (int64_t)mem.size() != upb + 1 || !last_was_run) return std::nullopt;
  return mem;
}

// The machine string at word address s of a decoded memory.
inline std::string machine_string(const std::vector<int32_t>& mem, int32_t s) {
  if (s <= 0 || (size_t)s >= mem.size()) return "<bad address>";
  auto bytes = reinterpret_cast<const uint8_t*>(mem.data());
  size_t len = bytes[4 * (size_t)s];
  if (4 * (size_t)s + len >= 4 * mem.size()) return "<bad length>";
  return std::string(reinterpret_cast<const char*>(bytes) + 4 * (size_t)s + 1, len);
}

}  // namespace e2e
