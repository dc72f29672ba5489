/*
 * Turns the words a MemView answers for into symbols, sections, code names, listings, frames and
 * allocator maps, and formats text for the tools. The readers take no count, link or address from
 * the memory on trust: lists and chains stop at the first thing that does not fit, and keep what
 * was read before it. Sections feed CodeNames, which labels the lines of disassemble. block_map
 * must run before slot_map, which looks only into allocated blocks whose trailer block_map found
 * intact.
 */
#include "inspect/inspect.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "vm/decode.h"
#include "vm/opcodes.h"

namespace inspect {

// Byte b is in word b / 4, and its place there sets the shift: byte 6 is bits 16 to 23 of word 1.
// A result of 0 is a real zero byte; only -1 means the view does not hold it.
int MemView::byte(int64_t b) const {
  if (b < 0) return -1;
  auto w = get(b >> 2);
  if (!w) return -1;
  return (int)(((uword)*w >> (8 * (b & 3))) & 255);
}

// The first byte is the length and the characters follow it. A string that is only partly held
// gives nothing, not a shortened text, and address 0 is never taken as a string.
std::optional<std::string> MemView::str(word s) const {
  int len = byte((int64_t)s * 4);
  if (s <= 0 || len < 0) return std::nullopt;
  std::string r;
  for (int i = 1; i <= len; i++) {
    int c = byte((int64_t)s * 4 + i);
    if (c < 0) return std::nullopt;
    r += (char)c;
  }
  return r;
}

// ---- Symbols -------------------------------------------------------------

namespace {

bool ident_char(char c) { return std::isalnum((unsigned char)c) || c == '_' || c == '.'; }

// Parses "NAME = N" at s[i..]; on success moves i past it.
bool name_number(const std::string& s, size_t& i, std::string& name, long& n) {
  // Works on a copy of i, so a failed parse leaves i and n as they were. name may already have
  // been overwritten by then.
  size_t j = i;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
  size_t a = j;
  while (j < s.size() && ident_char(s[j])) j++;
  if (j == a) return false;
  name = s.substr(a, j - a);
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
  if (j >= s.size() || s[j] != '=') return false;
  j++;
  while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) j++;
  size_t d = j;
  // The limit stops v at 9999999 at most, so a long row of digits cannot overflow. Digits after
  // that stay unread, and a value so large is dropped by the 65535 test in add_text.
  long v = 0;
  while (j < s.size() && std::isdigit((unsigned char)s[j]) && v < 1000000) v = v * 10 + (s[j++] - '0');
  if (j == d) return false;
  n = v;
  i = j;
  return true;
}

}  // namespace

void Symbols::add_text(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos) continue;
    bool oms = line.compare(i, 7, ".global") == 0;
    // The character after the word must exist and must not continue an identifier, so "globals =
    // 1" is not taken for a declaration.
    bool vel = line.compare(i, 6, "global") == 0 && i + 6 < line.size() && !ident_char(line[i + 6]);
    if (!oms && !vel) continue;
    i += oms ? 7 : 6;
    std::string name;
    long n;
    while (name_number(line, i, name, n)) {
      // The first name given to a number stays, also across several loaded files, so the order of
      // loading decides between rival names.
      if (n <= 65535 && !names.count((int)n)) names[(int)n] = name;
      if (oms) break;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
      if (i >= line.size() || line[i] != ',') break;
      i++;
    }
  }
}

bool Symbols::load(const std::string& path, std::string& err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "cannot open " + path;
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  add_text(ss.str());
  return true;
}

std::string Symbols::global(int n) const {
  auto it = names.find(n);
  return it != names.end() ? it->second : "G" + std::to_string(n);
}

// ---- Sections --------------------------------------------------------------

