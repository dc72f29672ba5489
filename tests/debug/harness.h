// Running the built programs (velmor, omdump, omprof) as child processes in
// a temporary directory that holds the resident system and the example
// programs, with standard input from a string and standard output and
// error collected in files; a bound on the run keeps a hung child from
// hanging the test.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// A temporary directory laid out as velmor's build folder: sysomb/ with the
// five resident segments and examples/ with the example programs.
class Workdir {
 public:
  Workdir() {
    const char* t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/velmor-dbg-XXXXXX";
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back(0);
    if (mkdtemp(b.data())) path_ = b.data();
    for (const char* d : {"sysomb", "examples"}) {
      fs::create_directories(path_ + "/" + d);
      for (auto& e : fs::directory_iterator(std::string(BUILD_DIR) + "/" + d))
        if (e.is_regular_file() && e.path().extension() == "")
          fs::copy_file(e.path(), path_ + "/" + d + "/" + e.path().filename().string());
    }
  }
  ~Workdir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }

  // Runs prog with args here; stdin from the text given.
  Result run(const std::string& prog, const std::vector<std::string>& args, const std::string& in = "",
             int bound_s = 120) const {
    spit(at(".stdin"), in);
    Result r;
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(path_.c_str()) != 0) _exit(121);
      int i = open(".stdin", O_RDONLY), o = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644),
          e = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(prog.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      unsetenv("VELPATH");
      execv(prog.c_str(), argv.data());
      _exit(122);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_s);
    int st = 0;
    for (;;) {
      pid_t w = waitpid(pid, &st, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        ADD_FAILURE() << prog << " did not finish within " << bound_s << " s";
        st = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    r.out = slurp(at(".stdout"));
    r.err = slurp(at(".stderr"));
    return r;
  }

 private:
  std::string path_;
};

// The first match of re's group 1 in s, or empty.
inline std::string grab(const std::string& s, const std::string& re) {
  std::smatch m;
  if (std::regex_search(s, m, std::regex(re)) && m.size() > 1) return m[1].str();
  return "";
}

}  // namespace dbgtest
