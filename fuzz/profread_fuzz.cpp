// libFuzzer harness for the profile reader behind omprof: any text as a
// profile, and for one that reads, the function table, the annotated code
// of every function and the chart.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/omprof/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Profile p;
  std::string err;
  if (!read_profile(text, p, err)) return 0;
  inspect::Symbols syms;
  syms.add_text(".global start = 2\n");
  uint64_t total = 0;
  auto fs = functions(p, syms, total);
  size_t n = 0;
  for (const Function& f : fs) {
    if (++n > 50) break;
    annotate(f, syms);
  }
  svg_chart(fs, 10, total, "fuzz <&>");
  return 0;
}
