// A user's run as the dispatcher sees it. The rules themselves are the one
// table in vm/userrun.cpp; this file carries out the kinds of rule that
// need more than a refusal: the nested runs, the owner's vectors, and the
// file calls, which reach only what lies below the run's folder, or, for
// reading, the system's programs (the sysomb/ and examples/ folders beside
// the host and along its search path).
#include "services/userrules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/devices.h"
#include "runtime/alloc.h"
#include "runtime/confine.h"
#include "runtime/filenames.h"
#include "runtime/hostopen.h"
#include "runtime/segload.h"
#include "runtime/segwatch.h"
#include "services/sysfuncs.h"
#include "vm/interp.h"
#include "vm/hostwrite.h"
#include "vm/userrun.h"

namespace svc {

namespace {

// ---- Folders ------------------------------------------------------------------

// The folder of the running user's run. The last one named is kept open,
// so that a kernel that runs the same console's tasks again and again
// opens it once.
struct Folder {
  char name[confine_namesize] = {};
  int fd = -1;       // -1: none, or it could not be opened
  bool given = false;
};

// The system's programs: sysomb/ and examples/ below the current folder
// and below each folder of the search path, as the host found them at the
// first user's run.
struct SystemRoot {
  char top[16];  // "sysomb" or "examples"
  int fd;
};
constexpr int maxroots = 32;

// The folders a user's run reaches, open as descriptors; reset() closes
// them all and forgets them.
struct UserFolders {
  Folder folder;
  SystemRoot roots[maxroots] = {};
  int nroots = 0;
  bool roots_known = false;

