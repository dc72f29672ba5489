// The start-up text: words from the command line that the machine reads as
// its first console input, before (optionally) the keyboard.
#pragma once

#include "base/console.h"

extern char* inbuf;          // null when there is no start-up text (any more)
extern int reattach_stdin;   // -- given: read the keyboard after the text

// Builds inbuf from str (may be null) and argv[i+1..argc-1], space separated,
// ending with a line feed. Nothing when there are no words.
void prepend_stdin(const char* str, int argc, char** argv, int i);

// Next character of inbuf (0..255), or -1 at its end (the position stays).
int inbuf_next();

// The one reader that both the console system call and the terminal-input
// device use, so that they share one read position safely: returns the next
// character of the start-up text (0..255); -1 at its end when the keyboard
// is not to be re-attached (every call again); kbd_next when there is no text
// (any more) and the caller must read the keyboard. At the end with
// reattach_stdin set, the text is released before kbd_next is returned.
// A ConsoleTextSource.
int stdintext_take();

// The same reader in blocks: up to n characters (n >= 1) into buf, their
// number; -1 and kbd_next as stdintext_take gives them. A
// ConsoleTextBlockSource.
int stdintext_take_block(unsigned char* buf, int n);

// How many characters of the start-up text have not been read yet, or -1
// when there is none (any more). The resident system asks this once at
// boot, before it creates the terminal-input device, so that it can tell the
// start-up text (not echoed) from the keyboard that may follow it.
int stdintext_left();
