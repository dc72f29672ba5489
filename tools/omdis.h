// The Ombra disassembler: reads segment files (text and binary sections) and
// turns sections back into assembler source. The listing it writes is valid
// omasm input: assembling it reproduces every well-formed section word for
// word (one whose w[0] is its length and which ends in a global table whose
// entries lie in its code).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Reads a segment file image the way the loader does: items of type 3E8
// (text section), 3EA (skipped) and BB8 (binary section) until the end.
// False with a message in err for an unknown item type, a section (text
// or binary) that runs past the end of the file, or an absurd count.
bool read_segment(const std::string& data, std::vector<std::vector<uint32_t>>& sections, std::string& err);

struct DisOptions {
  bool comments = true;  // offsets and bytes as comments after each line
};

// Assembler source for one section (number counts from 1, for the heading).
std::string disassemble_section(const std::vector<uint32_t>& words, int number, const DisOptions& opt = {});
// All sections, in order.
std::string disassemble(const std::vector<std::vector<uint32_t>>& sections, const DisOptions& opt = {});
