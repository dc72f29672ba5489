// The child-process harness of the tests (see child.h).
#include "tests/support/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// Runs one child process per Child object, on pipes or a pseudo-terminal, and gathers what it
// writes. start lays out arguments, environment and descriptors, then forks; afterwards pump is
// the one place that reads output, and send, the output waits and wait_exit all drive it in a loop
// against a deadline. reap notes the end once, in ended_ and wait_status_, and lets go of the
// terminal's slave so that the master can report its end. stop may follow at any point and leaves
// the collected output and status readable.
extern char** environ;

namespace testsupport {

// Rounds down, so 0.9 ms left already counts as 0. The cap at 2^30 keeps the value within the int
// that poll takes.
int ms_left(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return d < 0 ? 0 : (int)std::min<long long>(d, 1 << 30);
}

// ---- the terminal ----

bool Pty::open(bool raw_output) {
  master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) return false;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  if (raw_output) {
    termios t;
    if (tcgetattr(slave, &t) != 0) return false;
    // With post-processing on, a terminal usually turns the child's "\n" into "\r\n" before the
    // master sees it.
    t.c_oflag &= ~(tcflag_t)OPOST;
    if (tcsetattr(slave, TCSANOW, &t) != 0) return false;
  }
  // Taken after the raw change, so a later comparison of before with attrs() shows only what
  // happened since, not the harness's own setting.
  if (tcgetattr(slave, &before) != 0) return false;
  last_ = before;
  return true;
}

termios Pty::attrs() const {
  termios t = last_;
  if (slave >= 0) tcgetattr(slave, &t);
  return t;
}

// Harmless when repeated: the slave is -1 after the first call. The modes must be read before the
// close, as attrs() falls back on last_ from then on.
void Pty::release_slave() {
  if (slave < 0) return;
  tcgetattr(slave, &last_);
  ::close(slave);
  slave = -1;
}

void Pty::close_all() {
  release_slave();
  if (master >= 0) ::close(master);
  master = -1;
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME] && a.c_cc[VINTR] == b.c_cc[VINTR];
}

// drop sees only the part before '=': for "PATH=/bin" it is asked about "PATH".
std::vector<std::string> environment(const std::function<bool(const std::string&)>& drop) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string s = *e;
    if (drop && drop(s.substr(0, s.find('=')))) continue;
    env.push_back(s);
  }
  return env;
}

// ---- starting ----

namespace {

bool cloexec_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0; }

// In the child between fork and exec: only calls that are safe there.
[[noreturn]] void fail_in_child(int code) { _exit(code); }

// Runs after the fork, so it makes plain system calls and allocates nothing. Where close_range is
// refused, the loop covers descriptors up to 1023.
void close_from(int first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, (unsigned)first, ~0u, 0u) == 0) return;
#endif
  for (int fd = first; fd < 1024; fd++) ::close(fd);
}

}  // namespace

