// Reading the profile file that velmor -prof writes, and the per-function
// counts omprof shows.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "inspect/dbginfo.h"
#include "inspect/inspect.h"

struct ProfSection {
  word vec = 0, len = 0;
  bool live = false;
  std::string name;
  std::vector<word> words;           // words vec+1 .. vec+len
  std::map<uint32_t, uint32_t> counts;  // byte address -> executions
};

struct Profile {
  word memupb = 0;
  std::vector<ProfSection> sections;
  std::map<int, word> globals;
  std::map<uint32_t, uint32_t> outside;
};

// Parses the text; false with "line N: message" in err.
bool read_profile(const std::string& text, Profile& p, std::string& err);

struct Function {
  std::string name;
  const ProfSection* section = nullptr;  // null: the counts outside every section
  uint32_t entry = 0, end = 0;           // byte addresses
  uint64_t count = 0;
};

// Every function with its executions, most executed first; the counts at no
// section form one entry of their own.
// A section whose code a debugging file of dbgs matches has its functions
// by their names and ranges from there.
std::vector<Function> functions(const Profile& p, const inspect::Symbols& syms, uint64_t& total,
                                const std::vector<const inspect::DebugFile*>& dbgs = {});

struct SourceLine {
  std::string where;  // file:line
  std::string function;
  uint64_t count = 0;
};
// The executions of each source line known from dbgs, most first.
std::vector<SourceLine> source_lines(const Profile& p, const std::vector<const inspect::DebugFile*>& dbgs);

// The code of f with the executions of each instruction.
std::string annotate(const Function& f, const inspect::Symbols& syms);

// An SVG bar chart of the first n functions.
std::string svg_chart(const std::vector<Function>& fs, size_t n, uint64_t total, const std::string& title);
