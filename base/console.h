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
