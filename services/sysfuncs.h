// The services behind the dispatcher's table, one file per domain:
//   sys_files.cpp    streams, file names and the prefix
//   sys_memory.cpp   vectors, segments, machine words, scaled arithmetic
//   sys_time.cpp     processor time, the clock, delays
//   sys_devices.cpp  the interrupt wait and lock, device commands
//   sys_host.cpp     nested runs, shell, process id, native code, GPIO
//   sys_diag.cpp     tallying, the trace vector, the memory dump
//   console.cpp      the console's characters and buffers
//   userrules.cpp, password.cpp  a user's run and the password call
// The table itself and the dispatcher are in syscalls.cpp. Each service
// reads its argument words from the calling frame (P!4 to P!7) and returns
// the word that becomes A.
#pragma once
#include <sys/stat.h>

#include "services/syscalls.h"
#include "vm/machine.h"

word sys_tally(word p, word g);
word sys_interpret(word p, word g);
word sys_conin(word p, word g);
word sys_conout(word p, word g);
word sys_read(word p, word g);
word sys_write(word p, word g);
word sys_openread(word p, word g);
word sys_openwrite(word p, word g);
word sys_close(word p, word g);
word sys_delete(word p, word g);
word sys_rename(word p, word g);
word sys_openappend(word p, word g);
word sys_getvec(word p, word g);
word sys_freevec(word p, word g);
word sys_loadseg(word p, word g);
word sys_globin(word p, word g);
word sys_unloadseg(word p, word g);
word sys_muldiv(word p, word g);
word sys_intflag(word p, word g);
word sys_setraster(word p, word g);
word sys_cputime(word p, word g);
word sys_filedate(word p, word g);
word sys_setprefix(word p, word g);
word sys_getprefix(word p, word g);
word sys_seek(word p, word g);
word sys_tell(word p, word g);
word sys_waitirq(word p, word g);
word sys_lockirq(word p, word g);
word sys_unlockirq(word p, word g);
word sys_devcommand(word p, word g);
word sys_timestamp(word p, word g);
word sys_filesize(word p, word g);
word sys_openupdate(word p, word g);
word sys_getword(word p, word g);
word sys_putword(word p, word g);
word sys_shell(word p, word g);
word sys_getpid(word p, word g);
word sys_dumpmem(word p, word g);
word sys_callnative(word p, word g);
word sys_addword(word p, word g);
word sys_gpio(word p, word g);
word sys_msecdelay(word p, word g);
word sys_trpush(word p, word g);
word sys_settrcount(word p, word g);
word sys_gettrval(word p, word g);
word sys_getresult2(word p, word g);
word sys_pollch(word p, word g);
word sys_utcdate(word p, word g);

namespace svc {

// The resident system's own additions to the table.
word sys_startuptext(word p, word g);  // console.cpp
word sys_closetask(word p, word g);    // sys_files.cpp
// sys_coninfo, sys_conwrite: console.h; sys_userrun, sys_password: userrules.h.

// ---- What the services share ------------------------------------------------------

// Argument k of the calling frame: P!4 is arg(p, 1).
inline word arg(word p, int k) { return W[p + 3 + k]; }

// G!10, the machine's second result; skipped when the global vector would
// place it outside the block.
void set_g10(word g, word v);

// The machine string at word address s as a host string in buf
// (namebufsize bytes), or null when s is 0 or the string would not lie
// wholly inside the block.
const char* machine_name(word s, char* buf);

// The host path of the machine name at s, or null (no name, or too long).
const char* host_name(word s, char* namebuf, char* hostbuf);

// A file's date into the 3-word vector at v as call 31 gives it (days,
// milliseconds, -1; or 0, 0, -1 when st is null): call 31's result.
word put_file_date(word v, const struct stat* st);

}  // namespace svc
