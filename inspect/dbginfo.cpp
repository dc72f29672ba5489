/*
 * Turns a text file of sections, functions and line records into answers about which function and
 * source line an address belongs to. read_debug_file loads the text within a size limit and
 * DebugFile::parse makes records whose positions are byte offsets within a section.
 * DebugNames::bind finds the sections in memory with the same length and code hash and adds their
 * base addresses to those offsets. It leaves both tables sorted, which the binary searches in at
 * need; line_text and line_addrs build on at. The remaining functions find the files on disk and
 * compare the stamp with the segment.
 */
#include "inspect/dbginfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "base/stamp.h"

namespace inspect {

namespace {

// Reads a whole string as a number of at most max, leaving v alone on failure. strtoull by itself
// would take leading blanks, signs and "0x", so each character is checked first. Twenty characters
// are enough for the largest 64-bit decimal; a 20-digit number above it sets errno.
bool unum(const std::string& s, uint64_t& v, uint64_t max, int base = 10) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (!(base == 16 ? isxdigit((unsigned char)c) : isdigit((unsigned char)c))) return false;
  errno = 0;
  char* e;
  unsigned long long x = std::strtoull(s.c_str(), &e, base);
  if (errno || *e || x > max) return false;
  v = x;
  return true;
}

// Only printable ASCII without blanks passes, which fits the way parse splits a fn line at blanks.
bool good_name(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (unsigned char c : s)
    if (c <= 32 || c >= 127) return false;
  return true;
}

}  // namespace

