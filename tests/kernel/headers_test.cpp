// The resident system's Vel headers are made from its assembler headers at
// build time (cmake/VelHeader.cmake): resident.velh from resident.oms,
// kernel.velh from kernel.oms with the constants in upper case. These tests
// hold the two sides together: the headers the build made say what their
// sources say, and the translation handles each kind of line.
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/tempdir.h"

namespace {

using testsupport::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// name -> value of every "name = number" in the text, with names folded
// to lower case (the kernel's Vel constants are upper case).
std::map<std::string, long> numbers(const std::string& text, const std::regex& item) {
  std::map<std::string, long> m;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    for (char& c : name) c = (char)tolower((unsigned char)c);
    m[name] = std::stol((*it)[2], nullptr, 0);
  }
  return m;
}

std::map<std::string, long> vel_numbers(const std::string& velh) {
  std::string code = std::regex_replace(velh, std::regex("//[^\n]*"), "");
  return numbers(code, std::regex(R"(\b([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*;)"));
}

std::map<std::string, long> asm_numbers(const std::string& oms) {
  std::string code = std::regex_replace(oms, std::regex(";[^\n]*"), "");
  return numbers(code, std::regex(R"((?:^|\n)\s*(?:\.global\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+|\d+)\s*(?=\n|$))"));
}

// Every number the assembler header names is in the Vel header the build
// made from it, with the same value, and nothing else is.
TEST(KernelHeaders, VelHeadersSayWhatTheirSourcesSay) {
  struct Pair {
    const char* name;
    size_t at_least;  // numbers expected, so that an empty parse cannot pass
  };
  for (const Pair& p : {Pair{"kernel", 50}, Pair{"resident", 50}}) {
    SCOPED_TRACE(p.name);
    std::string velh = read_file(std::string(VEL_HEADER_DIR) + "/" + p.name + ".velh");
    std::string oms = read_file(std::string(KERNEL_SOURCE_DIR) + "/" + p.name + ".oms");
    ASSERT_FALSE(velh.empty());
    ASSERT_FALSE(oms.empty());
    auto vel = vel_numbers(velh);
    auto asmv = asm_numbers(oms);
    EXPECT_GE(asmv.size(), p.at_least);
    EXPECT_EQ(vel, asmv);
  }
  // The names the kernel's Vel sources and their programs use.
  std::string kernel = read_file(std::string(VEL_HEADER_DIR) + "/kernel.velh");
  for (const char* decl : {"import \"resident.velh\";", "global ktrap = 141;", "global kstacklim = 158;",
                           "const OP_WAITPKT = 1;", "const OP_CONFREE = 21;", "const KTRAP_CODE = 0x7FFF4B54;"}) {
    EXPECT_NE(kernel.find(decl), std::string::npos) << decl;
  }
}

// Runs the header generator on an assembler header; returns its exit
// status, with the header made (or the messages) in *out.
int make_header(const std::string& oms, const std::string& consts, std::string* out) {
  TempDir dir("velmor-velh");
  std::string in = dir.write("in.oms", oms);
  std::vector<std::string> argv{CMAKE_COMMAND, "-DIN=" + in, "-DOUT=" + dir.file("out.velh")};
  if (!consts.empty()) argv.push_back("-DCONSTS=" + consts);
  argv.push_back("-P");
  argv.push_back(VEL_HEADER_SCRIPT);
  testsupport::Spawn s;
  s.argv = argv;
  testsupport::Child c(s);
  int rc = c.finish();
  *out = rc == 0 ? dir.read("out.velh") : c.out();
  return rc;
}

TEST(KernelHeaders, EachKindOfLineIsTranslated) {
  struct Case {
    const char* oms;
    const char* consts;
    const char* velh;  // expected after the generated first line
  };
  const Case cases[] = {
      {"; a comment\n\n", "", "// a comment\n\n"},
      {".global ktrap = 141 ; a request\n", "", "global ktrap = 141;  // a request\n"},
      {".global ktrap = 141\n", "upper", "global ktrap = 141;\n"},
      {"        .include \"resident.oms\"\n", "", "import \"resident.velh\";\n"},
      {"stream_bufbytes = 256\nstream_upb = 2 + stream_bufbytes / 4 ; x\n", "",
       "const stream_bufbytes = 256;\nconst stream_upb = 2 + stream_bufbytes / 4;  // x\n"},
      // Upper case reaches the names inside expressions too, but not a
      // longer name that starts with one.
      {"op_a = 1\nop_ab = op_a+op_a*2\nGLOBAL_MAX = op_ab\n", "upper",
       "const OP_A = 1;\nconst OP_AB = OP_A+OP_A*2;\nconst GLOBAL_MAX = OP_AB;\n"},
      {"ktrap_code  = 0x7FFF4B54\n", "upper", "const KTRAP_CODE = 0x7FFF4B54;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oms);
    std::string out;
    ASSERT_EQ(make_header(c.oms, c.consts, &out), 0) << out;
    std::string first = "// out.velh: generated from in.oms at build time; edit that file.\n";
    ASSERT_EQ(out.substr(0, first.size()), first);
    EXPECT_EQ(out.substr(first.size()), c.velh);
  }
}

// What the Vel header cannot say stops the build, naming the line.
TEST(KernelHeaders, UntranslatableLinesAreRefused) {
  struct Case {
    const char* oms;
    const char* consts;
    const char* message;
  };
  const Case cases[] = {
      {"a = 1\n        LIT a\n", "", "in.oms:2: a line the Vel header cannot express"},
      {".include \"other.txt\"\n", "", "in.oms:1: a line the Vel header cannot express"},
      {"a = 1\n", "lower", "CONSTS is 'upper' or unset, not 'lower'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.oms);
    std::string out;
    EXPECT_NE(make_header(c.oms, c.consts, &out), 0);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
