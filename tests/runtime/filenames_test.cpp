// Machine strings, host path translation and the directory search.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/filenames.h"
#include "runtime/hostopen.h"
#include "runtime/image.h"
#include "tempdir.h"
#include "tests/support/special_files.h"
#include "vm/machine.h"

namespace {

// Exercises the conversion between C strings and length-prefixed strings in machine memory, the
// translation of file names to host conventions, the directory search of pathinput and the helpers
// that open host files. SetUp builds a new image for each Names test, because the scratch strings
// and the prefix are stored in machine memory. The prefix then steers osfname, prepend_prefix and
// pathinput, while the global filetracing switches their trace output and is cleared again in
// TearDown. Search makes a temporary directory the prefix, so that relative names resolve inside
// it; HostOpen works on host paths alone and builds no image.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(small_image());
  }
  void TearDown() override { filetracing = 0; }
  // The prefix is itself a machine string, so it can be set only once an image has been built.
  static void setprefix(const char* p) { c2b_str(p, prefixstr); }
  // This is a word address: the length byte is at byte 4 * 5000 = 20000 and the characters follow
  // it.
  static constexpr word s = 5000;  // scratch space for machine strings
};

// Copies the result out of the local buffer before that goes out of scope. A refused conversion
// becomes "(none)", since a std::string must not be built from a null pointer.
std::string mstr(word s) {
  char buf[namebufsize];
  const char* r = b2c_str(s, buf);
  return r ? r : "(none)";
}

TEST_F(Names, MachineStringConversions) {
  // c2b_str cuts long input to 64 characters instead of refusing it, so 70 give a length byte of
  // 64.
  c2b_str(std::string(70, 'x').c_str(), s);
  EXPECT_EQ(mem_bytes()[4 * s], 64);
  EXPECT_EQ(mstr(s), std::string(64, 'x'));

  c2b_str("", s);
  EXPECT_EQ(mstr(s), "");

  // The length byte is unsigned.
  mem_bytes()[4 * s] = 200;
  // Character i of a machine string becomes index i - 1 of the C string, so got[199] is byte 200:
  // 200 % 26 is 18, the letter s. Read as a signed byte, the length 200 would be -56.
  for (int i = 1; i <= 200; i++) mem_bytes()[4 * s + i] = 'a' + i % 26;
  std::string got = mstr(s);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got[199], 'a' + 200 % 26);

  char buf[namebufsize] = "untouched";
  // Address 0 stands for no string: the result is null and the buffer keeps its contents.
  EXPECT_EQ(b2c_str(0, buf), nullptr);
  EXPECT_STREQ(buf, "untouched");

  // Little-endian bytes: the length is the low byte of the first word.
  c2b_str("ABC", s);
  EXPECT_EQ(W[s], 0x43424103);
}

TEST_F(Names, MachineStringsOutsideTheMemoryAreRefused) {
  char buf[namebufsize] = "untouched";
  // blockupb is the last valid word address, so one above it is already refused, as is a negative
  // address.
  EXPECT_EQ(b2c_str(blockupb + 1, buf), nullptr);
  EXPECT_EQ(b2c_str(-4, buf), nullptr);
  // A length running past the top of the block.
  mem_bytes()[4 * blockupb] = 255;
  EXPECT_EQ(b2c_str(blockupb, buf), nullptr);
  EXPECT_STREQ(buf, "untouched");
  c2b_str("abcdefgh", blockupb);  // would need three words: nothing written
  EXPECT_EQ(mem_bytes()[4 * blockupb], 255);
}

TEST_F(Names, SysombString) {
  EXPECT_EQ(sysomb2b_str("boot", s), s);
  EXPECT_EQ(mem_bytes()[4 * s], 11);
  EXPECT_EQ(mstr(s), "sysomb/boot");
  // "sysomb/" takes 7 characters, so 248 more reach 255, the largest value a length byte holds.
  // With 249 the result is 0 and the string already at s stays as it was.
  std::string fits(248, 'n'), toolong(249, 'n');
  EXPECT_EQ(sysomb2b_str(fits.c_str(), s), s);
  EXPECT_EQ(mem_bytes()[4 * s], 255);
  c2b_str("keep", s);
  EXPECT_EQ(sysomb2b_str(toolong.c_str(), s), 0);
  EXPECT_EQ(mstr(s), "keep");
}

