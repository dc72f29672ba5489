// The console system calls: characters from the start-up text or the
// keyboard and to standard output, the keyboard poll and the interrupt
// flag, and the block console's calls. The block write happens on the
// interpreter's thread; the console-output device (type 8) does the same
// from a thread of its own.
#include "services/console.h"

#include <unistd.h>

#include <cstdio>

#include "base/kblib.h"
#include "devices/devices.h"
#include "runtime/stdintext.h"
#include "services/sysfuncs.h"

using namespace svc;

word sys_conin(word, word) {
  int c = stdintext_take();
  if (c != kbd_next) return c;
  c = Readch();
  if (c == 127) c = 8;
  // The end of input also reads as 255; it is no character, so not echoed.
  if (c >= 0 && !(c == 255 && keyb_at_end())) {
    putchar(c);
    if (c == 13) {
      putchar(10);
      c = 10;
    }
  }
  fflush(stdout);
  return c;
}

word sys_conout(word p, word) {
  putchar(arg(p, 1) & 255);
  fflush(stdout);
  return 0;
}

word sys_pollch(word, word) { return pollReadch(); }

word sys_intflag(word, word) { return intflag() ? -1 : 0; }

namespace svc {

// The characters of the start-up text still to come (-1: none). Number 65
// is the resident system's own addition to the table: the terminal-input
// device marks no boundary between the start-up text and the keyboard.
word sys_startuptext(word, word) { return stdintext_left(); }

word sys_coninfo(word, word) {
  return (isatty(0) ? coninfo_in_tty : 0) | (isatty(1) ? coninfo_out_tty : 0);
}

word sys_conwrite(word p, word) { return console_write_range(W[p + 4], W[p + 5], W[p + 6]); }

}  // namespace svc