  void reset() {
    if (folder.fd >= 0) close(folder.fd);
    folder = Folder{};
    for (int i = 0; i < nroots; i++) close(roots[i].fd);
    nroots = 0;
    roots_known = false;
  }
};
UserFolders folders;

void add_roots(const char* base, size_t len) {
  static const char* const tops[] = {"sysomb", "examples"};
  for (const char* top : tops) {
    if (folders.nroots == maxroots) return;
    char path[2 * confine_namesize];
    if (len + 1 + std::strlen(top) + 1 > sizeof path) return;
    std::memcpy(path, base, len);
    size_t n = len;
    if (n > 0 && path[n - 1] != '/') path[n++] = '/';
    std::strcpy(path + n, top);
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    std::strcpy(folders.roots[folders.nroots].top, top);
    folders.roots[folders.nroots].fd = fd;
    folders.nroots++;
  }
}

void note_roots() {
  if (folders.roots_known) return;
  folders.roots_known = true;
  add_roots(".", 1);
  char var[namebufsize];
  if (!in_block(rootnode + rtn_pathvar)) return;
  word s = rootword(rtn_pathvar);
  if (s == 0 || !b2c_str(s, var)) return;
  const char* value = std::getenv(var);
  if (!value) return;
  for (const char* v = value; *v;) {
    size_t n = std::strcspn(v, ":;");
    if (n > 0) add_roots(v, n);
    v += n;
    if (*v) v++;
  }
}

// Sets the folder of the coming run from the host path at s (0: none).
void set_folder(word s) {
  if (s == 0) {
    folders.folder.given = false;
    return;
  }
  folders.folder.given = true;
  char name[namebufsize];
  if (!b2c_str(s, name)) {
    if (folders.folder.fd >= 0) close(folders.folder.fd);
    folders.folder.fd = -1;
    folders.folder.name[0] = 0;
    return;
  }
  if (folders.folder.fd >= 0 && std::strcmp(name, folders.folder.name) == 0) return;
  if (folders.folder.fd >= 0) close(folders.folder.fd);
  std::strcpy(folders.folder.name, name);
  folders.folder.fd = open(name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// ---- Confined names -----------------------------------------------------------

// The machine name at s as a path below the folder, in out.
bool relname(word s, char* out) {
  MachineString m;
  return read_machine_string(s, &m) && confine_relname(m.chars, (size_t)m.len, out);
}

int in_folder(const char* rel, int flags, mode_t perm = 0666) {
  if (!folders.folder.given || folders.folder.fd < 0) {
    errno = ENOENT;
    return -1;
  }
  return confine_openat(folders.folder.fd, rel, flags, perm);
}

// rel read in the system's programs: its first component names the root.
int in_system(const char* rel, int flags) {
  const char* slash = std::strchr(rel, '/');
  if (!slash) return -1;
  size_t n = (size_t)(slash - rel);
  for (int i = 0; i < folders.nroots; i++) {
    if (std::strlen(folders.roots[i].top) != n || std::strncmp(folders.roots[i].top, rel, n) != 0) continue;
    int fd = confine_openat(folders.roots[i].fd, slash + 1, flags, 0);
    if (fd >= 0) return fd;
  }
  return -1;
}

// Reading: the folder first, then the system's programs. flags is
// O_RDONLY or O_PATH; the descriptor is not judged yet.
int open_for_reading(const char* rel, int flags) {
  int fd = in_folder(rel, flags);
  if (fd >= 0) return fd;
  return in_system(rel, flags);
}

FILE* stream_of(int fd, const char* mode) { return fd < 0 ? nullptr : hostfd_stream(hostfd_accept(fd), mode); }

word open_read(word p) {
  char rel[confine_namesize];
  if (!relname(arg(p, 1), rel)) return 0;
  return sys_add_stream(stream_of(open_for_reading(rel, O_RDONLY), "rb"));
}

word open_writing(word p, int flags, const char* mode) {
  char rel[confine_namesize];
  if (!relname(arg(p, 1), rel)) return 0;
  return sys_add_stream(stream_of(in_folder(rel, flags), mode));
}

word open_update(word p) {
  char rel[confine_namesize];
  if (!relname(arg(p, 1), rel)) return 0;
  int fd = in_folder(rel, O_RDWR);
  if (fd < 0 && errno == ENOENT) fd = in_folder(rel, O_RDWR | O_CREAT | O_TRUNC);
  return sys_add_stream(stream_of(fd, "rb+"));
}

// Removes the last component of rel below the folder: a file, or an empty
// folder, as remove(3) does.
bool remove_below(const char* rel) {
  if (!folders.folder.given || folders.folder.fd < 0) return false;
  const char* last;
  int dir = confine_parent(folders.folder.fd, rel, &last);
  if (dir < 0) return false;
  int r = unlinkat(dir, last, 0);
  if (r != 0 && (errno == EISDIR || errno == EPERM)) r = unlinkat(dir, last, AT_REMOVEDIR);
  close(dir);
  return r == 0;
}

word delete_file(word p) {
  char rel[confine_namesize];
  return relname(arg(p, 1), rel) && remove_below(rel) ? 1 : 0;
}

// As the host's rename: the new name goes first, then the old one is
// renamed; both below the folder.
word rename_file(word p) {
  char from[confine_namesize], to[confine_namesize];
  if (!relname(arg(p, 1), from) || !relname(arg(p, 2), to)) return 0;
  if (!folders.folder.given || folders.folder.fd < 0) return 0;
  const char *lf, *lt;
  int df = confine_parent(folders.folder.fd, from, &lf);
  if (df < 0) return 0;
  int dt = confine_parent(folders.folder.fd, to, &lt);
  if (dt < 0) {
    close(df);
    return 0;
  }
  remove_below(to);
  int r = renameat(df, lf, dt, lt);
  close(df);
  close(dt);
  return r == 0 ? 1 : 0;
}

word file_date(word p) {
  word v = arg(p, 2);
  if (!in_block(v, 3)) return 0;
  char rel[confine_namesize];
  struct stat st;
  int fd = relname(arg(p, 1), rel) ? open_for_reading(rel, O_PATH) : -1;
  bool ok = fd >= 0 && fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  return put_file_date(v, ok ? &st : nullptr);
}

void stamp_owner() {
  for (int i = 0; i < 4; i++) taskname[i] = userrun.name[i];
}

word load_segment(word p) {
  char rel[confine_namesize];
  if (!relname(arg(p, 1), rel)) return 0;
  FILE* f = stream_of(open_for_reading(rel, O_RDONLY), "rb");
  if (!f) return 0;
  stamp_owner();
  word seg = loadsegfp(f);
  std::fclose(f);
  if (seg != 0 && seg_load_hook) seg_load_hook(seg, rel);
  return seg;
}

word file_call(int32_t n, word p) {
  switch (n) {
    case sysno::openread: return open_read(p);
    case sysno::openwrite: return open_writing(p, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    case sysno::openappend: return open_writing(p, O_WRONLY | O_CREAT | O_APPEND, "ab");
    case sysno::openupdate: return open_update(p);
    case sysno::del: return delete_file(p);
    case sysno::rename: return rename_file(p);
    case sysno::filedate: return file_date(p);
    case sysno::loadseg: return load_segment(p);
    default: return 0;
  }
}

// ---- The owner's vectors -----------------------------------------------------------

// True when v is a vector the allocator handed out, its trailer intact,
// stamped with the run's owner. An owner without a name owns nothing (the
// system's own vectors carry no name).
bool owned(word v) {
  if ((userrun.name[0] & 255) == 0) return false;
  if (v < 1 || v >= memupb) return false;
  word h = v - 1;
  word n = W[h];
  if ((n & 1) != 0 || n < alloc_min_block || n > memupb - h || !trailer_intact(W, h, n)) return false;
  for (int i = 0; i < 4; i++)
    if (W[h + n - at_name + i] != userrun.name[i]) return false;
  return true;
}

// Every section of the list is the owner's (and the list ends).
bool owned_list(word seg) {
  for (word count = 0; seg != 0; count++) {
    if (count > memupb / alloc_min_block || !owned(seg)) return false;
    seg = W[seg];
  }
  return true;
}

// The name of the task that rtn_crntask names, its length cut to 15 as
// every stamp cuts it; nothing when it does not lie inside the memory.
void note_owner() {
  for (word& w : userrun.name) w = 0;
  word t = rootword(rtn_crntask);
  if (t == 0 || !in_block(t + 19, 4)) return;
  for (int i = 0; i < 4; i++) userrun.name[i] = W[t + 19 + i];
  if ((userrun.name[0] & 255) > 15) userrun.name[0] = (userrun.name[0] & ~255) | 15;
}

// Byte ranges of the sections of the list seg.
void note_sections(word seg) {
  for (word count = 0; seg > 0 && seg < memupb && count <= memupb / alloc_min_block; count++) {
    word h = seg - 1;
    word n = W[h];
    if ((n & 1) != 0 || n < alloc_min_block || n > memupb - h || !trailer_intact(W, h, n)) return;
    word upb = trailer(W, h, n, at_upb);
    if (upb < 0 || upb > n) return;
    userrun_add_system_code(4 * (uint32_t)seg, 4 * ((uint32_t)seg + (uint32_t)upb + 1));
    seg = W[seg];
  }
}

}  // namespace

void userrules_note_system_code() {
  userrun_clear_system_code();
  userrun_add_system_code(0, 0);  // known, even if no section is found
  for (int f : {rtn_bootseg, rtn_klibseg, rtn_blibseg})
    if (in_block(rootnode + f)) note_sections(rootword(f));
}

void userrules_reset() { folders.reset(); }

word sys_userrun(word p, word g) {
  switch (arg(p, 1)) {
    case 0: return userrun.marked ? -1 : 0;
    case 1: {
      word k = arg(p, 2);
      if (userrun.marked || !in_block(k, 9) || W[k + r_count] < 0) return rc_addr;
      if (!userrun_system_code_known()) userrules_note_system_code();
      note_roots();
      set_folder(arg(p, 3));
      UserRunScope scope;
      userrun.marked = true;
      userrun.sysmode = false;
      userrun.isr_p = W[irq_routine_regs + r_p];
      userrun.isr_g = W[irq_routine_regs + r_g];
      userrun.isr_pc = W[irq_routine_regs + r_pc];
      note_owner();
      return sys_hooks.nested_run(k);
    }
    case 2: {
      if (userrun.marked) return 0;
      word last = userrun.last_refused;
      if (in_block(g + gl_result2)) {
        host_put_word(g + gl_result2, userrun.refusals);
      }
      userrun.refusals = 0;
      userrun.last_refused = 0;
      return last;
    }
    default: return 0;
  }
}

bool user_syscall(int32_t n, word p, word, word* result) {
  if (!userrun.marked || userrun.sysmode) return false;
  const UserRule* r = userrun_rule(n);
  if (!r) {
    *result = n;  // a bad number, without the message on the owner's console
    return true;
  }
  auto refuse = [&] {
    userrun_refused(n);
    *result = r->refusal;
    return true;
  };
  switch (r->kind) {
    case UserRuleKind::allow:
    case UserRuleKind::st_system: return false;
    case UserRuleKind::refuse: return refuse();
    case UserRuleKind::system_site:
      return userrun_system_site(userrun.sys_pc, p, W) ? false : refuse();
    case UserRuleKind::devices: {
      word cmd = arg(p, 2);
      if (cmd == Devc_create || cmd == Devc_destroy || !userrun_system_site(userrun.sys_pc, p, W)) return refuse();
      return false;
    }
    case UserRuleKind::budget: {
      word k = arg(p, 1);
      if (!in_block(k, 9)) return false;  // the host's own failure
      if (W[k + r_count] < 0) return refuse();
      UserRunScope scope;
      userrun.sysmode = false;
      *result = sys_hooks.nested_run(k);
      return true;
    }
    case UserRuleKind::files: *result = file_call(n, p); return true;
    case UserRuleKind::stamp:
      stamp_owner();
      *result = getvec(arg(p, 1));
      return true;
    case UserRuleKind::own_vector: {
      word v = arg(p, 1);
      bool mine = n == sysno::unloadseg ? owned_list(v) : owned(v);
      return mine ? false : refuse();
    }
    case UserRuleKind::userrun:
      if (arg(p, 1) == 1) return refuse();
      return false;
  }
  return false;
}

}  // namespace svc
