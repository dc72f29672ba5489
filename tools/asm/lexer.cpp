// Reading the source files and splitting lines into tokens.
#include "tools/asm/asm.h"

namespace omasm_impl {

// Turns source text into statements for the parser. read_text splits a text into lines, lex turns
// a line into tokens with escape decoding backslash sequences, and each finished token list goes
// to statement. An include reached from there comes back into read_text, so a nested file is read
// in full before the including file goes on. Each physical line also gets an entry in seqs, in
// reading order, and the positions built from it let messages and the listing follow that order
// across files.
auto Asm::read(const std::string& path, std::string& text) -> bool {
  if (opt.read_file) return opt.read_file(path, text);
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  text = ss.str();
  return true;
}

// Keeps the trailing slash so that a file name can be appended directly: "lib/a.asm" gives "lib/",
// and a path without a slash gives an empty string.
auto Asm::dir_of(const std::string& path) -> std::string {
  size_t i = path.rfind('/');
  return i == std::string::npos ? std::string() : path.substr(0, i + 1);
}

// The file index is taken before anything is parsed, because nested includes append to files and
// file_lines. The loop below walks the local lines rather than file_lines[fi], whose storage may
// move when an include grows the outer vector.
auto Asm::read_text(const std::string& text, const std::string& name) -> void {
  int fi = (int)files.size();
  files.push_back(name);
  file_lines.emplace_back();
  std::vector<std::string> lines;  // file_lines grows with includes: fill it at the end of reading
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    // The last line may lack a newline. A text that does end in one gives no extra empty line,
    // since i then equals the size and the loop stops.
    if (j == std::string::npos) j = text.size();
    std::string l = text.substr(i, j - i);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
    i = j + 1;
  }
  file_lines[fi] = lines;
  if (fi == 0) items_hint = lines.size() + 16;
  // The stack holds the files being read, outermost first. include searches it for cycles and uses
  // its size as the nesting depth, so the pop at the end must match this push.
  include_stack.push_back(fi);
  std::vector<Tok> stmt;
  for (size_t ln = 0; ln < lines.size(); ln++) {
    Pos base;
    base.file = fi;
    base.line = (int)ln + 1;
    // seq is the index of the entry pushed next, so positions order by reading sequence: lines of
    // an included file fall between the .include line and the line after it.
    base.seq = (int)seqs.size();
    seqs.push_back({fi, (int)ln + 1});
    std::vector<Tok> toks;
    if (!lex(lines[ln], base, toks)) {
      // A line that fails to lex also discards the continued lines gathered before it; reading
      // resumes with a fresh statement on the next line.
      stmt.clear();
      continue;
    }
    stmt.insert(stmt.end(), toks.begin(), toks.end());
    // A statement whose last token is a comma goes on on the next line.
    if (!stmt.empty() && stmt.back().k == TK::Punct && stmt.back().s == "," && ln + 1 < lines.size())
      continue;
    if (!stmt.empty()) statement(stmt);
    stmt.clear();
  }
  include_stack.pop_back();
}

// On success i has moved from the backslash to the first character after the whole sequence, so
// callers carry on from there. \x takes one or two digits: \x414 gives 0x41 and leaves the 4 as an
// ordinary character.
auto Asm::escape(const std::string& s, size_t& i, const Pos& p, int& out) -> bool {
  // s[i] is the backslash.
  if (i + 1 >= s.size()) {
    err(p, "unfinished escape sequence");
    return false;
  }
  char c = s[++i];
  switch (c) {
    case 'n': out = 10; break;
    case 't': out = 9; break;
    case 'r': out = 13; break;
    case '0': out = 0; break;
    case 'e': out = 27; break;
    case '\\': out = '\\'; break;
    case '\'': out = '\''; break;
    case '"': out = '"'; break;
    case 'x': {
      int v = 0, n = 0;
      while (n < 2 && i + 1 < s.size() && std::isxdigit((unsigned char)s[i + 1])) {
        char d = s[++i];
        v = v * 16 + (std::isdigit((unsigned char)d) ? d - '0' : std::toupper((unsigned char)d) - 'A' + 10);
        n++;
      }
      if (n == 0) {
        err(p, "\\x needs hexadecimal digits");
        return false;
      }
      out = v;
      break;
    }
    default:
      err(p, std::string("unknown escape sequence \\") + c);
      return false;
  }
  i++;
  return true;
}

