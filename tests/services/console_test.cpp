// The block console's system calls: what standard input and output are,
// and a byte range to standard output in one write, with bad ranges.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "services/console.h"
#include "tests/services/svcmachine.h"
#include "tests/support/stdout_capture.h"

namespace {

// Runs the console system calls through SvcMachine and checks their results against what reaches
// the standard descriptors. A range is given as a word address, a byte offset and a byte count, so
// it starts at byte 4 * buf + off. Tests that swap descriptor 0 or 1 save it with dup and put it
// back before checking the result.
constexpr word B = 30000;

TEST(ConsoleCalls, ConinfoTellsTerminalsFromPipesAndFiles) {
  SvcMachine m;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(0);
  dup2(p[0], 0);
  word r;
  {
    testsupport::StdoutCapture cap;  // standard output is a file now
    r = m.call(sysno::coninfo);
  }
  dup2(saved, 0);
  close(saved);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(m.call(sysno::coninfo), (isatty(0) ? svc::coninfo_in_tty : 0) | (isatty(1) ? svc::coninfo_out_tty : 0));
}

TEST(ConsoleCalls, ConwriteWritesTheRangeAfterBufferedHostOutput) {
  SvcMachine m;
  std::memcpy(mem_bytes() + 4 * B, "..abc\ndef", 9);
  testsupport::StdoutCapture cap;
  printf("first ");
  // Offset 2 skips the dots; the text printf still holds in its buffer has to come out first.
  EXPECT_EQ(m.program_call(sysno::conwrite, {B, 2, 7}), 7);
  EXPECT_EQ(m.call(sysno::conwrite, {B, 5, 0}), 0);
  EXPECT_EQ(cap.text(), "first abc\ndef");
}

TEST(ConsoleCalls, ConwriteRefusesRangesOutsideTheMemory) {
  SvcMachine m;
  testsupport::StdoutCapture cap;
  const word top = blockupb;
  // Four times 0x40000000 is 2^32, which would wrap to 0 in 32 bits; {top, 3, 2} ends one byte too
  // far.
  struct Bad {
    word buf, off, n;
  } bad[] = {{-1, 0, 1}, {B, -4, 4}, {B, 0, -1}, {top, 0, 5}, {top, 3, 2}, {top + 1, 0, 1},
             {INT_MAX, INT_MAX, INT_MAX}, {0x40000000, 0, 1}};
  for (const Bad& b : bad) EXPECT_EQ(m.call(sysno::conwrite, {b.buf, b.off, b.n}), -1) << b.buf << " " << b.off << " " << b.n;
  std::memcpy(mem_bytes() + 4 * top, "WXYZ", 4);
  EXPECT_EQ(m.call(sysno::conwrite, {top, 3, 1}), 1);  // the very last byte
  EXPECT_EQ(cap.text(), "Z");
}

TEST(ConsoleCalls, ConwriteReportsAClosedPipeAsAShortCount) {
  SvcMachine m;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  fflush(stdout);
  int saved = dup(1);
  dup2(p[1], 1);
  // Otherwise writing to a pipe without a reader would kill the process by signal instead of
  // failing.
  signal(SIGPIPE, SIG_IGN);
  word r = m.call(sysno::conwrite, {B, 0, 100});
  dup2(saved, 1);
  close(saved);
  close(p[1]);
  EXPECT_EQ(r, 0);
}

}  // namespace