TEST_F(Names, Concatenation) {
  char buf[namebufsize];
  EXPECT_STREQ(catstr2c_str("ab", "cd", buf), "abcd");
  // A null argument gives an empty string in the buffer, not a null result; null is kept for a
  // result that does not fit.
  EXPECT_EQ(catstr2c_str(nullptr, "cd", buf), buf);
  EXPECT_STREQ(buf, "");
  std::string half(128, 'h');
  // 128 + 127 = 255 characters still fit with the closing NUL, while 128 + 128 = 256 do not.
  EXPECT_EQ(catstr2c_str(half.c_str(), std::string(127, 'i').c_str(), buf), buf);
  EXPECT_EQ(catstr2c_str(half.c_str(), half.c_str(), buf), nullptr);
}

TEST_F(Names, RelativeNames) {
  // A leading slash or backslash, or a colon anywhere in the name, makes it not relative. The
  // empty name and one starting with ".." count as relative.
  struct { const char* name; int rel; } cases[] = {
      {"a/b", 1}, {"file", 1}, {"", 1}, {"../x", 1}, {"/etc/x", 0},
      {"\\x", 0}, {"c:x", 0}, {"dir/dev:x", 0},
  };
  for (auto& c : cases) EXPECT_EQ(relfilename(c.name), c.rel) << c.name;
}

TEST_F(Names, SeparatorTranslations) {
  // The member is unix_ because GCC predefines unix as a macro in its GNU modes on Unix systems.
  struct { const char* in; const char* unix_; const char* win; } cases[] = {
      {"a\\b\\c", "a/b/c", "a\\b\\c"},
      {"/x/y", "/x/y", "\\x\\y"},
      {"plain", "plain", "plain"},
      {"m/i\\x", "m/i/x", "m\\i\\x"},
  };
  char buf[namebufsize];
  for (auto& c : cases) {
    EXPECT_STREQ(unixfname(c.in, buf), c.unix_);
    EXPECT_STREQ(winfname(c.in, buf), c.win);
  }
}

// The directories go into brackets, joined by dots, and the last component follows them. A
// relative path starts with a dot inside the brackets unless it begins with "..", which turns into
// "-"; a device up to its colon stays in front. Without directories there are no brackets, so "/c"
// becomes "c".
TEST_F(Names, VmsTranslation) {
  struct { const char* in; const char* out; } cases[] = {
      {"a/b/c.txt", "[.a.b]c.txt"}, {"/a/b/c", "[a.b]c"},     {"/c", "c"},
      {"../x", "[-]x"},             {"dev:a/b", "dev:[.a]b"}, {"dev:/x/y", "dev:[x]y"},
      {"a/../b", "[.a.-]b"},        {"file.b", "file.b"},
  };
  char buf[namebufsize];
  for (auto& c : cases) EXPECT_STREQ(vmsfname(c.in, buf), c.out) << c.in;
  // The brackets make the result longer than the name: refused when it cannot fit.
  std::string deep = "a/" + std::string(252, 'b');
  // The name has 254 characters, but "[.a]" and 252 letters make 256, one more than fits beside
  // the NUL.
  EXPECT_EQ(vmsfname(deep.c_str(), buf), nullptr);
}

TEST_F(Names, OsfnameAppliesPrefixAndConvention) {
  // Only relative names get the prefix, and separators are translated either way. The joining
  // slash is added even if the prefix ends in one, hence "work//a".
  struct { const char* prefix; const char* in; const char* out; } cases[] = {
      {"work", "a\\b", "work/a/b"},
      {"work", "/etc/x", "/etc/x"},
      {"work", "c:x", "c:x"},
      {"work", "\\x", "/x"},
      {"", "a\\b", "a/b"},
      {"work/", "a", "work//a"},
  };
  char buf[namebufsize];
  for (auto& c : cases) {
    setprefix(c.prefix);
    EXPECT_STREQ(osfname(c.in, buf), c.out) << c.prefix << " " << c.in;
  }
}

