// The console system calls of the resident system's block console: what
// standard input and output are, and a whole buffer to standard output.
// (The character calls, conin, conout, pollch and intflag, are in the
// dispatcher's table: services/sysfuncs.h.)
#pragma once
#include "vm/machine.h"

namespace svc {

// Bits of sys_coninfo's result.
constexpr word coninfo_in_tty = 1;   // standard input is a terminal
constexpr word coninfo_out_tty = 2;  // standard output is a terminal

// sys_coninfo: the bits above for descriptors 0 and 1, asked afresh.
word sys_coninfo(word p, word g);
// sys_conwrite: P!4 buffer, P!5 byte offset, P!6 count: the bytes to
// standard output in one write; the number written (fewer when the write
// failed), -1 for a range outside the memory.
word sys_conwrite(word p, word g);

}  // namespace svc
