// The one way the host opens a file on behalf of the machine, the shell,
// the loader, the boot or the dump.
#pragma once
#include <sys/types.h>

#include <cstdio>

// Opens the host path as open(2) would with flags (perm for a file it
// creates), without ever waiting in the open: a FIFO, a socket, a
// directory or anything else that is neither a regular file nor a
// character device is refused (the descriptor is closed again, errno is
// EINVAL for it). The descriptor is blocking and close-on-exec and never
// becomes a controlling terminal. Returns it, or -1. Only calls that are
// safe inside a signal handler, so the dump may use it.
int openhostfd(const char* path, int flags, mode_t perm);
// The second half of openhostfd, for a descriptor opened some other way
// (with O_NONBLOCK, O_NOCTTY and O_CLOEXEC): refuses what is neither a
// regular file nor a character device (closed, errno EINVAL) and makes it
// blocking. Returns fd, or -1.
int hostfd_accept(int fd);
// The same open as a stream; mode as fopen's ("r", "wb", "ab", "rb+",
// "wb+" ...). Null on failure or an unknown mode.
FILE* openhostfile(const char* path, const char* mode);
// open(2)'s flags for an fopen mode, or -1 (errno EINVAL) for an unknown one.
int hostopen_flags(const char* mode);
// fd as a stream with mode; null (fd closed) on failure or for fd < 0.
FILE* hostfd_stream(int fd, const char* mode);
