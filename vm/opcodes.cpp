#include "vm/opcodes.h"

#include <cctype>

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
  std::string up;
  for (char c : name) up += (char)std::toupper((unsigned char)c);
  for (int op = 0; op < 256; op++)
    if (mnemonic(op) == up) return op;
  return -1;
}