bool read_section(const MemView& m, word vec, Section& s, bool check_block) {
  // Cleared first and filled only after the last check, so a false return leaves s empty.
  s = Section{};
  if (vec <= 0 || vec >= m.upb()) return false;
  auto len = m.get((int64_t)vec + 1);
  if (!len || *len < 2 || (int64_t)vec + 1 + *len > m.upb()) return false;
  // The allocator's trailer must hold the vector (upper bound >= len).
  if (check_block) {
    // The allocator's header lies just before element 0 of the vector. Its word is the block's
    // size, with bit 0 set when the block is free, and the block's last word must point back to
    // the header.
    word h = vec - 1;
    word size = m.at(h);
    if (size < 10 || (size & 1) || (int64_t)h + size > m.upb() || m.at((int64_t)h + size - 1) != h) return false;
    if (m.at((int64_t)h + size - 6) < *len) return false;
  }
  s.vec = vec;
  s.len = *len;
  word top = m.at((int64_t)vec + 1 + s.len - 1);
  s.table_byte = s.first_byte() + 4 * (uint32_t)(s.len - 1);
  // The table is read backwards from the word before top, as pairs of global number and byte
  // offset, until an offset of 0. With len 10, top is word 9, the first pair is words 7 and 8, and
  // a 0 in word 6 ends the table, so table_byte is first_byte() + 24. A pair out of range also
  // ends the loop, but the section still counts as read, with the entries found so far.
  for (word oi = s.len - 1; oi >= 2; oi -= 2) {
    word o = m.at((int64_t)vec + 1 + oi - 1);
    s.table_byte = s.first_byte() + 4 * (uint32_t)(oi - 1);
    if (o == 0) break;
    word gn = m.at((int64_t)vec + 1 + oi - 2);
    if (gn < 0 || gn > top || o < 0 || o >= s.len * 4) break;
    s.entries.push_back({gn, s.first_byte() + (uint32_t)o});
  }
  return true;
}

std::vector<Section> section_list(const MemView& m, word seg, const std::string& name, int max) {
  std::vector<Section> out;
  std::set<word> seen;
  // seen ends a list whose links run in a circle, and max bounds a long one. The list also ends at
  // the first unsound section, since its link word cannot be relied on either.
  for (word s = seg; s != 0 && (int)out.size() < max && seen.insert(s).second;) {
    Section sec;
    if (!read_section(m, s, sec)) break;
    sec.segment = name;
    out.push_back(sec);
    s = m.at(s);
  }
  return out;
}

