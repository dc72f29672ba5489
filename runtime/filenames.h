// Machine strings and host strings, the translation of machine file names
// into host paths (prefix, naming convention) and the search along the
// directories of an environment variable.
#pragma once
#include <cstdio>

#include "vm/machine.h"

constexpr int namebufsize = 256;

extern int filetracing;      // -f: trace osfname and pathinput
extern char chbuf4[namebufsize];

// Writes the host string as a machine string at word address s, cut to 64
// characters; nothing is written when it would not lie inside the memory.
void c2b_str(const char* str, word s);
// Copies the machine string at s into buf (at least 256 bytes); null when s
// is 0 or the string does not lie inside the memory.
char* b2c_str(word s, char* buf);
// Writes "sysomb/" + name at s; returns s, or 0 (nothing written) when the
// string would be longer than 255 characters or leave the memory.
word sysomb2b_str(const char* name, word s);
// a followed by b into buf (256 bytes); empty when a is null. Returns buf,
// or null when the result would not fit.
char* catstr2c_str(const char* a, const char* b, char* buf);
int relfilename(const char* name);
// Prefix + "/" + name when the prefix is non-empty and name relative; else name.
// Returns null when the result would not fit buf (256 bytes).
const char* prepend_prefix(const char* name, char* buf);
// Translations by the three naming conventions (UNIXNAMES, WINNAMES,
// VMSNAMES), each into buf (256 bytes); null when the result would not fit.
char* unixfname(const char* name, char* buf);
char* winfname(const char* name, char* buf);
char* vmsfname(const char* name, char* buf);
// Host path for name in buf, or null when it would not fit 256 bytes.
char* osfname(const char* name, char* buf);
// Opens name for binary reading, trying the directories of var first.
// Only regular files and character devices open (see openhostfd); a name
// that is anything else counts as missing, and the search goes on.
FILE* pathinput(const char* name, const char* var);
