// velc's lexer: source bytes to tokens. Names are ASCII; strings and comments
// may hold any valid UTF-8. NUL bytes and invalid UTF-8 are errors.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "tools/velc/ast.h"

namespace velc {

namespace {

// Turns source text into tokens, on demand or all at once. Tokens owns the blocks that hold them;
// its Lex walks the text front to back and pushes tokens until the index asked for exists. Lookup
// tables, built once and shared, sort bytes by what they can start: run() settles the common ones
// in a switch, and the rest fall through to the longer checks below it. Errors go to Diags and
// lexing carries on, with a token still made for a bad number or literal. Names point into the
// source, so the text must outlive the tokens; string values go into the caller's deque.
struct Keyword {
  const char* text;
  T kind;
};
// One list serves both directions: Tables builds the keyword lookup from it and token_name() finds
// the spelling in it, so an entry added here is both recognised and named in messages.
const Keyword kKeywords[] = {
    {"fn", T::Fn},         {"var", T::Var},       {"const", T::Const},       {"global", T::Global},
    {"static", T::Static}, {"import", T::Import}, {"if", T::If},             {"else", T::Else},
    {"while", T::While},   {"loop", T::Loop},     {"for", T::For},           {"in", T::In},
    {"step", T::Step},     {"break", T::Break},   {"continue", T::Continue}, {"return", T::Return},
    {"switch", T::Switch}, {"case", T::Case},     {"default", T::Default},   {"true", T::True},
    {"false", T::False},
};

// Punctuation, longest first so that "<<=" wins over "<<" and "<".
struct Punct {
  const char* text;
  T kind;
};
const Punct kPuncts[] = {
    {"<<=", T::ShlEq}, {">>=", T::ShrEq}, {"..", T::DotDot}, {"&&", T::AndAnd}, {"||", T::OrOr},
    {"==", T::Eq},     {"!=", T::Ne},     {"<=", T::Le},     {">=", T::Ge},     {"<<", T::Shl},
    {">>", T::Shr},    {"+=", T::PlusEq}, {"-=", T::MinusEq}, {"*=", T::StarEq}, {"/=", T::SlashEq},
    {"%=", T::PercentEq}, {"&=", T::AmpEq}, {"|=", T::PipeEq}, {"^=", T::CaretEq},
    {"(", T::LParen},  {")", T::RParen},  {"{", T::LBrace},  {"}", T::RBrace},  {"[", T::LBrack},
    {"]", T::RBrack},  {",", T::Comma},   {";", T::Semi},    {":", T::Colon},   {"?", T::Quest},
    {"+", T::Plus},    {"-", T::Minus},   {"*", T::Star},    {"/", T::Slash},   {"%", T::Percent},
    {"&", T::Amp},     {"|", T::Pipe},    {"^", T::Caret},   {"~", T::Tilde},   {"!", T::Bang},
    {"@", T::At},      {"<", T::Lt},      {">", T::Gt},      {"=", T::Assign},
};

// The punctuation that can start with each byte, longest first, and the
// keywords by name: built once, so that each token costs a few compares.
struct Entry {
  const char* text;
  size_t n;
  T kind;
};
struct Tables {
  std::vector<Entry> by_first[256];
  std::vector<Entry> keywords[256];  // by first letter
  bool name_byte[256] = {};          // letters, digits and '_'
  // What a byte starts, for the common cases: 1 blanks, 2 a line feed, 3 a
  // name, 4 punctuation only; 0 anything else (comments, numbers,
  // literals, errors).
  uint8_t starts[256] = {};
  Tables() {
    for (int c = 0; c < 256; c++) name_byte[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
    // Entries keep the order of kPuncts, so the first match is the longest: for '>' the list is
    // ">>=", ">=", ">>", ">". A longer spelling listed after its own prefix would never be
    // reached.
    for (auto& p : kPuncts) by_first[(unsigned char)p.text[0]].push_back({p.text, std::strlen(p.text), p.kind});
    for (auto& k : kKeywords) keywords[(unsigned char)k.text[0]].push_back({k.text, std::strlen(k.text), k.kind});
    for (int c = 0; c < 256; c++) {
      // Class 4 promises a one-byte entry, so the search in run() cannot come back empty. '/'
      // stays 0 because a comment has to be ruled out before "/=" or "/" may match.
      for (const Entry& e : by_first[c])
        if (e.n == 1 && c != '/') starts[c] = 4;  // ('.' starts only "..")
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') starts[c] = 3;
    }
    starts[(unsigned char)' '] = starts[(unsigned char)'\t'] = starts[(unsigned char)'\r'] = 1;
    starts[(unsigned char)'\n'] = 2;
  }
};
// The n bytes at a and b are the same (n is a keyword's or punctuation's
// length: a few bytes, compared in place).
bool same(const char* a, const char* b, size_t n) {
  for (size_t k = 0; k < n; k++)
    if (a[k] != b[k]) return false;
  return true;
}

// A name's token kind: the keyword it spells, or a plain name.
T name_kind(const Tables& tb, const char* p, size_t n) {
  // Reads p[0], so n must be at least 1. Lengths are compared first, which keeps "format" from
  // matching "for" and keeps same() within both texts.
  for (const Entry& k : tb.keywords[(unsigned char)p[0]])
    if (k.n == n && same(k.text, p, n)) return k.kind;
  return T::Name;
}

// Built on the first call, which C++ makes happen once even with several threads, and constant
// from then on.
const Tables& tables() {
  static const Tables t;
  return t;
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at s[i] (1 for ASCII), 0 if invalid.
size_t utf8_len(const std::string& s, size_t i) {
  unsigned char c = (unsigned char)s[i];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 are left out since they could only encode values below 0x80, which have a one-byte
  // form; F5 and up would pass 0x10FFFF.
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  // A sequence cut off by the end of the text is invalid; without this test the loop would read
  // past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = (unsigned char)s[i + k];
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
    cp = cp << 6 | (d & 0x3F);
  }
  // Refuses values written longer than needed (E0 80 80 gives 0), surrogates (ED A0 80 gives
  // 0xD800) and values beyond Unicode's last.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string byte_text(unsigned char c) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02X", c);
  return b;
}

}  // namespace

struct Tokens::Lex {
  const std::string& s;
  int file;
  Diags& d;
  size_t i = 0;
  int line = 1;
  size_t line_start = 0;
  Tokens& out;
  std::deque<std::string>& strings;
  bool stop = false;  // too many errors: the end comes next
  bool ended = false;
  const Tables& tb = tables();
  Lex(const std::string& text, int f, Diags& dg, std::deque<std::string>& st, Tokens& o)
      : s(text), file(f), d(dg), out(o), strings(st) {}

