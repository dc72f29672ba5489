// Standard output (file descriptor 1) sent to an unnamed temporary file, so
// that a test can read what the code under test printed, from any thread.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    tmp_ = tmpfile();
    if (!tmp_) return;
    saved_ = dup(1);
    dup2(fileno(tmp_), 1);
  }
  ~StdoutCapture() {
    restore();
    if (tmp_) fclose(tmp_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts standard output back; the captured text stays readable.
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  // Everything written since the start (or the last clear).
  std::string text() {
    fflush(stdout);
    std::string s;
    if (!tmp_) return s;
    char buf[4096];
    off_t at = (off_t)consumed_;
    for (ssize_t n; (n = pread(fileno(tmp_), buf, sizeof buf, at)) > 0; at += n) s.append(buf, (size_t)n);
    return s;
  }
  // Forgets what has been written so far.
  void clear() { consumed_ += text().size(); }
  // Puts standard output back and returns what was written; "" once done.
  std::string finish() {
    if (saved_ < 0) return "";
    restore();
    return text();
  }

 private:
  FILE* tmp_ = nullptr;
  int saved_ = -1;
  size_t consumed_ = 0;
};

}  // namespace testsupport
