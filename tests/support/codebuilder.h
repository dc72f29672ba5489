// A small code builder for tests: place opcodes and operand bytes at byte
// addresses, with labels, relative operands, 16-bit entries for the "$"
// forms and switch tables, and a helper that sets up a machine to run them.
#pragma once
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "vm/interp.h"
#include "vm/irq.h"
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

// A fresh machine: memory of the given size, a register block at word 11,
// a frame at word `frame`, a global vector at word `glob` (upper bound 1000).
struct TestMachine {
  static constexpr word regs = 11;
  word frame = 2000;
  word glob = 3000;

  explicit TestMachine(word mupb = 100000, word tupb = 1000) {
    if (!alloc_memory(mupb, tupb)) throw std::runtime_error("no memory");
    for (int i = 0; i < 9; i++) W[regs + i] = 0;
    W[glob] = 1000;
    // As start-up does: root node fields 0 to 50 clear (no SIGINT, no timer),
    // and an empty interrupt FIFO.
    for (int f = 0; f <= 50; f++) W[rootnode + f] = 0;
    initdevices();
    set_regs(0, 0, 0, frame, glob, 0, 0, -1);
    tracing = 0;
    watchaddr = nullptr;
    slowflag = 0;
  }
  void set_regs(word a, word b, word c, word p, word g, word st, word pc, word count) {
    W[regs + r_a] = a; W[regs + r_b] = b; W[regs + r_c] = c;
    W[regs + r_p] = p * 4; W[regs + r_g] = g * 4; W[regs + r_st] = st;
    W[regs + r_pc] = pc; W[regs + r_count] = count; W[regs + r_mw] = 0;
  }
  word reg(int r) const { return W[regs + r]; }
  word A() const { return reg(r_a); }
  word B() const { return reg(r_b); }
  word C() const { return reg(r_c); }
  word P() const { return reg(r_p) >> 2; }
  word G() const { return reg(r_g) >> 2; }
  word PC() const { return reg(r_pc); }
  int32_t run(bool supervised) { return supervised ? interpret(regs, W) : omfast(regs, W); }
};
