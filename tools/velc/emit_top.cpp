// The generator's top level: each file's declarations in order (imports,
// globals, constants, statics with their data, functions), and the end of
// the section (the statics' fix-up routine, the data, the entries).
#include "tools/velc/emit.h"

namespace velc {

namespace {

// Turns parsed declarations into symbols, code and data for one section. The entry points at the
// end build a Generator, declare a file's functions first and then hand its declarations in order
// to process_decl, which goes through process again for an import. Symbols sit in the shared table
// top, while a FileNames records the names its own file declared; comparing the two tells a clash
// from a harmless repeat or an export. Code, data, strings and fix-ups gather in sec until finish,
// which must come last, moves them into the program.
bool is_resident_header(const std::string& name) {
  size_t slash = name.rfind('/');
  return name.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "resident.velh") == 0;
}

}  // namespace

// ---- top level ----
Sym* Generator::declare_top(SymK k, const std::string& n, Pos p, std::map<std::string, Pos>& file_names) {
  // Only a clash inside this file is caught here, so callers first deal with names that came from
  // elsewhere. The new symbol is not yet in top.map: the caller fills it in and stores it there.
  auto fit = file_names.find(n);
  auto it = top.map.find(n);
  if (fit != file_names.end()) {
    Sym* old = it != top.map.end() ? it->second : nullptr;
    // A function and a global may share a name, since that is how a function is exported.
    bool export_pair = old && ((old->kind == SymK::Global && k == SymK::Fn) || (old->kind == SymK::Fn && k == SymK::Global));
    if (!export_pair) {
      // Functions are declared first; the message goes to the later one.
      Pos a = fit->second, b = p;
      if (a.line > b.line || (a.line == b.line && a.col > b.col)) std::swap(a, b);
      d.error(b, "'" + n + "' is already declared at the top level of this file (at " + where(a) + ")");
      return nullptr;
    }
  }
  file_names[n] = p;
  Sym* s = top.make(k, n, p);
  return s;
}

void Generator::define_global(Decl* dd, std::map<std::string, Pos>& names) {
  bool ok;
  uint32_t v = const_value(dd->value, ok, d);
  if (!ok) return;
  int32_t g = (int32_t)v;
  // The signed view turns 0xFFFFFFFF into -1, so it is refused and shown as the user would write
  // it.
  if (g < 0 || g > 65535) {
    d.error(dd->value->pos, "global number " + std::to_string(g) + " out of range 0..65535");
    return;
  }
  // The limit is looked up at this moment, so it binds only the globals that come after GLOBAL_MAX
  // is declared.
  auto mx = top.map.find("GLOBAL_MAX");
  if (mx != top.map.end() && mx->second->kind == SymK::Const && (uint32_t)g > mx->second->value) {
    d.error(dd->value->pos, "global number " + std::to_string(g) + " is above GLOBAL_MAX (" +
                                std::to_string((int32_t)mx->second->value) + ")");
    return;
  }
  auto it = top.map.find(dd->name);
  // The name is in the table but not among this file's names, so another file brought it in.
  if (it != top.map.end() && names.find(dd->name) == names.end()) {
    Sym* old = it->second;
    // Repeating a global with the same number is harmless: the old symbol stays and the name now
    // counts as this file's too.
    if (old->kind == SymK::Global && old->global == g) {
      names[dd->name] = dd->pos;
      return;
    }
    if (old->kind == SymK::Fn && old->global < 0) {  // a function exported by a later global
      names[dd->name] = dd->pos;
      export_fn(old, g);
      return;
    }
    d.error(dd->pos, "'" + dd->name + "' is already declared (at " + where(old->pos) + ")");
    return;
  }
  // After export_fn the table holds a Global under this name, so a second global of that name
  // misses this test and declare_top reports it.
  if (it != top.map.end() && it->second->kind == SymK::Fn) {  // same file, function first
    names[dd->name] = dd->pos;
    export_fn(it->second, g);
    return;
  }
  Sym* s = declare_top(SymK::Global, dd->name, dd->pos, names);
  if (!s) return;
  s->global = g;
  top.map[dd->name] = s;
}

