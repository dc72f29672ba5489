// Results: the sections, the exports and the listing.
#include "tools/asm/asm.h"

namespace omasm_impl {

// Reads b without a bounds check, so from + n must not pass its end. The separator goes before
// each byte but the first: bytes 1, 10 and 255 give "01 0A FF", and n = 0 gives an empty string.
auto Asm::hexbytes(const std::vector<uint8_t>& b, uint32_t from, uint32_t n) -> std::string {
  std::string s;
  char buf[4];
  for (uint32_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "%02X", b[from + i]);
    if (i) s += ' ';
    s += buf;
  }
  return s;
}

// Goes through the source lines in the order of seqs, puts beside each the bytes it emitted, then
// adds a summary of each section. It reads the bytes and label addresses that run_passes() leaves
// behind, so finish() calls it last and only when there are no errors.
auto Asm::listing() -> std::string {
  std::string out;
  // Holds pointers into emits, which must not change while the listing is built.
  std::map<int, std::vector<const Emit*>> byseq;
  for (auto& e : emits) byseq[e.seq].push_back(&e);
  int lastfile = -1, lastsect = -1;
  char buf[128];
  for (int q = 0; q < (int)seqs.size(); q++) {
    auto [f, ln] = seqs[q];
    if (f != lastfile) {
      out += "; file " + files[f] + "\n";
      lastfile = f;
    }
    // Line numbers count from 1, the stored lines from 0.
    const std::string& text = file_lines[f][ln - 1];
    auto it = byseq.find(q);
    bool printed = false;
    if (it != byseq.end()) {
      for (const Emit* e : it->second) {
        if (e->sect != lastsect) {
          const Sect& s = sects[e->sect];
          out += "; section " + std::to_string(e->sect + 1) + (s.name.empty() ? "" : " " + s.name) + "\n";
          lastsect = e->sect;
        }
        const auto& b = outs[e->sect].bytes;
        uint32_t n = e->n;
        // Eight bytes a row: n = 20 gives rows of 8, 8 and 4. The max gives an emission of no
        // bytes one row too, for its address and source text.
        for (uint32_t i = 0; i < std::max<uint32_t>(n, 1); i += 8) {
          // With n = 40 the rows at 0 and 8 are shown and the third gives the size; n = 32 is
          // still shown in full.
          if (i == 16 && n > 32) {  // long runs: the first rows and the size
            std::snprintf(buf, sizeof buf, "%06X  ... (%u bytes in all)\n", e->addr + i, n);
            out += buf;
            break;
          }
          uint32_t k = std::min<uint32_t>(8, n - std::min(n, i));
          std::snprintf(buf, sizeof buf, "%06X  %-24s", e->addr + i, hexbytes(b, e->addr + i, k).c_str());
          out += buf;
          // A note takes the place of the source text and leaves printed false, so the text goes
          // to a later emission of the line or to a row of its own below.
          if (i == 0 && !e->note.empty()) out += "        ; (" + e->note + ")";
          else if (i == 0 && !printed) {
            std::snprintf(buf, sizeof buf, "%6d  ", ln);
            // Appended rather than formatted through buf, which would cut a long source line
            // short.
            out += buf + text;
            printed = true;
          }
          out += "\n";
        }
      }
    }
    if (!printed) {
      // 32 blanks stand for the address (6), the gap (2) and the byte column (24), so the line
      // numbers stay aligned.
      std::snprintf(buf, sizeof buf, "%32s%6d  ", "", ln);
      out += buf + text + "\n";
    }
  }
  for (size_t s = 0; s < sects.size(); s++) {
    const SectOut& o = outs[s];
    out += "\n; section " + std::to_string(s + 1) + (sects[s].name.empty() ? "" : " " + sects[s].name) + ": " +
           std::to_string(o.bytes.size() / 4) + " words, code and data to " + std::to_string(o.content_end) + "\n";
    for (auto& e : o.exports) {
      std::snprintf(buf, sizeof buf, ";   global %lld -> %06X\n", (long long)e.g, e.off);
      out += buf;
    }
    std::snprintf(buf, sizeof buf, ";   highest global %lld\n", (long long)o.highest);
    out += buf;
    std::vector<std::pair<int64_t, std::string>> labs;
    const Sect& sc = sects[s];
    for (size_t k = 0; k < sc.labs.size(); k++)
      if (!sc.labs[k].hidden && k < sc.lab_names.size()) labs.push_back({sc.labs[k].cur, sc.lab_names[k]});
    // Sorts by address, then by name where labels share an address.
    std::sort(labs.begin(), labs.end());
    for (auto& [a, n] : labs) {
      std::snprintf(buf, sizeof buf, ";   %06llX  %s\n", (long long)a, n.c_str());
      out += buf;
    }
  }
  return out;
}

