// A program of the build run by a test as a child process: on a
// pseudo-terminal or on pipes, in a directory and with an environment of
// the test's choosing. The test types keys or writes its input, reads the
// output until a text appears, and collects the exit. Every wait has a
// generous bound and ends as soon as what it waits for happens; the child
// is killed and reaped when the object goes, so a failing test leaves no
// process behind. Every descriptor the harness opens is close-on-exec, and
// the child starts with nothing open beyond 0 to 2.
#pragma once
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// The bound for anything that should take well under a second.
constexpr int kBoundMs = 60000;

// Milliseconds from now to deadline, 0 once it has passed.
int ms_left(Clock::time_point deadline);

// A pseudo-terminal pair. The test holds the slave while the child runs,
// so the terminal's modes can be read at any time; when the child ends the
// modes are kept and the slave is closed, so that the master reads the
// child's last output and then the end.
struct Pty {
  int master = -1;
  int slave = -1;
  termios before{};  // the modes the child found

  // raw_output: output post-processing off, so the child's bytes reach
  // the master unchanged.
  bool open(bool raw_output);
  // The modes now, or those at the child's end once it has ended.
  termios attrs() const;
  // Keeps the modes and closes the slave.
  void release_slave();
  void close_all();

 private:
  termios last_{};
};

// True when two sets of modes agree in the fields a program changes.
bool same_modes(const termios& a, const termios& b);

// The test's own environment without the variables whose names drop
// accepts (all of it without drop).
std::vector<std::string> environment(const std::function<bool(const std::string&)>& drop = {});

enum class Input {
  Null,  // /dev/null, or in_fd when given
  Pipe,  // a pipe the test writes (send) and closes (close_input)
  Pty,   // the pseudo-terminal, which is also standard output and error
};

struct Spawn {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Instead of argv: a function of the test program run in the child; its
  // result is the exit status (through _exit, so exit handlers run only
  // if the body calls exit itself).
  std::function<int()> body;
  std::string cwd;                 // empty: the test's own
  std::vector<std::string> env;    // NAME=value each
  bool inherit_env = true;         // env added to the test's environment
  Input input = Input::Null;
  int in_fd = -1;                  // with Input::Null: standard input
  bool pty_raw_output = false;     // see Pty::open
  bool split_stderr = false;       // standard error on a pipe of its own
  // On a terminal: standard output on a pipe (out()) and what the terminal
  // shows in err().
  bool stdout_pipe = false;
  bool own_session = false;        // a session of its own (always so on a terminal)
  bool one_cpu = false;            // pinned to one processor of the test's
};

class Child {
 public:
  Child() = default;
  explicit Child(const Spawn& s) { start(s); }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the child; false when it could not be started (the reason is
  // then in error()).
  bool start(const Spawn& s);
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // Writes to the child's input (pipe or terminal), reading its output
  // meanwhile so that neither side can stall the other.
  void send(const std::string& bytes);
  void close_input();
  // Stops reading standard output: the child's next writes there fail.
  void close_output() { close_fd(out_fd_); }
  // Only ever the child itself: never a process group or every process.
  void signal(int sig);

  // Reads output until text appears in it at or after position from; the
  // position of the match goes to at. False at the bound, or when the
  // output ends first.
  bool wait_for(const std::string& text, size_t from = 0, int ms = kBoundMs, size_t* at = nullptr);
  // Reads output until pred(output) holds.
  bool wait_until(const std::function<bool(const std::string&)>& pred, int ms = kBoundMs);
  // Waits until the child's first thread is blocked (state S), for
  // instance inside a long system call.
  bool wait_main_thread_sleeping(int ms = kBoundMs);

  // Waits for the end, reading the output meanwhile and the rest of it
  // after; false at the bound (the child still runs).
  bool wait_exit(int ms = kBoundMs);
  // Closes the input, waits for the end and returns exit_code(); a child
  // that does not end in time is killed and -1 returned.
  int finish(int ms = kBoundMs);
  // The exit status, -1000 - the signal number when a signal ended the
  // child, -1 while it has not ended.
  int exit_code() const;
  bool exited_with(int code) const { return ended_ && exit_code() == code; }
  bool ended() const { return ended_; }
  int wait_status() const { return wait_status_; }

  // Standard output (with standard error unless split; on a terminal,
  // everything the terminal shows).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const Pty& pty() const { return pty_; }

  // Host processor time the child has used so far, in milliseconds.
  long cpu_ms() const;

  // Kills (if it still runs) and reaps the child and closes everything.
  void stop();

 private:
  // One round of reading what arrives within ms: bytes read (0 when
  // nothing came), -1 once every output has ended.
  int pump(int ms, short in_events = 0);
  bool reap(bool block);
  void drain(Clock::time_point deadline);
  void close_fd(int& fd);

  Pty pty_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1, err_fd_ = -1, in_fd_ = -1;
  bool ended_ = false;
  int wait_status_ = 0;
  std::string out_, err_, error_;
};

// A shell command line (/bin/sh -c) run to its end, with standard input
// from /dev/null. status is exit_code()'s form (-1 when the command did not
// end within ms and was killed); err holds standard error when split_stderr,
// otherwise it is mixed into out.
struct ShellResult {
  int status = -1;
  std::string out, err;
};
constexpr int kShellBoundMs = 300000;
ShellResult run_shell(const std::string& cmd, bool split_stderr = true, int ms = kShellBoundMs);

}  // namespace testsupport
