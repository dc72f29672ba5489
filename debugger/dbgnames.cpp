// Names and source lines of the loaded sections, from the debugging files
// beside their segment files (NAME.dbg beside NAME, found the way the
// loader found NAME: the current directory, then the search path). Worked
// out again only when the list of loaded sections changes.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "debugger/state.h"
#include "runtime/filenames.h"

namespace vdb {
namespace {

struct Cache {
  unsigned gen = ~0u;
  inspect::DebugNames names;
  std::map<std::string, inspect::DebugFile> files;  // by path, read once
  std::set<std::string> told;                       // files whose trouble was reported
  void reset() { *this = Cache(); }
};
Cache cache;

bool read_all(const std::string& path, std::string& out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

bool is_file(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path of the segment file name, as the loader would find it.
std::string segment_path(const std::string& name) {
  char buf[namebufsize];
  if (const char* p = osfname(name.c_str(), buf); p && is_file(p)) return p;
  if (name.empty() || name[0] == '/') return "";
  char var[namebufsize];
  const char* vp = nullptr;
  if (in_block(rootnode + rtn_pathvar) && rootword(rtn_pathvar) != 0) vp = b2c_str(rootword(rtn_pathvar), var);
  const char* value = vp ? std::getenv(vp) : nullptr;
  std::string v = value ? value : "";
  size_t at = 0;
  while (at <= v.size()) {
    size_t end = v.find_first_of(":;", at);
    std::string d = v.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!d.empty()) {
      std::string p = d + (d.back() == '/' ? "" : "/") + name;
      if (is_file(p)) return p;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

void tell(const std::string& key, const std::string& text) {
  if (cache.told.insert(key).second) printf("velmor: %s\n", text.c_str());
}

}  // namespace

const inspect::DebugNames& debug_names() {
  if (cache.gen == sections_generation()) return cache.names;
  cache.gen = sections_generation();
  cache.names.reset();
  auto secs = loaded_section_info();
  inspect::DenseView m(W, memupb, (int64_t)memupb + 1);
  std::set<std::string> segs;
  for (auto& s : secs) segs.insert(s.segment);
  for (const std::string& name : segs) {
    std::string seg = segment_path(name);
    if (seg.empty() || !is_file(seg + ".dbg")) continue;  // no names and lines: globals only
    std::string dpath = seg + ".dbg";
    auto it = cache.files.find(dpath);
    if (it == cache.files.end()) {
      inspect::DebugFile f;
      std::string err;
      if (!inspect::read_debug_file(dpath, f, err)) {
        tell(dpath, err + "; names from globals only");
        continue;
      }
      std::string bytes;
      if (read_all(seg, bytes)) {
        std::string why = inspect::debug_stamp_check(f, bytes);
        if (!why.empty()) {
          tell(dpath, dpath + " is stale (" + why + "); names from globals only");
          continue;
        }
      }
      it = cache.files.emplace(dpath, std::move(f)).first;
    }
    std::vector<inspect::Section> mine;
    for (auto& s : secs)
      if (s.segment == name) mine.push_back(s);
    if (cache.names.bind(it->second, m, mine) == 0 && !it->second.secs.empty())
      tell(dpath + "@" + std::to_string(mine.empty() ? 0 : mine[0].vec),
           dpath + " does not match the loaded " + name + " (a file of another build); names from globals only");
  }
  return cache.names;
}

void debug_names_reset() { cache.reset(); }

}  // namespace vdb
