// The console keyboard: raw mode on standard input and single-byte reads,
// blocking or without waiting. Shared by velmor and veltalk.
#pragma once
#include <string>

int init_keyb();
int set_input_mode();
int reset_input_mode();
int close_keyb();
int intflag();
int Readch();
int pollReadch();
// Reads the bytes standard input has ready, up to n (n >= 1) into buf,
// blocking until there is at least one. Returns their number, or 0 at the
// end of input (or when the read failed). Shares Readch's one reader: while
// the debugger wants a line, a byte is taken one at a time as Readch does.
int Readblock(unsigned char* buf, int n);

// Puts back the attributes standard input had before raw mode, if they were
// saved; uses only tcsetattr, so signal handlers may call it before _exit.
// Returns the result of tcsetattr, or 0 when nothing was saved.
int restore_terminal_signal_safe();

// 1 once a read of standard input has met end of input (or failed), so a
// 255 from Readch or pollReadch was not a byte read; else 0.
int keyb_at_end();

// The signals that end a program without passing through exit: SIGTERM,
// SIGHUP and SIGQUIT get a handler that puts the terminal modes back and
// then ends the process by the same signal with its default action, so the
// parent still sees the signal. SIGPIPE gets a handler that does nothing: a
// write to a closed pipe or socket then fails with EPIPE instead of killing
// the program with the terminal in raw mode (and, unlike an ignored signal,
// the disposition does not pass on to the programs it starts).
void install_terminal_signals();

// The debugger's mode of the reader: one line typed at the terminal. Only
// one thread reads descriptor 0 at a time; while a debugger line is wanted,
// the bytes that a Readch of another thread (the terminal-input device)
// takes go to the line instead, and that Readch goes on waiting for a byte
// of its own. In character mode the line is echoed as it is typed and
// backspace (8 or 127) takes back a character. False at the end of input.
// at_line_end, when given, runs once the line is complete and before its
// end is echoed: what it does comes before anything the typist sees next.
bool debugger_readline(std::string& line, void (*at_line_end)() = nullptr);
// True while debugger_readline waits for its line.
bool debugger_waiting();
