// The disassembler. A section is split into its length word, its code and
// data, and its global table. Code is found by following control flow from
// the global entries (and from the first byte when there are none); then
// addresses loaded with LF, and stretches nothing reached, are tried as code
// and kept when they decode cleanly up to an unconditional transfer. What is
// left is shown as data. Every byte belongs to exactly one line, and every
// line is a statement that assembles back to the same bytes, so the output
// reproduces the section whatever the guess between code and data was.
#include "tools/omdis.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "vm/abi.h"
#include "vm/decode.h"
#include "vm/opcodes.h"

namespace {

constexpr uint32_t max_words = 1u << 24;
// The largest global number a table can hold and the linker apply.
constexpr uint32_t max_global = 0x7FFFFFFF;

struct Reader {
  const std::string& d;
  size_t p = 0;
};

// Skips blanks, line ends and comments as the number reader does; false
// when nothing is left after them.
bool more(Reader& r) {
  const std::string& d = r.d;
  for (;;) {
    while (r.p < d.size() && (d[r.p] == ' ' || d[r.p] == '\n' || d[r.p] == '\r')) r.p++;
    if (r.p < d.size() && d[r.p] == '#') {
      while (r.p < d.size() && d[r.p] != '\n') r.p++;
      continue;
    }
    break;
  }
  return r.p < d.size();
}

// The next number; false (and v = 0xFFFFFFFF) when the end of the file ends it.
bool rdhex(Reader& r, uint32_t& v) {
  bool ended;
  v = (uint32_t)read_hex([&r]() -> int { return r.p < r.d.size() ? (unsigned char)r.d[r.p++] : -1; }, &ended);
  return !ended;
}

}  // namespace

bool read_segment(const std::string& data, std::vector<std::vector<uint32_t>>& sections, std::string& err) {
  sections.clear();
  Reader r{data};
  char buf[96];
  for (;;) {
    uint32_t t;
    if (!rdhex(r, t) || t == 0xFFFFFFFFu) return true;
    if (t == (uint32_t)seg_skip) continue;
    if (t == (uint32_t)seg_text) {
      uint32_t n;
      if (!rdhex(r, n)) {
        err = "text section without a count at the end of the file";
        return false;
      }
      if (n > max_words) {
        std::snprintf(buf, sizeof buf, "text section count %u too large", n);
        err = buf;
        return false;
      }
      // Only the words the file holds: a count that runs past the end of
      // the file is an error, however large it claims to be. (A number cut
      // off by the end of the file still reads as FFFFFFFF, as the loader
      // reads it.)
      std::vector<uint32_t> w;
      for (uint32_t i = 0; i < n; i++) {
        uint32_t v;
        if (!more(r)) {
          std::snprintf(buf, sizeof buf, "text section of %u words ends after %u of them", n, i);
          err = buf;
          return false;
        }
        rdhex(r, v);
        w.push_back(v);
      }
      sections.push_back(std::move(w));
    } else if (t == (uint32_t)seg_binary) {
      auto le = [&](uint32_t& v) {
        if (r.p + 4 > data.size()) return false;
        v = 0;
        for (int i = 0; i < 4; i++) v |= (uint32_t)(unsigned char)data[r.p + i] << (8 * i);
        r.p += 4;
        return true;
      };
      uint32_t n;
      if (!le(n)) {
        err = "binary section without its 4-byte count";
        return false;
      }
      if (n > max_words || (uint64_t)n * 4 > data.size() - r.p) {
        std::snprintf(buf, sizeof buf, "binary section of %u words runs past the end of the file", n);
        err = buf;
        return false;
      }
      std::vector<uint32_t> w(n);
      for (uint32_t i = 0; i < n; i++) le(w[i]);
      sections.push_back(std::move(w));
    } else {
      std::snprintf(buf, sizeof buf, "unknown item type %X at byte %zu", t, r.p);
      err = buf;
      return false;
    }
  }
}

