// The kernel's global numbers and request codes are written down twice:
// kernel.velh for its Vel sources, kernel.oms for its assembler sources and
// the programs written in assembler. Both must say the same.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// name -> value of every "name = number" in the text, with names folded
// to lower case (the Vel constants are upper case).
std::map<std::string, long> numbers(const std::string& text, const std::regex& item) {
  std::map<std::string, long> m;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
    std::string name = (*it)[1];
    for (char& c : name) c = (char)tolower((unsigned char)c);
    m[name] = std::stol((*it)[2], nullptr, 0);
  }
  return m;
}

TEST(KernelHeaders, VelAndAssemblerAgree) {
  std::string velh = read_file(std::string(KERNEL_SOURCE_DIR) + "/kernel.velh");
  std::string oms = read_file(std::string(KERNEL_SOURCE_DIR) + "/kernel.oms");
  ASSERT_FALSE(velh.empty());
  ASSERT_FALSE(oms.empty());
  // Vel: "name = 140," inside global and const declarations (comments dropped).
  std::string velcode = std::regex_replace(velh, std::regex("//[^\n]*"), "");
  auto vel = numbers(velcode, std::regex(R"(\b([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+|\d+))"));
  // Assembler: ".global name = 140" and "name = 1" lines.
  std::string omscode = std::regex_replace(oms, std::regex(";[^\n]*"), "");
  auto asmv = numbers(omscode, std::regex(R"((?:^|\n)\s*(?:\.global\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+|\d+))"));
  ASSERT_GT(vel.size(), 30u);
  for (const auto& [name, value] : vel) {
    auto it = asmv.find(name);
    ASSERT_NE(it, asmv.end()) << name << " is missing from kernel.oms";
    EXPECT_EQ(it->second, value) << name;
  }
  // Everything kernel.oms names (but the kernel's stack size, which only
  // boot uses) is in kernel.velh too.
  for (const auto& [name, value] : asmv) {
    if (name != "kernel_stackupb") {
      EXPECT_TRUE(vel.count(name)) << name << " is missing from kernel.velh";
    }
  }
}

}  // namespace
