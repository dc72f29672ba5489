// Writing output files: one routine for every tool (omasm, omdis, velc,
// omdump, omprof, omrun) and for velmor's own outputs (the profile of
// -prof), so that an output never replaces what its name stands for and a
// tool never overwrites what it reads:
//
//  - A regular file, or a name where nothing is yet, is written through a
//    temporary file in the same directory that is renamed over it, so the
//    name never holds a partial file; the data reach the disk (fsync)
//    before the rename. An existing file keeps its mode (and, where
//    permitted, its owner and group).
//  - A symbolic link is followed: its target is written, the link stays.
//  - A regular file with more than one hard link is refused, because the
//    rename would part it from its other names; with
//    OutputOptions::break_links it is replaced all the same (the other names
//    keep the old contents).
//  - A character or block device or a FIFO is opened and written directly,
//    and every failed write is reported (a full device is an error).
//  - A directory, a socket or anything else is refused.
//  - An output that is the same file as one of the inputs, or as another
//    output of the same run, is refused before anything is written. "The
//    same" is decided by device and inode (after following symbolic links),
//    not by name; for a name where nothing is yet, by the directory's device
//    and inode and the last name. Character devices are exempt: writing
//    /dev/null twice harms nothing.
//
// Messages name the file: "cannot write FILE: reason".
#pragma once
#include <string>
#include <vector>

struct OutputOptions {
  // Replace a regular file that has other hard links instead of refusing.
  bool break_links = false;
};

struct OutputFile {
  std::string path;
  std::string data;
};

// Checks every output against the inputs and against each other, then
// writes them in order. Returns an empty string on success, otherwise the
// message of the first failure (outputs written before it stay written).
std::string write_outputs(const std::vector<OutputFile>& outputs, const std::vector<std::string>& inputs,
                          const OutputOptions& opt = {});

// The same for one output.
std::string write_output(const std::string& path, const std::string& data, const std::vector<std::string>& inputs,
                         const OutputOptions& opt = {});

// Only the checks of write_outputs, for a tool that wants to refuse before
// it does its work: empty when no path is the same file as an input or as
// another of the paths.
std::string check_outputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

// Writes data to standard output and flushes it; then, with close, closes
// it. Returns an empty string, or "cannot write standard output: reason".
// (A tool calls it once with everything, or last with close set.)
std::string write_stdout(const std::string& data, bool close = true);
