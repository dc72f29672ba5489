// The report omdump prints for one dump file, as text or as JSON.
#include "tools/omdump/report.h"

#include <cstdio>
#include <map>
#include <set>

#include "inspect/dumpfile.h"

using namespace inspect;

namespace {

// Builds the report for one dump in a single pass, plain text and JSON side by side: the parts of
// dump_report add lines to Out.text and members to Out.fields, and only the end picks which form
// is returned. Later parts lean on earlier ones. The root node tells whether a task failed; that
// task's registers, if found, replace the last P and G as the start of the backtrace and the
// source of global names; and the allocator's block map feeds both the vector statistics and the
// small-vector slots. Words absent from the file are shown as missing where they are read with
// get.
const std::pair<int, const char*> rootfields[] = {
    {rtn_crntask, "rtn_crntask"},       {rtn_tallyv, "rtn_tallyv"},         {rtn_kbdch, "rtn_kbdch"},
    {rtn_kbdhold, "rtn_kbdhold"},       {rtn_timer, "rtn_timer"},           {rtn_memsize, "rtn_memsize"},
    {rtn_glob3, "rtn_glob3"},           {rtn_bootseg, "rtn_bootseg"},       {rtn_klibseg, "rtn_klibseg"},
    {rtn_blibseg, "rtn_blibseg"},       {rtn_vecstatsv, "rtn_vecstatsv"},   {rtn_vecstatsvupb, "rtn_vecstatsvupb"},
    {rtn_sigint, "rtn_sigint"},         {rtn_dumpflag, "rtn_dumpflag"},     {rtn_dumpcontext, "rtn_dumpcontext"},
    {rtn_lastp, "rtn_lastp"},           {rtn_lastg, "rtn_lastg"},           {rtn_lastst, "rtn_lastst"},
    {rtn_clockmins, "rtn_clockmins"},   {rtn_rootvar, "rtn_rootvar"},       {rtn_pathvar, "rtn_pathvar"},
    {rtn_hdrsvar, "rtn_hdrsvar"},       {rtn_scriptsvar, "rtn_scriptsvar"}, {rtn_boottrace, "rtn_boottrace"},
    {rtn_days, "rtn_days"},             {rtn_msecs, "rtn_msecs"},           {rtn_ticks, "rtn_ticks"},
    {rtn_hostmem, "rtn_hostmem"},       {rtn_hostmem + 1, "rtn_hostmem+1"}, {rtn_hostprf, "rtn_hostprf"},
    {rtn_hostprf + 1, "rtn_hostprf+1"},
};

// Code 4 is the one dump_report also acts on, by looking for the failed task's registers. Every
// value outside 1 to 5, zero and negatives included, gets the default text.
std::string context_text(word c) {
  switch (c) {
    case 1: return "second Control-C before the machine took the first";
    case 2: return "memory fault (SIGSEGV) in the host";
    case 3: return "the machine stopped with a non-zero result";
    case 4: return "a program started with run failed";
    case 5: return "the debugger's dump command";
    default: return "asked for by the machine program";
  }
}

// The order is the layout of a register block: name k belongs to the word at the block's address
// plus k. In the block at 11, PC (index 6) is word 17. The loop in dump_report counts to the same
// 9.
const char* const regnames[9] = {"A", "B", "C", "P", "G", "ST", "PC", "Count", "MW"};
const std::pair<word, const char*> regblocks[] = {
    {11, "boot"}, {31, "interrupted"}, {41, "interrupt routine"}};

// Both forms grow in step, so the parts of dump_report need not ask which one was requested.
struct Out {
  bool json;
  std::string text;   // the plain form
  std::vector<std::string> fields;  // JSON members
  void line(const std::string& s) { text += s + "\n"; }
  // Only the key is quoted here; v must already be valid JSON, such as a number, a json_str
  // result, an object or null.
  void member(const std::string& k, const std::string& v) { fields.push_back(json_str(k) + ": " + v); }
};

// The word at a as a JSON value, null when the file does not hold it; the plain form prints "?"
// for the same case.
std::string val(const MemView& m, int64_t a) {
  auto v = m.get(a);
  return v ? std::to_string(*v) : "null";
}

}  // namespace