namespace {

struct DItem {
  enum K { Ins, Ent, Word, Byte, Str, Space } k = Byte;
  uint32_t a = 0, n = 0;
};

bool is_barrier(int op) {
  static const auto tab = [] {
    std::array<bool, 256> t{};
    for (int op = 0; op < 256; op++) t[op] = op_barrier(op);
    return t;
  }();
  return tab[op];
}

enum class RefKind { Code, Load, Data };

// What a relative or "$" instruction does with its target.
RefKind ref_kind(int op) {
  std::string m = mnemonic(op);
  if (m[0] == 'J') return RefKind::Code;
  if (m == "LF" || m == "LF$") return RefKind::Load;
  return RefKind::Data;
}

struct Dis {
  const std::vector<uint32_t>& w;
  const DisOptions& opt;
  std::vector<uint8_t> b;
  uint32_t cend = 4;
  std::vector<int> own;  // item index for every byte of the code and data
  std::vector<DItem> items;
  std::set<uint32_t> wanted;   // addresses something refers to
  std::set<uint32_t> dataref;  // words read or written with LL, SL, LLL
  std::vector<uint32_t> loads; // LF targets
  std::vector<uint32_t> guessed;  // jump targets found by guessed code
  std::vector<std::string> notes;

  Dis(const std::vector<uint32_t>& words, const DisOptions& o) : w(words), opt(o) {
    b.resize(w.size() * 4);
    for (size_t i = 0; i < w.size(); i++)
      for (int k = 0; k < 4; k++) b[4 * i + k] = (uint8_t)(w[i] >> (8 * k));
  }

  int s16(uint32_t a) const { return (int16_t)(b[a] | b[a + 1] << 8); }
  uint32_t u16(uint32_t a) const { return b[a] | b[a + 1] << 8; }

  // The instruction at a, read from the section's bytes.
  DecodedInsn insn(uint32_t a) const {
    return decode_insn([this](int64_t x) { return x >= 0 && x < (int64_t)b.size() ? (int)b[(size_t)x] : -1; }, a);
  }

  // Size of the instruction at a, 0 when no instruction can start there:
  // it must lie within the code, and a switch's padding byte must be 0
  // (the assembler writes it so, and nothing else would reassemble).
  uint32_t decode(uint32_t a) const {
    if (a < 4 || a >= cend || b[a] == 0) return 0;
    DecodedInsn d = insn(a);
    if (!d.whole || a + d.len > cend) return 0;
    if ((d.form == OpForm::Swb || d.form == OpForm::Swl) && !(a & 1) && b[a + 1] != 0) return 0;
    return d.len;
  }

  bool free_range(uint32_t a, uint32_t n) const {
    for (uint32_t i = a; i < a + n; i++)
      if (own[i] >= 0) return false;
    return true;
  }
  bool is_ins_start(uint32_t a) const {
    return a < cend && own[a] >= 0 && items[own[a]].a == a && items[own[a]].k == DItem::Ins;
  }
  void claim(DItem::K k, uint32_t a, uint32_t n) {
    DItem it;
    it.k = k;
    it.a = a;
    it.n = n;
    items.push_back(it);
    for (uint32_t i = a; i < a + n; i++) own[i] = (int)items.size() - 1;
  }

  // Records what the instruction at a refers to; returns the code addresses
  // it may continue at.
  std::vector<uint32_t> refs(uint32_t a, uint32_t n) {
    std::vector<uint32_t> next;
    DecodedInsn d = insn(a);
    int op = d.op;
    OpForm f = d.form;
    if (!is_barrier(op)) next.push_back(a + n);
    if (op == op_FHOP) next.push_back(a + 2);
    auto target = [&](int64_t t) {
      if (t < 0 || t > 0xFFFFFFF) return;
      wanted.insert((uint32_t)t);
      switch (ref_kind(op)) {
        case RefKind::Code: next.push_back((uint32_t)t); break;
        case RefKind::Load: loads.push_back((uint32_t)t); break;
        case RefKind::Data: dataref.insert((uint32_t)t); break;
      }
    };
    if (f == OpForm::Rel) target(d.target);
    if (f == OpForm::Ind) {
      uint32_t e = d.entry;
      wanted.insert(e);
      if (e >= 4 && e + 2 <= cend && free_range(e, 2)) claim(DItem::Ent, e, 2);
      if (d.entry_ok) target(d.target);
    }
    if (f == OpForm::Swb || f == OpForm::Swl) {
      uint32_t t = d.entry;
      std::vector<uint32_t> ents{t + 2};
      for (uint32_t i = 0; i < d.cases; i++) ents.push_back(f == OpForm::Swb ? t + 4 + 4 * i + 2 : t + 4 + 2 * i);
      for (uint32_t e : ents) {
        int64_t x = (int64_t)e + s16(e);
        if (x >= 0) {
          wanted.insert((uint32_t)x);
          next.push_back((uint32_t)x);
        }
      }
    }
    return next;
  }

