// velc's driver: reads the main file and its imports, runs the lexer, the
// parser and the code generator, and assembles the generated items through
// the assembler library; -S prints those same items as text.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/asm/build.h"
#include "tools/omasm.h"
#include "tools/velc/ast.h"

namespace velc {

void Diags::add(Pos p, const std::string& msg, bool warn) {
  if (too_many) return;
  // An error where the previous one stood is a consequence of it.
  if (!warn && !list.empty() && !list.back().warning && last_error.file == p.file && last_error.line == p.line &&
      last_error.col == p.col)
    return;
  if (!warn) last_error = p;
  // Code that is generated twice (a loop's test) reports once.
  if (!seen.insert(std::to_string(p.file) + ":" + std::to_string(p.line) + ":" + std::to_string(p.col) + msg).second)
    return;
  if (!warn && errors >= kMaxErrors) {
    too_many = true;
    VelcMessage m;
    m.file = names.empty() ? "" : names[p.file];
    m.line = p.line;
    m.col = p.col;
    m.text = "too many errors; stopping here";
    list.push_back(m);
    return;
  }
  VelcMessage m;
  m.file = p.file < (int)names.size() ? names[p.file] : "";
  m.line = p.line;
  m.col = p.col;
  m.warning = warn;
  m.text = msg;
  if (p.file >= 0 && p.file < (int)texts.size() && texts[p.file] && p.line >= 1) {
    const std::string& t = *texts[p.file];
    if (line_starts.size() <= (size_t)p.file) line_starts.resize((size_t)p.file + 1);
    std::vector<size_t>& starts = line_starts[(size_t)p.file];
    if (starts.empty()) {
      starts.push_back(0);
      for (size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 1)) starts.push_back(at + 1);
    }
    if ((size_t)p.line <= starts.size()) {
      size_t start = starts[(size_t)p.line - 1];
      size_t end = (size_t)p.line < starts.size() ? starts[(size_t)p.line] - 1 : t.size();
      if (end > start && t[end - 1] == '\r') end--;
      // Only the part of the line that the message shows is kept: a
      // message on a very long line costs no more than one on a short one.
      size_t c = (size_t)std::max(p.col - 1, 0);
      size_t from = std::min(c > VelcMessage::kWindow ? c - VelcMessage::kWindow : 0, end - start);
      size_t len = std::min(end - start - from, 2 * VelcMessage::kWindow);
      m.source_line = t.substr(start + from, len);
      m.source_from = from;
      m.source_more = from + len < end - start;
    }
  }
  list.push_back(m);
  if (!warn) errors++;
}

std::string VelcMessage::str() const {
  std::string s = file;
  if (line > 0) s += ":" + std::to_string(line) + ":" + std::to_string(col);
  s += warning ? ": warning: " : ": error: ";
  s += text;
  s += '\n';
  if (line > 0 && (!source_line.empty() || col > 1)) {
    // Very long lines are shown as a window around the column. source_line
    // starts at byte source_from of the line (the compiler keeps only the
    // window); a message made elsewhere may hold the whole line.
    size_t c = (size_t)std::max(col - 1, 0);
    size_t from = std::max(c > kWindow ? c - kWindow : 0, source_from);
    size_t rel = std::min(from - source_from, source_line.size());
    std::string shown = source_line.substr(rel, 2 * kWindow);
    std::string lead = from > 0 ? "..." : "";
    s += lead + shown;
    if (source_more || rel + 2 * kWindow < source_line.size()) s += "...";
    s += '\n';
    std::string caret(lead.size(), ' ');
    for (size_t k = from; k < c; k++) {
      size_t i = k - source_from;
      caret += (i < source_line.size() && source_line[i] == '\t') ? '\t' : ' ';
    }
    s += caret + "^\n";
  }
  return s;
}

int VelcResult::errors() const {
  int n = 0;
  for (auto& m : messages) n += !m.warning;
  return n;
}

std::string VelcResult::message_text() const {
  std::string s;
  for (auto& m : messages) s += m.str();
  return s;
}

namespace {

// Reads the whole file at once into text (sized by the file, so there is
// no second copy).
bool read_host_file(const std::string& path, std::string& text) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.clear();
  text.resize((size_t)st.st_size);
  in.read(text.data(), (std::streamsize)text.size());
  text.resize((size_t)in.gcount());
  // A file that grew since stat: the rest as well.
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, (size_t)in.gcount());
  return !in.bad();
}

