/*
 * Keeps a map from section vectors to segment names, which the load and unload hooks maintain once
 * sections_follow has installed them. Queries check each entry against machine memory and drop
 * those that no longer read as sections, so a query can itself advance the generation.
 */
#include <map>

#include "debugger/state.h"
#include "runtime/segwatch.h"

namespace vdb {

void (*section_unloading)(word vec, const std::string& name) = nullptr;

namespace {

// The sections loaded and not yet unloaded: vector -> segment name.
struct Loaded {
  std::map<word, std::string> sections;
  unsigned gen = 0;
  void reset() {
    sections.clear();
    // Counts on instead of returning to 0, so a generation saved before the reset differs
    // afterwards.
    gen++;
  }
};
Loaded loaded_now;

void loaded(word seg, const char* name) {
  int n = 0;
  // W[s] links to the next section and 0 ends the chain; the count bounds a chain that loops.
  for (word s = seg; s > 0 && s < memupb && n < 100000; s = W[s], n++) loaded_now.sections[s] = name;
  loaded_now.gen++;
}

void unloading(word s) {
  auto it = loaded_now.sections.find(s);
  if (it == loaded_now.sections.end()) return;
  // Must precede the erase: the name is passed by reference into the map entry.
  if (section_unloading) section_unloading(s, it->second);
  loaded_now.sections.erase(it);
  loaded_now.gen++;
}

}  // namespace

unsigned sections_generation() { return loaded_now.gen; }

void sections_follow() {
  loaded_now.reset();
  seg_load_hook = loaded;
  seg_unload_hook = unloading;
}

std::vector<LoadedSection> loaded_sections() {
  std::vector<LoadedSection> out;
  inspect::DenseView m(W, memupb, (int64_t)memupb + 1);
  auto& sections = loaded_now.sections;
  for (auto it = sections.begin(); it != sections.end();) {
    inspect::Section s;
    if (!inspect::read_section(m, it->first, s)) {
      it = sections.erase(it);  // freed or overwritten without unloadseg
      loaded_now.gen++;
      continue;
    }
    out.push_back({it->first, it->second});
    ++it;
  }
  return out;
}

std::vector<inspect::Section> loaded_section_info() {
  std::vector<inspect::Section> out;
  inspect::DenseView m(W, memupb, (int64_t)memupb + 1);
  for (auto& l : loaded_sections()) {
    inspect::Section s;
    if (inspect::read_section(m, l.vec, s)) {
      s.segment = l.name;
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace vdb