  // Follows control flow from start; every instruction met is code.
  void walk(uint32_t start) {
    std::vector<uint32_t> work{start};
    while (!work.empty()) {
      uint32_t a = work.back();
      work.pop_back();
      while (a < cend) {
        if (own[a] >= 0) break;
        uint32_t n = decode(a);
        if (!n || !free_range(a, n)) break;
        claim(DItem::Ins, a, n);
        auto next = refs(a, n);
        bool falls = !is_barrier(b[a]);
        for (size_t i = falls ? 1 : 0; i < next.size(); i++) work.push_back(next[i]);
        if (!falls) break;
        a += n;
      }
    }
  }

  // Tries start as code: kept when it decodes up to an unconditional
  // transfer (or into code already known) without meeting a bad byte.
  bool guess(uint32_t start) {
    if (start < 4 || start >= cend || own[start] >= 0) return false;
    std::vector<std::pair<uint32_t, uint32_t>> path;
    uint32_t a = start;
    for (;;) {
      if (a >= cend) return false;
      if (own[a] >= 0) {
        if (is_ins_start(a)) break;
        return false;
      }
      uint32_t n = decode(a);
      if (!n || !free_range(a, n)) return false;
      if (b[a] == op_MW) return false;
      path.push_back({a, n});
      if (is_barrier(b[a])) break;
      a += n;
    }
    for (auto& [pa, pn] : path) claim(DItem::Ins, pa, pn);
    for (auto& [pa, pn] : path) {
      auto next = refs(pa, pn);
      for (uint32_t x : next) guessed.push_back(x);
    }
    return true;
  }

  static bool printable(int c) { return c >= 32 && c < 127; }

  void make_data(uint32_t r, uint32_t e) {
    uint32_t p = r;
    auto clean = [&](uint32_t from, uint32_t to) {  // no referenced address strictly inside
      auto it = wanted.upper_bound(from);
      return it == wanted.end() || *it >= to;
    };
    while (p < e) {
      if (p % 4 == 0 && p + 3 <= e) {
        uint32_t len = b[p];
        bool str = len >= 2 && p + 1 + len <= e && clean(p, p + 1 + len);
        uint32_t plain = 0;
        for (uint32_t i = 0; str && i < len; i++) {
          int ch = b[p + 1 + i];
          str = printable(ch) || ch == '\n' || ch == '\t' || ch == '\r';
          plain += printable(ch);
        }
        if (plain * 2 < len) str = false;
        if (str) {
          claim(DItem::Str, p, 1 + len);
          p += 1 + len;
          continue;
        }
      }
      uint32_t z = p;
      while (z < e && b[z] == 0 && (z == p || !wanted.count(z))) z++;
      if (z - p >= 8) {
        claim(DItem::Space, p, z - p);
        p = z;
        continue;
      }
      if (p % 4 == 0 && p + 4 <= e && clean(p, p + 4)) {
        claim(DItem::Word, p, 4);
        p += 4;
        continue;
      }
      claim(DItem::Byte, p, 1);
      p++;
    }
  }

  // ---- output --------------------------------------------------------------

  std::set<uint32_t> bounds;
  std::set<uint32_t> labelled;

  static std::string lname(uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, a < 0x10000 ? "L%04X" : "L%X", a);
    return buf;
  }

  std::string ref(int64_t t) {
    if (t >= 0 && bounds.count((uint32_t)t)) {
      labelled.insert((uint32_t)t);
      return lname((uint32_t)t);
    }
    uint32_t base;
    auto it = t < 0 ? bounds.begin() : bounds.upper_bound((uint32_t)t);
    if (it == bounds.begin()) base = *bounds.begin();
    else base = *std::prev(it);
    labelled.insert(base);
    int64_t d = t - (int64_t)base;
    return lname(base) + (d >= 0 ? "+" : "-") + std::to_string(d >= 0 ? d : -d);
  }

  std::string hexb(uint32_t a, uint32_t n) const {
    std::string s;
    char buf[4];
    for (uint32_t i = 0; i < n && i < 8; i++) {
      std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", b[a + i]);
      s += buf;
    }
    if (n > 8) s += " ...";
    return s;
  }