TEST_F(Names, PrependPrefix) {
  char buf[namebufsize];
  const char* rel = "x/y";
  const char* abs = "/x";
  setprefix("");
  // These checks compare pointers: a name that needs no prefix is returned itself and the buffer
  // is not used, so callers must go on with the result, not with buf.
  EXPECT_EQ(prepend_prefix(rel, buf), rel);
  setprefix("p");
  EXPECT_EQ(prepend_prefix(rel, buf), buf);
  EXPECT_STREQ(buf, "p/x/y");
  EXPECT_EQ(prepend_prefix(abs, buf), abs);
  // Before an image exists there is no prefix.
  prefixbp = nullptr;
  EXPECT_EQ(prepend_prefix(rel, buf), rel);
  EXPECT_STREQ(osfname("a\\b", buf), "a/b");
}

TEST_F(Names, OsfnameTraceLine) {
  setprefix("work");
  filetracing = 1;
  char buf[namebufsize];
  testing::internal::CaptureStdout();
  osfname("a\\b", buf);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "osfname: a\\b => work/a/b\n");
}

TEST_F(Names, NamesThatDoNotFitAreRefused) {
  char buf[namebufsize];
  std::string n255(255, 'n'), n256(256, 'n'), n250(250, 'n'), n251(251, 'n');
  setprefix("");
  EXPECT_STREQ(osfname(n255.c_str(), buf), n255.c_str());
  EXPECT_EQ(osfname(n256.c_str(), buf), nullptr);
  EXPECT_EQ(unixfname(n256.c_str(), buf), nullptr);
  EXPECT_EQ(winfname(n256.c_str(), buf), nullptr);
  setprefix("work");  // "work/" + name + NUL
  // 5 + 250 characters and the NUL fill 256 bytes exactly; one more letter is refused by osfname,
  // prepend_prefix and pathinput alike.
  EXPECT_NE(osfname(n250.c_str(), buf), nullptr);
  EXPECT_EQ(std::strlen(buf), 255u);
  EXPECT_EQ(osfname(n251.c_str(), buf), nullptr);
  EXPECT_EQ(prepend_prefix(n251.c_str(), buf), nullptr);
  EXPECT_EQ(pathinput(n251.c_str(), nullptr), nullptr);
}

// A directory tree used as the prefix: lib/, mydir/ and files in them.
class Search : public Names {
 protected:
  void SetUp() override {
    Names::SetUp();
    // The path is put before each relative name and counts towards the 255 characters a name may
    // have, so it has to be short.
    ASSERT_LT(dir.path.size(), 40u);
    setprefix(dir.path.c_str());
    // The environment belongs to the whole process, so a value set outside the test must not reach
    // it.
    unsetenv(var);
  }
  void TearDown() override {
    unsetenv(var);
    Names::TearDown();
  }
  // Contents of the file that pathinput opened, or "(null)".
  static std::string take(FILE* f) {
    if (!f) return "(null)";
    std::string s;
    // c is an int so that a byte of 255 is not mistaken for EOF.
    for (int c; (c = std::fgetc(f)) != EOF;) s += (char)c;
    std::fclose(f);
    return s;
  }
  TempDir dir;
  static constexpr const char* var = "VELMOR_TEST_SEARCHPATH";
};

TEST_F(Search, OrderAndTraceLines) {
  std::string lib = dir.path + "/lib";
  // Both ':' and ';' separate entries and empty entries are skipped. The first directory is
  // absolute and gets no prefix; the second already ends in a slash and gets no other.
  std::string value = "::" + lib + ";;mydir/";
  setenv(var, value.c_str(), 1);
  // The file exists only under the bare name, which is tried last, so the trace lists every
  // attempt.
  dir.write("boot", "current");
  filetracing = 1;
  testing::internal::CaptureStdout();
  std::string got = take(pathinput("boot", var));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "current");
  EXPECT_EQ(out, "pathinput: attempting to open boot using\n  " + std::string(var) + " = " + value +
                     "\n"
                     "osfname: " + lib + "/boot => " + lib + "/boot\n"
                     "Trying: " + lib + "/boot - not found\n"
                     "osfname: mydir/boot => " + dir.path + "/mydir/boot\n"
                     "Trying: mydir/boot - not found\n"
                     "osfname: boot => " + dir.path + "/boot\n"
                     "Trying: boot in the current directory - found\n");
  filetracing = 0;
  // Files are added against the search order, so each new one must win over those found before.
  dir.write("mydir/boot", "mydir");
  EXPECT_EQ(take(pathinput("boot", var)), "mydir");
  dir.write("lib/boot", "lib");
  EXPECT_EQ(take(pathinput("boot", var)), "lib");
  EXPECT_EQ(take(pathinput("missing", var)), "(null)");
}

