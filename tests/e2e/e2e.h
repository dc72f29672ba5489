// Helpers for running the built velmor as a child process: a temporary
// directory laid out with fixture segment files, the child with its output
// collected through pipes (or a pseudo-terminal), waits for output markers
// and for the exit with generous bounds, and a reader for DUMP.mem.
#pragma once

#include <termios.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace e2e {

namespace fs = std::filesystem;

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
    testsupport::Spawn s;
    s.argv = {VELMOR_PATH};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.cwd = cwd;
    // The search-path variables of the machine belong to the test.
    s.inherit_env = false;
    s.env = testsupport::environment(
        [](const std::string& name) { return name.rfind("VEL", 0) == 0 || name == "MYPATH"; });
    for (auto& [k, v] : o.env) s.env.push_back(k + "=" + v);
    s.input = o.input == Input::Pty    ? testsupport::Input::Pty
              : o.input == Input::Pipe ? testsupport::Input::Pipe
                                       : testsupport::Input::Null;
    s.split_stderr = o.input != Input::Pty;
    s.one_cpu = o.one_cpu;
    child_.start(s);
  }

  pid_t pid() const { return child_.pid(); }
  const std::string& out() const { return child_.out(); }
  const std::string& err() const { return child_.err(); }
  bool has_tty() const { return child_.pty().master >= 0; }
  // The terminal's modes before the child started.
  const termios& tty_before() const { return child_.pty().before; }
  // The terminal's modes now (after the end: as the child left them) into
  // t; 0, or -1 without a terminal.
  int tty_modes(termios* t) const {
    *t = child_.pty().attrs();
    return has_tty() ? 0 : -1;
  }

  void write_input(const std::string& s) { child_.send(s); }
  void close_input() { child_.close_input(); }
  // Only ever the child itself: never a process group or every process.
  void signal(int sig) { child_.signal(sig); }

  // Reads output until marker has appeared in standard output (counting
  // from the start). False at the bound or when the output ends first.
  bool wait_out(const std::string& marker, int ms = kLongMs) { return child_.wait_for(marker, 0, ms); }
  // Waits until the interpreter thread (the process's first thread) is
  // blocked, for instance inside a long system call.
  bool wait_main_thread_sleeping(int ms = kLongMs) { return child_.wait_main_thread_sleeping(ms); }

  // Collects the rest of the output and the exit. The exit status,
  // -1000 - the signal number when a signal ended the child, or -1 when it
  // did not end within the bound (it is then killed).
  int finish(int ms = kLongMs) { return child_.finish(ms); }

 private:
  testsupport::Child child_;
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
