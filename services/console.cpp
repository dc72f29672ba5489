// The console system calls of the block console. The write happens on the
// interpreter's thread; the console-output device (type 8) does the same
// from a thread of its own.
#include "services/console.h"

#include <unistd.h>

#include "devices/devices.h"

word sys_coninfo(word, word) {
  return (isatty(0) ? coninfo_in_tty : 0) | (isatty(1) ? coninfo_out_tty : 0);
}

word sys_conwrite(word p, word) { return console_write_range(W[p + 4], W[p + 5], W[p + 6]); }