TEST_F(Search, WithoutVariableOnlyTheNameIsTried) {
  dir.write("lib/seg", "lib");
  dir.write("seg", "current");
  setenv(var, "lib", 1);
  // The variable is set to lib here, yet a null variable name leaves it out of the search.
  EXPECT_EQ(take(pathinput("seg", nullptr)), "current");
  EXPECT_EQ(take(pathinput("lib\\seg", nullptr)), "lib");
  unsetenv(var);
  EXPECT_EQ(take(pathinput("seg", var)), "current");  // unset: like an empty list
  setenv(var, "", 1);
  EXPECT_EQ(take(pathinput("seg", var)), "current");
  setenv(var, ":;:", 1);
  EXPECT_EQ(take(pathinput("seg", var)), "current");
}

TEST_F(Search, AbsoluteNameNeverReadsTheVariable) {
  std::string abs = dir.write("abs/seg", "absolute");
  // A decoy lies where joining lib and the absolute name would lead, so a search through the
  // variable would return the wrong text.
  dir.write("lib/" + abs, "via variable");
  setenv(var, "lib", 1);
  filetracing = 1;
  testing::internal::CaptureStdout();
  std::string got = take(pathinput(abs.c_str(), var));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "absolute");
  EXPECT_EQ(out.find("pathinput:"), std::string::npos) << out;
  EXPECT_EQ(out, "osfname: " + abs + " => " + abs + "\nTrying: " + abs +
                     " in the current directory - found\n");
}

TEST_F(Search, DirectoryEndingInBackslashGetsNoSlash) {
  dir.write("lib/seg", "lib");
  // The trace shows the joined name before translation; osfname then turns the backslash into a
  // slash.
  setenv(var, "lib\\", 1);
  filetracing = 1;
  testing::internal::CaptureStdout();
  std::string got = take(pathinput("seg", var));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, "lib");
  EXPECT_NE(out.find("Trying: lib\\seg - found\n"), std::string::npos) << out;
}

TEST_F(Search, DirectoryTooLongIsSkipped) {
  dir.write("lib/seg", "lib");
  std::string value = std::string(300, 'd') + ":lib";
  setenv(var, value.c_str(), 1);
  EXPECT_EQ(take(pathinput("seg", var)), "lib");
  // A directory that fits alone but not with the prefix is skipped as well.
  value = std::string(230, 'd') + ";lib";
  setenv(var, value.c_str(), 1);
  EXPECT_EQ(take(pathinput("seg", var)), "lib");
}

