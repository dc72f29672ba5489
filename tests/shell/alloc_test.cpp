// getvec and freevec as programs use them: vectors of every size in many
// patterns, vectors passed between tasks, tasks ending with vectors they
// never gave back; afterwards mem shows the memory exactly as it was.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"

namespace {

using shelltest::Machine;
using shelltest::ask;

struct Pattern {
  const char* command;
  const char* answer;  // a regular expression for the whole answer
};

// Each pattern checks its vectors itself (every word of every vector up to
// its upper bound, while all are live) and says "ok"; mem must then be what
// it was before the program ran.
const Pattern patterns[] = {
    {"small 5000", "small ok\n"},
    {"mixed 2000", "mixed ok\n"},
    {"random 3000", "random ok\n"},
    // A second freevec of a vector is refused, and the vector is not
    // given out twice.
    {"reuse 500", "\n#### freevec: block at \\d+ already free\nreuse ok\n"},
    {"keep 3000", "keep ok\n"},
    {"foreign", "foreign ok\n"},
    // Two tasks at once, switched by the timer, one freeing what the other
    // makes: without interrupts off around the heap's changes this loses
    // vectors or gives one out twice.
    {"race 200000", "race ok\n"},
};

TEST(ShellPipe, AllocationPatternsGiveEverythingBack) {
  Machine m(false);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  std::string before = ask(m, "mem");
  ASSERT_NE(before.find("\nsmall vectors: "), std::string::npos) << before;
  for (const Pattern& p : patterns) {
    std::string out = ask(m, std::string("run fixtures/allocs ") + p.command);
    EXPECT_TRUE(std::regex_match(out, std::regex(p.answer))) << p.command << ":\n" << out;
    EXPECT_EQ(ask(m, "mem"), before) << "after " << p.command;
  }
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

// A task killed while it holds many small vectors: mem shows them in its
// row while it runs, and all of them come back when it is killed.
TEST(ShellPipe, SmallVectorsOfAKilledTaskComeBack) {
  Machine m(false);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  std::string before = ask(m, "mem");
  EXPECT_EQ(ask(m, "run fixtures/allocs hold 4000 &"), "task 2\n");
  ASSERT_TRUE(m.wait_for("holding 4000\n")) << m.output();
  std::string during = ask(m, "mem");
  std::smatch row;
  ASSERT_TRUE(std::regex_search(during, row, std::regex("\nallocs\\.2 +(\\d+) +(\\d+)\n"))) << during;
  // 4000 vectors of 3 words each (a header and elements 0 and 1), with
  // the program's stack, globals and segment.
  EXPECT_GE(std::stoi(row[1]), 4000) << during;
  EXPECT_GE(std::stoi(row[2]), 4000 * 3 + 40000) << during;
  EXPECT_EQ(ask(m, "kill 2"), "task 2 (allocs.2) ended: killed\n");
  EXPECT_EQ(ask(m, "mem"), before);
  m.send("quit\n");
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
