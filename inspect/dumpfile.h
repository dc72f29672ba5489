// Reading DUMP.mem back: the header word upb, then literal records (n > 0
// and n words) and run records (-n and one word) covering words 0..upb.
// The words are kept as the records give them, so a run of millions of
// equal words costs nothing, and a damaged file yields the words before the
// damage together with a description of it.
#pragma once
#include <string>
#include <vector>

#include "inspect/inspect.h"

namespace inspect {

class DumpView : public MemView {
 public:
  // Parses the file's bytes. complete() tells whether they held exactly the
  // words 0..upb; error() says what was wrong otherwise.
  explicit DumpView(const std::string& bytes);
  std::optional<word> get(int64_t a) const override;
  word upb() const override { return upb_; }
  bool complete() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool has_header() const { return header_; }
  int64_t words_read() const { return covered_; }  // words 0..words_read()-1 are known
  size_t records() const { return pieces_.size(); }

 private:
  struct Piece {
    int64_t start, n;
    bool run;
    word value;       // run records
    size_t offset;    // literal records: index into lit_
  };
  std::vector<Piece> pieces_;
  std::vector<word> lit_;
  word upb_ = -1;
  bool header_ = false;
  int64_t covered_ = 0;
  std::string error_;
};

}  // namespace inspect