std::string dir_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The same file reached by two paths counts once.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

struct Compilation {
  VelcOptions opt;
  Diags d;
  Arena arena;
  std::deque<std::string> texts;
  std::deque<std::string> strings;  // the string literals' bytes, which the syntax tree points into
  std::set<std::string> done;
  std::vector<std::string> reading;  // canonical paths of the files being read
  VelcResult r;
  DebugRecorder rec;
  DebugRecorder* recorder() { return opt.debug_info ? &rec : nullptr; }

  bool read(const std::string& path, std::string& text) {
    return opt.read_file ? opt.read_file(path, text) : read_host_file(path, text);
  }

  std::vector<Decl*> parse_file(const std::string& name, std::string&& text) {
    texts.push_back(std::move(text));
    int idx = (int)d.names.size();
    d.names.push_back(name);
    d.texts.push_back(&texts.back());
    r.files.push_back(name);
    Tokens toks(texts.back(), idx, d, strings, true);
    return parse(toks, idx, arena, d);
  }

  ImportLoader loader;
  void make_loader() {
    loader.load = [this](const std::string& imp, Pos at, std::vector<Decl*>& decls, bool& skip, std::string& err) {
      std::vector<std::string> tries;
      if (!imp.empty() && imp[0] == '/') tries.push_back(imp);
      else {
        tries.push_back(dir_of(d.names[at.file]) + imp);
        for (auto& dir : opt.include_dirs) tries.push_back(dir.empty() ? imp : dir + (dir.back() == '/' ? "" : "/") + imp);
      }
      for (auto& path : tries) {
        std::string t;
        if (!read(path, t)) continue;
        std::string key = opt.read_file ? path : canonical(path);
        if (std::find(reading.begin(), reading.end(), key) != reading.end()) {
          err = "import cycle: '" + imp + "' is still being read";
          return false;
        }
        if (done.count(key)) {
          skip = true;
          return true;
        }
        reading.push_back(key);
        decls = parse_file(path, std::move(t));
        return true;
      }
      err = "cannot find the import '" + imp + "' (looked beside " +
            (dir_of(d.names[at.file]).empty() ? std::string("the file") : dir_of(d.names[at.file])) +
            (opt.include_dirs.empty() ? std::string("") : ", in the -I directories and VELHDRS") + ")";
      return false;
    };
    loader.done = [this](Pos) {
      done.insert(reading.back());
      reading.pop_back();
    };
  }

  // The main file generated one top-level statement at a time, as it is
  // parsed, each statement's tree memory serving the next: a long file then
  // needs no more memory for its tree than its largest function. False as
  // soon as anything is wrong with the file: the caller then compiles it
  // again as a whole, which gives the messages in their usual order. The
  // text stays in texts.front() for that.
  bool run_streamed(const std::string& name, std::string&& text, const std::string& key, omasm_build::Program& prog) {
    reading.push_back(key);
    texts.push_back(std::move(text));
    d.names.push_back(name);
    d.texts.push_back(&texts.back());
    r.files.push_back(name);
    make_loader();
    std::vector<FnHead> heads = fn_heads(texts.back(), 0);
    Tokens toks(texts.back(), 0, d, strings, false);
    Generation gen(loader, opt, d, prog, heads, recorder());
    DeclParser parser(toks, 0, arena, d);
    std::vector<Decl*> decls;
    size_t fns = 0;
    while (parser.next(decls)) {
      for (Decl* dd : decls) {
        if (d.errors > 0 || d.too_many) return false;
        if (dd->kind == DK::Fn) {
          // The function the statement declares must be the one expected.
          if (fns >= heads.size() || heads[fns].name != dd->name || heads[fns].pos.line != dd->pos.line ||
              heads[fns].pos.col != dd->pos.col)
            return false;
          fns++;
        }
        gen.add(dd);
      }
      decls.clear();
      if (d.errors > 0 || d.too_many) return false;
      arena.reuse();
    }
    if (fns != heads.size() || d.errors > 0 || d.too_many) return false;
    gen.finish();
    return true;
  }

  // Whole-file compilation: the main file's tree, then the code.
  void run_whole(const std::string& name, std::string&& text, const std::string& key, omasm_build::Program& prog) {
    reading.push_back(key);
    std::vector<Decl*> main = parse_file(name, std::move(text));
    make_loader();
    if (!d.too_many) generate(main, loader, opt, d, prog, recorder());
  }

