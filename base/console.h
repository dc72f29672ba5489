// Console input that comes before the keyboard (the start-up text). The
// console system call and the terminal-input device take their characters
// from one such source, so that they share one read position.
#pragma once

// What a source gives when it has no text (any more) and the caller must
// read the keyboard.
constexpr int kbd_next = -1000;

// Gives the next character (0..255), -1 at the end of the input (every call
// again) when the keyboard is not to be read, or kbd_next.
using ConsoleTextSource = int (*)();

// The block form: copies up to n (n >= 1) characters of the text into buf
// and gives their number; -1 at the end of the input when the keyboard is
// not to be read (every call again); kbd_next when there is no text (any
// more) and the caller must read the keyboard.
using ConsoleTextBlockSource = int (*)(unsigned char* buf, int n);
