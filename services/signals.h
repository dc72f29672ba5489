// The fault signals of velmor. The handlers themselves only write one byte
// into a pipe; a dedicated thread reads it and does the work (messages,
// terminal restore, dump, exit) in an ordinary thread context, so a signal
// that arrives while a thread holds a lock or is inside stdio cannot wedge
// the process. A real memory fault cannot be handed on (returning would run
// the faulting instruction again): it takes a path that uses only
// async-signal-safe calls.
#pragma once
#include <csignal>

extern struct sigaction old_inthandler;
extern struct sigaction old_segvhandler;

// The work for one interrupt key, in the signal thread.
void inthandler(int sig);
// The work for SIGSEGV sent by another process, in the signal thread.
void segvhandler(int sig);

namespace svc {

// Installs the SIGINT and SIGSEGV handlers and starts the signal thread.
void install_signal_handlers();

}  // namespace svc