// A function whose name is a global: the function's calls and reads go
// through the global, which the segment's table sets to the entry.
void Generator::export_fn(Sym* f, int g) {
  // The function's own symbol keeps the number as well, because fsyms still points to it when its
  // body is generated.
  f->global = g;
  sec.exports.push_back({g, f->label});
  note_global(g);
  // The non-empty label is what tells an exported function from a plain global; static_item,
  // declare_fns and end_file test for it.
  Sym* gs = top.make(SymK::Global, f->name, f->pos);
  gs->global = g;
  gs->label = f->label;
  top.map[f->name] = gs;
}

// A static initialiser: a constant, a string or a function's entry. The
// latter two are fixed when the program first runs.
int64_t Generator::static_item(Expr* e, Sym* vec, int index, bool& fix) {
  // Returns the word to place in the data now. For a string or an entry that is 0, and the fix-up
  // code written here stores the real value later.
  if (e->kind == EK::Str) {
    fix = true;
    int sl = prog.new_label('D', (uint32_t)sec.n_data_strings++);
    // Strings go to a separate list because the static's label is already placed in sec.data: a
    // string put there would come between the label and its words.
    sec.data_strings.label(sl);
    sec.data_strings.string(std::string(e->text));
    // The order matters: this loads the value, and fixup_store then loads the vector's address on
    // top of it before storing.
    fixup_ref(op_LLL, sl);
    fixup_store(vec, index);
    return 0;
  }
  if (e->kind == EK::Name) {
    Sym* s = e->sym;
    // An exported function appears as a Global with a label. A global without one falls through to
    // const_value.
    if (s && (s->kind == SymK::Fn || (s->kind == SymK::Global && !s->label.empty()))) {
      fix = true;
      fixup_ref(op_LF, labof(s));
      fixup_store(vec, index);
      return 0;
    }
    if (s && (s->kind == SymK::StaticVec || s->kind == SymK::Static || s->kind == SymK::LocalVec)) {
      d.error(e->pos, "'" + std::string(e->text) + "' is a static whose address is known only when the segment is loaded: it cannot start another static");
      return 0;
    }
  }
  bool ok;
  uint32_t v = const_value(e, ok, d);
  // Going through int32_t keeps the sign, so 0xFFFFFFFF becomes -1 and not 4294967295.
  return (int64_t)(int32_t)v;
}

// An address for the fix-up routine; with far references it is reached
// from the flag word that follows the routine.
void Generator::fixup_ref(int op, int lab) {
  if (!opt.far_refs) return sec.fixup_code.op_label(op, lab);
  // This is the same named label that finish places on the flag word, so both must use the same
  // spelling.
  int an = prog.named_label("X_fixed");
  sec.fixup_code.op_label(op, an);
  sec.fixup_code.op_distance(op_AW, lab, an, op != op_LF);
}

// Stores A (loaded just before) in word index of the static vector.
void Generator::fixup_store(Sym* vec, int index) {
  // Without this mark finish would leave the routine out and the words would stay 0.
  sec.any_fixups = true;
  fixup_ref(op_LLL, labof(vec));
  // Words 1 to 3 have a short store. Word 0 needs only ST, and word 5 becomes AH 5 followed by ST.
  if (index >= 1 && index <= 3) sec.fixup_code.op(FAM("ST", index));
  else {
    if (index > 0) sec.fixup_code.op(op_AH, index);
    sec.fixup_code.op(op_ST);
  }
}

// Functions may be called before their definition in the same file: they
// are all declared before anything of the file is generated.
void Generator::declare_fns(const std::vector<FnHead>& fns, FileNames& file) {
  auto& names = file.names;
  for (const FnHead& h : fns) {
    // A place is taken before any check, so fsyms keeps one slot per function even after an error;
    // process_decl pairs bodies with symbols by position alone.
    file.fsyms.push_back(nullptr);
    auto it = top.map.find(h.name);
    // An empty label means that no function has claimed this global yet.
    if (it != top.map.end() && names.find(h.name) == names.end() && it->second->kind == SymK::Global &&
        it->second->label.empty()) {
      // Exported through a global declared earlier (usually in a header).
      names[h.name] = h.pos;
      Sym* f = top.make(SymK::Fn, h.name, h.pos);
      f->label = "F_" + h.name;
      // With 'global f = 7' in a header, function f gets label F_f and the export (7, F_f), and
      // the table's f becomes a labelled global.
      export_fn(f, it->second->global);
      file.fsyms.back() = f;
      continue;
    }
    if (it != top.map.end() && names.find(h.name) == names.end()) {
      d.error(h.pos, "'" + h.name + "' is already declared (at " + where(it->second->pos) + ")");
      continue;
    }
    Sym* f = declare_top(SymK::Fn, h.name, h.pos, names);
    if (!f) continue;
    f->label = "F_" + h.name;
    top.map[h.name] = f;
    file.fsyms.back() = f;
  }
}

