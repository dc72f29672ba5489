// omdump's report on the bytes of one dump file.
#pragma once
#include <string>

#include "inspect/dbginfo.h"
#include "inspect/inspect.h"

struct ReportOptions {
  const inspect::Symbols* syms;
  bool json = false;
  bool words = false;      // also words wa..wb
  long long wa = 0, wb = 0;
  bool dis = false;        // also dn instructions from byte address da
  long long da = 0, dn = 0;
  int max_blocks = 200000; // blocks shown at most
  // Debugging files: the sections whose code they match get their
  // functions' names and lines in the backtrace.
  std::vector<const inspect::DebugFile*> dbgs;
};

// Fills out with everything that could be read. False, with err naming the
// damage, when the file is not a complete, well-formed dump; out then holds
// what was read before it (empty only when not even the header was there).
bool dump_report(const std::string& file, const std::string& bytes, const ReportOptions& opt, std::string& out,
                 std::string& err);
