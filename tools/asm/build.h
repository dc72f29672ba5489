// Assembler items made by a program instead of read from source text: a
// compiler builds one section's instructions, labels and data here, has
// them assembled directly, and can print the very same items as assembler
// text (which, assembled, gives the same bytes). Labels are numbered; a
// name is kept for each only to print it.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/asm/asm.h"
#include "tools/omasm.h"

namespace omasm_build {

// A run of items. Runs are made apart (a function's body, its strings, the
// data) and joined in the order they are to stand.
class Code {
 public:
  void op(int opcode);                      // an instruction without operand
  void op(int opcode, int64_t n);           // with a number
  void op_label(int opcode, int label);     // with a label (jumps, label loads)
  // With the distance from label base to label target, in bytes, or in
  // words when words is set (both labels then lie on word boundaries).
  void op_distance(int opcode, int target, int base, bool words);
  void label(int label);                    // places a label here
  // Places a mark (a number of new_mark) here without an item: it is kept
  // beside the items, by the number of items before it, and takes the
  // offset where the next item goes, as a label placed there would.
  void mark(int m) { marks_.push_back({(uint32_t)items_.size(), m}); }
  // Where the code stands now: the items and the marks so far, for insert.
  struct Place {
    size_t items = 0, marks = 0;
  };
  Place place() const { return {items_.size(), marks_.size()}; }
  // SWL: the default and the targets of cases 0, 1, ...
  void swl(int deflt, const std::vector<int>& targets);
  // SWB: the default and (key, target) pairs.
  void swb(int deflt, const std::vector<std::pair<int64_t, int>>& cases);
  void align(int n);
  void words(const std::vector<int64_t>& values);  // .word
  void space(int64_t bytes);                       // .space
  void string(const std::string& bytes);           // .string
  void entry(int64_t global, int label);           // .entry
  void maxglobal(int64_t g);                       // .maxglobal
  // A comment for printed text only: on its own line, or after the item
  // before it.
  void note(std::string text, bool own_line);
  void append(Code&& more);
  // Before item number at.items, and after the first at.marks marks (a
  // mark made later at that same item stays after the inserted items).
  void insert(Place at, Code&& more);
  size_t size() const { return items_.size(); }
  void reserve(size_t n) { items_.reserve(n); }
  void reserve_marks(size_t n) { marks_.reserve(n); }
  bool empty() const { return items_.empty(); }
  void clear() {
    items_.clear();
    marks_.clear();
  }

 private:
  friend struct Program;
  void instr(int opcode, uint8_t n, int64_t v, int lab);
  std::vector<omasm_impl::Item> items_;
  std::vector<std::pair<uint32_t, int>> marks_;  // (items before it, mark), in code order
};

// One section made of runs of items.
struct Program {
  std::string section = "";  // the section's name
  Code code;

  // A new label with a name for printing (unique within the program).
  int new_label(std::string name) {
    labels.push_back((uint32_t)texts.size());
    texts.push_back(std::move(name));
    return (int)labels.size() - 1;
  }
  // A new label named by a letter and a number ('L' and 12 for L12), the
  // name made only when it is printed. The letter is one of L, S and D.
  int new_label(char letter, uint32_t number) {
    uint32_t kind = letter == 'L' ? 1 : letter == 'S' ? 2 : 3;
    labels.push_back(kind << 28 | (number & 0x0FFFFFFF));
    return (int)labels.size() - 1;
  }
  // A mark: a place whose byte offset the caller wants after assembly (see
  // assemble's mark_at), which no instruction refers to and which prints
  // no text. Marks are numbered apart from the labels.
  int new_mark() { return marks_made++; }
  // The label of that name, made on its first use.
  int named_label(const std::string& name) {
    auto it = by_name.find(name);
    if (it != by_name.end()) return it->second;
    int k = new_label(name);
    by_name.emplace(name, k);
    return k;
  }
  std::string label_name(int k) const {
    uint32_t c = labels[(size_t)k];
    if (c >> 28 == 0) return texts[c];
    std::string name(1, "?LSD"[c >> 28]);
    name.append(std::to_string(c & 0x0FFFFFFF));
    return name;
  }

  // The items as assembler text, one statement a line.
  std::string text() const;
  // Assembles the items; name stands for the source in messages (an error
  // points at the line the item has in text()). The result's sections carry
  // no label names. The items are used up: print text() first. With
  // mark_at, the byte offset in the section of every mark (by number; -1
  // for one never placed) is stored there.
  AsmResult assemble(const std::string& name, std::vector<int32_t>* mark_at = nullptr);

 private:
  // For each label: kind (0 named, 1 L, 2 S, 3 D) in the top four bits and
  // below them the number, or for a named label the index of its name.
  std::vector<uint32_t> labels;
  std::vector<std::string> texts;
  std::unordered_map<std::string, int> by_name;
  int marks_made = 0;
};

}  // namespace omasm_build
