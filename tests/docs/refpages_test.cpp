// docs/instructions.md and docs/syscalls.md against the opcode map and the
// dispatcher's table: a renamed opcode, a changed operand form, a new or
// dropped system call makes these fail until the page follows.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/sysnames.h"
#include "vm/opcodes.h"

namespace {

// The cells of every table row of a page whose first cell is a number.
std::vector<std::vector<std::string>> numbered_rows(const std::string& page) {
  std::ifstream f(std::string(DOCS_DIR) + "/" + page);
  EXPECT_TRUE(f.good()) << page;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(f, line)) {
    // The length test comes first, so an empty line never reaches line[0].
    if (line.size() < 2 || line[0] != '|') continue;
    std::vector<std::string> cells;
    // Dropping the leading bar keeps the number in cells[0]. "| 5 | `X` | b |" gives "5", "`X`"
    // and "b", as nothing follows the last bar.
    std::stringstream ss(line.substr(1));
    std::string c;
    while (std::getline(ss, c, '|')) {
      size_t a = c.find_first_not_of(' '), b = c.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : c.substr(a, b - a + 1));
    }
    if (cells.empty() || cells[0].empty()) continue;
    const std::string& n = cells[0];
    size_t i = n[0] == '-' ? 1 : 0;
    // This rejects header and separator rows: "---" has a second minus after the optional sign,
    // and a lone "-" has no digit at all.
    if (i >= n.size() || n.find_first_not_of("0123456789", i) != std::string::npos) continue;
    rows.push_back(cells);
  }
  return rows;
}

const char* form_word(OpForm f) {
  switch (f) {
    case OpForm::None: return "none";
    case OpForm::B: return "b";
    case OpForm::H: return "h";
    case OpForm::W: return "w";
    case OpForm::Rel: return "rel";
    case OpForm::Ind: return "ind";
    case OpForm::Flt: return "flt";
    case OpForm::SelLd: return "selld";
    case OpForm::SelSt: return "selst";
    case OpForm::Swb: return "swb";
    case OpForm::Swl: return "swl";
  }
  return "?";
}

TEST(RefPages, InstructionsListEveryOpcodeWithItsMnemonicAndForm) {
  auto rows = numbered_rows("instructions.md");
  // Rows are taken by position below, so the page needs exactly 256 numbered rows in opcode order;
  // the count must hold before rows[op] is indexed.
  ASSERT_EQ(rows.size(), 256u);
  for (int op = 0; op < 256; op++) {
    const auto& r = rows[op];
    ASSERT_GE(r.size(), 4u) << "row " << op;
    EXPECT_EQ(r[0], std::to_string(op));
    EXPECT_EQ(r[1], "`" + mnemonic(op) + "`") << "opcode " << op;
    EXPECT_EQ(r[2], form_word(opforms[op])) << "opcode " << op << " " << mnemonic(op);
  }
}

TEST(RefPages, NameTableCoversExactlyTheDispatchersCalls) {
  // The range reaches past both ends of the special calls, so a name without a call fails just as
  // a call without a name does.
  for (int32_t n = -5; n <= 200; n++) {
    bool listed = sys_name(n) != nullptr;
    // Calls -1 to 5 count as known without asking sys_known.
    bool known = (n >= -1 && n <= 5) || sys_known(n);
    EXPECT_EQ(listed, known) << "call " << n;
  }
}

TEST(RefPages, SyscallsPageListsEveryCallByNumberAndName) {
  auto rows = numbered_rows("syscalls.md");
  std::map<int, std::string> page;
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 5u) << r[0];
    int n = std::stoi(r[0]);
    // emplace refuses a number already present, so a duplicate row is reported rather than
    // silently dropped.
    EXPECT_TRUE(page.emplace(n, r[1]).second) << "call " << n << " listed twice";
  }
  std::map<int, std::string> table;
  // The table ends at the entry whose name is null.
  for (const SysName* s = sysnames; s->name; s++) table[s->number] = s->name;
  EXPECT_EQ(page, table);
}

}  // namespace