  // The text of one instruction, and a remark for its comment.
  std::string ins_text(const DItem& it, std::string& remark) {
    DecodedInsn d = insn(it.a);
    std::string m = mnemonic(d.op);
    char buf[64];
    switch (d.form) {
      case OpForm::None: return m;
      case OpForm::B:
      case OpForm::H: return m + " " + std::to_string(d.global >= 0 ? d.global : d.value);
      case OpForm::W: {
        int32_t v = d.value;
        if (v > 9999999 || v < -9999999) {
          std::snprintf(buf, sizeof buf, "0x%08X", (uint32_t)v);
          remark = std::to_string(v);
          return m + " " + buf;
        }
        return m + " " + std::to_string(v);
      }
      case OpForm::Rel: return m + " " + ref(d.target);
      case OpForm::Ind:
        if (d.entry_ok) remark = "-> " + ref(d.target);
        return m + " [" + ref(d.entry) + "]";
      case OpForm::Flt:
        if (d.value == 1) return m + " 1, " + std::to_string(d.value2);
        return m + " " + std::to_string(d.value);
      case OpForm::SelLd: return m + " " + std::to_string(d.value) + ", " + std::to_string(d.value2);
      case OpForm::SelSt:
        return m + " " + std::to_string(d.value) + ", " + std::to_string(d.value2) + ", " + std::to_string(d.value3);
      case OpForm::Swl: {
        uint32_t t = d.entry;
        uint32_t n = d.cases;
        std::string s = m + " " + ref(d.target);
        for (uint32_t i = 0; i < n; i++) {
          uint32_t e = t + 4 + 2 * i;
          s += (i % 6 == 5) ? ",\n            " : ", ";
          s += ref((int64_t)e + s16(e));
        }
        remark = std::to_string(n) + (n == 1 ? " case" : " cases");
        return s;
      }
      case OpForm::Swb: {
        uint32_t t = d.entry;
        uint32_t n = d.cases;
        struct KT {
          uint32_t key;
          int64_t target;
        };
        std::vector<KT> order;
        for (uint32_t i = 0; i < n; i++) {
          uint32_t e = t + 4 + 4 * i;
          order.push_back({u16(e), (int64_t)e + 2 + s16(e + 2)});
        }
        // Written sorted when the assembler would build this same tree from
        // the sorted keys, else in the order stored.
        std::vector<KT> sorted = order;
        std::stable_sort(sorted.begin(), sorted.end(), [](const KT& x, const KT& y) { return x.key < y.key; });
        bool canon = true;
        for (size_t i = 1; i < sorted.size(); i++)
          if (sorted[i].key == sorted[i - 1].key) canon = false;
        if (canon) {
          std::vector<size_t> at = swb_order(n);
          for (size_t k = 0; k < n; k++)
            if (sorted[at[k]].key != order[k].key || sorted[at[k]].target != order[k].target) canon = false;
        }
        const std::vector<KT>& shown = canon ? sorted : order;
        std::string s = m + (canon ? " " : ".tree ") + ref(d.target);
        for (uint32_t k = 0; k < n; k++) {
          s += (k % 4 == 3) ? ",\n            " : ", ";
          s += std::to_string(shown[k].key) + ": " + ref(shown[k].target);
        }
        remark = std::to_string(n) + (n == 1 ? " case" : " cases");
        return s;
      }
    }
    return m;
  }

