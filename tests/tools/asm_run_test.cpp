// Assembled programs loaded with the segment loader, linked with globin and
// run on both interpreter builds.
#include <random>

#include "tests/tools/asmtest.h"

namespace {

// Runs assembled programs from source to result code: Loaded assembles, loads and links the text,
// and run starts it at a label of the first section. The programs finish alike, storing the result
// with SP4, loading 0 and executing SYS. Input arrives in A through run, in word 3 of the frame,
// or as data in the program. One loaded image serves several runs, so a test must set again
// whatever a run changes.
const char* fib_src =
    "        .global fib = 200\n"
    "        ; driver: fib(P!3) and stop with the result as the result code\n"
    "start:  LP3\n"
    "        K4G fib\n"
    "        SP4\n"
    "        L0\n"
    "        SYS\n"
    "\n"
    "        .entry fib\n"
    "fibfn:  L2\n"
    "        JLS small       ; n < 2\n"
    "        LP3\n"
    "        S1\n"
    "        K4G fib         ; fib(n-1), frame 4 words up\n"
    "        SP4\n"
    "        LP3\n"
    "        S2\n"
    "        K5G fib         ; fib(n-2), frame 5 words up: P!4 survives\n"
    "        AP4\n"
    "        RTN\n"
    "small:  LP3\n"
    "        RTN\n";

TEST(AsmRun, FibThroughItsGlobalEntry) {
  Loaded L(fib_src);
  // Without a segment, sect is empty and the addr call below would throw.
  ASSERT_NE(L.seg, 0);
  // globin set global 200 to the run-time address of fibfn.
  EXPECT_EQ(W[L.tm.glob + 200], L.addr("fibfn"));
  for (bool sup : {true, false}) {
    for (auto [n, f] : {std::pair{0, 0}, {1, 1}, {2, 1}, {10, 55}, {20, 6765}}) {
      W[L.tm.frame + 3] = n;
      EXPECT_EQ(L.run("start", sup), f) << "fib(" << n << ")";
    }
  }
}

// A switch program: the case number as the result, -1 for the default.
std::string switch_src(bool swb, const std::vector<int>& keys) {
  // With swb false only the number of keys matters, not their values. For the single key 7 the SWB
  // form reads "SWB dflt, 7: c0", and c0 loads 0, the position of the key and not the key itself.
  std::string s = "start:  ";
  s += swb ? "SWB dflt" : "SWL dflt";
  for (size_t i = 0; i < keys.size(); i++) {
    s += ",\n        ";
    if (swb) s += std::to_string(keys[i]) + ": ";
    s += "c" + std::to_string(i);
  }
  // Cases load 0 or more, so -1 can come only from the default.
  s += "\ndflt:   LM1\n        J out\n";
  for (size_t i = 0; i < keys.size(); i++) s += "c" + std::to_string(i) + ": LIT " + std::to_string(i) + "\n        J out\n";
  s += "out:    SP4\n        L0\n        SYS\n";
  return s;
}

TEST(AsmRun, SwitchTablesWithNoneOneAndManyCases) {
  std::mt19937 rng(99);
  std::vector<std::vector<int>> keysets = {{}, {7}, {0, 1, 2, 3, 4}};
  std::vector<int> many;
  for (int i = 0; i < 60; i++) many.push_back((int)(rng() % 65536));
  // A repeated key is an assembly error, and unique removes only neighbours, so the keys are
  // sorted first. The shuffle then hands them to SWB out of order.
  std::sort(many.begin(), many.end());
  many.erase(std::unique(many.begin(), many.end()), many.end());
  std::shuffle(many.begin(), many.end(), rng);
  keysets.push_back(many);
  keysets.push_back({65535, 0, 32768});
  for (bool swb : {true, false}) {
    for (auto& keys : keysets) {
      // Leaves the large random set to SWB; the 300-case program at the end covers a long SWL
      // table.
      if (!swb && !keys.empty() && keys.size() > 10) continue;  // SWL is by position
      SCOPED_TRACE(std::string(swb ? "SWB " : "SWL ") + std::to_string(keys.size()) + " cases");
      Loaded L(switch_src(swb, keys));
      ASSERT_NE(L.seg, 0);
      for (bool sup : {true, false}) {
        for (size_t i = 0; i < keys.size(); i++) {
          word a = swb ? keys[i] : (word)i;
          EXPECT_EQ(L.run("start", sup, a), (int)i) << "A=" << a;
        }
        // Values just outside, or equal to a key only in their low 16 bits: 65536 would pass for
        // key 0 and -1 for key 65535 if the upper half of A were ignored. The key count is the
        // first position past an SWL table.
        std::vector<word> misses = {-1, (word)keys.size(), 65536, -65536, (word)0x80000000};
        if (swb) misses.push_back(12345);
        for (word a : misses) {
          // A probe can happen to be one of the random keys, and then it is no miss.
          if (swb && std::find(keys.begin(), keys.end(), a) != keys.end()) continue;
          EXPECT_EQ(L.run("start", sup, a), -1) << "A=" << a;
        }
      }
    }
  }
  // Many positional SWL cases.
  std::vector<int> pos(300);
  // The 300 zeros serve only for their count.
  Loaded L(switch_src(false, pos));
  ASSERT_NE(L.seg, 0);
  for (word a : {0, 1, 150, 299}) EXPECT_EQ(L.run("start", true, a), a);
  EXPECT_EQ(L.run("start", false, 300), -1);
}

TEST(AsmRun, CodeRelativeDataNearAndFar) {
  // A gap of 600 pushes w out of relative reach, so the same source must switch to the "$" forms.
  for (int gap : {0, 600}) {
    SCOPED_TRACE(gap);
    std::string s =
        "start:  LL w           ; 1234\n"
        "        A1\n"
        "        SL w           ; w := 1235\n"
        "        LLL w          ; word address of w\n"
        "        RV             ; 1235\n"
        "        SP5\n"
        "        LLL msg        ; B = word address of the string, A = 3\n"
        "        L3\n"
        "        GBYT           ; 'l'\n"
        "        AP5\n"
        "        SP5\n"
        "        LF w           ; byte address of w, 4 times its word address\n"
        "        SP6\n"
        "        LLL w\n"
        "        L4\n"
        "        MUL\n"
        "        LP6\n"
        "        SUB            ; 0\n"
        "        AP5\n"
        "        SP4\n"
        "        L0\n"
        "        SYS\n"
        "        .space " + std::to_string(gap) + "\n"
        "w:      .word 1234\n"
        "msg:    .string \"hello\"\n";
    Loaded L(s);
    ASSERT_NE(L.seg, 0);
    auto code = code_bytes(L.r.sections[0].words);
    EXPECT_EQ(code[0], gap ? opcode_of("LL$") : opcode_of("LL"));
    for (bool sup : {true, false}) {
      word wa = L.addr("w") / 4;
      // The program stores 1235 into w, so without this reset the second build would start from
      // 1235 and fail. W is indexed by word, hence the division of the byte address by 4.
      W[wa] = 1234;
      // GBYT fetches byte 3 of the string, 'l', because byte 0 holds the length. The LF and LLL
      // comparison adds 0 when both agree on the address of w.
      EXPECT_EQ(L.run("start", sup), 1235 + 'l');
      EXPECT_EQ(W[wa], 1235);
    }
  }
}

TEST(AsmRun, LitLoadsEveryValue) {
  std::string s = "start:\n";
  std::vector<int64_t> vals = {0, 1, 10, 11, 255, 256, 65535, 65536, -1, -2, -255, -256, -65535, -65536,
                               2147483647, -2147483647 - 1, 0xFFFFFFFF};
  // Sum of all: each loaded and added, then the result code.
  s += "        L0\n        SP5\n";
  int32_t sum = 0;
  for (int64_t v : vals) {
    s += "        LIT " + std::to_string(v) + "\n        AP5\n        SP5\n";
    // Added as unsigned, so that overflow wraps as in a 32-bit word instead of being undefined.
    // 0xFFFFFFFF counts as -1, and the whole list comes to 17.
    sum = (int32_t)((uint32_t)sum + (uint32_t)v);
  }
  s += "        LP5\n        SP4\n        L0\n        SYS\n";
  Loaded L(s);
  ASSERT_NE(L.seg, 0);
  EXPECT_EQ(L.run("start", true), sum);
  EXPECT_EQ(L.run("start", false), sum);
}

// Global 300 needs the G1 form, which reaches 256..511, while 10 fits the plain one. For input 20,
// twice returns 40 in A, which is passed straight on to plus1 and gives 41.
TEST(AsmRun, GlobalsLinkAcrossSections) {
  const char* src =
      ".global twice = 300\n"
      ".global plus1 = 10\n"
      ".section main\n"
      "start:  LP3\n"
      "        K4G1 twice\n"
      "        K4G plus1\n"
      "        SP4\n"
      "        L0\n"
      "        SYS\n"
      ".section lib\n"
      "        .entry twice\n"
      "        LP3\n"
      "        AP3\n"
      "        RTN\n"
      "        .entry plus1\n"
      "        A1\n"
      "        RTN\n";
  Loaded L(src, 200000);
  ASSERT_EQ(L.sect.size(), 2u);
  for (bool sup : {true, false}) {
    W[L.tm.frame + 3] = 20;
    EXPECT_EQ(L.run("start", sup), 41);
  }
}

}  // namespace
