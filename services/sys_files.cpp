// The file services: opening, reading, writing, positioning and closing
// host streams, deleting, renaming and dating files, and the file-name
// prefix. A stream handle is a small index into the stream table; a name,
// buffer or vector that would reach outside the host block gives the
// call's failure result with nothing read or written.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "runtime/filenames.h"
#include "runtime/hostopen.h"
#include "services/sysfuncs.h"
#include "vm/hostwrite.h"

namespace svc {

// ---- The stream table ---------------------------------------------------------

word StreamTable::add(FILE* f, word task) {
  if (!f) return 0;
  for (int i = 0; i < sys_maxstreams; i++) {
    if (!file[i]) {
      file[i] = f;
      owner[i] = task;
      return i + 1;
    }
  }
  fclose(f);  // no handle left to name it
  return 0;
}

FILE* StreamTable::find(word h) const { return h >= 1 && h <= sys_maxstreams ? file[h - 1] : nullptr; }

word StreamTable::close(word h) {
  FILE* f = find(h);
  if (!f) return 0;
  file[h - 1] = nullptr;
  owner[h - 1] = 0;
  return fclose(f) == 0 ? -1 : 0;
}

word StreamTable::close_owned(word t) {
  word n = 0;
  for (int i = 0; i < sys_maxstreams; i++) {
    if (file[i] && owner[i] == t) {
      fclose(file[i]);
      file[i] = nullptr;
      owner[i] = 0;
      n++;
    }
  }
  return n;
}

void StreamTable::reset() {
  for (int i = 0; i < sys_maxstreams; i++) {
    if (file[i]) fclose(file[i]);
    file[i] = nullptr;
    owner[i] = 0;
  }
}

int32_t sys_add_stream(FILE* f) { return services.streams.add(f, rootword(rtn_crntask)); }

// ---- Names --------------------------------------------------------------------------

void NameBuffers::reset() { *this = NameBuffers{}; }

const char* machine_name(word s, char* buf) { return b2c_str(s, buf); }

const char* host_name(word s, char* namebuf, char* hostbuf) {
  const char* n = machine_name(s, namebuf);
  return n ? osfname(n, hostbuf) : nullptr;
}

// Closes every stream opened while rtn_crntask was P!4 (not 0): the streams
// of a task that has ended. The result is the number closed.
word sys_closetask(word p, word) {
  word t = arg(p, 1);
  return t == 0 ? 0 : services.streams.close_owned(t);
}

}  // namespace svc

using namespace svc;

namespace {

FILE* stream(word h) { return services.streams.find(h); }

FILE* open_name(word s, const char* mode) {
  NameBuffers& nb = services.names;
  const char* n = host_name(s, nb.name1, nb.host1);
  return n ? openhostfile(n, mode) : nullptr;
}

// A host position or size as a machine word; beyond 32 bits it is a failure.
word position_word(long v) { return v < 0 || v > INT32_MAX ? -1 : (word)v; }

}  // namespace

// ---- Streams ------------------------------------------------------------------------

word sys_read(word p, word) {
  FILE* f = stream(arg(p, 1));
  word buf = arg(p, 2), n = arg(p, 3);
  if (!f || !bytes_in_block(buf, n)) return -1;
  clearerr(f);
  size_t got = fread(mem_bytes() + 4 * (size_t)buf, 1, (size_t)n, f);
  note_machine_write_bytes(4 * (int64_t)buf, (int64_t)got);
  if (ferror(f)) {
    perror("sys_read");
    return -1;
  }
  return (word)got;
}

word sys_write(word p, word) {
  FILE* f = stream(arg(p, 1));
  word buf = arg(p, 2), n = arg(p, 3);
  if (!f || !bytes_in_block(buf, n)) return 0;
  size_t put = fwrite(mem_bytes() + 4 * (size_t)buf, 1, (size_t)n, f);
  fflush(f);
  return (word)put;
}

word sys_openread(word p, word) {
  NameBuffers& nb = services.names;
  const char* n = machine_name(arg(p, 1), nb.name1);
  if (!n) return 0;
  const char* var = nullptr;
  if (arg(p, 2) != 0) {
    var = machine_name(arg(p, 2), nb.name2);
    if (!var) return 0;
  }
  return sys_add_stream(pathinput(n, var));
}

word sys_openwrite(word p, word) { return sys_add_stream(open_name(arg(p, 1), "wb")); }
word sys_openappend(word p, word) { return sys_add_stream(open_name(arg(p, 1), "ab")); }

word sys_openupdate(word p, word) {
  NameBuffers& nb = services.names;
  const char* n = host_name(arg(p, 1), nb.name1, nb.host1);
  if (!n) return 0;
  FILE* f = openhostfile(n, "rb+");
  if (!f) f = openhostfile(n, "wb+");
  return sys_add_stream(f);
}

word sys_close(word p, word) { return services.streams.close(arg(p, 1)); }

word sys_seek(word p, word g) {
  FILE* f = stream(arg(p, 1));
  if (!f) return 0;
  errno = 0;
  int r = fseek(f, (long)arg(p, 2), SEEK_SET);
  set_g10(g, errno);
  return r == 0 ? -1 : 0;
}

word sys_tell(word p, word g) {
  FILE* f = stream(arg(p, 1));
  if (!f) return -1;
  errno = 0;
  long r = ftell(f);
  set_g10(g, errno);
  return position_word(r);
}

word sys_filesize(word p, word) {
  FILE* f = stream(arg(p, 1));
  if (!f) return -1;
  long pos = ftell(f);
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  if (pos < 0 || fseek(f, pos, SEEK_SET) != 0) return -1;
  return position_word(size);
}

// ---- Files by name ------------------------------------------------------------------

word sys_delete(word p, word) {
  NameBuffers& nb = services.names;
  const char* n = host_name(arg(p, 1), nb.name1, nb.host1);
  return n && remove(n) == 0 ? 1 : 0;
}

word sys_rename(word p, word) {
  NameBuffers& nb = services.names;
  const char* from = host_name(arg(p, 1), nb.name1, nb.host1);
  const char* to = host_name(arg(p, 2), nb.name2, nb.host2);
  if (!from || !to) return 0;
  remove(to);
  return rename(from, to) == 0 ? 1 : 0;
}

word sys_filedate(word p, word) {
  word v = arg(p, 2);
  if (!in_block(v, 3)) return 0;
  NameBuffers& nb = services.names;
  const char* n = host_name(arg(p, 1), nb.name1, nb.host1);
  struct stat st;
  return put_file_date(v, n && stat(n, &st) == 0 ? &st : nullptr);
}

namespace svc {
word put_file_date(word v, const struct stat* st) {
  if (!st) {
    const word none[3] = {0, 0, -1};
    host_copy_words(v, none, 3);
    return 0;
  }
  int64_t s = (int64_t)st->st_mtime;
  int64_t days = s / 86400, secs = s % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const word stamp[3] = {(word)days, (word)(secs * 1000), -1};
  host_copy_words(v, stamp, 3);
  return -1;
}
}  // namespace svc

// ---- The prefix ---------------------------------------------------------------------

word sys_setprefix(word p, word) {
  word s = arg(p, 1);
  MachineString m;
  if (!read_machine_string(s, &m) || prefixstr == 0 || !in_block(prefixstr, 16) || m.len > 63) return 0;
  // The string may overlap the slot (for instance the prefix itself).
  host_copy_bytes(4 * (int64_t)prefixstr, mem_bytes() + 4 * (size_t)s, (size_t)m.len + 1);
  return prefixstr;
}

word sys_getprefix(word, word) { return prefixstr; }
