// A velmor started as a subprocess for end-to-end tests of the shell, on a
// pseudo-terminal (keys typed, Control-C through the terminal's interrupt
// character) or on pipes, in a temporary directory, with VELPATH leading to
// the resident segments, the examples and the fixture programs.
#pragma once
#include <string>
#include <vector>

#include "tests/support/velmor_session.h"

namespace shelltest {

inline std::string velpath() {
  return std::string(VELMOR_BUILD_DIR) + ":" + SHELL_FIXTURE_DIR + ":" + KERNEL_FIXTURE_DIR + ":" +
         RESIDENT_FIXTURE_DIR;
}

struct Machine : testsupport::VelmorSession {
  explicit Machine(bool tty, const std::vector<std::string>& args = {})
      : VelmorSession(VELMOR_EXE, velpath(), tty, args, "shell_test") {}
};

// Sends line and waits for the prompt after its answer; the answer (the
// lines the command wrote, up to the next prompt).
inline std::string ask(Machine& m, const std::string& line) {
  size_t mark = m.size();
  m.send(line + "\n");
  if (!m.wait_for("\n> ", mark + line.size())) return "(no answer to " + line + ")";
  size_t end = m.output().find("\n> ", mark + line.size());
  size_t from = m.output().find('\n', mark);
  return m.output().substr(from + 1, end + 1 - (from + 1));
}

}  // namespace shelltest