std::vector<Section> resident_sections(const MemView& m) {
  std::vector<Section> out;
  const std::pair<int, const char*> lists[] = {
      {rtn_bootseg, "sysomb/boot"}, {rtn_klibseg, "sysomb/klib"}, {rtn_blibseg, "sysomb/blib+syslib+dlib"}};
  for (auto& [f, n] : lists) {
    auto v = section_list(m, m.at(rootnode + f), n);
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// Table entries go in before the globals, and emplace does not replace, so the first name found
// for an address stays. The ranges must be sorted before inside or containing searches them.
CodeNames::CodeNames(const MemView& m, word globvec, const Symbols& syms, const std::vector<Section>& sections) {
  for (const Section& s : sections) {
    ranges_.push_back({s.first_byte(), s.end_byte()});
    for (auto& [gn, e] : s.entries) entries_.emplace(e, syms.global(gn));
  }
  std::sort(ranges_.begin(), ranges_.end());
  // Pairing e with UINT32_MAX makes the search pass a range that starts exactly at e, so the one
  // before the result is the last range starting at or below e. With ranges 100..200 and 300..400,
  // 250 finds the first and fails because 250 is not below its end.
  auto inside = [this](uint32_t e) {
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::make_pair(e, UINT32_MAX));
    return it != ranges_.begin() && e < std::prev(it)->second;
  };
  // Globals whose value is the address of a code byte inside a section.
  word gupb = m.at(globvec);
  // Word 0 of the global vector is its upper bound. The limit of 65535 keeps a damaged count from
  // driving a huge loop.
  if (globvec > 0 && gupb > 0 && gupb <= 65535) {
    for (word n = 1; n <= gupb; n++) {
      auto v = m.get((int64_t)globvec + n);
      if (!v || *v <= 0) continue;
      uint32_t e = (uint32_t)*v;
      if (inside(e) && !entries_.count(e)) entries_.emplace(e, syms.global(n));
    }
  }
}

std::string CodeNames::at_entry(uint32_t entry) const {
  auto it = entries_.find(entry);
  return it != entries_.end() ? it->second : std::string();
}

std::optional<std::pair<uint32_t, std::string>> CodeNames::containing(uint32_t pc) const {
  auto r = std::upper_bound(ranges_.begin(), ranges_.end(), std::make_pair(pc, UINT32_MAX));
  if (r == ranges_.begin() || pc >= std::prev(r)->second) return std::nullopt;
  --r;
  auto it = entries_.upper_bound(pc);
  if (it == entries_.begin()) return std::nullopt;
  --it;
  // The nearest entry below pc may belong to an earlier section. With sections 100..200 and
  // 300..400 and entries at 120 and 340, pc 310 finds 120, which is below 300, so there is no
  // answer.
  if (it->first < r->first) return std::nullopt;
  return std::make_pair(it->first, it->second);
}

// ---- Instructions --------------------------------------------------------------

Instr decode(const MemView& m, uint32_t pc, const Symbols* syms) {
  DecodedInsn d = decode_insn([&m](int64_t a) { return m.byte(a); }, pc);
  Instr in;
  in.pc = pc;
  in.op = d.op;
  if (d.op < 0) {
    in.text = "??";
    return in;
  }
  std::string mn = mnemonic(d.op);
  if (!d.whole || (d.form == OpForm::Ind && !d.entry_ok)) {
    // Cut short: the listing goes on after the opcode, or after the
    // operand byte when only what it leads to is missing (a "$" form's
    // entry, FLTOP's second byte).
    in.text = mn + " ??";
    in.len = d.whole || (d.form == OpForm::Flt && d.byte1 >= 0) ? 2 : 1;
    return in;
  }
  in.len = d.len;
  // A global operand keeps its number and gains the name when one is known: "200 (fib)", otherwise
  // plain "200". A negative d.global means the operand is an ordinary value.
  auto operand = [&]() {
    if (d.global < 0) return std::to_string(d.value);
    std::string s = std::to_string(d.global);
    if (syms && syms->names.count(d.global)) s += " (" + syms->names.at(d.global) + ")";
    return s;
  };
  char buf[96];
  switch (d.form) {
    case OpForm::None:
      in.text = mn;
      break;
    case OpForm::B:
    case OpForm::H:
    case OpForm::W:
      in.text = mn + " " + operand();
      break;
    case OpForm::Rel:
    case OpForm::Ind:
      std::snprintf(buf, sizeof buf, "%s %u", mn.c_str(), (uint32_t)d.target);
      in.text = buf;
      break;
    case OpForm::Flt:
      in.text = mn + " " + std::to_string(d.value);
      if (d.value == 1) in.text += " " + std::to_string(d.value2);
      break;
    case OpForm::SelLd:
      std::snprintf(buf, sizeof buf, "%s %d %d", mn.c_str(), d.value, d.value2);
      in.text = buf;
      break;
    case OpForm::SelSt:
      std::snprintf(buf, sizeof buf, "%s %d %d %d", mn.c_str(), d.value, d.value2, d.value3);
      in.text = buf;
      break;
    case OpForm::Swb:
    case OpForm::Swl:
      std::snprintf(buf, sizeof buf, "%s %u cases, default %u", mn.c_str(), d.cases, (uint32_t)d.target);
      in.text = buf;
      break;
  }
  return in;
}

std::string disassemble(const MemView& m, uint32_t pc, int n, uint32_t mark, const Symbols* syms,
                        const CodeNames* names) {
  std::string out;
  char buf[64];
  for (int i = 0; i < n; i++) {
    if (names) {
      std::string e = names->at_entry(pc);
      if (!e.empty()) out += e + ":\n";
    }
    Instr in = decode(m, pc, syms);
    std::snprintf(buf, sizeof buf, "%s%9u: ", pc == mark ? "=>" : "  ", pc);
    out += buf + in.text + "\n";
    if (in.op < 0) break;
    pc += in.len;
  }
  return out;
}

// ---- Frames and blocks ------------------------------------------------------------

std::vector<Frame> frames(const MemView& m, word p, int max) {
  std::vector<Frame> out;
  std::set<word> seen;
  // Word p + 5 must be held because three arguments are read from p + 3 on. seen stops a chain
  // that loops through several frames.
  while ((int)out.size() < max && p > 0 && p <= m.upb() && m.has((int64_t)p + 5) && seen.insert(p).second) {
    Frame f;
    f.p = p;
    f.ret = m.at((int64_t)p + 1);
    f.entry = m.at((int64_t)p + 2);
    for (int i = 0; i < 3; i++) f.args[i] = m.at((int64_t)p + 3 + i);
    out.push_back(f);
    // A frame that was not made by a call (the bottom of a stack) ends the chain.
    if (f.entry <= 0 || f.entry / 4 > m.upb()) break;
    // The link is a byte address while p is a word address: 4000 leads to word 1000.
    word up = m.at(p) >> 2;
    if (up == p) break;  // a first frame that names itself
    p = up;
  }
  return out;
}

// The blocks tile the memory from word 0, so each header gives the place of the next and one bad
// size makes the rest unreachable. A sound map ends exactly at upb, where a zero word stands.
BlockMap block_map(const MemView& m, int max) {
  BlockMap bm;
  word upb = m.upb();
  int64_t h = 0;
  while (h < upb) {
    if ((int)bm.blocks.size() >= max) {
      bm.capped = true;
      break;
    }
    auto hv = m.get(h);
    if (!hv) {
      bm.broken = "the chain leaves the words the file holds at word " + std::to_string(h);
      break;
    }
    word v = *hv;
    Block b;
    b.h = (word)h;
    // Sizes are even, which leaves bit 0 for the free flag: 25 is a free block of 24 words, 24 an
    // allocated one.
    b.free = v & 1;
    b.size = v & ~1;
    if (v == 0) {
      bm.broken = "end marker at word " + std::to_string(h) + ", before the end of the memory";
      break;
    }
    // A negative or zero size falls under the first test, so h always advances. An allocated block
    // needs 10 words for its header, one element and 8 trailer words.
    if (b.size < 2 || h + b.size > upb || (!b.free && b.size < 10)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "damaged header at word %lld: %s", (long long)h, hex8(v).c_str());
      bm.broken = buf;
      break;
    }
    if (!b.free) {
      int64_t e = h + b.size;
      // Counted back from the block's end e: e-1 points to the header, e-5 to e-2 hold the task
      // name, e-6 the requested upper bound, and e-7 and e-8 the guard words. The size must be upb
      // + 10 rounded up to even, so upb 3 needs 14. Only the first mismatch is named, and the walk
      // goes on because it needs the header alone.
      b.upb = m.at(e - 6);
      if (m.at(e - 1) != b.h) b.damage = "back pointer";
      else if (m.at(e - 7) != (word)0xAAAAAAAA || m.at(e - 8) != 0x55555555) b.damage = "guard words";
      else if (b.upb < 0 || ((b.upb + 11) & ~1) != b.size) b.damage = "upper bound";
      // Four words hold a length byte and up to 15 characters; with another length the name stays
      // empty.
      int len = m.byte((e - 5) * 4);
      if (len > 0 && len <= 15) {
        for (int i = 1; i <= len; i++) {
          int c = m.byte((e - 5) * 4 + i);
          b.task += (char)c;  // as it stands: the tools escape it when they print it
        }
      }
    }
    bm.blocks.push_back(b);
    h += b.size;
  }
  if (bm.broken.empty() && !bm.capped && h != upb)
    bm.broken = "the last block runs past the end of the memory";
  else if (bm.broken.empty() && !bm.capped && m.at(upb) != 0)
    bm.broken = "no end marker at word " + std::to_string(upb);
  return bm;
}

