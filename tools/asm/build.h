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
  void label(int label);                    // places a label here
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
  void insert(size_t at, Code&& more);  // before item number at
  size_t size() const { return items_.size(); }
  void reserve(size_t n) { items_.reserve(n); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

 private:
  friend struct Program;
  void instr(int opcode, uint8_t n, int64_t v, int lab);
  std::vector<omasm_impl::Item> items_;
};

// One section made of runs of items.
struct Program {
  std::string section = "";  // the section's name
  Code code;

  // A new label with a name for printing (unique within the program).
  int new_label(std::string name) {
    names.push_back(std::move(name));
    return (int)names.size() - 1;
  }
  // The label of that name, made on its first use.
  int named_label(const std::string& name) {
    auto it = by_name.find(name);
    if (it != by_name.end()) return it->second;
    int k = new_label(name);
    by_name.emplace(name, k);
    return k;
  }
  const std::string& label_name(int k) const { return names[k]; }

  // The items as assembler text, one statement a line.
  std::string text() const;
  // Assembles the items; name stands for the source in messages (an error
  // points at the line the item has in text()). The result's sections carry
  // no label names. The items are used up: print text() first.
  AsmResult assemble(const std::string& name);

 private:
  std::vector<std::string> names;
  std::unordered_map<std::string, int> by_name;
};

}  // namespace omasm_build
