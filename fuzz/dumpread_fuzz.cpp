// libFuzzer harness for the memory dump reader: any bytes as a DUMP.mem,
// through the whole report omdump prints (text and JSON, with words and
// code shown), so every walk over the dumped words meets hostile contents.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/omdump/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  inspect::Symbols syms;
  syms.add_text(".global start = 2\nglobal fib = 200, main = 201;\n");
  ReportOptions o{&syms};
  o.words = true;
  o.wa = 90;
  o.wb = 140;
  o.dis = true;
  o.da = size > 8 ? data[4] * 64 : 0;
  o.dn = 40;
  o.max_blocks = 2000;
  std::string out, err;
  dump_report("fuzz", bytes, o, out, err);
  o.json = true;
  dump_report("fuzz", bytes, o, out, err);
  return 0;
}
