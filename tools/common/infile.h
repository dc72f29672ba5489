// Reading the input files of the tools: only regular files (a directory, a
// FIFO or a device is refused by name, so that nothing blocks or reads for
// ever), and at most a given size, checked before and while reading.
#pragma once
#include <cstddef>
#include <string>

// Largest input a tool reads by default: far above any real source or
// segment file, far below what would exhaust the memory.
constexpr size_t default_input_limit = 64u << 20;

// Reads the whole file at path into data. Returns an empty string on
// success, otherwise a message naming the file ("FILE: reason").
std::string read_input(const std::string& path, std::string& data, size_t limit = default_input_limit);

// The same, with only the reason in the message ("is a directory, not a
// file", "too large (...)", the system's text), and *absent set when there
// is no file of that name.
std::string read_input_reason(const std::string& path, std::string& data, size_t limit = default_input_limit,
                              bool* absent = nullptr);
