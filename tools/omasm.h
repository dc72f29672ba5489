// The Ombra assembler: source text in, sections of a segment out, plus the
// writers for the text and binary segment file formats. Used by the omasm
// program, by the tests (which assemble snippets in memory) and by omrun.
// The source language is described in docs/omasm.md.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One diagnostic: "file:line:column: text". Lines and columns count from 1;
// a column counts bytes, so a tab is one column.
struct AsmMessage {
  std::string file;
  int line = 0;
  int col = 0;
  std::string text;
  std::string str() const;
};

// One assembled section: the words w[0] .. w[n-1] as a loader stores them
// (w[0] = n, the global table at the end), and the section's labels as byte
// offsets from the start of the section (byte 0 is the first byte of w[0]).
struct AsmSection {
  std::string name;
  std::vector<uint32_t> words;
  std::map<std::string, uint32_t> labels;
};

struct AsmOptions {
  // Directories searched for .include files after the including file's own.
  std::vector<std::string> include_dirs;
  // Produce a listing in AsmResult::listing.
  bool listing = false;
  // Reads a source file; the default reads the host file system. Tests use it
  // to give includes from memory. Returns false when the file cannot be read.
  std::function<bool(const std::string& path, std::string& text)> read_file;
};

struct AsmResult {
  bool ok = false;
  std::vector<AsmSection> sections;
  std::vector<AsmMessage> errors;           // in source order
  std::string listing;                      // when AsmOptions::listing
  std::vector<std::string> files;           // every file read, the main one first
  std::map<std::string, int64_t> constants; // named constants that evaluated
  std::map<std::string, int64_t> globals;   // named globals and their numbers
  std::string error_text() const;           // all errors, one per line
};

// Assembles the file at path (read through opt.read_file when set).
AsmResult assemble_file(const std::string& path, const AsmOptions& opt = {});
// Assembles source text; name is used in messages and to resolve includes
// relative to its directory.
AsmResult assemble_source(const std::string& text, const std::string& name = "<source>",
                          const AsmOptions& opt = {});

// Segment file images. Text: for each section the type 3E8, the count and
// the words, as 8-digit hexadecimal numbers each followed by a separator.
// Binary: for each section the type BB8 and one line feed, then the count
// and the words as 4-byte little-endian numbers.
std::string segment_text(const std::vector<std::vector<uint32_t>>& sections);
std::string segment_binary(const std::vector<std::vector<uint32_t>>& sections);
std::vector<std::vector<uint32_t>> section_words(const std::vector<AsmSection>& sections);

// The tools write their output files with write_outputs (base/outfile.h).