bool DebugFile::parse(const std::string& text, std::string& err) {
  *this = DebugFile();
  if (text.size() > kMaxBytes) {
    err = "larger than " + std::to_string(kMaxBytes) + " bytes";
    return false;
  }
  size_t pos = 0;
  int ln = 0;
  bool ended = false;
  // Clears the whole object as well as setting the message, so a failed parse leaves no half-read
  // records behind.
  auto bad = [&](const std::string& m) {
    err = "line " + std::to_string(ln) + ": " + m;
    *this = DebugFile();
    return false;
  };
  std::vector<std::string> f;
  const Sec* run_sec = nullptr;  // the run of line records: its section and file
  int run_file = 0;
  auto section_of = [&](uint64_t idx) -> const Sec* {
    for (auto& s : secs)
      if ((uint64_t)s.index == idx) return &s;
    return nullptr;
  };
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      ln++;
      return bad("the last line has no end: the file is truncated");
    }
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ln++;
    if (ended) return bad("text after the end line");
    if (ln == 1) {
      if (line != "velmor-dbg 1") return bad("not a velmor debugging file (expected \"velmor-dbg 1\")");
      continue;
    }
    uint64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    if (!line.empty() && isdigit((unsigned char)line[0])) {
      // "AT LINE" in the run of the last "lines" record: the most common
      // line by far, read without splitting it into strings.
      size_t sp = line.find(' ');
      if (!run_sec) return bad("a line record before any \"lines\" line");
      if (sp == std::string::npos || !unum(line.substr(0, sp), a, run_sec->code_end) || a < 4 ||
          !unum(line.substr(sp + 1), b, INT32_MAX) || b == 0)
        return bad("bad line record");
      lines.push_back({run_sec->index, (uint32_t)a, run_file, (int)b});
      continue;
    }
    f.clear();
    std::istringstream ls(line);
    // The longest record, fn, has seven fields. Stopping at eight is enough to show that there are
    // too many without splitting the rest of a long line.
    for (std::string x; f.size() < 8 && ls >> x;) f.push_back(x);
    if (f.empty()) return bad("empty line");
    const std::string& k = f[0];
    if (k == "segment") {
      // A second segment line is refused, and the hash must be written with exactly 16 hexadecimal
      // digits.
      if (has_stamp || f.size() != 3 || f[1].size() != 16 || !unum(f[1], a, UINT64_MAX, 16) ||
          !unum(f[2], b, 1ull << 40))
        return bad("bad segment line");
      has_stamp = true;
      seg_hash = a;
      seg_size = b;
    } else if (k == "section") {
      if (secs.size() >= kMaxSections) return bad("more than " + std::to_string(kMaxSections) + " sections");
      // The order of the tests matters, since the limit for code_end uses the length just read
      // into b: a section of 100 words allows code_end from 4 to 400. An index that is already
      // taken is refused, so section_of has one answer.
      if (f.size() != 5 || !unum(f[1], a, kMaxSections) || a == 0 || section_of(a) || !unum(f[2], b, 1u << 22) ||
          b < 2 || !unum(f[3], c, 4 * b) || c < 4 || f[4].size() != 16 || !unum(f[4], d, UINT64_MAX, 16))
        return bad("bad section line");
      secs.push_back({(int)a, (uint32_t)b, (uint32_t)c, d});
    } else if (k == "file") {
      // The name is cut from the raw line and not from the split fields, so blanks inside it
      // survive: in "file 0 my prog.vel" the search from position 5 stops at 6 and the name is "my
      // prog.vel".
      size_t at = line.find(' ', 5);
      // The number must equal the count of names so far, which makes it the index into files;
      // later records only have to be compared with files.size().
      if (f.size() < 3 || !unum(f[1], a, kMaxFiles - 1) || a != files.size() || at == std::string::npos)
        return bad("bad file line (files are numbered from 0 in order)");
      std::string name = line.substr(at + 1);
      if (name.empty() || name.size() > 1024) return bad("bad file name");
      for (unsigned char ch : name)
        if (ch < 32 || ch == 127) return bad("a control byte in the file name");
      files.push_back(name);
    } else if (k == "fn") {
      if (f.size() != 7u || !unum(f[1], a, kMaxSections)) return bad("bad fn line");
      const Sec* s = section_of(a);
      if (!s) return bad("fn in section " + f[1] + ", which no section line describes");
      // Sections and files must be described before the functions that use them. Start and end
      // both lie in 4 to code_end with the end not below the start, so an empty function is
      // allowed.
      if (!unum(f[2], b, s->code_end) || b < 4) return bad("fn outside its section's code");
      if (!unum(f[3], c, s->code_end) || c < b) return bad("bad end of function");
      if (!unum(f[4], d, UINT32_MAX) || d >= files.size() || !unum(f[5], e, INT32_MAX))
        return bad("bad file or line of function");
      if (!good_name(f[6])) return bad("bad function name");
      fns.push_back({(int)a, (uint32_t)b, (uint32_t)c, (int)d, (int)e, f[6]});
    } else if (k == "lines") {
      if (f.size() != 3u || !unum(f[1], a, kMaxSections)) return bad("bad lines line");
      run_sec = section_of(a);
      if (!run_sec) return bad("lines in section " + f[1] + ", which no section line describes");
      if (!unum(f[2], b, UINT32_MAX) || b >= files.size()) return bad("lines of a file no file line names");
      run_file = (int)b;
    } else if (k == "end") {
      if (f.size() != 1) return bad("bad end line");
      ended = true;
    } else {
      return bad("unknown line \"" + k.substr(0, 40) + "\"");
    }
  }
  // Tested before the end line is missed, so that an empty file is not reported as a truncated
  // one.
  if (ln == 0) {
    err = "the file is empty";
    return false;
  }
  if (!ended) return bad("no end line: the file is truncated");
  return true;
}

bool read_debug_file(const std::string& path, DebugFile& f, std::string& err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    err = "cannot read " + path;
    return false;
  }
  if ((uint64_t)st.st_size > DebugFile::kMaxBytes) {
    err = path + ": larger than " + std::to_string(DebugFile::kMaxBytes) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buf[65536];
  // The last block is usually short, which makes read fail although bytes arrived; gcount still
  // lets them in.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, (size_t)in.gcount());
    // The size is checked again here because the file can grow after stat looked at it.
    if (text.size() > DebugFile::kMaxBytes) break;
  }
  if (in.bad()) {
    err = "cannot read " + path;
    return false;
  }
  std::string e;
  if (!f.parse(text, e)) {
    err = path + ": " + e;
    return false;
  }
  return true;
}

