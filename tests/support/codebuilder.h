// A small code builder for tests: place opcodes and operand bytes at byte
// addresses, with labels, relative operands, 16-bit entries for the "$"
// forms and switch tables. The machine to run them on is TestMachine
// (tests/support/test_machine.h, included here).
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_machine.h"
#include "vm/machine.h"
#include "vm/opcodes.h"

class Code {
 public:
  explicit Code(uint32_t origin) : origin_(origin) {}

  uint32_t here() const { return origin_ + (uint32_t)bytes_.size(); }
  uint32_t origin() const { return origin_; }
  const std::vector<uint8_t>& bytes() { resolve(); return bytes_; }

  Code& op(int opcode) { return byte(opcode); }
  Code& op(const char* name) {
    int o = opcode_of(name);
    if (o < 0) throw std::runtime_error(std::string("unknown mnemonic ") + name);
    return byte(o);
  }
  Code& byte(int v) { bytes_.push_back((uint8_t)v); return *this; }
  Code& h(int v) { byte(v & 255); return byte((v >> 8) & 255); }
  Code& w(int64_t v) {
    for (int i = 0; i < 4; i++) byte((int)((v >> (8 * i)) & 255));
    return *this;
  }
  // Mnemonic followed by operand bytes, e.g. ins("L", {7}) or ins("LH", {}, 300).
  Code& ins(const char* name, std::initializer_list<int> bs = {}) {
    op(name);
    for (int x : bs) byte(x);
    return *this;
  }
  Code& label(const std::string& name) { labels_[name] = here(); return *this; }
  // A signed relative byte: target - (address of this byte).
  Code& rel(const std::string& target) {
    fix_.push_back({here(), target, Fix::Rel});
    return byte(0);
  }
  // An aligned 16-bit entry holding target - (its own address).
  Code& entry(const std::string& target) {
    if (here() & 1) byte(0);
    fix_.push_back({here(), target, Fix::Entry});
    return h(0);
  }
  Code& align(int n) {
    while (here() % n) byte(0);
    return *this;
  }
  // Fills with zero bytes up to byte address addr (not below here()).
  Code& pad_to(uint32_t addr) {
    if (addr < here()) throw std::runtime_error("pad_to below the current address");
    while (here() < addr) byte(0);
    return *this;
  }
  // The operand byte b of a "$" form that selects the 16-bit entry at label
  // `entry`: entry = (address of this byte rounded down to even) + 2 * b.
  Code& ind(const std::string& entry) {
    fix_.push_back({here(), entry, Fix::Ind});
    return byte(0);
  }
  // An aligned entry named `name` holding target - (its own address).
  Code& ientry(const std::string& name, const std::string& target) {
    align(2);
    label(name);
    return entry(target);
  }
  uint32_t at(const std::string& l) const { return labels_.at(l); }
  bool has(const std::string& l) const { return labels_.count(l) != 0; }

  // Copies the code into the machine memory at its origin.
  void place() {
    resolve();
    if (!bytes_.empty()) std::memcpy(mem_bytes() + origin_, bytes_.data(), bytes_.size());
  }

 private:
  struct Fix {
    uint32_t at;
    std::string target;
    enum Kind { Rel, Entry, Ind } kind;
  };
  void resolve() {
    for (auto& f : fix_) {
      auto it = labels_.find(f.target);
      if (it == labels_.end()) throw std::runtime_error("undefined label " + f.target);
      int64_t d = (int64_t)it->second - f.at;
      if (f.kind == Fix::Ind) {
        int64_t e = (int64_t)it->second - (int64_t)(f.at & ~1u);
        if (e < 0 || e > 510 || (e & 1)) throw std::runtime_error("entry not selectable: " + f.target);
        bytes_[f.at - origin_] = (uint8_t)(e / 2);
      } else if (f.kind == Fix::Rel) {
        if (d < -128 || d > 127) throw std::runtime_error("relative target out of reach: " + f.target);
        bytes_[f.at - origin_] = (uint8_t)(int8_t)d;
      } else {
        if (d < -32768 || d > 32767) throw std::runtime_error("entry out of reach: " + f.target);
        bytes_[f.at - origin_] = (uint8_t)(d & 255);
        bytes_[f.at - origin_ + 1] = (uint8_t)((d >> 8) & 255);
      }
    }
  }
  uint32_t origin_;
  std::vector<uint8_t> bytes_;
  std::map<std::string, uint32_t> labels_;
  std::vector<Fix> fix_;
};
