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
#include "vm/userrun.h"

namespace {

// The cells of every table row of a page whose first cell is a number.
std::vector<std::vector<std::string>> numbered_rows(const std::string& page) {
  std::ifstream f(std::string(DOCS_DIR) + "/" + page);
  EXPECT_TRUE(f.good()) << page;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() < 2 || line[0] != '|') continue;
    std::vector<std::string> cells;
    // Dropping the leading bar keeps an empty cell from landing in front: "| 3 | b |" gives "3"
    // and "b". Nothing is added after the closing bar, since no text is left there to read.
    std::stringstream ss(line.substr(1));
    std::string c;
    while (std::getline(ss, c, '|')) {
      size_t a = c.find_first_not_of(' '), b = c.find_last_not_of(' ');
      cells.push_back(a == std::string::npos ? "" : c.substr(a, b - a + 1));
    }
    if (cells.empty() || cells[0].empty()) continue;
    const std::string& n = cells[0];
    // One leading hyphen is allowed, so "-1" counts as a number. A lone "-" has no digit after it,
    // and a separator cell such as "---" fails at its second hyphen, so both rows are skipped.
    size_t i = n[0] == '-' ? 1 : 0;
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
  // Reached only for a value that none of the cases names.
  return "?";
}

TEST(RefPages, InstructionsListEveryOpcodeWithItsMnemonicAndForm) {
  auto rows = numbered_rows("instructions.md");
  // This must be fatal: the loop below indexes rows by opcode. Comparing the first cell with the
  // index then also proves that the rows are in order, with no gap or repeat.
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
  for (int32_t n = -5; n <= 200; n++) {
    bool listed = svc::sys_name(n) != nullptr;
    // Numbers -1 to 5 count as known without asking sys_known. The range runs past both ends of
    // them, so a name for a number that the dispatcher does not know fails as well as a missing
    // name.
    bool known = (n >= -1 && n <= 5) || svc::sys_known(n);
    EXPECT_EQ(listed, known) << "call " << n;
  }
}

TEST(RefPages, SyscallsPageListsEveryCallByNumberAndName) {
  auto rows = numbered_rows("syscalls.md");
  std::map<int, std::string> page;
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 5u) << r[0];
    int n = std::stoi(r[0]);
    // emplace refuses a number that is already there, so a repeated row is reported here. The map
    // comparison at the end could not show it.
    EXPECT_TRUE(page.emplace(n, r[1]).second) << "call " << n << " listed twice";
  }
  std::map<int, std::string> table;
  // The entry with a null name ends the table. Comparing whole maps catches calls missing on
  // either side as well as differing names.
  for (const svc::SysName* s = svc::sysnames; s->name; s++) table[s->number] = s->name;
  EXPECT_EQ(page, table);
}

// The page's last column follows the rules of a user's run: each row
// begins with the words of its kind of rule, and a refusal names its result.
TEST(RefPages, SyscallsPageGivesTheRuleOfAUsersRunForEveryCall) {
  // The page writes a negative result with the sign U+2212, not the ASCII hyphen that
  // numbered_rows accepts in the first column. Widening to 64 bits before negating keeps the
  // lowest word value from overflowing.
  auto number = [](word v) { return v < 0 ? "\u2212" + std::to_string(-(int64_t)v) : std::to_string(v); };
  std::set<int> seen;
  for (const auto& r : numbered_rows("syscalls.md")) {
    ASSERT_GE(r.size(), 6u) << r[0];
    int n = std::stoi(r[0]);
    const UserRule* rule = userrun_rule(n);
    ASSERT_NE(rule, nullptr) << n;
    seen.insert(n);
    std::string want;
    switch (rule->kind) {
      case UserRuleKind::allow: want = "yes"; break;
      case UserRuleKind::refuse: want = "no, gives " + number(rule->refusal); break;
      case UserRuleKind::st_system: want = "ST 0; a non-zero ST only from the system's code"; break;
      case UserRuleKind::system_site: want = "only from the system's code"; break;
      case UserRuleKind::devices: want = "no create or destroy"; break;
      case UserRuleKind::budget: want = "only with a budget"; break;
      case UserRuleKind::files: want = "below the folder"; break;
      case UserRuleKind::stamp: want = "yes, stamped with the run's owner"; break;
      case UserRuleKind::own_vector: want = "only the owner's"; break;
      case UserRuleKind::userrun: want = "asking only"; break;
    }
    // Only the start of the cell is compared, so a row may go on to explain its rule.
    EXPECT_EQ(r[5].rfind(want, 0), 0u) << n << ": " << r[5] << " (want " << want << ")";
    // A plain "yes" is also the start of the stamp wording, so an allowed call must match the
    // whole cell.
    if (rule->kind == UserRuleKind::allow) {
      EXPECT_EQ(r[5], "yes") << n;
    }
  }
  // The other direction: each rule in the table needs a row. The walk stops at the first entry
  // numbered above maxnumber, so the table has to end with such an entry.
  for (const UserRule* r = userrun_rules; r->number <= sysno::maxnumber; r++)
    EXPECT_TRUE(seen.count(r->number)) << "rule for " << r->number << " not on the page";
}

}  // namespace