// Returns true only for a complete dump. Without a header it sets err and leaves out untouched.
// With a damaged dump it fills out with what could be read, sets err and returns false, so a
// caller should show out even on failure.
bool dump_report(const std::string& file, const std::string& bytes, const ReportOptions& opt, std::string& out,
                 std::string& err) {
  DumpView m(bytes);
  if (!m.has_header()) {
    err = file + ": " + m.error();
    return false;
  }
  // Dereferenced without a test: opt.syms must point to an object even when no symbol file was
  // loaded.
  const Symbols& syms = *opt.syms;
  bool json = opt.json;
  long long wa = opt.wa, wb = opt.wb, da = opt.da, dn = opt.dn;

  Out o{json, {}, {}};
  o.line(file + ": words 0 to " + std::to_string(m.upb()) + ", " + std::to_string(m.records()) + " records" +
         (m.complete() ? "" : " read (damaged, see the end)"));
  o.member("file", json_str(file));
  o.member("upb", std::to_string(m.upb()));
  o.member("complete", m.complete() ? "true" : "false");
  o.member("error", m.complete() ? "null" : json_str(m.error()));

  word R = rootnode;
  // One probe, the word at rtn_ticks, decides for the whole root node. Every later read of a root
  // field with at depends on this flag.
  bool root = m.has(R + rtn_ticks);
  if (root) {
    word ctx = m.at(R + rtn_dumpcontext);
    o.line("context " + std::to_string(ctx) + ": " + context_text(ctx));
    o.line("dumped at " + stamp_text(m.at(R + rtn_days), m.at(R + rtn_msecs)) + " (machine clock)");
    o.line("dumped at " + stamp_text_utc(m.at(R + rtn_days), m.at(R + rtn_msecs), m.at(R + rtn_clockmins)) + " UTC");
    o.line("last P " + std::to_string(m.at(R + rtn_lastp)) + ", last G " + std::to_string(m.at(R + rtn_lastg)) +
           ", last ST " + std::to_string(m.at(R + rtn_lastst)));
    o.member("context", std::to_string(ctx));
    o.member("context_text", json_str(context_text(ctx)));
    o.member("date", json_str(stamp_text(m.at(R + rtn_days), m.at(R + rtn_msecs))));
    o.member("date_utc",
             json_str(stamp_text_utc(m.at(R + rtn_days), m.at(R + rtn_msecs), m.at(R + rtn_clockmins))));
    o.member("lastp", std::to_string(m.at(R + rtn_lastp)));
    o.member("lastg", std::to_string(m.at(R + rtn_lastg)));
    o.member("lastst", std::to_string(m.at(R + rtn_lastst)));
  } else {
    o.line("(the root node is not in the file)");
  }

  // With a failed program (context 4) the kernel names the program's task
  // in rtn_crntask while it dumps; the task's register block lies in its
  // control block (P and G in bytes, as in every register block), and its
  // frames on its own stack.
  word taskregs = 0;
  if (root && m.at(R + rtn_dumpcontext) == 4) {
    word tcb = m.at(R + rtn_crntask);
    // Accepts the task only if its address is positive and the MW word, the last of the nine
    // registers, is in the file. Otherwise taskregs stays 0, which below means "no failed task",
    // and the root node's last P and G are used.
    if (tcb > 0 && m.has(tcb + tcb_regs + r_mw)) taskregs = tcb + tcb_regs;
  }
  std::vector<std::pair<word, std::string>> blocks(std::begin(regblocks), std::end(regblocks));
  // Appended at the end so that the boot block stays first, which the JSON comma logic below
  // needs.
  if (taskregs) blocks.push_back({taskregs, "failed task"});

  // Register blocks.
  o.line("");
  o.line("register blocks:");
  {
    char b[256];
    // Has to be as wide as the "  %-24s" label column below, 26 characters, or the headings no
    // longer stand over their values.
    std::string hdr = "                          ";
    for (const char* r : regnames) {
      std::snprintf(b, sizeof b, " %11s", r);
      hdr += b;
    }
    o.line(hdr);
    std::string js = "{";
    for (auto& [at, name] : blocks) {
      std::string label = std::to_string(at);
      // Right-aligns the address to three places: 11 becomes " 11 boot". A task's address may be
      // longer, and the size test keeps the unsigned 3 - size from wrapping round to a huge count.
      label = std::string(label.size() < 3 ? 3 - label.size() : 0, ' ') + label + " " + name;
      std::snprintf(b, sizeof b, "  %-24s", label.c_str());
      std::string l = b;
      std::string jb;
      for (int k = 0; k < 9; k++) {
        auto v = m.get(at + k);
        // The temporary string lives until the end of the full expression, so its c_str() is still
        // valid while snprintf copies it.
        std::snprintf(b, sizeof b, " %11s", v ? std::to_string(*v).c_str() : "?");
        l += b;
        jb += (k ? ", " : "") + json_str(regnames[k]) + ": " + val(m, at + k);
      }
      o.line(l);
      // The comma is left out by address, not by position: the block at 11 must stay the first in
      // regblocks, or the JSON object comes out malformed.
      js += (at == 11 ? "" : ", ") + json_str(name) + ": {\"at\": " + std::to_string(at) + ", " + jb + "}";
    }
    o.member("registers", js + "}");
  }

  // Root node.
  if (root) {
    o.line("");
    o.line("root node (word 100):");
    std::string js = "{";
    bool first = true;
    for (auto& [fld, name] : rootfields) {
      word v = m.at(R + fld);
      char b[128];
      std::snprintf(b, sizeof b, "  %-18s %3d  %11d  %s", name, R + fld, v, hex8(v).c_str());
      std::string l = b;
      // Relies on rtn_rootvar to rtn_scriptsvar being a run of neighbouring offsets whose words
      // are addresses of strings. When str finds no string there, only the number is shown. The
      // JSON form has the number alone.
      if (fld >= rtn_rootvar && fld <= rtn_scriptsvar) {
        if (auto s = m.str(v)) l += "  \"" + escaped(*s) + "\"";
      }
      o.line(l);
      js += std::string(first ? "" : ", ") + json_str(name) + ": " + std::to_string(v);
      first = false;
    }
    o.member("rootnode", js + "}");
  }

  // Backtrace.
  std::vector<Section> secs = resident_sections(m);
  {
    // Other allocated blocks that hold a section (a program started with
    // run) name code through the global vector; their own tables are not
    // trusted for names, since a data vector may look like one.
    BlockMap all = block_map(m, opt.max_blocks);
    // Resident sections are already in secs with their entries; this set keeps the walk over the
    // blocks from adding them a second time without names.
    std::set<word> known;
    for (const Section& s : secs) known.insert(s.vec);
    for (const Block& b : all.blocks) {
      Section s;
      // The vector starts one word after the block's address, so a block at 1000 is tried as a
      // section at 1001. Free and damaged blocks are dropped before read_section looks at their
      // contents.
      if (b.free || !b.damage.empty() || known.count(b.h + 1) || !read_section(m, b.h + 1, s)) continue;
      s.entries.clear();
      secs.push_back(s);
    }
  }
  // Register blocks hold P and G as byte addresses, while the root node's last P and G are used as
  // word addresses, hence the division: a G of 8000 in the task's block is word 2000. With neither
  // source the value is 0.
  word lastg = taskregs ? m.at(taskregs + r_g) / 4 : root ? m.at(R + rtn_lastg) : 0;
  // secs has to be complete by this point, since both the global names and the debugging files are
  // matched against it.
  CodeNames names(m, lastg, syms, secs);
  DebugNames src;
  for (const DebugFile* f : opt.dbgs) src.bind(*f, m, secs);
  {
    o.line("");
    // Chosen by the same rule as lastg above; the two must agree, or the frames of one program
    // would be named through the globals of another.
    word lp = taskregs ? m.at(taskregs + r_p) / 4 : root ? m.at(R + rtn_lastp) : 0;
    o.line((taskregs ? "backtrace of the failed task (P " : "backtrace from the last P (") + std::to_string(lp) +
           "):");
    std::string js = "[";
    auto fr = frames(m, lp, 64);
    for (size_t i = 0; i < fr.size(); i++) {
      const Frame& x = fr[i];
      std::string fn = names.at_entry((uint32_t)x.entry);
      DebugNames::Where w = src.at((uint32_t)x.entry);
      // The debugging file's name wins only if its function begins exactly at the entry. With a
      // start of 4000, entry 4000 takes the name, while 4012 keeps whatever at_entry gave.
      if (!w.fn.empty() && w.fn_start == (uint32_t)x.entry) fn = w.fn;
      // The frame's place: the failing PC for the innermost frame of a
      // failed task, else the call the frame inside it returns to.
      std::string ln;
      // A return address points just past the call, so one byte less falls inside the call
      // instruction: a return to 205 looks up 204. Without the step back, the line shown could be
      // that of the next statement. Frame 0 has no inner frame and gets a line only from a failed
      // task's PC.
      if (i > 0) ln = src.line_text((uint32_t)fr[i - 1].ret - 1);
      else if (taskregs) ln = src.line_text((uint32_t)m.at(taskregs + r_pc));
      char b[512];
      // A very long name or path is cut to the size of b here. The JSON below is built from the
      // strings themselves and keeps them whole.
      std::snprintf(b, sizeof b, "  #%-2zu frame %7d  entry %8d %-14s return %8d  args %d %d %d%s", i, x.p, x.entry,
                    fn.empty() ? "" : ("(" + fn + ")").c_str(), x.ret, x.args[0], x.args[1], x.args[2],
                    ln.empty() ? "" : ("  at " + ln).c_str());
      o.line(b);
      js += std::string(i ? ", " : "") + "{\"frame\": " + std::to_string(x.p) + ", \"entry\": " +
            std::to_string(x.entry) + ", \"name\": " + json_str(fn) + ", \"line\": " + json_str(ln) +
            ", \"return\": " + std::to_string(x.ret) +
            ", \"args\": [" + std::to_string(x.args[0]) + ", " + std::to_string(x.args[1]) + ", " +
            std::to_string(x.args[2]) + "]}";
    }
    if (fr.empty()) o.line("  (no frame)");
    o.member("backtrace", js + "]");
  }

  // Blocks and the derived statistics.
  BlockMap bm = block_map(m, opt.max_blocks);
  {
    o.line("");
    o.line("allocator blocks:");
    o.line("     address       size  state  upb        task             trailer");
    std::string js = "[";
    std::map<word, long> stats;
    long used = 0, freew = 0, damaged = 0;
    for (size_t i = 0; i < bm.blocks.size(); i++) {
      const Block& b = bm.blocks[i];
      char l[256];
      // A free block's upb and trailer columns stay blank in the text, though the JSON still
      // carries the upb field.
      std::snprintf(l, sizeof l, "  %10d %10d  %-5s  %-9s  %-15s  %s", b.h, b.size, b.free ? "free" : "used",
                    b.free ? "" : std::to_string(b.upb).c_str(), escaped(b.task).c_str(),
                    b.free ? "" : (b.damage.empty() ? "ok" : ("DAMAGED (" + b.damage + ")").c_str()));
      o.line(l);
      js += std::string(i ? ", " : "") + "{\"address\": " + std::to_string(b.h) + ", \"size\": " +
            std::to_string(b.size) + ", \"used\": " + (b.free ? "false" : "true") + ", \"upb\": " +
            std::to_string(b.upb) + ", \"task\": " + json_str(b.task) + ", \"damage\": " +
            (b.damage.empty() ? "null" : json_str(b.damage)) + "}";
      if (b.free) {
        freew += b.size;
      } else {
        // A damaged block still counts towards the used words, but not towards the statistics,
        // which rest on its upb. Larger vectors share the last row: an upb of vecstatsvupb + 7 is
        // counted under vecstatsvupb, printed with a "+".
        used += b.size;
        if (!b.damage.empty()) damaged++;
        else stats[std::min<word>(b.upb, vecstatsvupb)]++;
      }
    }
    if (bm.capped) o.line("  ... (more blocks not shown)");
    if (!bm.broken.empty()) o.line("  chain broken: " + bm.broken);
    // The totals cover just the blocks listed, so after a cap or a broken chain they do not
    // describe the whole memory.
    o.line("  " + std::to_string(bm.blocks.size()) + " blocks, " + std::to_string(used) + " words used, " +
           std::to_string(freew) + " free, " + std::to_string(damaged) + " damaged");
    o.member("blocks", js + "]");
    o.member("chain_broken", bm.broken.empty() ? "null" : json_str(bm.broken));
    o.line("");
    o.line("vector statistics (derived from the intact block trailers, not read from the dump):");
    o.line("     upb   vectors");
    std::string sj = "{";
    bool first = true;
    // The map yields the upbs in ascending order, and sizes with no vector have no row. In the
    // JSON they become string keys, as object keys must be.
    for (auto& [u, n] : stats) {
      char l[64];
      std::snprintf(l, sizeof l, "  %6d%s %7ld", u, u == vecstatsvupb ? "+" : " ", n);
      o.line(l);
      sj += std::string(first ? "" : ", ") + json_str(std::to_string(u)) + ": " + std::to_string(n);
      first = false;
    }
    o.member("vecstats_derived", sj + "}");
  }

  // The library allocator's blocks of small vectors, slot by slot.
  {
    // Works from the allocator's map, so the words counted in this part already belong to blocks
    // listed above and must not be added to the used total.
    SlotMap sm = slot_map(m, bm);
    o.line("");
    o.line("small-vector blocks (the library allocator's, inside the blocks above):");
    o.line("     address       size   slot  slots   used   free  fresh  task             state");
    std::string js = "[";
    long vecs = 0, words = 0, damaged = 0;
    for (size_t i = 0; i < sm.blocks.size(); i++) {
      const SlotBlock& b = sm.blocks[i];
      // Damage hides the kept state in the text; the JSON gives the two separately.
      std::string state = !b.damage.empty() ? "DAMAGED (" + b.damage + ")" : b.kept ? "kept for a device" : "ok";
      char l[320];
      std::snprintf(l, sizeof l, "  %10d %10d %6d %6d %6d %6d %6d  %-15s  %s", b.h, b.size, b.slot, b.slots, b.used,
                    b.free, b.fresh, escaped(b.task).c_str(), state.c_str());
      o.line(l);
      js += std::string(i ? ", " : "") + "{\"address\": " + std::to_string(b.h) + ", \"size\": " +
            std::to_string(b.size) + ", \"slot\": " + std::to_string(b.slot) + ", \"slots\": " +
            std::to_string(b.slots) + ", \"used\": " + std::to_string(b.used) + ", \"free\": " +
            std::to_string(b.free) + ", \"fresh\": " + std::to_string(b.fresh) + ", \"task\": " +
            json_str(b.task) + ", \"kept\": " + (b.kept ? "true" : "false") + ", \"damage\": " +
            (b.damage.empty() ? "null" : json_str(b.damage)) + "}";
      vecs += b.used;
      // Counts whole slots, not the lengths asked for: 10 used slots of 6 words make 60. Damaged
      // blocks are included, unlike in the vector statistics.
      words += (long)b.used * b.slot;
      if (!b.damage.empty()) damaged++;
    }
    o.line("  " + std::to_string(sm.blocks.size()) + " blocks, " + std::to_string(vecs) + " vectors in use (" +
           std::to_string(words) + " words), " + std::to_string(sm.heaps) + " heaps, " + std::to_string(damaged) +
           " damaged");
    o.member("small_vector_blocks", js + "]");
    o.member("small_vector_heaps", std::to_string(sm.heaps));
  }

  if (opt.words) {
    o.line("");
    o.line("words " + std::to_string(wa) + " to " + std::to_string(wb) + ":");
    std::string js = "[";
    // Both ends are included, and a missing word still gets its entry, so 10 to 12 always gives
    // three JSON elements. The caller must ensure wa <= wb.
    for (long long a = wa; a <= wb; a++) {
      auto v = m.get(a);
      char l[96];
      if (v) std::snprintf(l, sizeof l, "  %10lld: %11d  %s", a, *v, hex8(*v).c_str());
      else std::snprintf(l, sizeof l, "  %10lld: (not in the file)", a);
      o.line(l);
      js += std::string(a == wa ? "" : ", ") + "{\"address\": " + std::to_string(a) + ", \"value\": " +
            (v ? std::to_string(*v) : "null") + "}";
    }
    o.member("words", js + "]");
  }
  if (opt.dis) {
    o.line("");
    o.line("code from byte address " + std::to_string(da) + ":");
    std::string t = disassemble(m, (uint32_t)da, (int)dn, UINT32_MAX, &syms, &names);
    o.text += t;
    std::string js = "[";
    uint32_t pc = (uint32_t)da;
    // Decodes again from da for the JSON, with syms but without names, so its text may differ from
    // the listing. Each step advances by the length of the instruction just decoded. One with a
    // negative op is still written, then ends the loop, so the array can be shorter than dn.
    for (long long k = 0; k < dn; k++) {
      Instr in = decode(m, pc, &syms);
      js += std::string(k ? ", " : "") + "{\"address\": " + std::to_string(pc) + ", \"text\": " + json_str(in.text) +
            "}";
      if (in.op < 0) break;
      pc += in.len;
    }
    o.member("dis", js + "]");
  }

  if (json) {
    std::string s = "{\n";
    // No comma after the last member, because JSON does not allow a trailing one.
    for (size_t i = 0; i < o.fields.size(); i++) s += "  " + o.fields[i] + (i + 1 < o.fields.size() ? ",\n" : "\n");
    s += "}\n";
    out = s;
  } else {
    out = o.text;
  }
  // Tested only after out is filled, so the readable part of a damaged dump reaches the caller
  // together with the error.
  if (!m.complete()) {
    err = file + ": " + m.error();
    return false;
  }
  return true;
}

