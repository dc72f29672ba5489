// The dispatcher's side of a user's run (vm/userrun.h holds the mark and
// the table of rules): the call that starts such a run and reports what it
// was refused, the confined file calls, the owner's vectors, and the
// password call the kernel's login uses.
#pragma once
#include <cstdio>

#include "vm/machine.h"

namespace svc {

// Number 69, sys_userrun: P!4 selects.
//   0: -1 when the running activation is a user's, else 0.
//   1: runs the register block P!5 as a user's, confined to the folder
//      named by the host path P!6 (0: no folder); the nested run's result
//      code. 12 when the block lies outside the memory, has no budget
//      (Count < 0) or the caller is a user's run itself.
//   2: the number of the last call refused to a user's run since the
//      last ask (0: none), G!10 := how many were refused; both then start
//      again from 0. A user's run gets 0 and changes nothing.
word sys_userrun(word p, word g);

// Number 67, sys_password: P!4 selects, P!5 is the password (a machine
// string), which the call clears in the memory (length byte and
// characters) whatever the outcome.
//   1: a new salted hash of it (the system's crypt(3), yescrypt or else
//      SHA-512-crypt, salt from /dev/urandom) as a machine string into
//      the vector P!6 of at least 64 words: -1, or 0 on failure.
//   2: -1 when the password matches the hash in the machine string P!6
//      (one that crypt(3) made), else 0.
word sys_password(word p, word g);

// In a user's run outside the system's interrupt routine: serves call n
// as its rule says when that differs from the host's own service (a
// refusal, a file call below the folder, a nested run that stays a
// user's ...), and gives true with the result; false leaves the call to
// the host's own service.
bool user_syscall(int32_t n, word p, word g, word* result);

// Notes the system's code (vm/userrun.h) from the segment lists the root
// node names (boot, klib and blib with syslib and dlib). The first user's
// run does it when nothing has been noted.
void userrules_note_system_code();

// Forgets the folders and the system's folders (and closes them).
void userrules_reset();

}  // namespace svc
