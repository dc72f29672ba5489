// The file services, run against a temporary directory: opening in each
// mode, reading and writing machine buffers, positions and sizes, delete,
// rename, file dates, and the handling of bad handles, buffers and names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "tests/services/svcmachine.h"
#include "tests/support/special_files.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using testing::internal::GetCapturedStderr;

namespace {

// How many descriptors the process has open.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Each test drives the system calls on a machine of its own and checks the effect on the host
// files through the temporary directory. Names and data are first copied into machine memory,
// because the calls take word addresses there; results come back through the shared buffer buf.
// Success values differ by call: opens give a handle or 0, close and seek give -1 or 0, delete and
// rename give 1 or 0, and read gives a byte count or -1.
struct Files : ::testing::Test {
  SvcMachine m;
  TempDir dir;
  word buf = 0;
  void SetUp() override { buf = getvec(300); }

  word name(const std::string& rel) { return m.str(dir.file(rel)); }
  word open(word how, const std::string& rel) { return m.call(how, {name(rel)}); }
  // The text goes through the same buffer that read fills, so each write replaces what an earlier
  // read left there. It has to fit in the vector taken in SetUp.
  word write(word h, const std::string& s) {
    m.put_bytes(buf, s);
    return m.call(sysno::write, {h, buf, (word)s.size()});
  }
  std::string read(word h, word n) {
    word got = m.call(sysno::read, {h, buf, n});
    // A failed read becomes a text of its own, so that it can't be mistaken for end of file, which
    // gives an empty string.
    return got < 0 ? "<error>" : m.bytes(buf, (size_t)got);
  }
};

TEST_F(Files, WriteThenReadBackToEndOfFile) {
  word h = m.program_call(sysno::openwrite, {name("a.txt")});
  ASSERT_NE(h, 0);
  EXPECT_EQ(write(h, "hello world"), 11);
  EXPECT_EQ(m.program_call(sysno::close, {h}), -1);
  EXPECT_EQ(dir.read("a.txt"), "hello world");

  word r = m.program_call(sysno::openread, {name("a.txt"), 0});
  ASSERT_NE(r, 0);
  EXPECT_EQ(read(r, 5), "hello");
  // Asking for 100 bytes with 6 left gives those 6; a short read is not an error.
  EXPECT_EQ(read(r, 100), " world");
  EXPECT_EQ(m.program_call(sysno::read, {r, buf, 10}), 0);  // end of file: 0, not -1
  EXPECT_EQ(m.call(sysno::read, {r, buf, 10}), 0);
  EXPECT_EQ(m.call(sysno::read, {r, buf, 0}), 0);
  EXPECT_EQ(m.call(sysno::close, {r}), -1);
}

TEST_F(Files, OpenwriteTruncatesOpenappendAppends) {
  dir.write("f", "old contents");
  word h = open(sysno::openwrite, "f");
  ASSERT_NE(h, 0);
  EXPECT_EQ(write(h, "new"), 3);
  m.call(sysno::close, {h});
  h = open(sysno::openappend, "f");
  ASSERT_NE(h, 0);
  EXPECT_EQ(write(h, "+more"), 5);
  m.call(sysno::close, {h});
  EXPECT_EQ(dir.read("f"), "new+more");
  h = open(sysno::openappend, "g");  // appending creates
  ASSERT_NE(h, 0);
  m.call(sysno::close, {h});
  EXPECT_TRUE(dir.exists("g"));
}

TEST_F(Files, OpenreadOfAMissingFileFails) {
  EXPECT_EQ(m.call(sysno::openread, {name("nothere"), 0}), 0);
}

TEST_F(Files, OpenreadSearchesThePathVariable) {
  dir.write("searched-file-7f3", "found");
  // The first directory doesn't exist, so the search has to go on to the second entry of the list.
  setenv("VELSVCTEST_PATH", ("/nonexistent-dir:" + dir.path).c_str(), 1);
  word h = m.call(sysno::openread, {m.str("searched-file-7f3"), m.str("VELSVCTEST_PATH")});
  // This comes before the assertion, which leaves the test when it fails and would keep the
  // variable set for later tests.
  unsetenv("VELSVCTEST_PATH");
  ASSERT_NE(h, 0);
  EXPECT_EQ(read(h, 10), "found");
  m.call(sysno::close, {h});
}

TEST_F(Files, OpenupdateExistingReadsAndWritesInPlace) {
  dir.write("u", "0123456789");
  word h = m.program_call(sysno::openupdate, {name("u")});
  ASSERT_NE(h, 0);
  EXPECT_EQ(m.call(sysno::filesize, {h}), 10);
  EXPECT_EQ(m.call(sysno::tell, {h}), 0);
  // A marker in global 10: a successful seek must clear it to 0, and the refused seek to -1 below
  // must put the error code there.
  W[m.glob + 10] = 77;
  EXPECT_EQ(m.program_call(sysno::seek, {h, 4}), -1);
  EXPECT_EQ(W[m.glob + 10], 0);
  EXPECT_EQ(m.program_call(sysno::tell, {h}), 4);
  EXPECT_EQ(read(h, 3), "456");
  EXPECT_EQ(m.call(sysno::tell, {h}), 7);
  EXPECT_EQ(m.call(sysno::seek, {h, 2}), -1);
  // From position 2 the two bytes replace "23" and leave the position at 4; nothing is inserted,
  // so the size stays 10.
  EXPECT_EQ(write(h, "ab"), 2);
  EXPECT_EQ(m.call(sysno::filesize, {h}), 10);
  EXPECT_EQ(m.call(sysno::tell, {h}), 4);  // size leaves the position where it was
  EXPECT_EQ(m.call(sysno::seek, {h, -1}), 0);
  EXPECT_EQ(W[m.glob + 10], EINVAL);
  m.call(sysno::close, {h});
  EXPECT_EQ(dir.read("u"), "01ab456789");
}

TEST_F(Files, OpenupdateCreatesAMissingFileAtTheTranslatedName) {
  ASSERT_EQ(m.call(sysno::setprefix, {m.str(dir.path)}), prefixstr);
  word h = m.call(sysno::openupdate, {m.str("created.dat")});
  ASSERT_NE(h, 0);
  EXPECT_TRUE(dir.exists("created.dat"));
  EXPECT_EQ(m.call(sysno::filesize, {h}), 0);
  EXPECT_EQ(write(h, "xyz"), 3);
  // Writing left the position at 3, the end of the file, so without this seek the read would find
  // nothing.
  EXPECT_EQ(m.call(sysno::seek, {h, 0}), -1);
  EXPECT_EQ(read(h, 10), "xyz");
  m.call(sysno::close, {h});
  m.call(sysno::setprefix, {m.str("")});
}

// The services' reset, as a fresh run gets it: the streams of the last run
// are closed (their descriptors given back, their handles void and handed
// out again from 1), the prefix is empty and the name buffers hold nothing.
TEST_F(Files, ResetClosesEveryStreamAndEmptiesThePrefix) {
  dir.write("in", "data");
  const size_t fds = open_descriptors();
  word w = open(sysno::openwrite, "out");
  word r = m.call(sysno::openread, {name("in"), 0});
  word u = open(sysno::openupdate, "both");
  ASSERT_NE(w, 0);
  ASSERT_NE(r, 0);
  ASSERT_NE(u, 0);
  ASSERT_EQ(write(w, "kept"), 4);
  ASSERT_EQ(m.call(sysno::setprefix, {m.str(dir.path + "/")}), prefixstr);
  ASSERT_EQ(open_descriptors(), fds + 3);

  svc::reset_services();
  EXPECT_EQ(open_descriptors(), fds);
  for (word h : {w, r, u}) {
    EXPECT_EQ(m.call(sysno::read, {h, buf, 4}), -1) << h;
    EXPECT_EQ(m.call(sysno::close, {h}), 0) << h;
  }
  EXPECT_EQ(dir.read("out"), "kept");
  EXPECT_EQ(mem_bytes()[4 * (size_t)prefixstr], 0);
  const svc::NameBuffers& nb = svc::services.names;
  for (const char* b : {nb.name1, nb.name2, nb.host1, nb.host2}) EXPECT_EQ(b[0], 0);

  // No prefix: a relative name is taken from the current folder again.
  InDir in(dir.path);
  word again = m.call(sysno::openread, {m.str("in"), 0});
  EXPECT_EQ(again, 1);
  EXPECT_EQ(read(again, 10), "data");
  m.call(sysno::close, {again});
}

TEST_F(Files, DeleteGivesOneOrZero) {
  dir.write("d", "x");
  EXPECT_EQ(m.program_call(sysno::del, {name("d")}), 1);
  EXPECT_FALSE(dir.exists("d"));
  EXPECT_EQ(m.program_call(sysno::del, {name("d")}), 0);
}

TEST_F(Files, RenameReplacesTheTarget) {
  dir.write("from", "A");
  dir.write("to", "B");
  EXPECT_EQ(m.program_call(sysno::rename, {name("from"), name("to")}), 1);
  EXPECT_FALSE(dir.exists("from"));
  EXPECT_EQ(dir.read("to"), "A");
}

// The target is deleted before the rename is tried, so a missing source still costs the caller the
// old target.
TEST_F(Files, RenameOfAMissingFileFailsAndTheTargetIsGone) {
  dir.write("to", "B");
  EXPECT_EQ(m.call(sysno::rename, {name("missing"), name("to")}), 0);
  EXPECT_FALSE(dir.exists("to"));
}

TEST_F(Files, FiledateGivesDaysAndWholeSecondMilliseconds) {
  std::string f = dir.write("dated", "x");
  // The second field is the modification time, the one the call reports. 01:02:03 is 3600 + 120 +
  // 3 = 3723 seconds, hence 3723000 milliseconds below.
  struct utimbuf t = {0, 19000 * 86400 + 3723};  // day 19000, 01:02:03
  ASSERT_EQ(utime(f.c_str(), &t), 0);
  word v = getvec(3);
  EXPECT_EQ(m.program_call(sysno::filedate, {name("dated"), v}), -1);
  EXPECT_EQ(W[v], 19000);
  EXPECT_EQ(W[v + 1], 3723000);
  EXPECT_EQ(W[v + 2], -1);
  // Old values are planted so that the zeros stored on failure can be seen.
  W[v] = W[v + 1] = 5;
  EXPECT_EQ(m.call(sysno::filedate, {name("undated"), v}), 0);
  EXPECT_EQ(W[v], 0);
  EXPECT_EQ(W[v + 1], 0);
  EXPECT_EQ(W[v + 2], -1);
  W[v] = 5;
  EXPECT_EQ(m.call(sysno::filedate, {0, v}), 0);  // no name
  EXPECT_EQ(W[v], 0);
  W[blockupb] = 9;
  // The result takes three words, and from blockupb - 1 the third would lie one past the block.
  // The 9 in the last word shows that the vector is refused as a whole, not filled as far as it
  // fits.
  EXPECT_EQ(m.call(sysno::filedate, {name("dated"), blockupb - 1}), 0);  // vector outside
  EXPECT_EQ(W[blockupb], 9);
}

TEST_F(Files, ReadErrorIsReportedOnStderr) {
  word h = open(sysno::openwrite, "w");  // a stream for writing cannot be read
  ASSERT_NE(h, 0);
  CaptureStderr();
  EXPECT_EQ(m.call(sysno::read, {h, buf, 10}), -1);
  EXPECT_EQ(GetCapturedStderr(), "sys_read: Bad file descriptor\n");
  m.call(sysno::close, {h});
}

// A FIFO, a socket or a directory is no file to open: every open call gives
// 0 at once and prints nothing (an open of a FIFO with nobody at its other
// end would otherwise hold the machine until someone came). Character
// devices open as before.
TEST_F(Files, OpenCallsRefuseWhatIsNoFile) {
  testsupport::make_fifo(dir.file("fifo"));
  testsupport::BoundSocket sock(dir.file("sock"));
  dir.write("d/x", "");
  for (word how : {sysno::openread, sysno::openwrite, sysno::openappend, sysno::openupdate}) {
    for (const char* rel : {"fifo", "sock", "d"}) {
      SCOPED_TRACE(std::string(rel) + " by call " + std::to_string(how));
      testsupport::FifoRescue rescue(dir.file("fifo"));
      CaptureStdout();
      CaptureStderr();
      word h = m.call(how, {name(rel), 0});
      rescue.dismiss();
      EXPECT_EQ(GetCapturedStderr(), "");
      EXPECT_EQ(GetCapturedStdout(), "");
      EXPECT_FALSE(rescue.rescued());
      EXPECT_EQ(h, 0);
      if (h) m.call(sysno::close, {h});
    }
    word n = m.call(how, {m.str("/dev/null"), 0});
    EXPECT_NE(n, 0) << how;
    m.call(sysno::close, {n});
  }
  struct stat st;
  ASSERT_EQ(stat(dir.file("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // not replaced by a file of openupdate's
  word z = m.call(sysno::openread, {m.str("/dev/zero"), 0});
  ASSERT_NE(z, 0);
  m.put_bytes(buf, "abcd");
  EXPECT_EQ(m.call(sysno::read, {z, buf, 4}), 4);
  EXPECT_EQ(m.bytes(buf, 4), std::string(4, '\0'));
  m.call(sysno::close, {z});
}

TEST_F(Files, UnknownOrClosedHandlesTouchNothing) {
  word h = open(sysno::openwrite, "c");
  ASSERT_NE(h, 0);
  ASSERT_EQ(m.call(sysno::close, {h}), -1);
  m.put_bytes(buf, "keep");
  for (word bad : {h, 0, -1, 999, svc::sys_maxstreams + 1, INT_MAX, INT_MIN}) {
    W[m.glob + 10] = 55;
    EXPECT_EQ(m.call(sysno::read, {bad, buf, 4}), -1) << bad;
    EXPECT_EQ(m.call(sysno::write, {bad, buf, 4}), 0) << bad;
    EXPECT_EQ(m.call(sysno::close, {bad}), 0) << bad;
    EXPECT_EQ(m.call(sysno::seek, {bad, 0}), 0) << bad;
    EXPECT_EQ(m.call(sysno::tell, {bad}), -1) << bad;
    EXPECT_EQ(m.call(sysno::filesize, {bad}), -1) << bad;
    EXPECT_EQ(W[m.glob + 10], 55);
  }
  EXPECT_EQ(m.bytes(buf, 4), "keep");
}

TEST_F(Files, HandlesAreReusedAfterClose) {
  word a = open(sysno::openwrite, "h1");
  word b = open(sysno::openwrite, "h2");
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_GE(a, 1);
  EXPECT_LE(a, svc::sys_maxstreams);
  m.call(sysno::close, {a});
  word c = open(sysno::openwrite, "h3");
  EXPECT_EQ(c, a);
  m.call(sysno::close, {b});
  m.call(sysno::close, {c});
}

// Number 68 closes the streams opened while rtn_crntask named the given
// task, and no others: a task that fills the table and ends gives it back.
TEST_F(Files, CloseTaskClosesOnlyThatTasksStreams) {
  dir.write("in", "data");
  const word taska = 3000, taskb = 3100;
  W[rootnode + rtn_crntask] = taskb;
  word other = m.call(sysno::openread, {name("in"), 0});
  ASSERT_NE(other, 0);
  W[rootnode + rtn_crntask] = taska;
  std::vector<word> mine;
  for (word h; (h = m.call(sysno::openread, {name("in"), 0})) != 0;) mine.push_back(h);
  EXPECT_EQ(mine.size(), (size_t)svc::sys_maxstreams - 1);
  W[rootnode + rtn_crntask] = 0;
  EXPECT_EQ(m.call(sysno::closetask, {0}), 0);
  EXPECT_EQ(m.call(sysno::closetask, {taska}), (word)mine.size());
  for (word h : mine) EXPECT_EQ(m.call(sysno::close, {h}), 0) << h;  // void now
  EXPECT_EQ(m.call(sysno::closetask, {taska}), 0);
  EXPECT_EQ(read(other, 10), "data");
  word again = m.call(sysno::openread, {name("in"), 0});
  EXPECT_NE(again, 0);
  EXPECT_EQ(m.program_call(sysno::closetask, {taskb}), 1);
  EXPECT_EQ(m.call(sysno::close, {again}), -1);  // opened with no task running
}

TEST_F(Files, BuffersOutsideTheBlockFail) {
  dir.write("r", "abcdefgh");
  word h = open(sysno::openupdate, "r");
  ASSERT_NE(h, 0);
  // In the first pair the last word offers 4 bytes and 5 are asked for. The others start past the
  // block, start below it, or have a negative count. Spelling out the first pair's type gives the
  // whole list its element type.
  for (auto [b, n] : {std::pair<word, word>{blockupb, 5}, {blockupb + 1, 1}, {-1, 1}, {buf, -1}}) {
    EXPECT_EQ(m.call(sysno::read, {h, b, n}), -1) << b << " " << n;
    EXPECT_EQ(m.call(sysno::write, {h, b, n}), 0) << b << " " << n;
    EXPECT_EQ(m.call(sysno::tell, {h}), 0);  // nothing was read or written
  }
  // The last word of the block is still a valid buffer.
  EXPECT_EQ(m.call(sysno::read, {h, blockupb, 4}), 4);
  EXPECT_EQ(m.bytes(blockupb, 4), "abcd");
  m.call(sysno::close, {h});
}

TEST_F(Files, NamesThatAreMissingOrOutsideTheBlockFail) {
  // The first byte of a string is its length. The last word has room for that byte and three
  // characters, so a length of 4 reaches one byte too far.
  mem_bytes()[4 * (size_t)blockupb] = 4;  // "name" whose last character lies past the block
  for (word s : {0, -1, blockupb, blockupb + 1}) {
    for (word how : {sysno::openwrite, sysno::openappend, sysno::openupdate, sysno::del}) EXPECT_EQ(m.call(how, {s}), 0) << how << " " << s;
    EXPECT_EQ(m.call(sysno::openread, {s, 0}), 0) << s;
    EXPECT_EQ(m.call(sysno::rename, {s, name("x")}), 0) << s;
    EXPECT_EQ(m.call(sysno::rename, {name("x"), s}), 0) << s;
  }
  dir.write("t", "T");
  // The file itself exists, so the failure can only come from the second argument.
  EXPECT_EQ(m.call(sysno::openread, {name("t"), blockupb}), 0);  // bad variable name
  // Both names are checked before the target is deleted, in contrast to a valid name whose file is
  // missing.
  EXPECT_EQ(m.call(sysno::rename, {0, name("t")}), 0);
  EXPECT_TRUE(dir.exists("t"));  // a refused rename deletes nothing
}

}  // namespace