std::string debug_stamp_check(const DebugFile& f, const std::string& segment_bytes) {
  if (!f.has_stamp) return "";
  // Sizes are compared first, so the hash is worked out only when they agree.
  if (f.seg_size != segment_bytes.size() || f.seg_hash != stamp64((const uint8_t*)segment_bytes.data(), segment_bytes.size()))
    return "the segment file has changed since it was written";
  return "";
}

// Each section of the file takes the first section in memory that matches and is not in used, so
// two identical sections bind to two different places and not twice to one. A section whose bytes
// cannot be read or whose hash differs is passed over. Can be called again for further files, as
// records are added to those already held.
int DebugNames::bind(const DebugFile& f, const MemView& m, const std::vector<Section>& secs) {
  int bound = 0;
  // File numbers start from 0 in each debugging file, so they are shifted by the names already
  // held: with three names present, file 0 becomes 3. The names go in at the first match, and a
  // file that matches nothing adds none.
  int file0 = (int)files_.size();
  bool files_added = false;
  std::vector<const Section*> used;
  for (const DebugFile::Sec& ds : f.secs) {
    for (const Section& s : secs) {
      if ((uint32_t)s.len != ds.words || std::find(used.begin(), used.end(), &s) != used.end()) continue;
      uint32_t base = s.first_byte();
      std::vector<uint8_t> b;
      b.reserve(ds.code_end);
      bool have = true;
      // Hashes bytes 4 to code_end - 1, so a code_end of 12 covers eight bytes. The first word
      // stays out.
      for (uint32_t i = 4; i < ds.code_end && have; i++) {
        int v = m.byte((int64_t)base + i);
        if (v < 0) have = false;
        else b.push_back((uint8_t)v);
      }
      if (!have || stamp64(b.data(), b.size()) != ds.hash) continue;
      used.push_back(&s);
      if (!files_added) {
        files_.insert(files_.end(), f.files.begin(), f.files.end());
        files_added = true;
      }
      for (auto& fn : f.fns)
        if (fn.sec == ds.index) fns_.push_back({base + fn.start, base + fn.end, fn.name});
      for (auto& l : f.lines)
        if (l.sec == ds.index) lines_.push_back({base + l.at, file0 + l.file, l.line});
      bound++;
      break;
    }
  }
  if (bound) sort();
  return bound;
}

// Stable, so records with the same address keep the order they were added in, and at then picks
// the last of them.
void DebugNames::sort() {
  std::stable_sort(fns_.begin(), fns_.end(), [](const F& a, const F& b) { return a.start < b.start; });
  std::stable_sort(lines_.begin(), lines_.end(), [](const L& a, const L& b) { return a.at < b.at; });
}

DebugNames::Where DebugNames::at(uint32_t pc) const {
  Where w;
  // Finds the last function that starts at or before pc. With functions at 100 to 140 and 160 to
  // 200, pc 150 finds the first, and the end test then rejects it because the end is exclusive.
  auto it = std::upper_bound(fns_.begin(), fns_.end(), pc, [](uint32_t v, const F& f) { return v < f.start; });
  if (it == fns_.begin()) return w;
  const F& fn = *std::prev(it);
  if (pc >= fn.end) return w;
  w.fn = fn.name;
  w.fn_start = fn.start;
  auto li = std::upper_bound(lines_.begin(), lines_.end(), pc, [](uint32_t v, const L& l) { return v < l.at; });
  if (li != lines_.begin()) {
    const L& l = *std::prev(li);
    // A line record from before the function's start belongs to other code, so the function is
    // then given without a file or line.
    if (l.at >= fn.start) {
      w.file = files_[(size_t)l.file];
      w.line = l.line;
      w.line_start = l.at == pc;
    }
  }
  return w;
}