void Generator::process(const std::vector<Decl*>& decls, int depth) {
  // A fresh FileNames for each file makes an importer's names count as foreign inside the imported
  // file.
  FileNames file;
  std::vector<FnHead> fns;
  for (Decl* dd : decls)
    if (dd->kind == DK::Fn) fns.push_back({dd->name, dd->pos});
  declare_fns(fns, file);
  for (size_t k = 0; k < decls.size() && !d.too_many; k++) process_decl(decls[k], file, depth);
}

void Generator::process_decl(Decl* dd, FileNames& file, int depth) {
  auto& names = file.names;
  // A declaration's own expressions mean the names declared before it.
  resolver.bind_top(dd->value);
  // static_item reads the symbol bound here, so this must come before the switch.
  for (Expr* e : dd->items) resolver.bind_top(e);
  {
    switch (dd->kind) {
      case DK::Import: {
        if (depth >= kMaxImportDepth) {
          d.error(dd->pos, "imports nested too deeply (more than " + std::to_string(kMaxImportDepth) + ")");
          break;
        }
        std::vector<Decl*> sub;
        bool skip = false;
        std::string err;
        if (!imports.load(dd->name, dd->pos, sub, skip, err)) {
          d.error(dd->pos, err);
          break;
        }
        // This comes before the skip test, so the header counts as read even when the loader says
        // to skip it.
        if (is_resident_header(dd->name) && !sec.resident_read) {
          sec.resident_read = true;
          if (sec.unchecked_fns > 0 && opt.stack_check_global < 0 && opt.resident_stack_check >= 0) {
            // Inside a nested import the warning points at the main file's own import line, kept
            // in top_import.
            d.warning(depth == 0 ? dd->pos : sec.top_import, "the functions before this import are built without the stack check");
            sec.unchecked_fns = 0;
          }
        }
        // A skipped import gets neither process nor imports.done; done is called only after the
        // declarations have been worked through.
        if (skip) break;
        if (depth == 0) sec.top_import = dd->pos;
        process(sub, depth + 1);
        imports.done(dd->pos);
        break;
      }
      case DK::Global: define_global(dd, names); break;
      case DK::Const: {
        bool ok;
        uint32_t v = const_value(dd->value, ok, d);
        auto it = top.map.find(dd->name);
        // Two files may declare the same constant as long as the values agree; a different value
        // is an error below.
        if (it != top.map.end() && names.find(dd->name) == names.end() && it->second->kind == SymK::Const &&
            ok && it->second->value == v) {
          names[dd->name] = dd->pos;
          break;
        }
        if (it != top.map.end() && names.find(dd->name) == names.end()) {
          d.error(dd->pos, "'" + dd->name + "' is already declared (at " + where(it->second->pos) + ")");
          break;
        }
        // The name is declared even when its value failed, so later uses do not also complain that
        // it is undeclared.
        Sym* s = declare_top(SymK::Const, dd->name, dd->pos, names);
        if (!s) break;
        s->value = v;
        top.map[dd->name] = s;
        break;
      }
      case DK::Static:
      case DK::StaticVec:
      case DK::StaticBuf: {
        Sym* s = nullptr;
        // A static declared ahead by predeclare_static already has its symbol. A null one has had
        // its error reported, so it is passed over silently.
        if (auto pre = predeclared.find(dd); pre != predeclared.end()) {
          s = pre->second;
          if (!s) break;
        } else {
          auto it = top.map.find(dd->name);
          if (it != top.map.end() && names.find(dd->name) == names.end()) {
            d.error(dd->pos, "'" + dd->name + "' is already declared (at " + where(it->second->pos) + ")");
            break;
          }
          s = declare_top(dd->kind == DK::Static ? SymK::Static : SymK::StaticVec, dd->name, dd->pos, names);
          if (!s) break;
          s->label = static_label(dd->name);
        }
        // Aligning first puts the label on the word itself and not on the padding before it.
        sec.data.align(4);
        sec.data.label(labof(s));
        bool fix = false;
        if (dd->kind == DK::Static) {
          sec.data.words({dd->value ? static_item(dd->value, s, 0, fix) : 0});
        } else if (dd->kind == DK::StaticVec) {
          if (dd->items.empty()) d.error(dd->pos, "a static vector needs at least one word");
          std::vector<int64_t> words;
          for (size_t j = 0; j < dd->items.size(); j++) words.push_back(static_item(dd->items[j], s, (int)j, fix));
          // After the error one zero word still stands behind the label.
          if (dd->items.empty()) words.push_back(0);
          sec.data.words(words);
        } else {
          bool ok;
          uint32_t n = const_value(dd->value, ok, d);
          // Zero and negative counts fail the signed test and large ones the unsigned test. Going
          // on with 1 word lets later errors be found in the same run.
          if (ok && ((int32_t)n < 1 || n > 1u << 20)) {
            d.error(dd->value->pos, "a static vector takes 1 to 1048576 words, not " + std::to_string((int32_t)n));
            n = 1;
          }
          if (!ok) n = 1;
          // The largest size, 1048576 words, reserves 4194304 bytes.
          sec.data.space((int64_t)(4 * (uint64_t)n));
        }
        s->fixups = fix;
        top.map[dd->name] = s;
        break;
      }
      case DK::Fn: {
        // The index moves on before the null test, so a function that failed to declare does not
        // shift the symbols of those after it.
        Sym* f = file.fsyms[file.next_fn++];
        if (!f) break;
        gen_function(dd, f);
        break;
      }
    }
  }
}