  // How a run ended: done (r holds the result), or to be done again, as a
  // whole or with far references, with the text handed back.
  enum class Outcome { Done, Whole, Far };

  // Compiles text (the main file, named name; key identifies it among the
  // files being read).
  Outcome run(const std::string& name, std::string& text, const std::string& key, bool stream) {
    omasm_build::Program prog;
    if (stream) {
      if (!run_streamed(name, std::move(text), key, prog)) {
        text = std::move(texts.front());
        return Outcome::Whole;
      }
    } else {
      run_whole(name, std::move(text), key, prog);
    }
    return assemble(prog, name, [&] { text = std::move(texts.front()); });
  }

  // The program of several main files, compiled as a whole. The files are
  // read again for a compilation with far references.
  Outcome run_files(const std::vector<std::string>& paths) {
    omasm_build::Program prog;
    std::vector<std::vector<Decl*>> mains;
    std::vector<int> ids;
    for (auto& path : paths) {
      std::string t;
      if (!read(path, t)) {
        VelcMessage m;
        m.file = "velc";
        m.text = "cannot read '" + path + "'";
        r.messages.push_back(m);
        return Outcome::Done;
      }
      std::string key = opt.read_file ? path : canonical(path);
      if (done.count(key)) continue;  // the same file named twice counts once
      done.insert(key);
      ids.push_back((int)d.names.size());
      mains.push_back(parse_file(path, std::move(t)));
      if (d.too_many) break;
    }
    make_loader();
    if (!d.too_many) generate_files(mains, ids, loader, opt, d, prog, recorder());
    return assemble(prog, paths[0], [] {});
  }

  // Sorts the messages and, when there are no errors, assembles the items.
  // hand_back returns the main text when the program must be made again.
  Outcome assemble(omasm_build::Program& prog, const std::string& name, const std::function<void()>& hand_back) {
    // The items hold all the assembler needs: the tree goes now, and its
    // memory serves the assembler.
    arena = Arena();
    r.messages = d.list;
    auto file_index = [&](const std::string& f) {
      return (size_t)(std::find(d.names.begin(), d.names.end(), f) - d.names.begin());
    };
    std::stable_sort(r.messages.begin(), r.messages.end(), [&](const VelcMessage& a, const VelcMessage& b) {
      size_t fa = file_index(a.file), fb = file_index(b.file);
      if (fa != fb) return fa < fb;
      if (a.line != b.line) return a.line < b.line;
      return a.col < b.col;
    });
    if (d.errors > 0 || d.too_many) return Outcome::Done;
    if (opt.asm_text) r.asm_text = "; generated by velc\n" + prog.text();
    std::vector<int32_t> mark_at;
    AsmResult ar = prog.assemble(name + ".oms", opt.debug_info ? &mark_at : nullptr);
    if (!ar.ok) {
      bool reach = false;
      for (auto& e : ar.errors) reach = reach || e.text.find("reach") != std::string::npos;
      if (reach && !opt.far_refs) {
        // Beyond the reach of code-relative addressing: made again with the
        // far references, which only a function's own size can defeat.
        hand_back();
        return Outcome::Far;
      }
      // One message for each function at fault, however many of its
      // instructions are.
      std::set<std::string> said;
      for (auto& e : ar.errors) {
        VelcMessage m = size_message(e, name);
        std::string key = m.file + ":" + std::to_string(m.line) + ":" + std::to_string(m.col) + (m.line ? "" : m.text);
        if (said.insert(key).second)
          r.messages.push_back(std::move(m));
      }
      return Outcome::Done;
    }
    for (auto& sec : ar.sections) r.sections.push_back(std::move(sec.words));
    if (opt.debug_info) r.debug = debug_table(std::move(rec), mark_at, d.names);
    r.ok = true;
    return Outcome::Done;
  }