std::string DebugNames::line_text(uint32_t pc) const {
  Where w = at(pc);
  if (w.file.empty()) return "";
  size_t slash = w.file.rfind('/');
  return (slash == std::string::npos ? w.file : w.file.substr(slash + 1)) + ":" + std::to_string(w.line);
}

std::vector<uint32_t> DebugNames::entries_of(const std::string& name) const {
  std::vector<uint32_t> out;
  for (auto& f : fns_)
    if (f.name == name) out.push_back(f.start);
  return out;
}

std::vector<uint32_t> DebugNames::line_addrs(const std::string& file, int line) const {
  // The character before the matched tail must be a slash, so "a.vel" matches "src/a.vel" but not
  // "extra.vel".
  auto matches = [&](const std::string& rec) {
    if (rec == file) return true;
    return rec.size() > file.size() && rec.compare(rec.size() - file.size(), file.size(), file) == 0 &&
           rec[rec.size() - file.size() - 1] == '/';
  };
  std::vector<uint32_t> out;
  // lines_ is in address order, so the records of one function come together and remembering the
  // last function is enough to drop repeats. Addresses outside every function are left out.
  uint32_t last_fn = UINT32_MAX;
  for (auto& l : lines_) {
    if (l.line != line || !matches(files_[(size_t)l.file])) continue;
    Where w = at(l.at);
    if (w.fn.empty() || w.fn_start == last_fn) continue;  // the first place in each function
    last_fn = w.fn_start;
    out.push_back(l.at);
  }
  return out;
}

}  // namespace inspect

namespace inspect {

// Both "prog" and "prog.dbg" lead to the same pair of files. If the segment is missing, is not a
// regular file or is larger than 1 GiB, the stamp goes unchecked and the load still succeeds; a
// stale file is cleared from f before returning.
bool load_debug_for(const std::string& path, DebugFile& f, std::string& err) {
  bool is_dbg = path.size() > 4 && path.compare(path.size() - 4, 4, ".dbg") == 0;
  std::string dpath = is_dbg ? path : path + ".dbg";
  std::string seg = is_dbg ? path.substr(0, path.size() - 4) : path;
  if (!read_debug_file(dpath, f, err)) return false;
  struct stat st;
  if (stat(seg.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size <= (1ull << 30)) {
    std::ifstream in(seg, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    std::string why = debug_stamp_check(f, s.str());
    if (!why.empty()) {
      err = dpath + " is stale (" + why + ")";
      f = DebugFile();
      return false;
    }
  }
  return true;
}

std::vector<std::string> resident_segment_paths() {
  // The empty prefix stands for the current directory and comes first, so it wins over VELPATH.
  std::vector<std::string> dirs{""};
  if (const char* v = std::getenv("VELPATH")) {
    std::string s = v;
    size_t at = 0;
    while (at <= s.size()) {
      size_t end = s.find_first_of(":;", at);
      std::string d = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!d.empty()) dirs.push_back(d.back() == '/' ? d : d + "/");
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  std::vector<std::string> out;
  for (const char* n : {"boot", "klib", "blib", "syslib", "dlib"}) {
    for (auto& d : dirs) {
      std::string p = d + "sysomb/" + n;
      struct stat st;
      // The .dbg is what must exist, but the path is returned without that ending, which
      // load_debug_for adds again. The first directory that has it ends the search for this name.
      if (stat((p + ".dbg").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        out.push_back(p);
        break;
      }
    }
  }
  return out;
}

}  // namespace inspect

namespace inspect {

std::string find_segment(const std::string& name) {
  struct stat st;
  if (name.empty()) return "";
  if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return name;
  // An absolute name is tried only as it stands and is never joined to a VELPATH directory.
  if (name[0] == '/') return "";
  const char* v = std::getenv("VELPATH");
  std::string s = v ? v : "";
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find_first_of(":;", at);
    std::string d = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!d.empty()) {
      std::string p = d + (d.back() == '/' ? "" : "/") + name;
      if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

}  // namespace inspect
