// Files below a folder, and nowhere else: the file access of a user's run.
// A name is taken relative to the folder (a leading slash stands for the
// folder itself); no component may be "..", and no symbolic link is
// followed anywhere along the way. The open is made relative to the
// folder's descriptor in one step (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, otherwise one component at a
// time with O_NOFOLLOW), never by resolving a path first and opening it
// after, so nothing swapped in between can lead out.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

constexpr int confine_namesize = 256;

// The machine name (len bytes at name) as a path below a folder, into out
// (confine_namesize bytes): backslashes become slashes, leading slashes
// and "." components go, repeated slashes become one. False for a name
// with a NUL byte or a ".." component, or one that names the folder
// itself (nothing is left).
bool confine_relname(const char* name, size_t len, char* out);

// Opens rel (as confine_relname made it) below the folder dfd with the
// flags of open(2) (perm for a file it creates); O_NOFOLLOW, O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC are added. The descriptor, or -1 with errno
// (EXDEV or ELOOP for a way out, ENOENT ...). The caller judges what it
// opened (runtime/hostopen.h, hostfd_accept).
int confine_openat(int dfd, const char* rel, int flags, mode_t perm);

// The folder that holds rel's last component, opened below dfd (O_PATH,
// a directory), with *last pointing at that component inside rel; -1 when
// there is none.
int confine_parent(int dfd, const char* rel, const char** last);

// Whether confine_openat may use openat2 (true at start; it turns itself
// off when the kernel lacks it). Tests switch it off to try the other way.
void confine_allow_openat2(bool on);
bool confine_openat2_allowed();
