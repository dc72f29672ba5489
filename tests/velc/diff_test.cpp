// Differential test: random Vel programs (every operator, wrapping, shifts by
// any count, division by negative numbers and by zero, nested conditionals
// and loops) are compiled and run on both builds, and what they write is
// compared with an evaluator written here. Seeds are fixed, so every run
// checks the same programs.
#include <functional>
#include <random>

#include "tests/velc/veltest.h"

namespace {

using u32 = uint32_t;
using i32 = int32_t;

// Thrown by div_ and caught in make_program. It unwinds the whole nest of closures at once, so
// nothing after the division adds to the expected output.
struct DivByZero {};

// The count is read as signed: above 31 clears the value, and a negative count shifts by its low 8
// bits. So -1 counts as 255 and gives 0, while 0xFFFFFF00 counts as 0 and leaves v unchanged. The
// test against 32 comes before the C++ shift, which is undefined for such counts.
u32 shl(u32 v, u32 c) {
  i32 s = (i32)c;
  u32 n = s > 31 ? 32 : s >= 0 ? (u32)s : (c & 255);
  return n >= 32 ? 0 : v << n;
}
// Takes its count as shl does. The shift is logical because v is unsigned: -8 >> 1 gives
// 0x7FFFFFFC, not -4.
u32 shr(u32 v, u32 c) {
  i32 s = (i32)c;
  u32 n = s > 31 ? 32 : s >= 0 ? (u32)s : (c & 255);
  return n >= 32 ? 0 : v >> n;
}
// Signed division that truncates toward zero: -7 / 3 is -2, remainder -1. INT32_MIN by -1 is
// answered before dividing, since that quotient overflows in C++; it wraps to INT32_MIN with
// remainder 0.
u32 div_(u32 a, u32 b, bool rem) {
  if (b == 0) throw DivByZero{};
  if ((i32)a == INT32_MIN && (i32)b == -1) return rem ? 0 : a;
  return rem ? (u32)((i32)a % (i32)b) : (u32)((i32)a / (i32)b);
}
u32 truth(bool b) { return b ? 0xFFFFFFFFu : 0; }

// An operator's position here is its case number in apply, so the two must change together. The
// first ten also have an assignment form, which stmt relies on when it picks an operator below 10.
const char* kBinOps[] = {"+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "==", "!=", "<", "<=", ">", ">=", "&&", "||"};

// The right side arrives as a function so that && and || can leave it unevaluated; a division by
// zero in a skipped operand must not stop the program. Both give 0 or all ones, never an operand:
// 2 && 4 is 0xFFFFFFFF.
u32 apply(int op, u32 a, std::function<u32()> rhs) {
  switch (op) {
    case 16: return a ? truth(rhs() != 0) : 0;
    case 17: return a ? 0xFFFFFFFFu : truth(rhs() != 0);
    default: break;
  }
  u32 b = rhs();
  switch (op) {
    case 0: return a + b;
    case 1: return a - b;
    case 2: return (u32)((uint64_t)a * b);
    case 3: return div_(a, b, false);
    case 4: return div_(a, b, true);
    case 5: return a & b;
    case 6: return a | b;
    case 7: return a ^ b;
    case 8: return shl(a, b);
    case 9: return shr(a, b);
    case 10: return truth(a == b);
    case 11: return truth(a != b);
    case 12: return truth((i32)a < (i32)b);
    case 13: return truth((i32)a <= (i32)b);
    case 14: return truth((i32)a > (i32)b);
    default: return truth((i32)a >= (i32)b);
  }
}

// The program's state while the evaluator runs it.
struct State {
  // Entry 3 + d holds loop variable i<d> and exists only while that loop runs.
  std::vector<u32> vars;  // a, b, c, then loop variables by depth
  std::vector<u32> vec;   // the local vector v[4]
  std::string out;
};

// Builds each piece of a program twice, as Vel text and as a closure that does the same to a
// State. Random draws happen only while building, never while a closure runs. Adding, dropping or
// reordering a draw changes the programs that the fixed seeds give.
struct Gen {
  std::mt19937 rng;
  int loop_depth = 0;
  explicit Gen(unsigned seed) : rng(seed) {}
  // Gives 0 to n - 1; n must be positive. The mt19937 sequence is set by the C++ standard and the
  // remainder is plain arithmetic, so a seed does not depend on the library, as it would with
  // std::uniform_int_distribution.
  int pick(int n) { return (int)(rng() % (unsigned)n); }

  std::string literal(u32& v) {
    static const u32 special[] = {0, 1, 2, 3, 7, 31, 32, 33, 255, 256, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFE0, 0xFFFFFF00, 1000};
    // Two draws in three take a boundary value, the rest any 32-bit word.
    v = pick(3) ? special[pick(sizeof special / sizeof special[0])] : (u32)rng();
    // Half of the values with the top bit set are written as negatives: 0xFFFFFFFE becomes (-2) or
    // 4294967294. The subtraction is unsigned, so 0x80000000 also works and prints 2147483648
    // after the minus.
    if ((i32)v < 0 && pick(2)) return "(-" + std::to_string(0u - v) + ")";
    return std::to_string(v);
  }

  // An expression as text and as an evaluator over a state.
  using Eval = std::function<u32(State&)>;
  std::string expr(int depth, Eval& ev) {
    // Only loop variables of the enclosing for loops can be named, since others have no entry in
    // vars.
    int nv = 3 + loop_depth;
    // At depth 0 only a literal or a variable is possible, which ends the recursion. Otherwise 6
    // to 9 fall through to the binary operators.
    int k = depth <= 0 ? pick(2) : pick(10);
    if (k == 0) {
      u32 v;
      std::string t = literal(v);
      ev = [v](State&) { return v; };
      return t;
    }
    if (k == 1) {
      int i = pick(nv);
      ev = [i](State& s) { return s.vars[i]; };
      return i < 3 ? std::string(1, (char)('a' + i)) : "i" + std::to_string(i - 3);
    }
    if (k == 2) {  // unary
      Eval a;
      std::string t = expr(depth - 1, a);
      int u = pick(3);
      if (u == 0) { ev = [a](State& s) { return 0u - a(s); }; return "-(" + t + ")"; }
      if (u == 1) { ev = [a](State& s) { return ~a(s); }; return "~(" + t + ")"; }
      ev = [a](State& s) { return truth(a(s) == 0); };
      return "!(" + t + ")";
    }
    if (k == 3) {  // conditional
      Eval c, x, y;
      std::string tc = expr(depth - 1, c), tx = expr(depth - 1, x), ty = expr(depth - 1, y);
      // Only the chosen arm is evaluated, so a zero divisor in the other one has no effect.
      ev = [c, x, y](State& s) { return c(s) ? x(s) : y(s); };
      return "((" + tc + ") ? (" + tx + ") : (" + ty + "))";
    }
    // These closures repeat the bodies of f1 and f2 that make_program writes at the head of the
    // source; change both together.
    if (k == 4) {  // a call
      Eval a;
      std::string t = expr(depth - 1, a);
      if (pick(2)) {
        ev = [a](State& s) { return a(s) * 3u + 1u; };
        return "f1(" + t + ")";
      }
      Eval b;
      std::string t2 = expr(depth - 1, b);
      ev = [a, b](State& s) { u32 x = a(s); u32 y = b(s); return x - 2u * y; };
      return "f2(" + t + ", " + t2 + ")";
    }
    if (k == 5) {  // the vector, at a bounded index
      Eval a;
      std::string t = expr(depth - 1, a);
      // The mask keeps any index within the four words, negative ones too: -1 & 3 is 3.
      ev = [a](State& s) { return s.vec[a(s) & 3]; };
      return "v[(" + t + ") & 3]";
    }
    int op = pick(18);
    Eval a, b;
    std::string ta = expr(depth - 1, a), tb = expr(depth - 1, b);
    ev = [op, a, b](State& s) { u32 x = a(s); return apply(op, x, [&] { return b(s); }); };
    return "(" + ta + " " + kBinOps[op] + " " + tb + ")";
  }

  using Exec = std::function<void(State&)>;
  // With n = 0 the text is empty and the closure does nothing, as an else arm may need.
  std::string stmts(int n, int depth, Exec& ex, const std::string& ind) {
    std::vector<Exec> list;
    std::string t;
    for (int j = 0; j < n; j++) {
      Exec e;
      t += stmt(depth, e, ind);
      list.push_back(e);
    }
    ex = [list](State& s) {
      for (auto& e : list) e(s);
    };
    return t;
  }

  std::string stmt(int depth, Exec& ex, const std::string& ind) {
    // At depth 0 only the three statements without a body remain, so nesting ends.
    int k = depth <= 0 ? pick(3) : pick(7);
    Eval e;
    if (k == 6) {  // switch: dense, sparse or negative labels, maybe a default
      static const std::vector<std::vector<i32>> label_sets = {
          {0, 1, 2, 3}, {1, 5}, {0, 300, 65535, 7}, {-3, -1, 2}, {-100000, 100000, 2147483647}, {5}};
      const auto& labels = label_sets[pick((int)label_sets.size())];
      Eval sel;
      std::string ts = expr(2, sel);
      // For the set starting at -3, or-ing the low three bits into -3 can only give -3 or -1, both
      // of them labels. With base 0 the value lies in 0 to 7, and negative labels go unmatched.
      i32 base = pick(2) ? 0 : labels[0];  // or-ed into the value, so that negative labels match
      std::string t = ind + "switch (" + ts + ") & 7 | " + std::to_string(base) + " {\n";
      struct Arm {
        std::vector<i32> keys;
        Exec body;
      };
      std::vector<Arm> arms;
      size_t at = 0;
      while (at < labels.size()) {
        Arm a;
        size_t n = 1 + pick(2);
        std::string names;
        // Each arm takes the next one or two labels, so every label lands in exactly one arm.
        for (size_t j = 0; j < n && at < labels.size(); j++, at++) {
          a.keys.push_back(labels[at]);
          names += (names.empty() ? "" : ", ") + std::to_string(labels[at]);
        }
        t += ind + "  case " + names + " {\n" + stmts(1, depth - 1, a.body, ind + "    ") + ind + "  }\n";
        arms.push_back(a);
      }
      bool has_default = pick(2);
      Exec dflt = [](State&) {};
      if (has_default) t += ind + "  default {\n" + stmts(1, depth - 1, dflt, ind + "    ") + ind + "  }\n";
      t += ind + "}\n";
      ex = [sel, arms, dflt, base](State& s) {
        i32 v = (i32)((sel(s) & 7) | (u32)base);
        // The first matching arm runs alone, without falling into the next; with no match the
        // default runs, which is empty if none was written.
        for (auto& a : arms)
          for (i32 key : a.keys)
            if (key == v) return a.body(s);
        dflt(s);
      };
      return t;
    }
    if (k == 0) {  // out(e)
      std::string t = expr(3, e);
      ex = [e](State& s) { s.out += std::to_string((i32)e(s)) + " "; };
      return ind + "out(" + t + ");\n";
    }
    if (k == 1) {  // x = e or x op= e
      // Only a, b and c are assigned, never a loop variable, so the loop counts hold. Operator 10
      // stands for plain assignment.
      int i = pick(3);
      std::string t = expr(3, e);
      int op = pick(11);
      std::string name(1, (char)('a' + i));
      if (op == 10) {
        ex = [i, e](State& s) { s.vars[i] = e(s); };
        return ind + name + " = " + t + ";\n";
      }
      ex = [i, e, op](State& s) { s.vars[i] = apply(op, s.vars[i], [&] { return e(s); }); };
      return ind + name + " " + kBinOps[op] + "= " + t + ";\n";
    }
    if (k == 2) {  // v[i] = e, v[i] op= e
      Eval ie;
      std::string ti = expr(2, ie), t = expr(3, e);
      int op = pick(11);
      if (op == 10) {
        // The index is worked out once, before the right side, and a compound assignment reads and
        // writes that same word.
        ex = [ie, e](State& s) { u32 i = ie(s) & 3; s.vec[i] = e(s); };
        return ind + "v[(" + ti + ") & 3] = " + t + ";\n";
      }
      ex = [ie, e, op](State& s) { u32 i = ie(s) & 3; s.vec[i] = apply(op, s.vec[i], [&] { return e(s); }); };
      return ind + "v[(" + ti + ") & 3] " + kBinOps[op] + "= " + t + ";\n";
    }
    if (k == 3) {  // if / else if / else
      Eval c1, c2;
      Exec b1, b2, b3;
      std::string tc1 = expr(3, c1), tc2 = expr(2, c2);
      std::string s1 = stmts(1 + pick(2), depth - 1, b1, ind + "  ");
      std::string s2 = stmts(1 + pick(2), depth - 1, b2, ind + "  ");
      std::string s3 = stmts(pick(2), depth - 1, b3, ind + "  ");
      ex = [c1, c2, b1, b2, b3](State& s) {
        if (c1(s)) b1(s);
        else if (c2(s)) b2(s);
        else b3(s);
      };
      return ind + "if " + tc1 + " {\n" + s1 + ind + "} else if " + tc2 + " {\n" + s2 + ind + "} else {\n" + s3 +
             ind + "}\n";
    }
    if (k == 4 && loop_depth < 2) {  // for with a small count, maybe a step
      // The upper bound is exclusive and may equal the lower one, so the body may never run. For
      // 1..4 with step 2, i is 1 and then 3.
      int lo = pick(3), hi = lo + pick(4);
      int step = pick(3) ? 1 : 2;
      int d = loop_depth;
      // Raised only while the body is generated, so that expressions there can name this loop's
      // variable and later ones cannot.
      loop_depth++;
      Exec b;
      std::string body = stmts(1 + pick(2), depth - 1, b, ind + "  ");
      loop_depth--;
      ex = [lo, hi, step, d, b](State& s) {
        s.vars.resize(3 + d + 1);
        for (int i = lo; i < hi; i += step) {
          s.vars[3 + d] = (u32)i;
          b(s);
        }
        s.vars.resize(3 + d);
      };
      return ind + "for i" + std::to_string(d) + " in " + std::to_string(lo) + ".." + std::to_string(hi) +
             (step != 1 ? " step " + std::to_string(step) : "") + " {\n" + body + ind + "}\n";
    }
    // A while does not raise loop_depth, so one nested in another may reuse the same counter name;
    // the braces give each its own variable. The break condition is tested after the count and
    // before the body.
    if (k == 5 && loop_depth < 2) {  // while with a counter, and a break on a condition
      int n = pick(4);
      Eval c;
      std::string tc = expr(2, c);
      int d = loop_depth;
      std::string w = "w" + std::to_string(d);
      Exec b;
      std::string body = stmts(1 + pick(2), depth - 1, b, ind + "    ");
      ex = [n, c, b](State& s) {
        for (int w = 0; w < n; w++) {
          if (c(s)) break;
          b(s);
        }
      };
      return ind + "{\n" + ind + "  var " + w + " = 0;\n" + ind + "  while " + w + " < " + std::to_string(n) +
             " {\n" + ind + "    if " + tc + " { break; }\n" + body + ind + "    " + w + " += 1;\n" + ind +
             "  }\n" + ind + "}\n";
    }
    // Reached when a loop was picked but two for loops already enclose this point.
    std::string t = expr(2, e);
    ex = [e](State& s) { s.out += std::to_string((i32)e(s)) + " "; };
    return ind + "out(" + t + ");\n";
  }
};

struct Program {
  std::string src;
  std::string out;
  int32_t code = 0;
};

// The closures run on a State that must start with the same values as the text in head, including
// the four words of v.
Program make_program(unsigned seed) {
  Gen g(seed);
  u32 init[3];
  std::string head = "fn f1(x) { return x * 3 + 1; }\nfn f2(x, y) { return x - 2 * y; }\nfn main() {\n";
  for (int i = 0; i < 3; i++) head += "  var " + std::string(1, (char)('a' + i)) + " = " + g.literal(init[i]) + ";\n";
  head += "  var v[4];\n  v[0] = 5; v[1] = -6; v[2] = 7; v[3] = 0x10000;\n";
  Gen::Exec body;
  std::string text = g.stmts(6 + g.pick(6), 3, body, "  ");
  text += "  out(a); out(b); out(c); out(v[0] + v[1] + v[2] + v[3]);\n  return 0;\n}\n";
  State s;
  s.vars = {init[0], init[1], init[2]};
  s.vec = {5, (u32)-6, 7, 0x10000};
  Program p;
  p.src = head + text;
  try {
    body(s);
    // Repeats by hand the closing out calls of the source. After a division by zero this is
    // skipped, but output written earlier stays in s.out and is still expected.
    s.out += std::to_string((i32)s.vars[0]) + " " + std::to_string((i32)s.vars[1]) + " " +
             std::to_string((i32)s.vars[2]) + " " + std::to_string((i32)(s.vec[0] + s.vec[1] + s.vec[2] + s.vec[3])) + " ";
    p.code = 0;
  } catch (DivByZero&) {
    p.code = 5;  // the machine stops on the dividing instruction
  }
  p.out = s.out;
  return p;
}

TEST(VelDifferential, RandomProgramsMatchTheEvaluator) {
  int checked = 0, stopped = 0;
  for (unsigned seed = 1; seed <= 2000; seed++) {
    Program p = make_program(seed);
    VelcResult c = velc_compile_source("import \"t.velh\"; " + p.src, "t.vel", mem_options());
    // A constant zero divisor, such as (7 / 0), can occur in the text. It must still compile, and
    // stop the program only if it is reached.
    ASSERT_TRUE(c.ok) << c.message_text() << p.src;
    for (bool sup : {true, false}) {
      VelRun r = run_sections(c.sections, sup);
      ASSERT_EQ(r.code, p.code) << "seed " << seed << (sup ? " interpret" : " omfast") << "\n" << p.src;
      ASSERT_EQ(r.out, p.out) << "seed " << seed << (sup ? " interpret" : " omfast") << "\n" << p.src;
    }
    checked++;
    stopped += p.code == 5;
  }
  // The generator must reach both endings, or it is not testing much.
  EXPECT_GT(stopped, 10);
  // With 2000 programs checked, between 11 and 999 must have stopped on a division.
  EXPECT_LT(stopped, checked / 2);
}

// A sample of the random programs: the printed assembler text of the items
// velc assembled gives the same sections when it is assembled again.
TEST(VelDifferential, PrintedTextAssemblesToTheSameSections) {
  // Every seventh seed, 286 programs in all; they are assembled and compared but not run.
  for (unsigned seed = 1; seed <= 2000; seed += 7) {
    Program p = make_program(seed);
    VelcResult c = velc_compile_source("import \"t.velh\"; " + p.src, "t.vel", mem_options());
    ASSERT_TRUE(c.ok) << c.message_text() << p.src;
    AsmResult a = assemble_source(c.asm_text, "t.vel.oms");
    ASSERT_TRUE(a.ok) << a.error_text() << c.asm_text;
    ASSERT_EQ(section_words(a.sections), c.sections) << "seed " << seed << "\n" << p.src;
  }
}

}  // namespace
