// The terminal reader's debugger mode: with a Readch of another thread
// blocked on descriptor 0, a debugger line gets the bytes typed until the
// line ends, and that Readch the bytes after it; nothing is lost or read
// twice. Descriptor 0 is a pipe here.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/kblib.h"

TEST(DebuggerReadline, SharesDescriptorZeroWithABlockedReadch) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(0);
  ASSERT_EQ(dup2(p[0], 0), 0);
  std::atomic<int> got{-1};
  std::string line;
  bool ok = false;
  std::thread debugger([&] { ok = debugger_readline(line); });
  // Bytes typed before the debugger asks belong to the other reader: type
  // only once it waits. The device thread may or may not be inside read()
  // yet; either way the line reaches the debugger and the byte after it
  // the device.
  for (int i = 0; i < 2000000 && !debugger_waiting(); i++) std::this_thread::yield();
  ASSERT_TRUE(debugger_waiting());
  std::thread device([&] { got = Readch(); });
  ASSERT_EQ(write(p[1], "bt 3\nZ", 6), 6);
  debugger.join();
  device.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(line, "bt 3");
  EXPECT_EQ(got, 'Z');
  // Backspace takes a character back; the end of input ends a last line.
  ASSERT_EQ(write(p[1], "quix\x7ft 4", 8), 8);
  close(p[1]);
  ASSERT_TRUE(debugger_readline(line));
  EXPECT_EQ(line, "quit 4");
  EXPECT_FALSE(debugger_readline(line));
  dup2(saved, 0);
  close(saved);
  close(p[0]);
}
