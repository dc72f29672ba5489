// The small machine fixture of the tests: a fresh memory image with a
// register block, a frame and a global vector, and the run state reset.
#pragma once
#include <stdexcept>

#include "vm/interp.h"
#include "vm/machine.h"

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
    // As start-up does: root node fields 0 to 50 clear (no SIGINT, no timer);
    // and the run state as before a first run (empty interrupt FIFO, no
    // watchpoint, tracing off).
    for (int f = 0; f <= 50; f++) W[rootnode + f] = 0;
    machine_state.reset();
    set_regs(0, 0, 0, frame, glob, 0, 0, -1);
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