// An exported static of a program of several files, declared before any
// file is made so that every file may name it.
void Generator::predeclare_static(Decl* dd, FileNames& file) {
  // The null entry stays if anything below fails, and tells process_decl to leave this static out.
  predeclared[dd] = nullptr;
  if (Sym* old = top.find(dd->name)) {
    // Functions of all files are declared before this runs, so the clash may be with a function as
    // well as with another file's static.
    bool both = (old->kind == SymK::Static || old->kind == SymK::StaticVec) && old->exported;
    d.error(dd->pos, "'" + dd->name + "' is " + (both ? "exported by another file too" : "already declared") + " (at " +
                         where(old->pos) + ")");
    return;
  }
  Sym* s = declare_top(dd->kind == DK::Static ? SymK::Static : SymK::StaticVec, dd->name, dd->pos, file.names);
  if (!s) return;
  s->label = static_label(dd->name);
  s->exported = true;
  top.map[dd->name] = s;
  predeclared[dd] = s;
}

// The end of a main file of several: its own names other than functions,
// their exports and exported statics are not seen by the files after it.
void Generator::end_file(const FileNames& file, int id) {
  for (auto& [n, p] : file.names) {
    auto it = top.map.find(n);
    if (it == top.map.end()) continue;
    Sym* s = it->second;
    // A name can be listed here although its symbol came from a header, as when a global is
    // repeated with the same number. Its position lies in another file, so it stays.
    if (s->pos.file != id || s->kind == SymK::Fn || s->exported) continue;
    if (s->kind == SymK::Global && !s->label.empty()) continue;  // a function's export
    top.map.erase(it);
  }
}