// An object starts one child at most: pid_ stays set after the end, so a second call is refused
// even then. True means that the fork worked; a failure later in the child shows up as its exit
// status.
bool Child::start(const Spawn& s) {
  if (pid_ > 0) {
    error_ = "already started";
    return false;
  }
  // Everything the child needs is laid out before the fork.
  std::vector<char*> argv;
  // These pointers borrow the strings of s and envs, which must stay unchanged until execve has
  // used them.
  for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs = s.inherit_env ? environment() : std::vector<std::string>{};
  for (const auto& e : s.env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;  // not a variable
    // The name keeps its '=', so "PATH=/x" replaces "PATH=/bin" but leaves "PATHEXT=y" alone. When
    // s.env names a variable twice, the later entry wins.
    std::string name = e.substr(0, eq + 1);
    envs.erase(std::remove_if(envs.begin(), envs.end(),
                              [&](const std::string& x) { return x.compare(0, name.size(), name) == 0; }),
               envs.end());
    envs.push_back(e);
  }
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (!s.body && s.argv.empty()) {
    error_ = "nothing to run";
    return false;
  }

  // -1 marks an end not opened, so the cleanup loops can run over all of them whichever step
  // failed.
  int outp[2] = {-1, -1}, errp[2] = {-1, -1}, inp[2] = {-1, -1};
  bool tty = s.input == Input::Pty;
  if (tty) {
    if (!pty_.open(s.pty_raw_output) || (s.stdout_pipe && !cloexec_pipe(outp))) {
      error_ = std::string("no pseudo-terminal: ") + strerror(errno);
      pty_.close_all();
      return false;
    }
  } else if (!cloexec_pipe(outp) || (s.split_stderr && !cloexec_pipe(errp)) ||
             (s.input == Input::Pipe && !cloexec_pipe(inp))) {
    error_ = std::string("no pipe: ") + strerror(errno);
    for (int fd : {outp[0], outp[1], errp[0], errp[1], inp[0], inp[1]})
      if (fd >= 0) ::close(fd);
    return false;
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (s.one_cpu && sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &cpus)) first++;
    CPU_ZERO(&cpus);
    CPU_SET(first, &cpus);
  }
  // A child that ends early must not end the test when it writes to it.
  ::signal(SIGPIPE, SIG_IGN);
  // Text still buffered in stdio would be copied by the fork and could be written twice, for
  // instance when a body calls exit.
  fflush(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    // Only a session leader without a terminal can take one as its controlling terminal, so setsid
    // has to come before TIOCSCTTY.
    if (tty || s.own_session) setsid();
    if (tty) {
      ioctl(pty_.slave, TIOCSCTTY, 0);
      dup2(pty_.slave, 0);
      dup2(s.stdout_pipe ? outp[1] : pty_.slave, 1);
      dup2(pty_.slave, 2);
    } else {
      int in = s.input == Input::Pipe ? inp[0] : s.in_fd >= 0 ? s.in_fd : devnull;
      // 120, 121, 123 and 127 tell the failed step apart: standard input, directory, processor,
      // exec. The test sees them through exit_code().
      if (in < 0) fail_in_child(120);
      dup2(in, 0);
      dup2(outp[1], 1);
      dup2(s.split_stderr ? errp[1] : outp[1], 2);
    }
    // Sockets and files of the test must not stay open in the child.
    close_from(3);
    if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) fail_in_child(121);
    if (s.one_cpu && sched_setaffinity(0, sizeof cpus, &cpus) != 0) fail_in_child(123);
    // A body leaves here, before the signal reset below, so it runs with SIGPIPE ignored and with
    // the test's own signal mask.
    if (s.body) _exit(s.body());
    // Default dispositions and no blocked signals, whatever the runner had
    // (a background job starts with the interrupt signal ignored).
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGSEGV, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // There is no search through PATH, and a relative argv[0] is resolved from the new directory,
    // since chdir has already happened.
    execve(argv[0], argv.data(), envp.data());
    fail_in_child(127);
  }
  // Saved at once, because the closes below may overwrite errno.
  int fork_errno = errno;
  if (devnull >= 0) ::close(devnull);
  // The test must give up its copies of the child's ends: a pipe reports its end only when its
  // last writer has closed it.
  for (int fd : {outp[1], errp[1], inp[0]})
    if (fd >= 0) ::close(fd);
  if (pid_ < 0) {
    error_ = std::string("fork: ") + strerror(fork_errno);
    for (int fd : {outp[0], errp[0], inp[1]})
      if (fd >= 0) ::close(fd);
    pty_.close_all();
    return false;
  }
  if (tty) {
    (s.stdout_pipe ? err_fd_ : out_fd_) = pty_.master;
    if (s.stdout_pipe) out_fd_ = outp[0];
    // Non-blocking, so that a full terminal makes send's write return EAGAIN and send can read
    // output instead of hanging.
    fcntl(pty_.master, F_SETFL, fcntl(pty_.master, F_GETFL) | O_NONBLOCK);
  } else {
    out_fd_ = outp[0];
    err_fd_ = errp[0];
    in_fd_ = inp[1];
    if (in_fd_ >= 0) fcntl(in_fd_, F_SETFL, fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
  }
#ifdef SYS_pidfd_open
  // The child's end as an event beside its output (without it, the end is
  // looked for between short waits).
  pidfd_ = (int)syscall(SYS_pidfd_open, pid_, 0);
#endif
  return true;
}