// Errors of parsing and layout are reported together. Sections and listing are returned only when
// there are none, but the definitions that evaluate are returned either way.
auto Asm::finish() -> AsmResult {
  AsmResult r;
  r.files = files;
  // Drop an implicit first section that holds nothing.
  if (!sects.empty() && sects.back().implicit && sects.back().items.empty() && sects.back().labs.empty())
    sects.pop_back();
  frozen = true;
  // Added only when there is no other error, so that a source whose mistakes left it without
  // sections reports just those.
  if (sects.empty() && perrs.empty()) {
    Pos p;
    p.file = 0;
    p.line = 1;
    p.col = 1;
    perrs.push_back({p, "nothing to assemble: no section holds code or data"});
  }
  // Checked once all definitions are known, so a definition that comes after the label of the same
  // name is found as well.
  for (auto& s : sects) {
    for (size_t k = 0; k < s.lab_names.size(); k++) {  // (a built section has no names)
      const Lab& l = s.labs[k];
      const std::string& n = s.lab_names[k];
      auto d = defs.find(n);
      if (!l.hidden && d != defs.end())
        err(s.lab_pos[k], "label " + quote(n) + " has the name of a " + (d->second.global ? "global" : "constant") +
                       " defined at " + where(d->second.pos));
    }
  }
  run_passes();
  std::vector<std::pair<Pos, std::string>> all = perrs;
  all.insert(all.end(), lerrs.begin(), lerrs.end());
  // The sort is stable: at equal seq and column, parsing errors stay ahead of layout errors.
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) {
    if (x.first.seq != y.first.seq) return x.first.seq < y.first.seq;
    return x.first.col < y.first.col;
  });
  std::set<std::string> dedup;
  for (auto& [p, m] : all) {
    AsmMessage e;
    e.file = p.file >= 0 ? files[p.file] : "?";
    e.line = p.line;
    e.col = p.col;
    e.text = m;
    // The key includes file, line and column, so the same text at another place is kept.
    if (!dedup.insert(e.str()).second) continue;
    r.errors.push_back(e);
  }
  r.ok = r.errors.empty();
  for (size_t s = 0; s < sects.size() && r.ok; s++) {
    AsmSection as;
    as.name = sects[s].name;
    const auto& b = outs[s].bytes;
    as.words.resize(b.size() / 4);
    // Little-endian: bytes 78 56 34 12 become 0x12345678. The casts come before the shifts because
    // a byte of 80 or more shifted by 24 would not fit a signed int.
    for (size_t i = 0; i < as.words.size(); i++)
      as.words[i] = (uint32_t)b[4 * i] | (uint32_t)b[4 * i + 1] << 8 | (uint32_t)b[4 * i + 2] << 16 |
                    (uint32_t)b[4 * i + 3] << 24;
    const Sect& sc = sects[s];
    // lab_names is indexed directly, so keep_label_names may be set only when each visible label
    // has a name.
    for (size_t k = 0; k < sc.labs.size() && keep_label_names; k++)
      if (!sc.labs[k].hidden) as.labels[sc.lab_names[k]] = (uint32_t)sc.labs[k].cur;
    r.sections.push_back(std::move(as));
  }
  if (!r.ok) r.sections.clear();
  // Values of the definitions, for tools and tests.
  for (auto& [n, d] : defs) {
    Val v;
    Ctx c;
    c.sect = d.section;
    quiet++;
    bool ok = eval(d.e, c, v);
    quiet--;
    // r.errors is already complete here, so a definition that does not evaluate is left out of the
    // maps without adding a message.
    if (!ok) continue;
    (d.global ? r.globals : r.constants)[n] = v.v;
  }
  if (opt.listing && r.ok) r.listing = listing();
  return r;
}

}  // namespace omasm_impl
