// The memory dump file DUMP.mem: the machine words 0..upb in run-length form.
//
// File layout (32-bit words in host byte order): the header word upb, then
// records that cover words 0..upb once, in address order:
//   n > 0, then n words     the next n words as they are (literal record)
//   -n < 0, then one word w  the next n words all equal w (run record)
// A stretch of 200 or more equal words, and the stretch that ends at upb
// whatever its length, are run records; all other words are gathered into
// the literal record in front of the next run record.
#pragma once
#include "vm/machine.h"

// Writes "DUMP.mem" in the current directory. Once the file is created, the
// dump context, the last P and G (word addresses of lastWp and lastWg), the
// last ST and a machine-clock date stamp are stored into the root node, so
// the file holds them. Nothing is reported: when the file cannot be created,
// neither the file nor the root node is written; a failed write leaves a
// shortened file. The root node words are stored only when the root node lies
// within words 0..upb of mem (a small test memory has none).
//
// Signal use: dumpmem takes no lock, allocates nothing and keeps no static
// state (its write buffer is on the stack); it uses only open, write and
// close, and one reading of the machine clock (through `hostclock`, by
// default gettimeofday). So the signal handlers may call it directly.
void dumpmem(word* mem, word upb, word context);

namespace svc {

// The file part of dumpmem alone: creates "DUMP.mem" and writes words
// 0..upb of mem, storing nothing. False when the file cannot be created.
// Signal-safe in the same way.
bool dumpwords(const word* mem, word upb);

}  // namespace svc