// ---- reading and writing ----

void Child::close_fd(int& fd) {
  // The master belongs to pty_, so it is only forgotten here; pty_.close_all() closes it.
  if (fd >= 0 && fd != pty_.master) ::close(fd);
  fd = -1;
}

// Collects the status once. After that the system may give the process number to another process,
// which is why ended_ guards each kill.
bool Child::reap(bool block) {
  if (ended_ || pid_ <= 0) return ended_;
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) {
    ended_ = true;
    wait_status_ = st;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    // With the test's copy of the slave gone, the master reads what the
    // child wrote last and then reports the end.
    pty_.release_slave();
  }
  return ended_;
}

// An index of -1 means that the descriptor is not polled this round. Each ready output gets one
// read, so 10000 waiting bytes take at least three rounds.
int Child::pump(int ms, short in_events) {
  pollfd p[4];
  int n = 0, out_at = -1, err_at = -1, pid_at = -1, in_at = -1;
  if (out_fd_ >= 0) p[out_at = n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) p[err_at = n++] = {err_fd_, POLLIN, 0};
  // On a terminal the master can be in the list twice, once for reading and once for the room that
  // send waits for.
  int in = in_fd_ >= 0 ? in_fd_ : pty_.master;
  if (in_events && in >= 0) p[in_at = n++] = {in, in_events, 0};
  bool watch_end = !ended_ && pid_ > 0;
  if (watch_end && pidfd_ >= 0) p[pid_at = n++] = {pidfd_, POLLIN, 0};
  if (out_at < 0 && err_at < 0 && !watch_end && in_at < 0) return -1;
  // Without an event for the end, it is looked for between short waits.
  if (watch_end && pidfd_ < 0) ms = std::min(ms, 10);
  int r = poll(p, (nfds_t)n, ms);
  if (r < 0 && errno != EINTR) return -1;
  int got = 0;
  for (int i : {out_at, err_at}) {
    if (i < 0 || r <= 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t k = ::read(p[i].fd, buf, sizeof buf);
    if (k > 0) {
      (i == out_at ? out_ : err_).append(buf, (size_t)k);
      got += (int)k;
    } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
      // The end of the output (a terminal's master reports EIO instead).
      close_fd(i == out_at ? out_fd_ : err_fd_);
    }
  }
  if (watch_end && (pidfd_ < 0 || (pid_at >= 0 && r > 0 && p[pid_at].revents))) reap(false);
  // Closed outputs alone are not the end: while the child runs the result stays 0, so that callers
  // go on waiting for its exit.
  if (out_fd_ < 0 && err_fd_ < 0 && got == 0 && (ended_ || pid_ <= 0)) return -1;
  return got;
}

void Child::send(const std::string& bytes) {
  int fd = in_fd_ >= 0 ? in_fd_ : pty_.master;
  if (fd < 0) return;
  auto deadline = Clock::now() + std::chrono::milliseconds(kBoundMs);
  // Counts what has been accepted: if write takes 65536 of 100000 bytes, the next one offers the
  // remaining 34464. One deadline covers the whole text.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t k = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (k > 0) {
      off += (size_t)k;
      continue;
    }
    if (k < 0 && errno != EAGAIN && errno != EINTR) return;  // the child has gone
    if (ms_left(deadline) == 0) return;
    // Full: read the output while waiting for room.
    if (pump(ms_left(deadline), POLLOUT) < 0) return;
  }
}

