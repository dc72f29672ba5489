// What the services keep between calls: the open host streams with the
// tasks that own them, and the buffers that hold the names a call hands
// over. One ServiceState (svc::services) holds them; reset() gives a fresh
// run the state a new process starts with.
#pragma once
#include <cstdio>

#include "runtime/filenames.h"
#include "vm/machine.h"

namespace svc {

// Open host streams are named by handles 1..sys_maxstreams.
constexpr int sys_maxstreams = 256;

// A stream handle is a small index into this table, never a host pointer.
struct StreamTable {
  FILE* file[sys_maxstreams] = {};
  // For each open stream, rtn_crntask when it was opened: the resident
  // system's task that owns it (number 68 closes a task's streams).
  word owner[sys_maxstreams] = {};

  // A handle for f owned by task, or 0 (f null, or no handle left: then f
  // is closed, as nothing could name it).
  word add(FILE* f, word task);
  // The stream of handle h, or null for a handle that names none.
  FILE* find(word h) const;
  // Voids handle h and closes its stream: -1 when the host closed it
  // cleanly, 0 on failure or for a handle that names none.
  word close(word h);
  // Closes the streams of task t (not 0); how many.
  word close_owned(word t);
  // Closes every open stream.
  void reset();
};

// The host copies of the names a call takes (machine strings, translated
// or not). Two of each kind, since a rename needs both names at once.
struct NameBuffers {
  char name1[namebufsize] = {}, name2[namebufsize] = {};  // untranslated
  char host1[namebufsize] = {}, host2[namebufsize] = {};  // translated by osfname
  void reset();
};

struct ServiceState {
  StreamTable streams;
  NameBuffers names;

  // Closes every stream, clears the name buffers, forgets a user's run's
  // folders (services/userrules.h) and empties the file-name prefix in the
  // machine's prefix slot when the memory has one. The dispatcher's hooks
  // are configuration, not run state, and stay as they are.
  void reset();
};
extern ServiceState services;

}  // namespace svc
