// Facts derived from the opcode map, which the interpreter, the assembler
// and the disassembler share.
#include <gtest/gtest.h>

#include <algorithm>

#include "vm/opcodes.h"

namespace {

TEST(OpcodeFacts, LengthBarrierAndGlobalOperandOfNamedOpcodes) {
  struct Row {
    const char* name;
    int length;  // for FLTOP: with sub-operation 0
    bool barrier;
    int gbase;
    bool ghalf;
  };
  const Row rows[] = {
      {"NOP", 1, false, -1, false},  {"K", 2, false, -1, false},    {"KH", 3, false, -1, false},
      {"KW", 5, false, -1, false},   {"JEQ", 2, false, -1, false},  {"JEQ$", 2, false, -1, false},
      {"SELLD", 3, false, -1, false}, {"SELST", 4, false, -1, false}, {"FLTOP", 2, false, -1, false},
      {"J", 2, true, -1, false},     {"J$", 2, true, -1, false},    {"GOTO", 1, true, -1, false},
      {"RTN", 1, true, -1, false},   {"BRK", 1, true, -1, false},   {"MDIV", 1, true, -1, false},
      {"CHGCO", 1, true, -1, false}, {"MW", 1, true, -1, false},    {"SWB", 0, true, -1, false},
      {"SWL", 0, true, -1, false},   {"LG", 2, false, 0, false},    {"LG1", 2, false, 256, false},
      {"LGH", 3, false, 0, true},    {"K3G", 2, false, 0, false},   {"K3G1", 2, false, 256, false},
      {"K3GH", 3, false, 0, true},   {"S0G", 2, false, 0, false},   {"LLG", 2, false, 0, false},
  };
  for (const Row& r : rows) {
    int op = opcode_of(r.name);
    ASSERT_GE(op, 0) << r.name;
    EXPECT_EQ(instr_length(opforms[op]), r.length) << r.name;
    EXPECT_EQ(op_barrier(op), r.barrier) << r.name;
    EXPECT_EQ(op_global_base(op), r.gbase) << r.name;
    EXPECT_EQ(op_global_half(op), r.ghalf) << r.name;
  }
  EXPECT_EQ(instr_length(OpForm::Flt, 1), 3);
  EXPECT_TRUE(op_barrier(0));
}

// The SWB order is a heap-shaped search tree: every key of the lesser
// subtree of case i (case 2i+1) is smaller than the key at i, every key of
// the greater one (case 2i) larger, and every key appears once.
TEST(OpcodeFacts, SwbOrderIsASearchTree) {
  for (size_t n = 0; n <= 40; n++) {
    std::vector<size_t> at = swb_order(n);
    ASSERT_EQ(at.size(), n);
    std::vector<size_t> seen = at;
    std::sort(seen.begin(), seen.end());
    for (size_t k = 0; k < n; k++) ASSERT_EQ(seen[k], k) << "n=" << n;
    // Bounds each case's key must lie within, from the root down.
    std::vector<std::pair<long, long>> bound(n + 1, {-1, (long)n});
    for (size_t i = 1; i <= n; i++) {
      long key = (long)at[i - 1];
      EXPECT_GT(key, bound[i].first) << "n=" << n << " case " << i;
      EXPECT_LT(key, bound[i].second) << "n=" << n << " case " << i;
      if (2 * i <= n) bound[2 * i] = {key, bound[i].second};
      if (2 * i + 1 <= n) bound[2 * i + 1] = {bound[i].first, key};
    }
  }
}

}  // namespace
