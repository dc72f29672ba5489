// Bringing saved sessions up to date when the resident system changes size:
// the addresses in a transcript, in the commands that produced it and in
// the text around it move, the rest stays. Used by the golden transcripts
// and the debugging page under VELMOR_UPDATE_GOLDEN=1.
#pragma once
#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace dbgtest {

// True at the start of a word printed as eight hexadecimal digits.
inline bool hex_word(const std::string& w, size_t i) {
  if (i > 0 && isalnum((unsigned char)w[i - 1])) return false;
  if (i + 8 > w.size() || (i + 8 < w.size() && isalnum((unsigned char)w[i + 8]))) return false;
  for (size_t k = i; k < i + 8; k++)
    if (!isdigit((unsigned char)w[k]) && !(w[k] >= 'A' && w[k] <= 'F')) return false;
  return true;
}

// The output line that the page's line w stands for when numbers and runs
// of blanks may differ, with the page's "..." kept in place; empty when g
// is not such a line.
inline std::string renumbered(const std::string& w, const std::string& g) {
  std::string re;
  std::vector<std::string> kept;  // each "..." with the blanks around it, as the page has it
  for (size_t i = 0; i < w.size();) {
    size_t b = i;
    while (b < w.size() && w[b] == ' ') b++;
    if (w.compare(b, 3, "...") == 0) {
      size_t e = b + 3;
      while (e < w.size() && w[e] == ' ') e++;
      kept.push_back(w.substr(i, e - i));
      re += "(.*?)";
      i = e;
    } else if (hex_word(w, i)) {
      re += "[0-9A-F]{8}";
      i += 8;
    } else if (isdigit((unsigned char)w[i]) || (w[i] == '-' && i + 1 < w.size() && isdigit((unsigned char)w[i + 1]))) {
      // Numbers of four digits and more are addresses and counts that may
      // move; shorter ones (operands, small arguments) must stay.
      size_t j = w[i] == '-' ? i + 1 : i;
      while (j < w.size() && isdigit((unsigned char)w[j])) j++;
      re += j - i >= 4 ? std::string("-?[0-9]+") : w[i] == '-' ? "-" + w.substr(i + 1, j - i - 1) : w.substr(i, j - i);
      i = j;
    } else if (w[i] == ' ') {
      while (i < w.size() && w[i] == ' ') i++;
      re += " +";
    } else {
      if (std::string("\\^$.|?*+()[]{}").find(w[i]) != std::string::npos) re += '\\';
      re += w[i++];
    }
  }
  std::smatch m;
  if (!std::regex_match(g, m, std::regex(re))) return "";
  std::string out;
  size_t at = 0;
  for (size_t k = 1; k < m.size(); k++) {
    out += g.substr(at, (size_t)m.position(k) - at) + kept[k - 1];
    at = (size_t)(m.position(k) + m.length(k));
  }
  return out + g.substr(at);
}

// The page's block want brought up to the output got: every line that is
// not "..." takes its numbers from the next output line of its shape.
inline std::vector<std::string> refreshed(const std::vector<std::string>& want, const std::vector<std::string>& got) {
  std::vector<std::string> out;
  size_t j = 0;
  for (const std::string& w : want) {
    if (w == "...") {
      out.push_back(w);
      continue;
    }
    size_t k = j;
    std::string n;
    while (k < got.size() && (n = renumbered(w, got[k])).empty()) k++;
    if (k == got.size()) {
      out.push_back(w);
      continue;
    }
    out.push_back(n);
    j = k + 1;
  }
  return out;
}

// True when the digits from i to j stand alone as a decimal number (not a
// hexadecimal word such as 000440F0, nor one with leading zeros).
inline bool decimal_token(const std::string& l, size_t i, size_t j) {
  if (j < l.size() && isalnum((unsigned char)l[j])) return false;
  return l[i] != '0' && j - i < 10;
}

// The numbers of 1000 and more in a line, in order.
inline std::vector<long> big_numbers(const std::string& l) {
  std::vector<long> v;
  for (size_t i = 0; i < l.size();) {
    if (isdigit((unsigned char)l[i]) && (i == 0 || !isalnum((unsigned char)l[i - 1]))) {
      size_t j = i;
      while (j < l.size() && isdigit((unsigned char)l[j])) j++;
      if (decimal_token(l, i, j)) {
        long n = std::stol(l.substr(i, j - i));
        if (n >= 1000) v.push_back(n);
      }
      i = j;
    } else {
      i++;
    }
  }
  return v;
}

// Addresses move by a few distances (the kernel's code, the program's code,
// frames and vectors): learnt from the first session whose command names
// no address and whose output has some, as old number -> new number.
using Moves = std::map<long, long>;

inline void learn(Moves& mv, const std::vector<std::string>& was, const std::vector<std::string>& now) {
  for (size_t i = 0; i < was.size() && i < now.size(); i++) {
    std::vector<long> a = big_numbers(was[i]), b = big_numbers(now[i]);
    if (a.size() != b.size()) continue;
    for (size_t k = 0; k < a.size(); k++) mv.emplace(a[k], b[k]);
  }
}

// n moved as the learnt numbers around it did: by their distance when the
// nearest below and above moved alike (or only one lies within 64).
inline long moved(const Moves& mv, long n) {
  auto hi = mv.lower_bound(n);
  if (hi != mv.end() && hi->first == n) return hi->second;
  // Below 10000 a number in a command or the text is more likely a count
  // (a program's argument) than an address nobody printed: left alone.
  if (n < 10000) return n;
  bool has_lo = hi != mv.begin(), has_hi = hi != mv.end();
  auto lo = has_lo ? std::prev(hi) : hi;
  long dl = has_lo ? lo->second - lo->first : 0, dh = has_hi ? hi->second - hi->first : 0;
  if (has_lo && has_hi && dl == dh) return n + dl;
  if (has_lo && n - lo->first <= 64 && (!has_hi || hi->first - n > 64)) return n + dl;
  if (has_hi && hi->first - n <= 64 && (!has_lo || n - lo->first > 64)) return n + dh;
  return n;
}

// The page with every number of 1000 and more moved.
inline std::string moved_page(const Moves& mv, const std::string& page) {
  std::string out;
  for (size_t i = 0; i < page.size();) {
    if (isdigit((unsigned char)page[i]) && (i == 0 || !isalnum((unsigned char)page[i - 1]))) {
      size_t j = i;
      while (j < page.size() && isdigit((unsigned char)page[j])) j++;
      std::string d = page.substr(i, j - i);
      long n = decimal_token(page, i, j) ? std::stol(d) : 0;
      out += n >= 1000 ? std::to_string(moved(mv, n)) : d;
      i = j;
    } else {
      out += page[i++];
    }
  }
  return out;
}

}  // namespace dbgtest