void Generator::finish() {
  // A program with a start function is meant for run, which calls global 2
  // (not said beside errors, which may be why it is not).
  if (Sym* st = top.find("start"); d.errors == 0 && st && !st->label.empty() && (st->kind == SymK::Fn || st->kind == SymK::Global) &&
                                    st->global != kStartGlobal)
    d.warning(st->pos, st->global < 0 ? "function 'start' is not exported as global " + std::to_string(kStartGlobal) +
                                            ", so run finds no start entry: import \"resident.velh\" or declare 'global start = " +
                                            std::to_string(kStartGlobal) + ";'"
                                      : "function 'start' is exported as global " + std::to_string(st->global) +
                                            ", not " + std::to_string(kStartGlobal) + ", so run finds no start entry");
  prog.section = "vel";
  prog.code.append(std::move(sec.out));
  // The routine is written only when some static needs it.
  if (sec.any_fixups) {
    if (notes) prog.code.note("sets the statics that hold strings and entries, once", true);
    Code& c = prog.code;
    int fixed = prog.named_label("X_fixed");
    c.label(prog.named_label("X_fixup"));
    c.append(std::move(sec.fixup_code));
    // The flag becomes -1 after all the stores, so a non-zero flag means that the waiting words
    // are filled in.
    c.op(op_LM1);
    c.op_label(op_SL, fixed);
    c.op(op_RTN);
    c.align(4);
    c.label(fixed);
    // The flag starts at 0, meaning not yet fixed.
    c.words({0});
  }
  prog.code.append(std::move(sec.data));
  prog.code.append(std::move(sec.data_strings));
  // Entries come out by rising global number, whatever order they were declared in.
  std::sort(sec.exports.begin(), sec.exports.end());
  for (auto& e : sec.exports) prog.code.entry(e.first, prog.named_label(e.second));
  if (sec.max_global > 0) prog.code.maxglobal(sec.max_global);
}

void generate(const std::vector<Decl*>& main, ImportLoader& imports, const VelcOptions& opt, Diags& d,
              omasm_build::Program& prog, DebugRecorder* rec) {
  Generator g{imports, opt, d, prog, rec};
  g.process(main, 0);
  g.finish();
}

void generate_files(const std::vector<std::vector<Decl*>>& mains, const std::vector<int>& ids, ImportLoader& imports,
                    const VelcOptions& opt, Diags& d, omasm_build::Program& prog, DebugRecorder* rec) {
  Generator g{imports, opt, d, prog, rec};
  // The name lists outlive the passes below: functions of all files first, then exported statics,
  // then the bodies, so a body may name a function or exported static of a later file.
  std::vector<FileNames> files(mains.size());
  for (size_t k = 0; k < mains.size(); k++) {
    std::vector<FnHead> fns;
    for (Decl* dd : mains[k])
      if (dd->kind == DK::Fn) fns.push_back({dd->name, dd->pos});
    g.declare_fns(fns, files[k]);
  }
  for (size_t k = 0; k < mains.size(); k++) {
    g.main_file = (int)k;
    for (Decl* dd : mains[k])
      if (dd->exported) g.predeclare_static(dd, files[k]);
  }
  for (size_t k = 0; k < mains.size() && !d.too_many; k++) {
    g.main_file = (int)k;
    for (Decl* dd : mains[k]) {
      if (d.too_many) break;
      // process is not used here, since it would declare the functions a second time.
      g.process_decl(dd, files[k], 0);
    }
    // Forgetting the file's private names lets the next file use them again.
    g.end_file(files[k], ids[k]);
  }
  g.finish();
}

// Holds the generator and a single FileNames between calls, so declarations can arrive one at a
// time as one main file.
struct Generation::Impl {
  Generator g;
  FileNames file;
  Impl(ImportLoader& i, const VelcOptions& o, Diags& d, omasm_build::Program& p, DebugRecorder* rec)
      : g{i, o, d, p, rec} {}
};

Generation::Generation(ImportLoader& imports, const VelcOptions& opt, Diags& d, omasm_build::Program& prog,
                       const std::vector<FnHead>& fns, DebugRecorder* rec)
    : impl_(std::make_unique<Impl>(imports, opt, d, prog, rec)) {
  // The heads must be in the order in which add will receive the functions, since each body takes
  // the next symbol in turn.
  impl_->g.declare_fns(fns, impl_->file);
}

Generation::~Generation() = default;

void Generation::add(Decl* decl) { impl_->g.process_decl(decl, impl_->file, 0); }

// Call this after the last add: it moves the gathered code and data out of the generator.
void Generation::finish() { impl_->g.finish(); }

}  // namespace velc
