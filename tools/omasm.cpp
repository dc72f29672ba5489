// The assembler. A source is read line by line into statements (labels,
// definitions, directives, instructions); each section keeps its statements
// as a list of items. Layout then runs in passes: each pass places every item,
// chooses the relative or "$" form of each jump-like instruction, places the
// 16-bit "$" entries in pools after the code that uses them, and records the
// label addresses. Passes repeat until no label moves and no choice changes;
// the bytes and errors of the last pass are the result. Choices only ever
// grow (relative to "$", short constant loads to longer ones), so the passes
// settle. The parts live in tools/asm/: the lexer, expressions, statements
// (parser), layout and output; the segment file images in tools/asm/segfile.cpp;
// items made by a program rather than read from text in tools/asm/build.cpp.
// Output files are written by the tools' common routine (tools/common).
#include "tools/omasm.h"

#include <cerrno>
#include <cstring>

#include "tools/asm/asm.h"

using omasm_impl::Asm;

std::string AsmMessage::str() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + text;
}

std::string AsmResult::error_text() const {
  std::string s;
  for (auto& e : errors) s += e.str() + "\n";
  return s;
}

AsmResult assemble_source(const std::string& text, const std::string& name, const AsmOptions& opt) {
  Asm a;
  a.opt = opt;
  a.read_text(text, name);
  return a.finish();
}

AsmResult assemble_file(const std::string& path, const AsmOptions& opt) {
  Asm a;
  a.opt = opt;
  std::string text, why;
  if (!a.read(path, text, why)) {
    AsmResult r;
    AsmMessage m;
    m.file = path;
    m.line = 0;
    m.col = 0;
    m.text = "cannot read the file: " + why;
    r.errors.push_back(m);
    return r;
  }
  a.read_text(text, path);
  return a.finish();
}