// Appends the tokens of one line to out and returns false at the first error, after reporting it.
// Tokens already pushed stay in out, so the caller has to ignore them on failure.
auto Asm::lex(const std::string& s, const Pos& base, std::vector<Tok>& out) -> bool {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    Pos p = base;
    p.col = (int)i + 1;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      i++;
      continue;
    }
    // A semicolon starts a comment. One inside a string or character literal never gets here,
    // because those branches consume their whole literal.
    if (c == ';') break;
    Tok t;
    t.pos = p;
    if (is_ident_start(c) || (c == '.' && i + 1 < s.size() && is_ident_start((unsigned char)s[i + 1]))) {
      size_t j = i + 1;
      while (j < s.size() && is_ident_char((unsigned char)s[j])) j++;
      // A single trailing $ is taken into the word; check_name later refuses such words as names
      // of labels and definitions.
      if (j < s.size() && s[j] == '$') j++;
      t.k = TK::Ident;
      t.s = s.substr(i, j - i);
      i = j;
    } else if (std::isdigit(c)) {
      size_t j = i;
      int radix = 10;
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) radix = 16, j += 2;
      else if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B')) radix = 2, j += 2;
      uint64_t v = 0;
      size_t start = j;
      bool big = false;
      while (j < s.size() && std::isxdigit((unsigned char)s[j])) {
        char d = s[j];
        int dv = std::isdigit((unsigned char)d) ? d - '0' : std::toupper((unsigned char)d) - 'A' + 10;
        if (dv >= radix) break;
        // Tested before the multiplication: a v that passes is below 2^59, so even times 16 plus a
        // digit it cannot wrap. The flag sticks, so a later wrapped value is still rejected.
        if (v > (UINT64_MAX >> 5)) big = true;
        v = v * radix + dv;
        j++;
      }
      if (j == start || (j < s.size() && (is_ident_char((unsigned char)s[j]) || s[j] == '$'))) {
        // Extends over the rest of the word so that the message quotes all of it: 12ab stops at
        // the a, but is reported as 12ab.
        size_t e = j;
        while (e < s.size() && (is_ident_char((unsigned char)s[e]) || s[e] == '$')) e++;
        err(p, "bad number " + quote(s.substr(i, e - i)));
        return false;
      }
      if (big || v > (uint64_t)INT64_MAX / 2) {
        err(p, "number too large: " + s.substr(i, j - i));
        return false;
      }
      t.k = TK::Num;
      t.v = (int64_t)v;
      i = j;
    } else if (c == '\'') {
      int v = 0;
      size_t j = i + 1;
      if (j >= s.size() || s[j] == '\'') {
        err(p, "empty character literal");
        return false;
      }
      if (s[j] == '\\') {
        if (!escape(s, j, p, v)) return false;
      } else {
        // One byte, taken as unsigned, so the value is 0 to 255. A character encoded in several
        // bytes fails the closing quote test below.
        v = (unsigned char)s[j++];
      }
      if (j >= s.size() || s[j] != '\'') {
        err(p, "character literal needs a closing '");
        return false;
      }
      t.k = TK::Num;
      t.v = v;
      i = j + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      std::string str;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '"') {
          closed = true;
          j++;
          break;
        }
        if (s[j] == '\\') {
          int v;
          if (!escape(s, j, p, v)) return false;
          str += (char)v;
        } else {
          str += s[j++];
        }
      }
      if (!closed) {
        err(p, "string needs a closing \"");
        return false;
      }
      t.k = TK::Str;
      t.s = str;
      i = j;
    } else if ((c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == (char)c) {
      // Only the doubled forms << and >> are tokens; a single < or > falls through to the
      // unexpected character error.
      t.k = TK::Punct;
      t.s = s.substr(i, 2);
      i += 2;
    } else if (std::strchr(",:=()[]+-*/%&|^~.", c) && c != 0) {
      // The zero test in the condition is needed because strchr also matches the terminating zero
      // of its list, which would make a NUL byte in the source a token.
      t.k = TK::Punct;
      t.s = std::string(1, (char)c);
      i++;
    } else {
      char buf[64];
      if (c >= 32 && c < 127) std::snprintf(buf, sizeof buf, "unexpected character '%c'", c);
      else std::snprintf(buf, sizeof buf, "unexpected byte 0x%02X", c);
      err(p, buf);
      return false;
    }
    out.push_back(t);
  }
  return true;
}

}  // namespace omasm_impl
