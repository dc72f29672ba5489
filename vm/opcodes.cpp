#include "vm/opcodes.h"

#include <cctype>
#include <functional>
#include <unordered_map>


std::string opfield(int op) {
  op &= 255;
  return std::string(opnamerows[op % 32] + 6 * (op / 32), 6);
}

std::string mnemonic(int op) {
  std::string f = opfield(op);
  size_t i = f.find_first_not_of(' ');
  return i == std::string::npos ? std::string() : f.substr(i);
}

int opcode_of(const std::string& name) {
  // The assembler looks up every mnemonic it reads: one table, built once.
  static const std::unordered_map<std::string, int> table = [] {
    std::unordered_map<std::string, int> t;
    for (int op = 255; op >= 0; op--) t[mnemonic(op)] = op;  // the lowest opcode wins, as before
    return t;
  }();
  std::string up;
  for (char c : name) up += (char)std::toupper((unsigned char)c);
  auto it = table.find(up);
  return it == table.end() || up.empty() ? -1 : it->second;
}

std::vector<size_t> swb_order(size_t n) {
  std::vector<size_t> out(n);
  size_t next = 0;
  // Filling the heap-shaped tree in the order lesser subtree, node, greater
  // subtree gives each key its place.
  std::function<void(size_t)> walk = [&](size_t i) {
    if (i > n) return;
    walk(2 * i + 1);
    out[i - 1] = next++;
    walk(2 * i);
  };
  walk(1);
  return out;
}
