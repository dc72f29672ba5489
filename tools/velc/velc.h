// velc: the Vel compiler as a library. Source text in, the sections of a
// segment file and (on request) their assembler text out. The language is described in docs/vel.md.
// Used by the velc program, by the tests and by the fuzz target.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/velc/debuginfo.h"

namespace velc {

struct VelcOptions {
  // Directories searched for imports after the importing file's own; the
  // program adds VELHDRS's directories after the -I ones.
  std::vector<std::string> include_dirs;
  // Reads a source file; the default reads the host file system. Returns
  // false when the file cannot be read.
  std::function<bool(const std::string& path, std::string& text)> read_file;
  // Global number of a word holding the last word address a frame may use;
  // when set (>= 0) every function checks the end of its frame against it
  // on entry and stops with BRK when it would pass it. Off by default.
  int stack_check_global = -1;
  // The same check for programs that import resident.velh (the resident
  // system's header, read directly or through another header), against
  // this global, when stack_check_global is not set; -1 for none. The velc
  // program sets it to the resident system's stack limit global; test
  // machines without that global leave it off.
  int resident_stack_check = -1;
  // Also make the assembler text of the generated items (VelcResult's
  // asm_text, with comments naming functions and source lines); the segment
  // is the same either way.
  bool asm_text = true;
  // Compile the main file as a whole, its syntax tree kept until all its
  // code is made, rather than a top-level statement at a time. The results
  // are the same either way (a file with errors is always compiled as a
  // whole); only the memory differs.
  bool whole_file = false;
  // Reach every other function, every static and the statics' set-up code
  // through an address computed from a label of the function itself, so
  // that no reference needs to be within the 32 KB of code-relative
  // addressing. The compiler sets it on its own for a program that does not
  // fit that reach; set here, it gives larger code for any program.
  bool far_refs = false;
  // Record every function's name and range and each statement's line
  // (VelcResult's debug), for the debugging file beside the segment. The
  // segment is the same either way.
  bool debug_info = true;
};

struct VelcMessage {
  std::string file;
  int line = 0;
  int col = 0;
  bool warning = false;
  std::string text;
  // The line the message points into, for the caret: of a long line only
  // the bytes shown (kWindow on each side of the column), from byte
  // source_from of the line; source_more when the line goes on after them.
  std::string source_line;
  size_t source_from = 0;
  bool source_more = false;
  static constexpr size_t kWindow = 200;
  // "file:line:col: error: text", the source line and the caret line, each
  // ending in a line feed.
  std::string str() const;
};

struct VelcResult {
  bool ok = false;
  std::string asm_text;                  // the generated assembler source
  std::vector<std::vector<uint32_t>> sections;  // the assembled sections
  std::vector<VelcMessage> messages;     // errors and warnings in source order
  std::vector<std::string> files;        // every file read, the main one first
  DebugTable debug;                      // names and lines, with VelcOptions::debug_info
  int errors() const;
  std::string message_text() const;      // every message, as str() gives it
};

// Compiles the file at path (read through opt.read_file when set).
VelcResult velc_compile_file(const std::string& path, const VelcOptions& opt = {});
// Compiles one program of several files (one file: as velc_compile_file).
// Every file's functions and exported statics are known to all of them;
// their other top-level names to their own file only.
VelcResult velc_compile_files(const std::vector<std::string>& paths, const VelcOptions& opt = {});
// Compiles source text; name is used in messages and to find imports
// relative to its directory.
VelcResult velc_compile_source(const std::string& text, const std::string& name = "<source>",
                               const VelcOptions& opt = {});

}  // namespace velc