  // Columns count bytes from 1, not characters. The result holds for a k on the current line, so a
  // token that spans lines must take its position before line and line_start move on.
  Pos pos_at(size_t k) const { return Pos{file, line, (int)(k - line_start) + 1}; }

  // Checks the byte at i inside a string or comment; returns the bytes it
  // takes (at least 1, so that lexing goes on after an error).
  size_t text_byte(bool report) {
    unsigned char c = (unsigned char)s[i];
    if (c == 0) {
      if (report) d.error(pos_at(i), "NUL byte in the source");
      return 1;
    }
    size_t n = utf8_len(s, i);
    if (n == 0) {
      if (report) d.error(pos_at(i), "invalid UTF-8 byte " + byte_text(c));
      return 1;
    }
    return n;
  }

  // Also serves decimal and binary digits: number() compares the value with its base, so 'a' is 10
  // and too big for base 10.
  int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads one character of a character or string literal at i (after the
  // opening quote); returns its byte, or -1 after an error.
  int literal_char() {
    Pos p = pos_at(i);
    unsigned char c = (unsigned char)s[i];
    if (c != '\\') {
      // No check for the end, a line feed or the closing quote: the callers rule these out before
      // calling.
      i++;
      return c;  // plain ASCII: the callers take other bytes themselves
    }
    i++;
    // i stays on the line feed, so the caller sees the literal end there and run() still counts
    // the line.
    if (i >= s.size() || s[i] == '\n') {
      d.error(p, "unfinished escape sequence");
      return -1;
    }
    char e = s[i++];
    switch (e) {
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      // Takes one digit only: "\012" is a zero byte followed by the characters 1 and 2.
      case '0': return 0;
      case '\\': return '\\';
      case '\'': return '\'';
      case '"': return '"';
      case 'x': {
        // Both digits are checked before either is consumed, so after an error i stands just
        // behind the 'x'. \x41 gives 4 * 16 + 1 = 65.
        int h1 = i < s.size() ? hexval((unsigned char)s[i]) : -1;
        int h2 = i + 1 < s.size() ? hexval((unsigned char)s[i + 1]) : -1;
        if (h1 < 0 || h2 < 0) {
          d.error(p, "\\x needs exactly two hexadecimal digits");
          return -1;
        }
        i += 2;
        return h1 * 16 + h2;
      }
      default:
        d.error(p, std::string("unknown escape sequence '\\") + (e >= 32 && e < 127 ? std::string(1, e) : byte_text((unsigned char)e)) + "'");
        return -1;
    }
  }

  void number() {
    // Most numbers are a few decimal digits: taken here, and anything else
    // (another base, '_', a letter, too many digits) the general way.
    {
      const char* src = s.c_str();
      size_t k = i;
      uint32_t v = 0;
      // A leading 0 followed by a name byte ("0x1F", "007", "0_1") goes the general way. Nine
      // digits reach at most 999999999, so v cannot overflow; a tenth digit is a name byte and
      // also falls through, with i still at the start.
      if (src[k] != '0' || !(tb.name_byte[(unsigned char)src[k + 1]])) {
        while (k - i < 9 && is_digit((unsigned char)src[k])) v = v * 10 + (uint32_t)(src[k++] - '0');
        if (!tb.name_byte[(unsigned char)src[k]]) {
          Token t;
          t.kind = T::Num;
          t.set_pos(pos_at(i));
          t.num = v;
          out.push(t);
          i = k;
          return;
        }
      }
    }
    Pos p = pos_at(i);
    int base = 10;
    size_t start = i;
    if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
    else if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B')) base = 2, i += 2;
    uint64_t v = 0;
    bool big = false, bad = false;
    int digits = 0;
    bool last_us = false;
    while (i < s.size() && (is_alpha((unsigned char)s[i]) || is_digit((unsigned char)s[i]))) {
      char c = s[i];
      if (c == '_') {
        // An underscore must stand between digits: "0x_1" and "1__0" are marked here, "1_" by the
        // last_us test after the loop.
        if (digits == 0 || last_us) bad = true;
        last_us = true;
        i++;
        continue;
      }
      int dv = hexval((unsigned char)c);
      if (dv < 0 || dv >= base) bad = true;
      else {
        v = v * base + dv;
        // Cutting v back to 32 bits keeps v * base + dv far inside 64 bits however long the number
        // is, while big remembers the overflow: 4294967296 leaves v at 0 and big set.
        if (v >= (1ull << 32)) big = true, v &= 0xFFFFFFFFull;
      }
      last_us = false;
      digits++;
      i++;
    }
    Token t;
    t.kind = T::Num;
    t.set_pos(p);
    // Reported once for the whole run of name bytes, so "12ab" is one malformed number and not a
    // number and a name. digits == 0 catches a bare "0x". The token is pushed all the same, so the
    // parser finds a number here.
    if (bad || digits == 0 || last_us) {
      d.error(p, "malformed number '" + s.substr(start, std::min<size_t>(i - start, 40)) + "'");
    } else if (big) {
      d.error(p, "number '" + s.substr(start, std::min<size_t>(i - start, 40)) + "' does not fit in 32 bits");
    }
    t.num = (uint32_t)v;
    out.push(t);
  }

  // Lexes until token want exists, or to the end.
  void run(size_t want) {
    const char* src = s.c_str();  // ends in a NUL, which no loop below passes
    const size_t n = s.size();
    while (!ended && out.made_ <= want) {
      // Once stop is set the end token comes at i, before the end of the text, and the parser sees
      // an ordinary end of file.
      if (i >= n || stop) {
        Token e;
        e.kind = T::End;
        e.set_pos(pos_at(i));
        out.push(e);
        ended = true;
        break;
      }
      unsigned char c = (unsigned char)src[i];
      switch (tb.starts[c]) {
        case 1:
          do i++;
          while (src[i] == ' ' || src[i] == '\t' || src[i] == '\r');
          continue;
        case 2:
          line++;
          line_start = ++i;
          continue;
        case 3: {
          size_t st = i;
          do i++;
          while (tb.name_byte[(unsigned char)src[i]]);
          Token t;
          t.set_pos(pos_at(st));
          // For a name, p and num hold the start and length of its text; for a number, num is the
          // value.
          t.p = src + st;
          t.num = (uint32_t)(i - st);
          t.kind = name_kind(tb, t.p, t.num);
          out.push(t);
          continue;
        }
        case 4:
          for (const Entry& pu : tb.by_first[c]) {
            if (i + pu.n <= n && same(pu.text, src + i, pu.n)) {
              Token t;
              t.kind = pu.kind;
              t.set_pos(pos_at(i));
              out.push(t);
              i += pu.n;
              break;
            }
          }
          continue;  // (each of these bytes is punctuation by itself)
        default: break;
      }
      if (c == '\n') {
        i++;
        line++;
        line_start = i;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        do i++;
        while (src[i] == ' ' || src[i] == '\t' || src[i] == '\r');
        continue;
      }
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
        while (i < s.size() && s[i] != '\n') i += text_byte(true);
        continue;
      }
      if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
        Pos p = pos_at(i);
        i += 2;
        bool closed = false;
        while (i < s.size()) {
          if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
            i += 2;
            closed = true;
            break;
          }
          if (s[i] == '\n') {
            i++;
            line++;
            line_start = i;
            continue;
          }
          i += text_byte(true);
        }
        if (!closed) d.error(p, "comment not closed: '/*' without '*/'");
        continue;
      }
      if (is_alpha(c)) {
        size_t st = i;
        while (tb.name_byte[(unsigned char)src[i]]) i++;
        Token t;
        t.set_pos(pos_at(st));
        t.set_text(std::string_view(s).substr(st, i - st));
        t.kind = name_kind(tb, t.p, t.num);
        out.push(t);
        continue;
      }
      if (is_digit(c)) {
        number();
        continue;
      }
      if (c == '\'') {
        Pos p = pos_at(i);
        i++;
        int v = -1;
        if (i >= s.size() || s[i] == '\n' || s[i] == '\'') {
          d.error(p, "empty character literal");
        } else if ((unsigned char)s[i] >= 0x80 || s[i] == 0) {
          size_t n = text_byte(true);
          // An invalid byte has utf8_len 0 against n = 1 and was reported by text_byte, so it gets
          // no second message. For C3 A9 both are 2 and this one is given.
          if (s[i] != 0 && utf8_len(s, i) == n) d.error(p, "a character literal holds one byte; this character takes " + std::to_string(n));
          i += n;
          while (i < s.size() && s[i] != '\'' && s[i] != '\n') i++;
        } else {
          v = literal_char();
          if (i >= s.size() || s[i] != '\'') {
            // v is -1 if the escape was already reported. For 'ab' v holds 'a' and i is at 'b':
            // one error, then a skip to the quote, so the rest is not lexed as code.
            if (v >= 0) d.error(p, "character literal not closed (one character between single quotes)");
            while (i < s.size() && s[i] != '\'' && s[i] != '\n') i++;
            v = -1;
          }
        }
        if (i < s.size() && s[i] == '\'') i++;
        Token t;
        t.kind = T::Num;
        t.set_pos(p);
        t.num = v < 0 ? 0 : (uint32_t)v;
        out.push(t);
        continue;
      }
      if (c == '"') {
        Pos p = pos_at(i);
        i++;
        std::string v;
        bool closed = false;
        while (i < s.size()) {
          if (s[i] == '"') {
            i++;
            closed = true;
            break;
          }
          if (s[i] == '\n') break;
          unsigned char b = (unsigned char)s[i];
          if (b == 0 || b >= 0x80) {  // checked UTF-8 goes in byte for byte
            size_t n = text_byte(true);
            // Bytes that text_byte reported fail this test and are left out of the value.
            if (b != 0 && utf8_len(s, i) == n) v += s.substr(i, n);
            i += n;
            continue;
          }
          int ch = literal_char();
          if (ch >= 0) v += (char)ch;
        }
        if (!closed) d.error(p, "string not closed: '\"' missing before the end of the line");
        else if (v.size() > 255) d.error(p, "string of " + std::to_string(v.size()) + " bytes: at most 255");
        Token t;
        t.kind = T::Str;
        t.set_pos(p);
        // A deque's push_back does not move the elements already in it, so text handed to earlier
        // tokens stays where it is.
        strings.push_back(std::move(v));
        t.set_text(strings.back());
        out.push(t);
        continue;
      }
      bool found = false;
      for (const Entry& pu : tb.by_first[c]) {
        size_t n = pu.n;
        if (i + n <= s.size() && same(pu.text, s.data() + i, n)) {
          Token t;
          t.kind = pu.kind;
          t.set_pos(pos_at(i));
          out.push(t);
          i += n;
          found = true;
          break;
        }
      }
      if (found) continue;
      Pos p = pos_at(i);
      if (c == 0) d.error(p, "NUL byte in the source");
      else if (c >= 0x80 && utf8_len(s, i) == 0) d.error(p, "invalid UTF-8 byte " + byte_text(c));
      else if (c >= 0x80) d.error(p, "unexpected non-ASCII character (names are ASCII letters, digits and '_')");
      else if (c < 32 || c == 127) d.error(p, "unexpected control character " + byte_text(c));
      else d.error(p, std::string("unexpected character '") + (char)c + "'");
      // Passes a whole valid character at once, so its continuation bytes are not reported one by
      // one as invalid.
      size_t n = c >= 0x80 ? utf8_len(s, i) : 1;
      i += n ? n : 1;
      if (d.too_many) stop = true;
    }
  }
};

