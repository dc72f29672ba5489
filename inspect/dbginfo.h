// The debugging file velc writes beside a segment (PROG.dbg): functions'
// names and ranges and the source line of each statement, by section and
// byte offset (format in docs/vel.md, "The debugging file"). Reading it is
// bounded and checked: a damaged or hostile file is refused with a
// message, never trusted to index anything. DebugNames binds files to the
// sections of a memory whose code matches, giving names and lines by
// address to the debugger, omdump and omprof.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inspect/inspect.h"

namespace inspect {

struct DebugFile {
  struct Sec {
    int index = 0;          // 1 for the segment's first section
    uint32_t words = 0;     // the section's length word
    uint32_t code_end = 0;  // byte offset where the functions end
    uint64_t hash = 0;      // of bytes 4 .. code_end
  };
  struct Fn {
    int sec = 0;
    uint32_t start = 0, end = 0;
    int file = 0, line = 0;
    std::string name;
  };
  struct Line {
    int sec = 0;
    uint32_t at = 0;
    int file = 0, line = 0;
  };
  bool has_stamp = false;
  uint64_t seg_hash = 0, seg_size = 0;
  std::vector<Sec> secs;
  std::vector<std::string> files;
  std::vector<Fn> fns;
  std::vector<Line> lines;

  static constexpr size_t kMaxBytes = 64u << 20;
  static constexpr size_t kMaxFiles = 4096;
  static constexpr size_t kMaxSections = 64;
  // Parses the text; false with "line N: message" in err.
  bool parse(const std::string& text, std::string& err);
};

// The file's stamps are base/stamp.h's stamp64.

// Reads path (at most kMaxBytes); false with a message in err.
bool read_debug_file(const std::string& path, DebugFile& f, std::string& err);
// Empty when the stamp matches the segment file's bytes (or the file has
// none); otherwise why not.
std::string debug_stamp_check(const DebugFile& f, const std::string& segment_bytes);

class DebugNames {
 public:
  // Binds f's sections to those of secs whose length and code match;
  // returns how many were bound. f must outlive this object's use of it
  // (its names are copied).
  int bind(const DebugFile& f, const MemView& m, const std::vector<Section>& secs);
  struct Where {
    std::string fn;       // empty when no function holds the address
    uint32_t fn_start = 0;
    std::string file;     // empty when no line is known
    int line = 0;
    bool line_start = false;  // the address is the first of its line
  };
  Where at(uint32_t pc) const;
  // "file:line" of pc, or empty.
  std::string line_text(uint32_t pc) const;
  // Entries of the functions of that name.
  std::vector<uint32_t> entries_of(const std::string& name) const;
  // The first address of the line in each function it has code in. file
  // matches a recorded name exactly or as its last path components.
  std::vector<uint32_t> line_addrs(const std::string& file, int line) const;
  bool empty() const { return fns_.empty(); }
  void reset() { *this = DebugNames(); }
  struct F {
    uint32_t start, end;
    std::string name;
  };
  const std::vector<F>& functions() const { return fns_; }

 private:
  struct L {
    uint32_t at;
    int file, line;
  };
  std::vector<F> fns_;    // sorted by start
  std::vector<L> lines_;  // sorted by address
  std::vector<std::string> files_;
  void sort();
};

}  // namespace inspect

namespace inspect {
// The debugging file of a segment: path is the segment file (its .dbg is
// read from beside it) or the .dbg itself. Its stamp is checked against
// the segment file when that can be read. False with the reason in err
// (missing, damaged or stale).
bool load_debug_for(const std::string& path, DebugFile& f, std::string& err);
// The segment files of the resident system that have a .dbg beside them:
// sysomb/NAME in the current directory or in a directory of VELPATH.
std::vector<std::string> resident_segment_paths();
// The segment file a section was loaded from by name: name itself, or name
// in a directory of VELPATH; empty when none is there.
std::string find_segment(const std::string& name);
}  // namespace inspect