// A FIFO, a socket and a directory on the search path are passed over as
// missing files (without waiting for a FIFO's writer), and the regular
// file further on is found.
TEST_F(Search, OnlyFilesAndDevicesAreFound) {
  std::filesystem::create_directories(dir.file("fifo"));
  std::filesystem::create_directories(dir.file("sock"));
  // Here seg is itself a directory, while in fifo and sock it is a special file made below.
  std::filesystem::create_directories(dir.file("dir/seg"));
  testsupport::make_fifo(dir.file("fifo/seg"));
  testsupport::BoundSocket sock(dir.file("sock/seg"));
  dir.write("lib/seg", "lib");
  setenv(var, "fifo:sock:dir:lib", 1);
  filetracing = 1;
  testing::internal::CaptureStdout();
  FILE* f;
  {
    testsupport::FifoRescue rescue(dir.file("fifo/seg"));
    f = pathinput("seg", var);
    // The guard covers just the one call and is dismissed before it is asked whether it had to
    // step in.
    rescue.dismiss();
    if (rescue.rescued()) {
      // FAIL leaves the test at once, so the capture is ended and the stream closed first.
      testing::internal::GetCapturedStdout();
      if (f) std::fclose(f);
      FAIL() << "pathinput waited in the open of a FIFO";
    }
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(take(f), "lib");
  for (const char* d : {"fifo", "sock", "dir"})
    EXPECT_NE(out.find(std::string("Trying: ") + d + "/seg - not found\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Trying: lib/seg - found\n"), std::string::npos) << out;
  filetracing = 0;

  // Without a file anywhere the result is null, and nothing is printed.
  setenv(var, "fifo:sock:dir", 1);
  testing::internal::CaptureStdout();
  {
    testsupport::FifoRescue rescue(dir.file("fifo/seg"));
    f = pathinput("seg", var);
    rescue.dismiss();
    EXPECT_FALSE(rescue.rescued());
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(f, nullptr);
  if (f) std::fclose(f);
}

// What the host open helper lets through: regular files and character
// devices, blocking as any stream; nothing else, in no mode.
class HostOpen : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(HostOpen, CharacterDevicesOpenAndBlockAsBefore) {
  FILE* z = openhostfile("/dev/zero", "rb");
  ASSERT_NE(z, nullptr);
  // The bytes start as ones, so zeros afterwards must come from the device.
  char b[4] = {1, 1, 1, 1};
  EXPECT_EQ(std::fread(b, 1, 4, z), 4u);
  EXPECT_EQ(std::string(b, 4), std::string(4, '\0'));
  // With O_NONBLOCK left set, a read from a device that has no data yet would fail instead of
  // waiting.
  EXPECT_EQ(fcntl(fileno(z), F_GETFL) & O_NONBLOCK, 0);
  std::fclose(z);
  for (const char* mode : {"rb", "wb", "ab", "rb+", "wb+"}) {
    FILE* n = openhostfile("/dev/null", mode);
    ASSERT_NE(n, nullptr) << mode;
    EXPECT_EQ(fcntl(fileno(n), F_GETFL) & O_NONBLOCK, 0) << mode;
    // Close-on-exec keeps the descriptor from passing to a program started later.
    EXPECT_NE(fcntl(fileno(n), F_GETFD) & FD_CLOEXEC, 0) << mode;
    std::fclose(n);
  }
}

TEST_F(HostOpen, ModesActOnRegularFiles) {
  std::string p = dir.write("f", "old");
  FILE* f = openhostfile(p.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fputs("+more", f);
  std::fclose(f);
  EXPECT_EQ(dir.read("f"), "old+more");
  // Opening with "wb" empties the file even though nothing is written.
  f = openhostfile(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(dir.read("f"), "");
  EXPECT_EQ(openhostfile(dir.file("none").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // An unknown first letter and an unknown letter after a valid one both make the mode invalid.
  EXPECT_EQ(openhostfile(p.c_str(), "q"), nullptr);
  EXPECT_EQ(openhostfile(p.c_str(), "rz"), nullptr);
  int fd = openhostfd(dir.file("new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(dir.exists("new"));
}

// A FIFO is refused in every mode, with a peer at its other end or none;
// with none, the open would otherwise wait for one.
TEST_F(HostOpen, FifosSocketsAndDirectoriesAreRefused) {
  std::string fifo = dir.file("fifo");
  testsupport::make_fifo(fifo);
  testsupport::BoundSocket sock(dir.file("sock"));
  for (bool peer : {false, true}) {
    // On Linux, opening a FIFO with O_RDWR succeeds without a peer, and this one descriptor then
    // serves as both reader and writer.
    int other = peer ? open(fifo.c_str(), O_RDWR | O_NONBLOCK) : -1;
    for (const char* mode : {"rb", "wb", "ab", "rb+", "wb+"}) {
      SCOPED_TRACE(std::string(mode) + (peer ? " with a peer" : " alone"));
      testsupport::FifoRescue rescue(fifo);
      FILE* f = openhostfile(fifo.c_str(), mode);
      rescue.dismiss();
      EXPECT_FALSE(rescue.rescued());
      EXPECT_EQ(f, nullptr);
      if (f) std::fclose(f);
    }
    if (other >= 0) close(other);
  }
  for (const char* mode : {"rb", "wb", "ab", "rb+", "wb+"}) {
    EXPECT_EQ(openhostfile(dir.file("sock").c_str(), mode), nullptr) << mode;
    EXPECT_EQ(openhostfile(dir.path.c_str(), mode), nullptr) << mode;
  }
  // Refused files are left as they were.
  struct stat st;
  ASSERT_EQ(stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The descriptor form reports the refusal as -1 with EINVAL, unlike the ENOENT of a missing
  // file.
  EXPECT_EQ(openhostfd(fifo.c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
