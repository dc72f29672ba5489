// velmor booted on the resident system as a child process, for the tests
// that hold a session with it: on a pseudo-terminal (keys typed, the
// interrupt character through the terminal) or on pipes, in a fresh
// temporary directory (or one of the test's), with VELPATH leading to the
// resident segments and the programs the test needs. The session leads
// the terminal's session, so the interrupt character typed there reaches
// velmor as SIGINT.
#pragma once
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace testsupport {

struct SessionOptions {
  std::string exe;                // the velmor to run
  std::string velpath;            // its VELPATH
  bool tty = false;               // a terminal, else pipes (errors merged)
  std::vector<std::string> args;  // velmor's arguments
  std::string cwd;                // empty: a fresh directory named after tmp_prefix
  std::string tmp_prefix = "velmor-session";
  // The whole environment besides VELPATH (NAME=value each).
  std::vector<std::string> env;
};

class VelmorSession {
 public:
  explicit VelmorSession(const SessionOptions& o);
  // In a fresh directory named after tmp_prefix, with nothing in the
  // environment but VELPATH.
  VelmorSession(const std::string& exe, const std::string& velpath, bool tty,
                const std::vector<std::string>& args, const std::string& tmp_prefix)
      : VelmorSession(SessionOptions{exe, velpath, tty, args, "", tmp_prefix, {}}) {}
  VelmorSession(const VelmorSession&) = delete;
  VelmorSession& operator=(const VelmorSession&) = delete;

  // Writes keys (terminal) or input (pipes).
  void send(const std::string& s) { child_.send(s); }
  // Reads output until it holds text at or after position from; false when
  // the bound (ms) is reached or the output ends first.
  bool wait_for(const std::string& text, size_t from = 0, int ms = kBoundMs) {
    return child_.wait_for(text, from, ms);
  }
  // Closes the input (pipes only), reads to the end and returns the exit
  // status (-1000 - the signal for a signal), or -1 if velmor did not end
  // in time (it is then killed).
  int finish() { return child_.finish(); }
  void close_input() { child_.close_input(); }
  void interrupt() { child_.signal(SIGINT); }

  long cpu_ms() const { return child_.cpu_ms(); }
  const std::string& output() const { return child_.out(); }
  size_t size() const { return child_.out().size(); }
  const std::string& dir() const { return dir_; }

 private:
  std::unique_ptr<TempDir> tmp_;  // outlives the child
  std::string dir_;
  Child child_;
};

}  // namespace testsupport