void Child::close_input() { close_fd(in_fd_); }

void Child::signal(int sig) {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

// Looks before it reads, so text that has already arrived matches at once. Positions count from
// the start of all output, and at is left untouched when nothing matches.
bool Child::wait_for(const std::string& text, size_t from, int ms, size_t* at) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    size_t pos = out_.find(text, from);
    if (pos != std::string::npos) {
      if (at) *at = pos;
      return true;
    }
    if (ms_left(deadline) == 0 || pump(ms_left(deadline)) < 0) {
      pos = out_.find(text, from);
      if (at && pos != std::string::npos) *at = pos;
      return pos != std::string::npos;
    }
  }
}

bool Child::wait_until(const std::function<bool(const std::string&)>& pred, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred(out_)) {
    if (ms_left(deadline) == 0 || pump(ms_left(deadline)) < 0) return pred(out_);
  }
  return true;
}

// Does not read output, so a child blocked on a full pipe counts as sleeping too.
bool Child::wait_main_thread_sleeping(int ms) {
  if (pid_ <= 0) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string path = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/stat";
  for (;;) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold ")" or spaces, so the last ")" is
    // the sure mark: in "42 (a) b) S 1" the state is two places after it.
    size_t r = s.rfind(')');
    if (r != std::string::npos && r + 2 < s.size() && s[r + 2] == 'S') return true;
    if (ms_left(deadline) == 0) return false;
    // The thread's state has no event to wait on: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// ---- the end ----

void Child::drain(Clock::time_point deadline) {
  // A process left behind by the child can hold the output open; the deadline ends the wait then.
  while (ms_left(deadline) > 0 && pump(ms_left(deadline)) >= 0) {
  }
}

bool Child::wait_exit(int ms) {
  if (pid_ <= 0) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!reap(false)) {
    if (ms_left(deadline) == 0) return false;
    // The result is ignored on purpose: the child's end is decided by reap, not by its output.
    pump(ms_left(deadline));
  }
  // The output ends with the child; its own bound, so that an end seen at
  // the last moment still brings the rest.
  drain(Clock::now() + std::chrono::milliseconds(kBoundMs));
  return true;
}

int Child::finish(int ms) {
  // Lets a child that reads to the end of its input finish. On a terminal in_fd_ is -1 and nothing
  // is closed.
  close_input();
  if (pid_ <= 0) return -1;
  if (!wait_exit(ms)) {
    stop();
    return -1;
  }
  return exit_code();
}

int Child::exit_code() const {
  if (!ended_) return -1;
  if (WIFEXITED(wait_status_)) return WEXITSTATUS(wait_status_);
  // Signal 9 gives -1009, apart from exit statuses (0 to 255) and from -1.
  if (WIFSIGNALED(wait_status_)) return -1000 - WTERMSIG(wait_status_);
  return -1;
}

long Child::cpu_ms() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(all.substr(close_paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields are numbered from 1 with the process number first, so the one after ")" is 3. With 100
  // ticks a second, utime 150 and stime 50 make 2000 ms.
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

void Child::stop() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    // Blocking is fine here, as SIGKILL cannot be caught or ignored.
    reap(true);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  // These come before pty_.close_all(), because close_fd recognises the master by comparing with
  // pty_.master; afterwards it would close the same number a second time.
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
  pty_.close_all();
}

ShellResult run_shell(const std::string& cmd, bool split_stderr, int ms) {
  Spawn s;
  s.argv = {"/bin/sh", "-c", cmd};
  s.split_stderr = split_stderr;
  Child c;
  ShellResult r;
  // When nothing could be started, status stays -1 and err holds the reason, even without
  // split_stderr.
  if (!c.start(s)) {
    r.err = c.error();
    return r;
  }
  r.status = c.finish(ms);
  r.out = c.out();
  r.err = c.err();
  return r;
}

}  // namespace testsupport
