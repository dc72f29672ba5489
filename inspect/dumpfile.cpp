/*
 * Unpacks a run-length coded memory dump and answers reads by word address. After a header word,
 * each record starts with a count: negative for one repeated value, positive for that many literal
 * words. The constructor lays them out as pieces in address order without gaps, with covered_ as
 * the next address. A bad record sets error_ and stops the walk, but get still serves the words
 * below covered_.
 */
#include "inspect/dumpfile.h"

#include <algorithm>
#include <cstring>

namespace inspect {

DumpView::DumpView(const std::string& bytes) {
  size_t nwords = bytes.size() / 4;
  auto wordat = [&](size_t i) {
    word v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  };
  if (nwords == 0) {
    error_ = bytes.empty() ? "the file is empty" : "the file is shorter than its header word";
    return;
  }
  upb_ = wordat(0);
  if (upb_ < 0) {
    error_ = "the header says the memory ends at word " + std::to_string(upb_) + ", below 0";
    upb_ = -1;
    return;
  }
  header_ = true;
  size_t i = 1;
  const int64_t total = (int64_t)upb_ + 1;
  while (covered_ < total) {
    std::string where = "record at byte " + std::to_string(4 * i) + " (machine word " + std::to_string(covered_) + ")";
    if (i >= nwords) {
      error_ = "the file ends at word " + std::to_string(covered_) + " of " + std::to_string(total) +
               ": it is truncated";
      break;
    }
    word c = wordat(i);
    if (c == 0) {
      error_ = where + ": a count of 0";
      break;
    }
    // Widened before the sign is changed, because the lowest 32-bit count has no positive 32-bit
    // counterpart. A count of -5 followed by 7 means five words of 7.
    int64_t n = c > 0 ? (int64_t)c : -(int64_t)c;
    if (n > total - covered_) {
      error_ = where + ": " + std::to_string(n) + " words run past the end of the memory at word " +
               std::to_string(upb_);
      break;
    }
    if (c < 0) {
      if (i + 1 >= nwords) {
        error_ = where + ": the run's value is missing: the file is truncated";
        break;
      }
      pieces_.push_back({covered_, n, true, wordat(i + 1), 0});
      i += 2;
      covered_ += n;
    } else {
      size_t have = nwords - (i + 1);
      // A cut-off literal record keeps what is there: if 10 words are promised and 4 remain, those
      // 4 can be read and the error is set.
      size_t take = std::min<size_t>(have, (size_t)n);
      if (take > 0) {
        pieces_.push_back({covered_, (int64_t)take, false, 0, lit_.size()});
        for (size_t k = 0; k < take; k++) lit_.push_back(wordat(i + 1 + k));
        covered_ += (int64_t)take;
      }
      if (take < (size_t)n) {
        error_ = where + ": " + std::to_string(n) + " literal words, the file holds " + std::to_string(take) +
                 ": it is truncated";
        break;
      }
      i += 1 + (size_t)n;
    }
  }
  if (error_.empty()) {
    if (i < nwords || bytes.size() % 4 != 0)
      error_ = std::to_string(bytes.size() - 4 * i) + " bytes after the record that ends the memory";
  }
}

std::optional<word> DumpView::get(int64_t a) const {
  if (a < 0 || a >= covered_) return std::nullopt;
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), a, [](int64_t x, const Piece& p) { return x < p.start; });
  if (it == pieces_.begin()) return std::nullopt;
  --it;
  if (a >= it->start + it->n) return std::nullopt;
  // For a literal piece starting at 100 with offset 20, address 103 reads lit_[23].
  return it->run ? it->value : lit_[it->offset + (size_t)(a - it->start)];
}

}  // namespace inspect
