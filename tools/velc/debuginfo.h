// What velc records for the debugging tools: every function's name and
// range, and the source line of the first instruction of each statement.
// The generator calls the hooks where it knows a function's start and end
// and a statement's line; the places are marks (kept beside the items,
// printing no text and taking no bytes), whose offsets the assembler
// reports. debug_file_text turns them into the PROG.dbg file beside the
// segment (format in docs/vel.md, "The debugging file"); the segment
// itself is unchanged.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace omasm_build {
class Code;
struct Program;
}  // namespace omasm_build

namespace velc {

// A line record: from byte offset at on, the code is of that line (while
// recorded, at holds the mark instead, which debug_table resolves in
// place).
struct DebugLine {
  uint32_t at;
  int file, line;
};

// One compilation's records, by mark; reset() before another.
struct DebugRecorder {
  struct Fn {
    std::string name;
    int file = 0, line = 0;
    int start = -1, end = -1;  // marks
  };
  using Line = DebugLine;
  std::vector<Fn> fns;
  std::vector<Line> lines;
  int last_file = -1, last_line = -1;  // the line of the last mark made in this function

  void reset() { *this = DebugRecorder(); }
  // Room for the records of a main file of that many bytes (about one
  // line record for every 24 bytes of source), so that they are not moved
  // as they grow.
  void reserve(size_t source_bytes) {
    lines.reserve(source_bytes / 24 + 16);
    fns.reserve(source_bytes / 256 + 4);
  }
  // At the function's entry label (before any of its code).
  void fn_begin(omasm_build::Program& prog, omasm_build::Code& out, const std::string& name, int file, int line);
  // Before the first instruction of a statement.
  void statement(omasm_build::Program& prog, omasm_build::Code& out, int file, int line);
  // After the function's code and the strings that follow it.
  void fn_end(omasm_build::Program& prog, omasm_build::Code& out);
};

// The records with the marks' offsets filled in: what the file holds.
struct DebugTable {
  struct Fn {
    std::string name;
    int file = 0, line = 0;
    uint32_t start = 0, end = 0;  // byte offsets in the section (its length word is bytes 0..3)
  };
  using Line = DebugLine;
  std::vector<std::string> files;  // as velc named them, the main one first
  std::vector<Fn> fns;
  std::vector<Line> lines;         // by offset, one entry where the line changes
  uint32_t code_end = 4;           // the end of the last function: the code that never changes
};

// Resolves the records through the assembler's mark offsets; the names
// and the line records move out of rec.
DebugTable debug_table(DebugRecorder&& rec, const std::vector<int32_t>& mark_at,
                       const std::vector<std::string>& files);

// The text of PROG.dbg for the segment file whose bytes are segment, made
// of the sections sections (velc makes one).
std::string debug_file_text(const DebugTable& t, const std::vector<std::vector<uint32_t>>& sections,
                            const std::string& segment);

// The stamps of the file are base/stamp.h's stamp64.

}  // namespace velc