  // A message for an assembler error in the generated code. With far
  // references only a function's own code can be beyond reach: the
  // message names the function, found from the notes of the text.
  // For each line of r.asm_text (made once needed): the function it belongs
  // to (an index in text_fns, -1 before the first) and the source line of
  // the last line note at or above it.
  std::vector<int> line_fn, line_src;
  std::vector<std::string> text_fns;
  void index_text() {
    const std::string& t = r.asm_text;
    int fn = -1, src = 0;
    for (size_t at = 0; at < t.size();) {
      size_t end = t.find('\n', at);
      if (end == std::string::npos) end = t.size();
      std::string_view l(t.data() + at, end - at);
      if (l.substr(0, 5) == "; fn ") {
        text_fns.emplace_back(l.substr(5));
        fn = (int)text_fns.size() - 1;
        src = 0;
      }
      size_t note = l.find("\t; line ");
      if (note != std::string::npos) src = atoi(std::string(l.substr(note + 9)).c_str());
      line_fn.push_back(fn);
      line_src.push_back(src);
      at = end + 1;
    }
  }

  VelcMessage size_message(const AsmMessage& e, const std::string& name) {
    VelcMessage m;
    m.file = name;
    bool reach = e.text.find("reach") != std::string::npos;
    if (!reach) {
      if (e.text.find("too large") != std::string::npos) m.text = "the program is too large: " + e.text;
      else m.text = "internal error in the generated code: " + e.str();
      return m;
    }
    std::string fn;
    int line = 0;
    if (line_fn.empty()) index_text();
    // The assembler counts the lines of the items' text, which r.asm_text
    // follows after its first line (the "generated by" comment).
    size_t k = (size_t)std::max(e.line, 0);
    if (k < line_fn.size() && line_fn[k] >= 0) {
      fn = text_fns[(size_t)line_fn[k]];
      line = line_src[k];
    }
    auto place = d.fn_places.find(fn);
    if (!fn.empty() && place != d.fn_places.end()) {
      Pos p = place->second;
      m.file = d.names[(size_t)p.file];
      m.line = p.line;
      m.col = p.col;
      m.text = "function '" + fn + "' is too large: its code" + (line ? " near line " + std::to_string(line) : "") +
               " is beyond the 32 KB that a jump or a string reaches within a function; split it";
      return m;
    }
    m.text = "the program is too large: the statics' set-up code is beyond the 32 KB that code-relative addressing reaches (" + e.text + ")";
    return m;
  }
};

// Compiles the main file's text: streamed first, and when that gives up,
// as a whole; a program beyond the reach of code-relative addressing once
// more with far references.
VelcResult compile_text(const std::string& name, std::string&& text, const std::string& key, const VelcOptions& opt) {
  VelcOptions o = opt;
  bool stream = !opt.whole_file;
  for (;;) {
    Compilation c;
    c.opt = o;
    switch (c.run(name, text, key, stream)) {
      case Compilation::Outcome::Done:
        if (!opt.asm_text) c.r.asm_text.clear();
        return std::move(c.r);
      case Compilation::Outcome::Whole: stream = false; break;
      case Compilation::Outcome::Far:
        o.far_refs = true;
        o.asm_text = true;  // the notes name the function of a message
        break;
    }
  }
}

// A program of several files: compiled as a whole, once more with far
// references when it needs them.
VelcResult compile_files(const std::vector<std::string>& paths, const VelcOptions& opt) {
  VelcOptions o = opt;
  for (;;) {
    Compilation c;
    c.opt = o;
    if (c.run_files(paths) == Compilation::Outcome::Done) {
      if (!opt.asm_text) c.r.asm_text.clear();
      return std::move(c.r);
    }
    o.far_refs = true;
    o.asm_text = true;
  }
}

}  // namespace

VelcResult velc_compile_files(const std::vector<std::string>& paths, const VelcOptions& opt) {
  if (paths.size() == 1) return velc_compile_file(paths[0], opt);
  if (paths.empty()) {
    VelcResult r;
    VelcMessage m;
    m.file = "velc";
    m.text = "no source file";
    r.messages.push_back(m);
    return r;
  }
  return compile_files(paths, opt);
}

VelcResult velc_compile_file(const std::string& path, const VelcOptions& opt) {
  std::string text;
  if (!(opt.read_file ? opt.read_file(path, text) : read_host_file(path, text))) {
    VelcResult r;
    VelcMessage m;
    m.file = "velc";
    m.text = "cannot read '" + path + "'";
    r.messages.push_back(m);
    return r;
  }
  return compile_text(path, std::move(text), canonical(path), opt);
}

VelcResult velc_compile_source(const std::string& text, const std::string& name, const VelcOptions& opt) {
  return compile_text(name, std::string(text), opt.read_file ? canonical(name) : name, opt);
}

}  // namespace velc
