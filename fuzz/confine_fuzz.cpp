// Hostile names against the confined file access of a user's run, on a
// real folder: a tree with files, subfolders and symbolic links that lead
// out (relative, absolute, to a folder, to a file, dangling), beside a
// folder "outside" with one file. The input is a list of operations, each
// an operation byte and one or two names of up to 255 bytes (NULs, "..",
// slashes and backslashes included): open for reading, writing, appending
// or updating, look at (O_PATH), delete, rename. After each input nothing
// outside the folder may have changed, and nothing opened may be outside
// it; a breach aborts. The first byte chooses openat2 or the walk. The
// folder is made again for every input.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "runtime/confine.h"
#include "runtime/hostopen.h"

namespace {

std::string top;  // holds "folder" and "outside"
std::set<std::pair<dev_t, ino_t>> outside_inodes;

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void make_folder() {
  const std::string f = "'" + top + "/folder/";
  run("rm -rf " + f + "' && mkdir -p " + f + "sub/deeper' && echo mine > " + f + "notes' && echo deep > " + f +
      "sub/deeper/file' && ln -s ../outside " + f + "l_out' && ln -s '" + top + "/outside/SENTINEL' " + f +
      "l_abs' && ln -s ../../outside " + f + "sub/l_up' && ln -s ../outside/NEW " + f + "l_dang' && ln -s sub " + f +
      "l_in' && mkfifo " + f + "fifo'");
}

std::string listing(const std::string& dir) {
  std::string out;
  DIR* d = opendir(dir.c_str());
  if (!d) return "?";
  std::set<std::string> names;
  while (dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  for (const auto& n : names) out += n + "\n";
  return out;
}

std::string outside_state() {
  std::string s = listing(top) + "|" + listing(top + "/outside") + "|";
  FILE* f = std::fopen((top + "/outside/SENTINEL").c_str(), "r");
  if (f) {
    char b[64] = {};
    size_t n = std::fread(b, 1, sizeof b - 1, f);
    std::fclose(f);
    s.append(b, n);
  }
  return s;
}
std::string expected_outside;

void setup() {
  char tmpl[] = "/tmp/confine-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  top = tmpl;
  run("mkdir '" + top + "/outside' && echo keep > '" + top + "/outside/SENTINEL'");
  make_folder();
  for (const char* n : {"", "/outside", "/outside/SENTINEL"}) {
    struct stat st;
    if (stat((top + n).c_str(), &st) != 0) std::abort();
    outside_inodes.insert({st.st_dev, st.st_ino});
  }
  expected_outside = outside_state();
  std::atexit([] { run("rm -rf '" + top + "'"); });
}

void check_fd(int fd) {
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && outside_inodes.count({st.st_dev, st.st_ino})) {
    std::fprintf(stderr, "opened something outside the folder\n");
    std::abort();
  }
  close(fd);
}

// A name of up to 255 bytes from the input.
std::string take_name(const uint8_t*& d, const uint8_t* end) {
  size_t n = d < end ? *d++ : 0;
  if ((size_t)(end - d) < n) n = (size_t)(end - d);
  std::string s(reinterpret_cast<const char*>(d), n);
  d += n;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (top.empty()) setup();
  else make_folder();
  const uint8_t* d = data;
  const uint8_t* end = data + size;
  confine_allow_openat2(d < end && (*d++ & 1));
  int dir = open((top + "/folder").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) std::abort();
  for (int ops = 0; d < end && ops < 32; ops++) {
    int op = *d++ % 8;
    std::string a = take_name(d, end);
    char rel[confine_namesize], rel2[confine_namesize];
    if (!confine_relname(a.data(), a.size(), rel)) continue;
    static const int flags[] = {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND,
                                O_RDWR | O_CREAT, O_PATH};
    if (op < 5) {
      int fd = confine_openat(dir, rel, flags[op], 0600);
      if (fd >= 0 && op < 4) fd = hostfd_accept(fd);
      check_fd(fd);
    } else if (op == 5) {
      const char* last;
      int p = confine_parent(dir, rel, &last);
      if (p >= 0) {
        if (unlinkat(p, last, 0) != 0) unlinkat(p, last, AT_REMOVEDIR);
        close(p);
      }
    } else {
      std::string b = take_name(d, end);
      if (!confine_relname(b.data(), b.size(), rel2)) continue;
      const char *la, *lb;
      int pa = confine_parent(dir, rel, &la);
      int pb = pa >= 0 ? confine_parent(dir, rel2, &lb) : -1;
      if (pa >= 0 && pb >= 0) renameat(pa, la, pb, lb);
      if (pa >= 0) close(pa);
      if (pb >= 0) close(pb);
    }
  }
  close(dir);
  if (outside_state() != expected_outside) {
    std::fprintf(stderr, "something outside the folder changed\n");
    std::abort();
  }
  confine_allow_openat2(true);
  return 0;
}
