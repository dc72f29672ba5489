#include "vm/opcodes.h"

#include <cctype>
#include <unordered_map>

#include "vm/opcodes_table.inc"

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
