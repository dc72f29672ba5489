// A velmor session of the tests (see velmor_session.h).
#include "tests/support/velmor_session.h"

namespace testsupport {

VelmorSession::VelmorSession(const SessionOptions& o) {
  if (o.cwd.empty()) {
    tmp_ = std::make_unique<TempDir>(o.tmp_prefix);
    dir_ = tmp_->path;
  } else {
    // tmp_ stays null here, so a directory the test supplies is not removed with the session.
    dir_ = o.cwd;
  }
  Spawn s;
  s.argv = {o.exe};
  s.argv.insert(s.argv.end(), o.args.begin(), o.args.end());
  s.cwd = dir_;
  s.inherit_env = false;
  s.env = o.env;
  s.env.push_back("VELPATH=" + o.velpath);
  s.input = o.tty ? Input::Pty : Input::Pipe;
  // child_ was default-constructed, so the spawn waits until directory, arguments and environment
  // are settled.
  child_.start(s);
}

}  // namespace testsupport