Tokens::Tokens(const std::string& text, int file, Diags& d, std::deque<std::string>& strings, bool all)
    : lex_(std::make_unique<Lex>(text, file, d, strings, *this)) {
  if (all) {
    // Guesses about three source bytes to a token; a wrong guess costs only a reallocation of
    // blocks_.
    blocks_.reserve(text.size() / (3 << kShift) + 1);
    lex_->run(SIZE_MAX - 1);
  }
}

// Defined here, where Lex is complete, because destroying lex_ needs the full type.
Tokens::~Tokens() = default;

// Makes token k exist. When run() stops short of k, the last token made is the end token, so
// copying it fills the indexes up to k.
void Tokens::more(size_t k) {
  lex_->run(k + 255);  // a few ahead, for fewer calls
  // Past the end, the end token again.
  while (k >= made_) push((*this)[made_ - 1]);
}

// Reuses a released block before allocating. It still holds old tokens, so a slot must be written
// before it is read. Each block is its own array, so growing blocks_ leaves existing tokens in
// place.
void Tokens::new_block() {
  if (!spare_.empty()) {
    blocks_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  } else {
    blocks_.push_back(std::make_unique<Token[]>(kMask + 1));
  }
}

// Block b goes once all its tokens lie below k: with 256 to a block, k = 600 would free blocks 0
// and 1 but not 2, which runs to 767. The emptied slots stay in blocks_ so that indexes keep their
// meaning, and released tokens must not be read again.
void Tokens::release_before(size_t k) {
  while (released_ < blocks_.size() && (released_ + 1) << kShift <= k) spare_.push_back(std::move(blocks_[released_++]));
}

// Keywords and punctuation come back as their bare spelling, which the parser puts in quotes; the
// last four are phrases.
const char* token_name(T k) {
  for (auto& kw : kKeywords)
    if (kw.kind == k) return kw.text;
  for (auto& p : kPuncts)
    if (p.kind == k) return p.text;
  switch (k) {
    case T::End: return "the end of the file";
    case T::Name: return "a name";
    case T::Num: return "a number";
    case T::Str: return "a string";
    default: return "?";
  }
}

}  // namespace velc