// The largest block of slots the allocator makes (16384 words of slots and
// its header) with the host's trailer, and how many slots the reader looks
// at in all, so that a made-up dump cannot keep it busy.
constexpr word lv_largest_block = 16384 + lvb_slots + 11;
constexpr int64_t slot_budget = 1 << 24;

SlotMap slot_map(const MemView& m, const BlockMap& bm) {
  SlotMap sm;
  int64_t budget = slot_budget;
  for (const Block& b : bm.blocks) {
    if (b.free || !b.damage.empty()) continue;
    int64_t c = (int64_t)b.h + 1;
    // The second word must be the vector's own address, so an ordinary vector that happens to
    // begin with one of the marks is not mistaken for a heap or a block of slots.
    if (b.size <= lvb_slots + 9 || m.at(c + 1) != (word)c) continue;
    word mark = m.at(c);
    if (mark == lv_heap_magic) {
      sm.heaps++;
      continue;
    }
    if (mark != lv_block_magic) continue;
    SlotBlock s;
    s.h = b.h;
    s.size = b.size;
    s.task = b.task;
    s.slot = m.at(c + lvb_slot);
    s.kept = m.at(c + lvb_heap) == 0;
    int64_t first = c + lvb_slots, end = m.at(c + lvb_end), bump = m.at(c + lvb_bump);
    // Everything up to the host block's trailer may hold slots.
    int64_t room = (int64_t)b.h + b.size - 9;
    // The order matters: the slot size is known to be at least 2 before anything is divided by it,
    // and a free slot needs that second word for its link. After these tests first <= bump <= end,
    // all in whole slots.
    if (b.size > lv_largest_block) {
      s.damage = "larger than a block of slots";
    } else if (s.slot < 2 || end < first || end > room || (end - first) % s.slot != 0) {
      s.damage = "slot size or end";
    } else if (bump < first || bump > end || (bump - first) % s.slot != 0) {
      s.damage = "first fresh slot";
    }
    // The budget is shared by all blocks. Once it is below zero it stays there, so every later
    // block that passed the tests above is reported as not read.
    if (s.damage.empty() && (budget -= (end - first) / s.slot) < 0) s.damage = "not read: too many slots";
    if (s.damage.empty()) {
      s.slots = (word)((end - first) / s.slot);
      s.fresh = (word)((end - bump) / s.slot);
      // Only slots below bump have been given out, so fresh ones are not examined. With first 100,
      // bump 124, end 160 and slots of 6 words there are 10 slots, 6 of them fresh, and the
      // headers at 100, 106, 112 and 118 are read.
      for (int64_t a = first; a < bump; a += s.slot) {
        word hd = m.at(a);
        if (hd == (word)c) s.used++;
        else if (hd == (word)-c) s.free++;
        else if (s.damage.empty()) s.damage = "slot header at word " + std::to_string(a);
      }
      // The free list must reach each free slot once and nothing else.
      int64_t n = 0;
      // The link is in the slot's second word. Counting against s.free also ends a circular list,
      // after at most one step too many.
      for (int64_t a = m.at(c + lvb_free); a != 0 && s.damage.empty(); a = m.at(a + 1)) {
        if (a < first || a >= bump || (a - first) % s.slot != 0 || m.at(a) != (word)-c || ++n > s.free)
          s.damage = "free list at word " + std::to_string(a);
      }
      if (s.damage.empty() && n != s.free) s.damage = "free list misses slots";
      if (s.damage.empty() && m.at(c + lvb_live) != s.used) s.damage = "count of vectors";
    }
    // Damaged blocks are listed too, with whatever counts were reached before the damage was
    // found.
    sm.blocks.push_back(s);
  }
  return sm;
}

