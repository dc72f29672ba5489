// Test helpers of veltalk and the keyboard module: a program (or a
// function of the test) run on a pseudo-terminal or with plain pipes, its
// output read from a match position that moves past each text waited for,
// and the loopback sockets of tests/support.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/loopback.h"

namespace th {

using namespace testsupport;

constexpr int kLongMs = 10000;  // bound for anything that should be quick

// A child on a terminal whose output post-processing is off (the
// program's bytes reach the master unchanged), or on pipes; it runs in a
// session of its own either way. Standard input on pipes comes from in_fd
// (or /dev/null).
class Proc {
 public:
  bool start_pty(const std::vector<std::string>& argv) { return start(argv, {}, Input::Pty, -1); }
  bool start_pipe(const std::vector<std::string>& argv, int in_fd = -1) {
    return start(argv, {}, Input::Null, in_fd);
  }
  bool start_pty(const std::function<int()>& body) { return start({}, body, Input::Pty, -1); }
  bool start_pipe(const std::function<int()>& body, int in_fd = -1) {
    return start({}, body, Input::Null, in_fd);
  }

  // Waits until text appears in the output after the last match; moves the
  // match position past it.
  bool wait_for(const std::string& text, int ms = kLongMs) {
    size_t at = 0;
    if (!child_.wait_for(text, seen_, ms, &at)) return false;
    seen_ = at + text.size();
    return true;
  }
  // Waits for the child to end; false on time-out. Output written before
  // the end is collected.
  bool wait_exit(int ms = kLongMs) { return child_.wait_exit(ms); }
  void type(const std::string& keys) { child_.send(keys); }
  void signal(int sig) { child_.signal(sig); }

  bool exited_with(int code) const { return child_.exited_with(code); }
  int status() const { return child_.wait_status(); }
  const std::string& output() const { return child_.out(); }
  std::string rest() const { return child_.out().substr(seen_); }
  size_t mark() const { return seen_; }
  const Pty& pty() const { return child_.pty(); }
  void stop() { child_.stop(); }

 private:
  bool start(const std::vector<std::string>& argv, const std::function<int()>& body, Input in,
             int in_fd) {
    Spawn s;
    s.argv = argv;
    s.body = body;
    s.input = in;
    s.in_fd = in_fd;
    s.pty_raw_output = true;
    s.own_session = true;
    return child_.start(s);
  }

  Child child_;
  size_t seen_ = 0;
};

}  // namespace th
