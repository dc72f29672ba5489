// Where a tool finds the resident system's headers when no -I names them:
// an installed tool beside its data (P/bin/tool finds P/share/velmor/include,
// recognised by the file marker in it); a tool run from its build folder in
// the directory the build gave it (fallback, which may be empty).
#pragma once
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "velmor_version.h"

inline std::string default_header_dir(const char* marker, const char* fallback) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = 0;
    std::string dir = buf;
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos) {
      std::string inc = dir.substr(0, slash + 1) + velmor_build::bin_to_data + "/include";
      struct stat st;
      if (stat((inc + "/" + marker).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return inc;
    }
  }
  return fallback;
}