// ---- Output helpers -------------------------------------------------------------

std::string hex8(word v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", (uword)v);
  return b;
}

std::string json_str(const std::string& s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += (char)c;
    } else if (c < 32 || c >= 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += (char)c;
    }
  }
  return o + "\"";
}

std::string escaped(const std::string& s) {
  std::string o;
  o.reserve(s.size());
  for (unsigned char c : s) {
    // Escaping the backslash itself keeps a backslash and an n in the memory distinct from a real
    // newline.
    if (c == '\\' || c == '"') {
      o += '\\';
      o += (char)c;
    } else if (c >= 32 && c < 127) {
      o += (char)c;
    } else if (c == 0) {
      o += "\\0";
    } else if (c == '\t') {
      o += "\\t";
    } else if (c == '\n') {
      o += "\\n";
    } else if (c == '\r') {
      o += "\\r";
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    }
  }
  return o;
}

namespace {

// Days since 1970-01-01 and a millisecond count as a civil date and time.
std::string civil_text(int64_t days, int64_t ms) {
  // Counts days from 1 March of year 0, so that a leap day falls at the end of its year. Day 0
  // becomes 719468, which is era 4, year 369 of it, day 306, month index 10, and comes out as
  // 1970-01-01.
  int64_t z = days + 719468;
  // Division truncates toward zero, so negative z is shifted first to round down; z = -1 belongs
  // to era -1.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t mo = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they take the next calendar year.
  if (mo <= 2) y++;
  char b[64];
  std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld", (long long)y, (long long)mo,
                (long long)d, (long long)(ms / 3600000), (long long)(ms / 60000 % 60), (long long)(ms / 1000 % 60),
                (long long)(ms % 1000));
  return b;
}

}  // namespace

std::string stamp_text(word days, word msecs) { return civil_text(days, msecs < 0 ? 0 : msecs); }

std::string stamp_text_utc(word days, word msecs, word clockmins) {
  constexpr int64_t day_ms = 86400000;
  int64_t t = (int64_t)days * day_ms + (msecs < 0 ? 0 : msecs) - 3600000 - 60000 * (int64_t)clockmins;
  // Rounds down so that the rest of the day is never negative. Day 0 at 0 ms with clockmins 0
  // gives t = -3600000, so d is -1 and the rest 82800000 ms: 1969-12-31 23:00.
  int64_t d = t >= 0 ? t / day_ms : -((-t + day_ms - 1) / day_ms);
  return civil_text(d, t - d * day_ms);
}

}  // namespace inspect
