// End-to-end tests of the shell: the line editor on a pseudo-terminal (what
// the screen shows and what runs), the task commands, and the output of
// tasks running at once.
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"

namespace {

using shelltest::Machine;

// What a terminal shows after the bytes out, starting on a line that holds
// start with the cursor at its end: printable bytes overwrite the cell under
// the cursor, 8 moves left, CR to the start, LF to the next line. Any other
// byte is a fault of the editor (it must never write one raw) and is kept
// as "<N>" so that the comparison shows it. Trailing blanks are dropped.
std::vector<std::string> screen(const std::string& out, const std::string& start = "") {
  std::vector<std::string> lines{start};
  size_t col = start.size();
  for (unsigned char c : out) {
    std::string& l = lines.back();
    if (c == '\n') {
      lines.emplace_back();
      col = 0;
    } else if (c == '\r') {
      col = 0;
    } else if (c == 8) {
      if (col > 0) col--;
    } else {
      std::string cell = (c >= 32 && c < 127) ? std::string(1, (char)c) : "<" + std::to_string(c) + ">";
      if (col >= l.size()) l.resize(col, ' ');
      l.replace(col, cell.size() == 1 && col < l.size() ? 1 : 0, cell);
      col += cell.size();
    }
  }
  // Blanks at the end of a line are not seen.
  for (std::string& l : lines) l.erase(l.find_last_not_of(' ') + 1);
  return lines;
}

// Keys typed at the prompt (then Return): what the screen shows on the
// prompt's line, and what the line that ran wrote.
TEST(ShellTty, EditingKeysShowTheLineThatRuns) {
  const struct {
    const char* keys;
    const char* shown;
  } cases[] = {
      {"echo abc\x1b[D\x1b[DX", "echo aXbc"},                 // left, insert
      {"echo axb\x1b[D\x7f", "echo ab"},                      // backspace in the middle
      {"cho\x1b[He\x1b[F ok", "echo ok"},                     // Home, End
      {"cho \x1bOHe\x1bOFyes", "echo yes"},                   // the other Home, End
      {"ho 4\x1b[1~ec\x1b[4~2", "echo 42"},                   // and the ~ forms
      {"xecho 1\x01\x1b[3~\x05 2", "echo 1 2"},               // ^A, Delete, ^E
      {"echo 1\x1b[D\x1b[D\x1b[D\x06\x06\x02\x1b[C\x1b[C3", "echo 13"},  // ^F, ^B, right beyond the end
      {"echo one two\x17three", "echo one three"},            // ^W
      {"echo one two  \x17\x17zz", "echo zz"},                 // ^W over blanks, twice
      {"garbage\x15" "echo fresh", "echo fresh"},             // ^U
      {"echo \x07\x0b\x1b[Z\x1b[99~\x1bxq", "echo q"},        // ignored bytes and sequences
      {"echo d\x1b[3~\x1b[D\x1b[3~e", "echo e"},              // Delete at the end, then under the cursor
  };
  Machine m(true);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    size_t mark = m.size();
    m.send(std::string(c.keys) + "\r");
    std::string ran = std::string(c.shown).substr(5);
    ASSERT_TRUE(m.wait_for("\r\n" + ran + "\r\n> ", mark)) << m.output().substr(mark);
    std::vector<std::string> s = screen(m.output().substr(mark), "> ");
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], "> " + std::string(c.shown));
    EXPECT_EQ(s[1], ran);
  }
  m.send("quit\r");
  EXPECT_EQ(m.finish(), 0);
}

// Up and Down walk through the last 50 lines; below the newest is the line
// that was being typed.
TEST(ShellTty, HistoryOfTheLastFiftyLines) {
  Machine m(true);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  for (int i = 1; i <= 55; i++) {
    size_t mark = m.size();
    m.send("echo n" + std::to_string(i) + "\r");
    ASSERT_TRUE(m.wait_for("\r\nn" + std::to_string(i) + "\r\n> ", mark)) << m.output().substr(mark);
  }
  std::string up60;
  for (int i = 0; i < 60; i++) up60 += "\x1b[A";
  // The lines run here join the history too (a repeat of the newest not).
  const struct {
    std::string keys, ran;
  } cases[] = {
      {up60, "n6"},                                            // the oldest kept: n6 to n55
      {"\x1b[A", "n6"},                                        // the newest
      {"\x1b[A\x1b[A\x1b[A", "n54"},                            // n6, n55, n54
      {"\x10\x10\x0e", "n54"},                                  // ^P, ^P, ^N
      {"echo dra\x1b[A\x1b[A\x1b[B\x1b[Bft", "draft"},          // back down to the line being typed
      {"\x1b[A\x1b[A\x1b[D\x1b[D\x7fX", "X54"},                 // a recalled line edited
  };
  for (const auto& c : cases) {
    const std::string& keys = c.keys;
    SCOPED_TRACE(c.ran);
    size_t mark = m.size();
    m.send(keys + "\r");
    ASSERT_TRUE(m.wait_for("\r\n" + c.ran + "\r\n> ", mark)) << m.output().substr(mark);
    std::vector<std::string> s = screen(m.output().substr(mark), "> ");
    EXPECT_EQ(s[0], "> echo " + c.ran);
  }
  m.send("quit\r");
  EXPECT_EQ(m.finish(), 0);
}

