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

}  // namespace shelltest