  static std::string cstr(const uint8_t* p, uint32_t n) {
    std::string s = "\"";
    for (uint32_t i = 0; i < n; i++) {
      int c = p[i];
      if (c == '"' || c == '\\') s += '\\', s += (char)c;
      else if (c == '\n') s += "\\n";
      else if (c == '\t') s += "\\t";
      else if (c == '\r') s += "\\r";
      else if (printable(c)) s += (char)c;
      else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        s += buf;
      }
    }
    return s + "\"";
  }

  // The global table at the end of the section, read backwards: the
  // (global, offset) pairs in forward order, the word index of its 0 word
  // (the section's length when there is none) and the highest global.
  struct Table {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    uint32_t start = 0;
    uint32_t highest = 0;
    uint32_t gmax = 0;  // the highest global the pairs name
    bool found = false;
    bool exact = true;  // reassembly can write it as it stands
  };
  Table read_table(std::string& out) const {
    Table t;
    uint32_t n = (uint32_t)w.size();
    t.highest = n >= 2 ? w[n - 1] : 0;
    if (n >= 3) {
      int64_t j = (int64_t)n - 2;
      while (j >= 1) {
        if (w[j] == 0) {
          t.start = (uint32_t)j;
          t.found = true;
          break;
        }
        if (j - 1 < 1) break;
        t.pairs.push_back({w[j - 1], w[j]});
        j -= 2;
      }
      std::reverse(t.pairs.begin(), t.pairs.end());
    }
    if (!t.found) {
      out += "; no global table found: shown as data, reassembly adds an empty table\n";
      t.start = n;
      t.pairs.clear();
      t.highest = 0;
    }
    uint32_t code_end = 4 * t.start;
    std::set<uint32_t> gseen;
    for (auto& [g, o] : t.pairs) {
      if (g > max_global || o < 4 || o >= code_end || !gseen.insert(g).second) t.exact = false;
      t.gmax = std::max(t.gmax, g);
    }
    if (t.highest < t.gmax || t.highest > max_global) t.exact = false;
    return t;
  }

  // Claims every byte of the code: code reached from the entries (or from
  // byte 4 when there are none), then guesses (loaded addresses, jump
  // targets of guessed code, stretches that nothing reached), then data.
  void discover(const Table& t) {
    std::vector<uint32_t> starts;
    for (auto& [g, o] : t.pairs)
      if (o >= 4 && o < cend) starts.push_back(o);
    for (uint32_t s : starts) wanted.insert(s);
    if (starts.empty()) walk(4);
    for (uint32_t s : starts) walk(s);
    uint32_t scan = 4;
    for (;;) {
      while (!loads.empty() || !guessed.empty()) {
        std::vector<uint32_t> cand = loads;
        cand.insert(cand.end(), guessed.begin(), guessed.end());
        loads.clear();
        guessed.clear();
        for (uint32_t c : cand) guess(c);
      }
      // The next stretch that nothing claimed, from where the last one was.
      bool found = false;
      for (; scan < cend; scan++) {
        if (own[scan] >= 0 || (scan > 4 && own[scan - 1] < 0)) continue;
        if (dataref.count(scan)) continue;
        if (guess(scan)) {
          found = true;
          break;
        }
      }
      if (!found) break;
    }
    for (uint32_t a = 4; a < cend;) {
      if (own[a] >= 0) {
        a++;
        continue;
      }
      uint32_t e = a;
      while (e < cend && own[e] < 0) e++;
      make_data(a, e);
      a = e;
    }
    std::sort(items.begin(), items.end(), [](const DItem& x, const DItem& y) { return x.a < y.a; });
    for (auto& it : items) bounds.insert(it.a);
    bounds.insert(cend);
  }

  // The listing: the section's head, the notes, one line per item (runs of
  // words and bytes joined) and the global table.
  std::string print(const Table& t) {
    std::string out;
    char buf[160];
    const auto& pairs = t.pairs;
    const uint32_t highest = t.highest;
    // Lines, built before printing so that every label in use is known.
    struct Line {
      uint32_t a;
      bool label_ok;
      std::string text, remark;
      uint32_t from, nbytes;
    };
    std::vector<Line> lines;
    std::vector<std::string> head;
    head.push_back("        .section");
    std::set<uint32_t> entered;
    for (auto& [g, o] : pairs) {
      if (!(o >= 4 && o < cend))
        head.push_back("; global " + std::to_string(g) + " -> offset " + std::to_string(o) + " (outside the code)");
      else if (g > max_global)
        head.push_back("; global " + std::to_string(g) + " -> " + ref(o) + " (not a global number)");
      else if (!entered.insert(g).second)
        head.push_back("; global " + std::to_string(g) + " -> " + ref(o) + " (a second entry for it)");
      else
        head.push_back("        .entry " + std::to_string(g) + ", " + ref(o));
    }
    if (t.found && highest > max_global)
      head.push_back("; highest global " + std::to_string(highest) + " (not a global number)");
    else if (t.found && highest > t.gmax)
      head.push_back("        .maxglobal " + std::to_string(highest));
    if (!t.exact) notes.push_back("; the global table cannot be written exactly: reassembly differs");
    for (size_t i = 0; i < items.size(); i++) {
      const DItem& it = items[i];
      Line l{it.a, true, "", "", it.a, it.n};
      switch (it.k) {
        case DItem::Ins: l.text = ins_text(it, l.remark); break;
        case DItem::Ent: {
          l.text = ".rel " + ref((int64_t)it.a + s16(it.a));
          break;
        }
        case DItem::Str: l.text = ".string " + cstr(&b[it.a + 1], it.n - 1); break;
        case DItem::Space: l.text = ".space " + std::to_string(it.n); break;
        case DItem::Word: {
          // Consecutive words on one line, up to four, until a label.
          std::string s = ".word ";
          size_t j = i;
          uint32_t cnt = 0;
          for (; j < items.size() && items[j].k == DItem::Word && cnt < 4; j++, cnt++) {
            if (j > i && wanted.count(items[j].a)) break;
            int32_t v = (int32_t)(b[items[j].a] | b[items[j].a + 1] << 8 | b[items[j].a + 2] << 16 |
                                  (uint32_t)b[items[j].a + 3] << 24);
            if (cnt) s += ", ";
            if (v > 65535 || v < -65535) {
              std::snprintf(buf, sizeof buf, "0x%08X", (uint32_t)v);
              s += buf;
            } else {
              s += std::to_string(v);
            }
          }
          l.text = s;
          l.nbytes = 4 * cnt;
          i = j - 1;
          break;
        }
        case DItem::Byte: {
          std::string s = ".byte ";
          size_t j = i;
          uint32_t cnt = 0;
          for (; j < items.size() && items[j].k == DItem::Byte && cnt < 8; j++, cnt++) {
            if (j > i && wanted.count(items[j].a)) break;
            if (cnt) s += ", ";
            s += std::to_string(b[items[j].a]);
          }
          l.text = s;
          l.nbytes = cnt;
          i = j - 1;
          break;
        }
      }
      lines.push_back(l);
    }
    for (auto& h : head) out += h + "\n";
    for (auto& nt : notes) out += nt + "\n";
    for (auto& l : lines) {
      std::string lab = labelled.count(l.a) ? lname(l.a) + ":" : "";
      if (lab.size() > 7) {
        out += lab + "\n";
        lab.clear();
      }
      std::snprintf(buf, sizeof buf, "%-8s", lab.c_str());
      std::string line = buf + l.text;
      if (opt.comments) {
        size_t nl = line.rfind('\n');
        size_t width = nl == std::string::npos ? line.size() : line.size() - nl - 1;
        if (width < 40) line += std::string(40 - width, ' ');
        else line += ' ';
        std::snprintf(buf, sizeof buf, "; %04X: %s", l.a, hexb(l.from, l.nbytes).c_str());
        line += buf;
        if (!l.remark.empty()) line += "  " + l.remark;
      }
      out += line + "\n";
    }
    if (labelled.count(cend)) out += lname(cend) + ":\n";
    if (opt.comments) {
      std::string t = "; global table at " + std::to_string(cend) + ": 0";
      for (auto& [g, o] : pairs) t += ", " + std::to_string(g) + " " + std::to_string(o);
      out += t + ", highest " + std::to_string(highest) + "\n";
    }
    return out;
  }

  std::string run(int number) {
    std::string out;
    char buf[160];
    uint32_t n = (uint32_t)w.size();
    std::snprintf(buf, sizeof buf, "; section %d: %u words\n", number, n);
    out += buf;
    if (n == 0) return out + "; (empty: nothing to show)\n";
    if (w[0] != n) {
      std::snprintf(buf, sizeof buf, "; w[0] is %u, not the length %u: reassembly writes the length\n", w[0], n);
      out += buf;
    }
    Table t = read_table(out);
    cend = 4 * t.start;
    own.assign(cend, -1);
    discover(t);
    return out + print(t);
  }
};

}  // namespace

std::string disassemble_section(const std::vector<uint32_t>& words, int number, const DisOptions& opt) {
  Dis d(words, opt);
  return d.run(number);
}

std::string disassemble(const std::vector<std::vector<uint32_t>>& sections, const DisOptions& opt) {
  std::string out;
  for (size_t i = 0; i < sections.size(); i++) {
    if (i) out += "\n";
    out += disassemble_section(sections[i], (int)i + 1, opt);
  }
  return out;
}