// A background task's line written while a line is being typed stands on a
// line of its own, and the prompt and the typed part are drawn again under
// it; the line then runs as typed. Control-C during `wait` ends the task
// waited for, not the shell.
TEST(ShellTty, BackgroundLinesAndWaitInterrupted) {
  Machine m(true);
  ASSERT_TRUE(m.wait_for("> ")) << m.output();
  m.send("run fixtures/later 400 3 &\r");
  ASSERT_TRUE(m.wait_for("task 2\r\n> ")) << m.output();
  size_t mark = m.size();
  m.send("echo par\x1b[D");
  ASSERT_TRUE(m.wait_for("later done", mark)) << m.output();
  ASSERT_TRUE(m.wait_for("> echo par\b", m.output().find("later done", mark))) << m.output();
  m.send("\x1b[Ctial\r");
  ASSERT_TRUE(m.wait_for("\r\npartial\r\n> ", mark)) << m.output();
  std::vector<std::string> s = screen(m.output().substr(mark), "> ");
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[0], "later done");
  EXPECT_EQ(s[1], "> echo partial");
  EXPECT_EQ(s[2], "partial");

  mark = m.size();
  m.send("run fixtures/ticker T &\r");
  ASSERT_TRUE(m.wait_for("task 3\r\n", mark)) << m.output();
  m.send("wait 3\r");
  ASSERT_TRUE(m.wait_for("wait 3\r\n", mark)) << m.output();
  ASSERT_TRUE(m.wait_for("tick T", m.output().find("wait 3\r\n", mark))) << m.output();
  m.send("\x03");
  ASSERT_TRUE(m.wait_for("task 3 (ticker.3) ended: interrupted\r\ntask 3 ended with code -1\r\n> ", mark))
      << m.output().substr(mark);
  m.send("echo still here\r");
  ASSERT_TRUE(m.wait_for("\r\nstill here\r\n> ", mark)) << m.output();
  m.send("quit 5\r");
  EXPECT_EQ(m.finish(), 5);
}

// The mem lines (from "free:" to the next prompt).
std::vector<std::string> mem_reports(const std::string& out) {
  std::vector<std::string> v;
  for (size_t at = out.find("free: "); at != std::string::npos; at = out.find("free: ", at + 1))
    v.push_back(out.substr(at, out.find("> ", at) - at));
  return v;
}

TEST(ShellPipe, TaskCommands) {
  Machine m(false);
  m.send("mem\n"
         // (long enough that the first wait below still finds it running,
         // however slowly the piped lines arrive)
         "run fixtures/later 4000 7 &\n"
         "status\n"
         "run nosuch &\n"
         "wait 2\n"
         "wait 2\n"
         "run fixtures/ticker T &\n"
         "prio 4 9\n"
         "status\n"
         "prio 4 99\n"
         "prio 4 16\n"
         "prio 4\n"
         "kill 4\n"
         "kill 4\n"
         "prio 4 1\n"
         "prio 1 3\n"
         "kill x\n"
         "kill 1\n"
         "delay 20\n"
         "delay x\n"
         "run &\n"
         "mem\n"
         "help\n");
  EXPECT_EQ(m.finish(), 0);
  // As the screen shows it: the ticker's lines may be written over a line
  // being typed, which is then drawn again.
  std::string out;
  for (const std::string& l : screen(m.output())) out += l + "\n";
  for (const char* line : {
           "> run fixtures/later 4000 7 &\ntask 2\n",
           "later done\n",
           "task 2 ended with code 7\n",
           "> wait 2\nwait: no task 2\n",
           "> run fixtures/ticker T &\ntask 4\n",
           "task 4 (ticker.4) ended: killed\n",
           "> kill 4\nkill: no task 4\n",
           "> prio 4 1\nprio: no task 4\n",
           "> prio 4 99\nprio: give a priority from 0 to 15\n",
           "> prio 4 16\nprio: give a priority from 0 to 15\n",
           "> prio 4\nprio: number needed\n",
           "> prio 1 3\nprio: task 1 is a shell, which runs above every program\n",
           "> kill x\nkill: bad number x\n",
           "> kill 1\nkill: task 1 is this shell\n",
           "> delay 20\n>",
           "> delay x\ndelay: bad number x\n",
           "run: can't load nosuch\n",
           "> run &\nrun: segment name needed\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // status: a heading, then a line per task.
  // The shells run above every program.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n   1 shell\.1 +16 running +keyboard +\d+/10000 +\d+%\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n   2 later\.2 +5 (delay|ready) +keyboard +\d+/40000 +\d+%\n)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n   4 ticker\.4 +9 \w+ +keyboard)"))) << out;
  // Every vector of the tasks that came and went is back.
  std::vector<std::string> mems = mem_reports(out);
  ASSERT_EQ(mems.size(), 2u) << out;
  EXPECT_EQ(mems[0], mems[1]);
  EXPECT_NE(mems[0].find("\nshell.1 "), std::string::npos) << mems[0];
  // help has a line for each command.
  for (const char* cmd : {"status", "kill N", "wait N", "prio N P", "delay MS", "mem", "run SEGMENT [ARGS] &"})
    EXPECT_NE(out.find("\n  " + std::string(cmd)), std::string::npos) << cmd;
}

// Two tasks writing long lines without pause, while the shell waits for
// them: every line arrives whole, each task's lines in their order.
TEST(ShellPipe, LinesOfTasksAtOnceDoNotTear) {
  Machine m(false);
  m.send("run fixtures/chatter A 120 &\nrun fixtures/chatter B 120 &\nwait 2\nwait 3\n");
  EXPECT_EQ(m.finish(), 0);
  std::map<char, int> next{{'A', 1}, {'B', 1}};
  int torn = 0;
  for (const std::string& l : screen(m.output())) {
    if (l.size() < 100 || (l[0] != 'A' && l[0] != 'B')) continue;
    char c = l[0];
    if (l != std::string(100, c) + " " + std::to_string(next[c])) {
      if (torn++ < 3) ADD_FAILURE() << "torn or out of order: " << l;
      continue;
    }
    next[c]++;
  }
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(next['A'], 121);
  EXPECT_EQ(next['B'], 121);
}

}  // namespace
