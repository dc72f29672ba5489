// Running the built programs (velmor, omdump, omprof) as child processes in
// a temporary directory that holds the resident system and the example
// programs, with standard input from a string and standard output and
// error collected; a bound on the run keeps a hung child from
// hanging the test.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace dbgtest {

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Result {
  int status = -1;  // exit status, or -1 when killed or not run
  std::string out, err;
};

// Runs prog with args in dir, without VELPATH, standard input from in_fd
// (-1: /dev/null); a run that outlasts the bound fails the test.
inline Result run_in(const std::string& dir, const std::string& prog, const std::vector<std::string>& args,
                     int in_fd = -1, int bound_s = 120) {
  testsupport::Spawn s;
  s.argv = {prog};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.cwd = dir;
  s.inherit_env = false;
  s.env = testsupport::environment([](const std::string& name) { return name == "VELPATH"; });
  s.in_fd = in_fd;
  s.split_stderr = true;
  testsupport::Child c(s);
  Result r;
  if (!c.wait_exit(bound_s * 1000)) {
    ADD_FAILURE() << prog << " did not finish within " << bound_s << " s";
    c.stop();
  }
  r.status = c.exit_code() >= 0 ? c.exit_code() : -1;
  r.out = c.out();
  r.err = c.err();
  return r;
}

// A temporary directory laid out as velmor's build folder: sysomb/ with the
// five resident segments (and the kernel's klib.dbg) and examples/ with the
// example programs.
class Workdir {
 public:
  Workdir() : path_(tmp_.path) {
    for (const char* d : {"sysomb", "examples"}) {
      fs::create_directories(path_ + "/" + d);
      for (auto& e : fs::directory_iterator(std::string(BUILD_DIR) + "/" + d))
        if (e.is_regular_file() && (e.path().extension() == "" || e.path().extension() == ".dbg"))
          fs::copy_file(e.path(), path_ + "/" + d + "/" + e.path().filename().string());
    }
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  // Runs prog with args here; stdin from the text given (a file, as a
  // user's redirection gives it).
  Result run(const std::string& prog, const std::vector<std::string>& args, const std::string& in = "",
             int bound_s = 120) const {
    spit(at(".stdin"), in);
    int in_fd = open(at(".stdin").c_str(), O_RDONLY | O_CLOEXEC);
    Result r = run_in(path_, prog, args, in_fd, bound_s);
    if (in_fd >= 0) close(in_fd);
    return r;
  }

 private:
  testsupport::TempDir tmp_{"velmor-dbg"};
  std::string path_;
};

// The first match of re's group 1 in s, or empty.
inline std::string grab(const std::string& s, const std::string& re) {
  std::smatch m;
  if (std::regex_search(s, m, std::regex(re)) && m.size() > 1) return m[1].str();
  return "";
}

}  // namespace dbgtest
