// Calls, returns and loops in the compiling engine, which makes a call a
// host call and lays the return site out after it, and keeps the locals a
// loop stores in host registers: programs whose returns do not go where the
// call left them, recursion deeper than the engine keeps return entries
// for, entries that change, frames beside code, loops left every way they
// can be left. Every case runs
// in both builds and the compiling engine, which must match omfast word for
// word over the whole host block. (A run starts with a poll at its first
// instruction: the calls come later.)
#include "tests/vm/vmtest.h"

namespace vt {
namespace {

constexpr word G = 3000;  // the cases' global vector (word address)
constexpr word deep_p = 10000;  // frames of the deep cases, clear of the globals

// f at byte 1200 through global 200 (g at 1400 through 201, h at 1600
// through 202).
// Globals 150 to 152 start at 0.
Mem entries() {
  return {{G + 200, 1200}, {G + 201, 1400}, {G + 202, 1600}, {G + 150, 0}, {G + 151, 0}, {G + 152, 0}};
}

std::vector<Case> call_return_cases() {
  std::vector<Case> t;
  // f(n) = n == 0 ? 0 : f(n - 1) + 1, 3000 deep: more frames than return
  // entries, polls in the middle of calls and returns.
  t.push_back({.name = "deep recursion",
               .prog =
                   [](Code& c) {
                     c.ins("LW").w(3000).ins("K4G", {200}).ins("SG", {150}).label("end").ins("BRK");
                     c.pad_to(1200).ins("LP3").op("JEQ0").rel("base");
                     c.ins("LP3").ins("S1").ins("K4G", {200}).ins("A1").ins("RTN");
                     c.label("base").ins("L0").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 3000}}});
  // The same 6000 deep: polls made in compiled code keep the return
  // entries, up to a bound, beyond which a poll leaves to the dispatcher
  // (which drops them) without having been made.
  t.push_back({.name = "recursion deeper than the entries kept",
               .prog =
                   [](Code& c) {
                     c.ins("LW").w(6000).ins("K4G", {200}).ins("SG", {150}).label("end").ins("BRK");
                     c.pad_to(1200).ins("LP3").op("JEQ0").rel("base");
                     c.ins("LP3").ins("S1").ins("K4G", {200}).ins("A1").ins("RTN");
                     c.label("base").ins("L0").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 6000}}});
  // The same through K with the entry in A (the lookup finds the callee).
  t.push_back({.name = "deep recursion through K",
               .prog =
                   [](Code& c) {
                     c.ins("LW").w(2000).ins("LW").w(1200).ins("K3").ins("SG", {150}).label("end").ins("BRK");
                     c.pad_to(1200).ins("LP3").op("JEQ0").rel("base");
                     c.ins("LP3").ins("S1").ins("LW").w(1200).ins("K4").ins("A1").ins("RTN");
                     c.label("base").ins("L0").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = {{G + 150, 0}},
               .want = {{G + 150, 2000}}});
  // f rewrites its return address: RTN goes to "back", not to the call's
  // return site; three times, so that a call runs with its slot linked.
  t.push_back({.name = "return address rewritten",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").ins("L3").ins("SG", {151});
                     c.label("loop").ins("K4G", {200}).ins("L1").ins("SG", {150}).ins("BRK");
                     c.pad_to(1100).ins("LG", {151}).ins("S1").ins("SG", {151}).ins("LG", {151}).op("JNE0").rel("loop");
                     c.label("end").ins("BRK");
                     c.pad_to(1200).ins("LW").w(1100).ins("SP", {1}).ins("L5").ins("RTN");
                   },
               .mem = entries(),
               .want = {{G + 150, 0}, {G + 151, 0}}});
  // g returns straight to main with f's P!0 and P!1 (f's own return site is
  // skipped), three times round a loop in main.
  t.push_back({.name = "return past the caller",
               .prog =
                   [](Code& c) {
                     c.ins("L3").ins("SG", {151});
                     c.label("loop").ins("K4G", {200}).ins("LG", {152}).ins("A1").ins("SG", {152});
                     c.ins("LG", {151}).ins("S1").ins("SG", {151}).ins("LG", {151}).op("JNE0").rel("loop");
                     c.label("end").ins("BRK");
                     // f: calls g, then (never reached) marks global 150.
                     c.pad_to(1200).ins("K4G", {201}).ins("L7").ins("SG", {150}).ins("RTN");
                     // g: P!1 := f's P!1, P!0 := f's P!0.
                     c.pad_to(1400).ins("LP", {0}).ins("L2").ins("RSH").ins("A1").ins("RV").ins("SP", {1});
                     c.ins("LP", {0}).ins("L2").ins("RSH").ins("RV").ins("SP", {0}).ins("RTN");
                   },
               .mem = entries(),
               .want = {{G + 150, 0}, {G + 151, 0}, {G + 152, 3}}});
  // The callee changes the global the call goes through: the second call
  // reaches h, not the f the block was compiled for.
  t.push_back({.name = "entry changes between calls",
               .prog =
                   [](Code& c) {
                     c.ins("L2").ins("SG", {151});
                     c.label("loop").ins("K4G", {200}).ins("LG", {151}).ins("S1").ins("SG", {151});
                     c.ins("LG", {151}).op("JNE0").rel("loop").label("end").ins("BRK");
                     c.pad_to(1200).ins("LW").w(1600).ins("SG", {200}).ins("L1").ins("SG", {150}).ins("RTN");
                     c.pad_to(1600).ins("L2").ins("SG", {152}).ins("RTN");
                   },
               .mem = entries(),
               .want = {{G + 150, 1}, {G + 152, 2}, {G + 200, 1600}}});
  // Mutual recursion whose return sites are all in one block each:
  // even(n) = n == 0 ? 1 : odd(n - 1), odd(n) = n == 0 ? 0 : even(n - 1).
  t.push_back({.name = "mutual recursion",
               .prog =
                   [](Code& c) {
                     c.ins("LW").w(1501).ins("K4G", {200}).ins("SG", {150}).label("end").ins("BRK");
                     c.pad_to(1200).ins("LP3").op("JEQ0").rel("even0");
                     c.ins("LP3").ins("S1").ins("K4G", {201}).ins("RTN").label("even0").ins("L1").ins("RTN");
                     c.pad_to(1400).ins("LP3").op("JEQ0").rel("odd0");
                     c.ins("LP3").ins("S1").ins("K4G", {200}).ins("RTN").label("odd0").ins("L0").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 0}}});
  // A frame just below the code (P + 6 is the first code word): the stores
  // into P!3 to P!5 are no code stores and must happen; the store into P!6
  // rewrites the loop's first instruction (L7 becomes L9) for the passes
  // after the first.
  const word top = (word)(op_L0 + 9) | opcode_of("SP3") << 8 | (op_L0 + 8) << 16 | opcode_of("SP4") << 24;
  t.push_back({.name = "frame beside code",
               .prog =
                   [top](Code& c) {
                     c.label("top").ins("L7").ins("SP3").ins("L8").ins("SP4").ins("LG", {150}).ins("SP5");
                     c.ins("LW").w(top).ins("SP6");
                     c.ins("LG", {150}).ins("A1").ins("SG", {150}).ins("LG", {150}).ins("L3").op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .in = {.p = 494},
               .mem = {{G + 150, 0}},
               .want = {{497, 9}, {498, 8}, {499, 2}, {500, top}, {G + 150, 3}},
               .org = 2000});
  // f moves its caller's frame: P!0 (the caller's P as a byte address)
  // plus 200, so the return lands 50 words above the frame the call left;
  // the caller's store after the return goes there. Three times, so that
  // the call runs linked.
  t.push_back({.name = "frame link rewritten",
               .prog =
                   [](Code& c) {
                     c.ins("L3").ins("SG", {151});
                     c.label("loop").ins("K4G", {200}).ins("LG", {151}).ins("SP3");
                     c.ins("LG", {151}).ins("S1").ins("SG", {151}).ins("LG", {151}).op("JNE0").rel("loop");
                     c.label("end").ins("BRK");
                     c.pad_to(1200).ins("LP", {0}).ins("A", {200}).ins("SP", {0}).ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .out = {.p = deep_p + 150},
               .want = {{deep_p + 50 + 3, 3}, {deep_p + 100 + 3, 2}, {deep_p + 150 + 3, 1}}});
  // f sets P!0 to -40: the return goes to its return site with P = -10,
  // where the P range test stops the machine.
  t.push_back({.name = "return with a negative frame",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").ins("K4G", {200}).label("site").ins("L1").ins("SG", {150});
                     c.label("end").ins("BRK");
                     c.pad_to(1200).ins("LM", {40}).ins("SP", {0}).ins("RTN");
                   },
               .mem = entries(),
               .rc = rc_badp,
               .at = "site",
               .out = {.p = -10}});
  // A return whose frame lies below its call's step: main (P = 1) calls f
  // (P = 5), f calls h (P = 8). The first time round all return as called;
  // the second time (the calls linked by now) h returns into f with P!0 =
  // 0, so f runs on the frame at word 0, whose P!0 is -16 and P!1 main's
  // return site: f's return there must not take P = 0 - 4 for a frame in
  // range, but stop with P = -4.
  t.push_back({.name = "return below its call's step",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("loop").ins("K4G", {200}).label("site").ins("L1").ins("SG", {152});
                     c.op("J").rel("loop");
                     c.label("end").ins("BRK");
                     c.pad_to(1200).ins("NOP").ins("K3G", {201}).ins("RTN");
                     c.pad_to(1400).ins("LG", {152}).op("JEQ0").rel("keep").ins("L0").ins("SP", {0});
                     c.label("keep").ins("RTN");
                   },
               .in = {.p = 1},
               .mem = {{G + 200, 1200}, {G + 201, 1400}, {G + 152, 0}, {0, -16}, {1, 1003}},
               .rc = rc_badp,
               .at = "site",
               .out = {.p = -4}});
  // The same return below its call's step, reached with main's return
  // entry still on the host stack: main (P = 20) first runs f's return
  // site S2 (byte 1203) through GOTO, so that the lookup knows its block;
  // then main calls f (P = 24), f calls h (P = 27), and the third time
  // (every call linked by then, and both ways of h's test in its block:
  // the SG keeps h from being laid out in f, where the way that stores P!0
  // would be linked only in the third pass, dropping main's entry) h
  // returns into S2 with P!0 = 0 through the lookup. S2's RTN then finds
  // word 0 = -16 = 4 * (0 - 4) and in word 1
  // main's return site, the very return main's entry was made for, with P
  // below the call's step: it must stop with P = -4, not go on in compiled
  // code with that P. Or word 1 holds the byte before main's return site:
  // read as one 64-bit word, the two words then equal (return site << 32) +
  // 4 * (0 - 4), the borrow of 0 - 4 taken from the upper word; the return
  // must go to that byte.
  for (const word w1 : {1020, 1019})
    t.push_back({.name = w1 == 1020 ? "return below its call's step, entry kept"
                                    : "return below its call's step, entry kept, to the byte before its site",
                 .prog =
                     [](Code& c) {
                       c.ins("NOP").op("LF").rel("loop").ins("SP", {1}).ins("LW").w(80).ins("SP", {0});
                       c.ins("LW").w(1203).ins("GOTO");
                       c.label("loop").ins("K4G", {200}).label("site").ins("LG", {152}).ins("A1").ins("SG", {152});
                       c.op("J").rel("loop");
                       c.label("end").ins("BRK");
                       c.pad_to(1200).ins("NOP").ins("K3G", {201}).ins("RTN");
                       c.pad_to(1400).ins("LG", {152}).ins("SG", {153}).ins("L2").op("JNE").rel("keep");
                       c.ins("L0").ins("SP", {0});
                       c.label("keep").ins("RTN");
                     },
                 .in = {.p = 20},
                 .mem = {{G + 200, 1200}, {G + 201, 1400}, {G + 152, 0}, {0, -16}, {1, w1}},
                 .rc = rc_badp,
                 .at = w1 == 1020 ? "site" : "",
                 .pc = w1 == 1020 ? 0 : w1,
                 .out = {.p = -4}});
  // Compiled calls link to a variant of the callee's block that knows P!3
  // is A at its entry. Here f jumps back to its own entry with A = 5 while
  // P!3 is still 1: that way in must not take the variant's knowledge (f
  // stores P!3 in global 150, which must be 1 after each of three calls).
  t.push_back({.name = "jump to a called entry",
               .prog =
                   [](Code& c) {
                     c.ins("L3").ins("SG", {151});
                     c.label("loop").ins("L1").ins("K4G", {200}).ins("LG", {151}).ins("S1").ins("SG", {151});
                     c.ins("LG", {151}).op("JNE0").rel("loop").label("end").ins("BRK");
                     c.pad_to(1200).label("f").ins("L2").op("JLS").rel("low");
                     c.ins("LP3").ins("SG", {150}).ins("RTN");
                     c.label("low").ins("L5").op("J").rel("f");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 1}, {G + 151, 0}}});
  // f writes P!3 through a global that lies on it (G + 2 is the word of
  // f's P!3 in every call's frame) before it reads P!3: the read must see
  // the 7 written, not the A of the entry.
  t.push_back({.name = "P!3 written through a global",
               .prog =
                   [](Code& c) {
                     c.ins("L3").ins("SG", {151});
                     c.label("loop").ins("L1").ins("K4G", {200}).ins("LG", {151}).ins("S1").ins("SG", {151});
                     c.ins("LG", {151}).op("JNE0").rel("loop").label("end").ins("BRK");
                     c.pad_to(1200).ins("L7").ins("SG", {2}).ins("LP3").ins("SG", {150}).ins("RTN");
                   },
               .in = {.p = G - 5},
               .mem = entries(),
               .want = {{G + 150, 7}, {G + 151, 0}}});
  // Calls whose callee jumps back instead of returning, so that each call
  // builds its frame 4 words above the last, until a new frame begins
  // beyond memupb: that frame is built (above memupb, inside the host
  // block, compared with omfast's there), then the P range test stops the
  // machine with 16 at the callee's entry. The call has run linked before.
  t.push_back({.name = "new frame beyond memupb",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("loop").ins("L5").ins("K4G", {200}).label("end").ins("BRK");
                     c.pad_to(1100).op("J").rel("loop");
                   },
               .in = {.p = case_memupb - 20},
               .mem = {{G + 200, 1100}},
               .rc = rc_badp,
               .at = "",
               .pc = 1100,
               .out = {.p = case_memupb + 4}});
  return t;
}

// Calls whose callee's first path the engine lays out in the caller's
// block (the entry known through a global, a short path to a RTN): paths
// that change the new frame's P!0 or P!1 (so the return is not the call's
// own), leave by a side exit, or whose code or entry changes after the
// caller was compiled. Each call runs at least three times, so that it runs
// with every slot linked.
std::vector<Case> inline_cases() {
  std::vector<Case> t;
  // main: three calls of f with A = 0, 1, 2 (global 151 counts them), the
  // sum of what they return in global 150.
  auto three_calls = [](Code& c) {
    c.ins("L0").ins("SG", {151});
    c.label("loop").ins("LG", {151}).ins("K4G", {200}).ins("AG", {150}).ins("SG", {150});
    c.ins("LG", {151}).ins("A1").ins("SG", {151}).ins("LG", {151}).ins("L3").op("JLS").rel("loop");
    c.label("end").ins("BRK");
  };
  // Both ways of f's test laid out inline; the taken way stores into its
  // own frame (P!4, P!5) and returns a sum of them.
  t.push_back({.name = "both ways inline, stores into the callee's frame",
               .prog =
                   [three_calls](Code& c) {
                     three_calls(c);
                     c.pad_to(1200).ins("L1").op("JLS").rel("low").ins("LP3").ins("A5").ins("RTN");
                     c.label("low").ins("L", {9}).ins("SP4").ins("LP3").ins("SP5").ins("LP4").ins("AP5").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 9 + 6 + 7}, {deep_p + 4 + 4, 9}, {deep_p + 4 + 5, 0}}});
  // f's path stores a new return address into P!1 (SP 1): the return goes
  // to "back", which counts in global 152 instead.
  t.push_back({.name = "inline path stores P!1",
               .prog =
                   [three_calls](Code& c) {
                     three_calls(c);
                     c.label("back").ins("LG", {152}).ins("A1").ins("SG", {152}).op("J").rel("end");
                     c.pad_to(1200).ins("L1").op("JLS").rel("low").ins("L5").ins("RTN");
                     c.label("low").ins("LW").w(c.at("back")).ins("SP", {1}).ins("L7").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 0}, {G + 151, 0}, {G + 152, 1}}});
  // f's path stores its caller's frame link (P!0) 40 words higher: each
  // return lands 40 words above the frame its call left.
  t.push_back({.name = "inline path stores P!0",
               .prog =
                   [three_calls](Code& c) {
                     three_calls(c);
                     c.pad_to(1200).ins("LP", {0}).ins("A", {160}).ins("SP", {0}).ins("L1").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .out = {.p = deep_p + 120},
               .want = {{G + 150, 3}, {G + 151, 3}}});
  // The same change of P!1 through a computed address (ST into P + 1).
  t.push_back({.name = "inline path stores P!1 through its address",
               .prog =
                   [three_calls](Code& c) {
                     three_calls(c);
                     c.label("back").ins("LG", {152}).ins("A1").ins("SG", {152}).op("J").rel("end");
                     c.pad_to(1200).ins("L1").op("JLS").rel("low").ins("L5").ins("RTN");
                     c.label("low").ins("LW").w(c.at("back")).ins("LLP", {1}).ins("ST").ins("L7").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 0}, {G + 151, 0}, {G + 152, 1}}});
  // The second call's argument makes f's load (RV, at 1210) reach beyond
  // the host block: code 12 inside the inlined path, with f's frame built.
  t.push_back({.name = "side exit inside the inline path",
               .prog =
                   [three_calls](Code& c) {
                     three_calls(c);
                     c.pad_to(1200).ins("LP3").ins("L", {200}).ins("MUL").ins("LW").w(0x7FFFFF00).ins("MUL");
                     c.ins("RV").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .rc = rc_addr,
               .at = "",
               .pc = 1210,
               .out = {.p = deep_p + 4}});
  // main rewrites f's first word after the second call (L1 becomes L7):
  // the third call, inlined in main's block, must run the new code. f lies
  // far from main, outside the bytes main's block is read from.
  const word f_far = 6000;
  const word fw = (word)(op_L0 + 7) | opcode_of("A2") << 8 | opcode_of("RTN") << 16 | op_NOP << 24;
  t.push_back({.name = "inline callee's code rewritten",
               .prog =
                   [fw](Code& c) {
                     c.ins("L0").ins("SG", {151});
                     c.label("loop").ins("LG", {151}).ins("K4G", {203}).ins("AG", {150}).ins("SG", {150});
                     c.ins("LG", {151}).ins("L1").op("JNE").rel("same");
                     c.ins("LW").w(fw).ins("LW").w(f_far / 4).ins("ST");
                     c.label("same").ins("LG", {151}).ins("A1").ins("SG", {151}).ins("LG", {151}).ins("L3");
                     c.op("JLS").rel("loop");
                     c.label("end").ins("BRK");
                     c.pad_to(f_far).ins("L1").ins("A2").ins("RTN").ins("NOP");
                   },
               .in = {.p = deep_p},
               .mem = {{G + 203, f_far}, {G + 150, 0}},
               .want = {{G + 150, 3 + 3 + 9}, {f_far / 4, fw}}});
  // main's frame lies just below its code (P + 8 is its first word). Its
  // call of f (laid out inline, L1 RTN) returns into SP4, whose map test
  // would cover P + 1 to P + 8; the next call's frame (P + 5 to P + 8)
  // then stores its argument into main's first word, rewriting L7 SG 152
  // as L9 SG 152 for the passes after the first: the store must flush,
  // though the inlined RTN goes on past SP4's test.
  const word w9 = (word)(op_L0 + 9) | opcode_of("SG") << 8 | 152 << 16 | op_NOP << 24;
  t.push_back({.name = "inline return beside code",
               .prog =
                   [w9](Code& c) {
                     c.label("top").ins("L7").ins("SG", {152}).ins("NOP");
                     c.ins("LG", {151}).ins("A1").ins("SG", {151}).ins("LG", {151}).ins("L3").op("JGE").rel("end");
                     c.ins("L1").ins("K4G", {200}).ins("SP4").ins("LW").w(w9).ins("K5G", {201}).op("J").rel("top");
                     c.label("end").ins("BRK");
                     c.pad_to(2200).ins("L1").ins("RTN");
                     c.pad_to(2300).ins("RTN");
                   },
               .in = {.p = 492},
               .mem = {{G + 200, 2200}, {G + 201, 2300}, {G + 151, 0}, {G + 152, 0}},
               .want = {{500, w9}, {G + 151, 3}, {G + 152, 9}},
               .org = 2000});
  // The same frame beside code, the return site of the inlined call (SP8,
  // whose map test the call's frame test would cover) reached instead by a
  // jump from elsewhere in the block: that way must make the test, and the
  // store into main's first word (L9 becomes L7) must flush. The call
  // itself never runs: the branch before it is always taken.
  const word w7 = (word)(op_L0 + 7) | opcode_of("SG") << 8 | 152 << 16 | op_NOP << 24;
  t.push_back({.name = "jump into an inlined call's return site beside code",
               .prog =
                   [w7](Code& c) {
                     c.label("top").ins("L9").ins("SG", {152}).ins("NOP");
                     c.ins("LG", {151}).ins("A1").ins("SG", {151}).ins("LG", {151}).ins("L3").op("JGE").rel("end");
                     c.ins("LG", {151}).op("JNE0").rel("over").ins("L1").ins("K5G", {201});
                     c.label("site").ins("SP8").op("J").rel("top");
                     c.label("over").ins("LW").w(w7).op("J").rel("site");
                     c.label("end").ins("BRK");
                     c.pad_to(2200).ins("L1").ins("RTN");
                   },
               .in = {.p = 492},
               .mem = {{G + 201, 2200}, {G + 151, 0}, {G + 152, 0}},
               .want = {{500, w7}, {G + 151, 3}, {G + 152, 7}},
               .org = 2000});
  // The return site of an inlined call (SP4 after f) reached by a jump
  // from elsewhere (the call never runs), then a call of g through a host
  // call: its frame link P!0 must be main's P as a byte address on that way
  // in too (the inlined call's ways bring it in ecx; this one makes it), or
  // g's return goes astray.
  t.push_back({.name = "jump into an inlined call's return site, then a call",
               .prog =
                   [](Code& c) {
                     c.label("top").ins("LG", {151}).ins("A1").ins("SG", {151}).ins("LG", {151}).ins("L3");
                     c.op("JGE").rel("end").ins("LG", {151}).op("JNE0").rel("over").ins("L1").ins("K4G", {200});
                     c.label("site").ins("SP4").ins("LP4").ins("K5G", {201}).ins("AG", {152}).ins("SG", {152});
                     c.op("J").rel("top");
                     c.label("over").ins("L5").op("J").rel("site");
                     c.label("end").ins("BRK");
                     c.pad_to(1200).ins("L1").ins("RTN");
                     c.pad_to(1400).ins("LP3").ins("SG", {153}).ins("A1").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 152, 12}, {G + 153, 5}}});
  // f's inlined path divides by a constant (a multiply through ecx), then
  // its return site calls g through a host call: g's frame link must be
  // made again, not taken from ecx.
  t.push_back({.name = "inlined path uses ecx, then the return site calls",
               .prog =
                   [](Code& c) {
                     c.ins("L0").ins("SG", {151});
                     c.label("loop").ins("LG", {151}).ins("K4G", {200}).ins("SP4").ins("LP4").ins("K5G", {201});
                     c.ins("AG", {150}).ins("SG", {150});
                     c.ins("LG", {151}).ins("A1").ins("SG", {151}).ins("LG", {151}).ins("L3").op("JLS").rel("loop");
                     c.label("end").ins("BRK");
                     c.pad_to(1200).ins("LP3").ins("L", {40}).ins("ADD").ins("L7").ins("REM").ins("RTN");
                     c.pad_to(1400).ins("LP3").ins("SG", {153}).ins("A1").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, (40 % 7 + 1) + (41 % 7 + 1) + (42 % 7 + 1)}}});
  // main points global 200 at h after the second call: the third call goes
  // to h, not to the f laid out inline.
  t.push_back({.name = "inline callee's entry changed through its global",
               .prog =
                   [](Code& c) {
                     c.ins("L0").ins("SG", {151});
                     c.label("loop").ins("LG", {151}).ins("K4G", {200}).ins("AG", {150}).ins("SG", {150});
                     c.ins("LG", {151}).ins("L1").op("JNE").rel("same");
                     c.ins("LW").w(1600).ins("SG", {200});
                     c.label("same").ins("LG", {151}).ins("A1").ins("SG", {151}).ins("LG", {151}).ins("L3");
                     c.op("JLS").rel("loop");
                     c.label("end").ins("BRK");
                     c.pad_to(1200).ins("L1").ins("RTN");
                     c.pad_to(1600).ins("L", {100}).ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = entries(),
               .want = {{G + 150, 1 + 1 + 100}}});
  return t;
}

// The benchmark loop's sum: i from 1 to n, (i * i) rem 7.
word loop_sum(word n) {
  word s = 0;
  for (word i = 1; i <= n; i++) s += (i * i) % 7;
  return s;
}

std::vector<Case> loop_cases() {
  std::vector<Case> t;
  // P!4 and P!5 in registers through 5000 passes (60,000 instructions, so
  // that polls fall at every instruction of the loop, the back edge's
  // included), written back when the loop ends.
  t.push_back({.name = "locals in registers",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").ins("L1").ins("SP4").ins("L0").ins("SP5");
                     c.label("loop").ins("LP4").ins("LP4").ins("MUL").ins("L7").ins("REM").ins("AP5").ins("SP5");
                     c.ins("LP4").ins("A1").ins("SP4").ins("LP3").op("JLE").rel("loop");
                     c.ins("LP5").ins("SG", {150}).label("end").ins("BRK");
                   },
               .mem = {{2003, 5000}},
               .want = {{2004, 5001}, {2005, loop_sum(5000)}, {G + 150, loop_sum(5000)}}});
  // Locals in registers stepped in place (`LPk op SPk`): by a local in
  // memory, by a constant up and down, by the other local in a register.
  t.push_back({.name = "locals in registers stepped in place",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("AP7").ins("SP5").ins("LP6").ins("S2").ins("SP6");
                     c.ins("LP5").ins("AP6").ins("SP5").ins("LP6").ins("A", {9}).ins("SP6");
                     c.ins("LP8").ins("A1").ins("SP8").ins("LP8").ins("L", {100}).op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .mem = {{2005, 0}, {2006, 0}, {2007, 3}, {2008, 0}},
               .want = {{2005, 34750}, {2006, 700}, {2008, 100}}});
  // A divisor in a register reaching 0: the side exit writes the locals
  // back before the fallback stops with 5.
  t.push_back({.name = "side exit from the loop",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP4").ins("S1").ins("SP4").ins("L", {100}).ins("LP4").ins("DIV");
                     c.ins("AP5").ins("SP5").ins("L1").ins("L1").op("JEQ").rel("top").label("end").ins("BRK");
                   },
               .mem = {{2004, 50}, {2005, 0}},
               .rc = rc_divzero,
               .at = "",
               .pc = 1007,
               .want = {{2004, 0}}});
  // ST and RV through the addresses of the loop's locals (held in P!7 and
  // P!4): P!6 := P!5 by ST, P!8 := P!5 by RV, each pass. (The loop keeps
  // P!5 and P!6 in registers: RV must find P!5, and the ST into P!6 leaves
  // the loop; more such cases in jit_loops_test.cpp.)
  t.push_back({.name = "loop stores and loads its locals by address",
               .prog =
                   [](Code& c) {
                     c.ins("NOP").label("top").ins("LP5").ins("A2").ins("SP5").ins("LP6").ins("A1").ins("SP6");
                     c.ins("LP5").ins("LP7").ins("ST").ins("LP4").ins("RV").ins("SP8");
                     c.ins("LP5").ins("L", {20}).op("JLS").rel("top").label("end").ins("BRK");
                   },
               .mem = {{2004, 2005}, {2005, 0}, {2006, 0}, {2007, 2006}, {2008, 0}},
               .want = {{2005, 20}, {2006, 20}, {2008, 20}}});
  // The loop's locals beside code (P!6 is the first code word): the map
  // test at the loop's entry leaves every time, and the fallback and the
  // shorter blocks after it take the loop.
  t.push_back({.name = "loop beside code",
               .prog =
                   [](Code& c) {
                     c.label("top").ins("LP4").ins("A1").ins("SP4").ins("LP4").ins("L", {100}).op("JLS").rel("top");
                     c.label("end").ins("BRK");
                   },
               .in = {.p = 494},
               .mem = {{498, 0}},
               .want = {{498, 100}},
               .org = 2000});
  return t;
}

// velc's stack check at a function's entry, `LLP n; LG g; JLE ok; BRK;
// ok:` (then LP3 when the function has an argument), which the engine
// compiles as one compare: passing and failing in a callee laid out inline
// and in one entered by a compiled call, with the limit changing while the
// program runs, in its wide forms, without the LP3, exactly at the limit,
// and near misses that are not the check.
void stack_check(Code& c, const std::string& brk, int n = 9, int g = 158) {
  if (n > 255) c.ins("LLPH").h(n);
  else c.ins("LLP", {n});
  if (g > 511) c.ins("LGH").h(g);
  else if (g > 255) c.ins("LG1", {g - 256});
  else c.ins("LG", {g});
  c.op("JLE").rel(brk + "_ok").label(brk).ins("BRK").label(brk + "_ok");
}
// fib(n) at 1200 with the check, called through global 200: its first path
// (the check, the leaf test and the leaf's return) is laid out inline.
void checked_fib(Code& c) {
  c.pad_to(1200);
  stack_check(c, "brk");
  c.ins("LP3").ins("L2").op("JGE").rel("rec").ins("LP3").ins("RTN");
  c.label("rec").ins("LP3").ins("S1").ins("K4G", {200}).ins("SP4").ins("LP3").ins("S2").ins("K5G", {200});
  c.ins("AP4").ins("RTN");
}
// f(n) = n == 0 ? 0 : f(n - 1) + 1 at 1400 with the check, through global
// 201; it stores n into global 152 first, so that it is not laid out
// inline: compiled calls enter its block made for them.
void checked_count(Code& c) {
  c.pad_to(1400);
  stack_check(c, "brk");
  c.ins("LP3").ins("SG", {152}).ins("LP3").op("JEQ0").rel("base");
  c.ins("LP3").ins("S1").ins("K4G", {201}).ins("A1").ins("RTN");
  c.label("base").ins("L0").ins("RTN");
}

std::vector<Case> stack_check_cases() {
  std::vector<Case> t;
  const word top = 100000;  // a limit no case reaches
  // fib's frames lie 4 words apart (its first call) from deep_p + 4 on:
  // the check of depth d compares deep_p + 4d + 9 with the limit.
  t.push_back({.name = "fib, check passing",
               .prog = [](Code& c) { c.ins("L", {15}).ins("K4G", {200}).ins("SG", {150}).label("end").ins("BRK"); checked_fib(c); },
               .in = {.p = deep_p},
               .mem = {{G + 200, 1200}, {G + 158, top}},
               .want = {{G + 150, 610}}});
  // The first frame past the limit is at depth 13, met in the inlined path
  // of a call from depth 12.
  t.push_back({.name = "fib, check failing in an inlined callee",
               .prog = [](Code& c) { c.ins("L", {20}).ins("K4G", {200}).ins("SG", {150}).label("end").ins("BRK"); checked_fib(c); },
               .in = {.p = deep_p},
               .mem = {{G + 200, 1200}, {G + 158, deep_p + 4 * 12 + 9}, {G + 150, 0}},
               .at = "brk"});
  // fib(13)'s highest frame is fib(0)'s from fib(2) at depth 12, at
  // deep_p + 4 * 12 + 5: with the limit 9 words past it the check passes
  // (JLE), one word less and it fails there.
  t.push_back({.name = "fib, frame ending at the limit",
               .prog = [](Code& c) { c.ins("L", {13}).ins("K4G", {200}).ins("SG", {150}).label("end").ins("BRK"); checked_fib(c); },
               .in = {.p = deep_p},
               .mem = {{G + 200, 1200}, {G + 158, deep_p + 4 * 12 + 5 + 9}},
               .want = {{G + 150, 233}}});
  t.push_back({.name = "fib, frame ending a word past the limit",
               .prog = [](Code& c) { c.ins("L", {13}).ins("K4G", {200}).ins("SG", {150}).label("end").ins("BRK"); checked_fib(c); },
               .in = {.p = deep_p},
               .mem = {{G + 200, 1200}, {G + 158, deep_p + 4 * 12 + 5 + 8}, {G + 150, 0}},
               .at = "brk",
               .out = {.p = deep_p + 4 * 12 + 5}});
  t.push_back({.name = "recursion 3000 deep, check passing",
               .prog = [](Code& c) { c.ins("LW").w(3000).ins("K4G", {201}).ins("SG", {150}).label("end").ins("BRK"); checked_count(c); },
               .in = {.p = deep_p},
               .mem = {{G + 201, 1400}, {G + 158, top}},
               .want = {{G + 150, 3000}, {G + 152, 0}}});
  // Fails at depth 2501 in a compiled callee (with polls before it), after
  // depth 2500 stored its n, 501.
  t.push_back({.name = "recursion 3000 deep, check failing in a compiled callee",
               .prog = [](Code& c) { c.ins("LW").w(3000).ins("K4G", {201}).ins("SG", {150}).label("end").ins("BRK"); checked_count(c); },
               .in = {.p = deep_p},
               .mem = {{G + 201, 1400}, {G + 158, deep_p + 4 * 2500 + 9}, {G + 150, 0}},
               .at = "brk",
               .want = {{G + 152, 501}}});
  // main lowers the limit by 7 words each pass of a loop of calls of fib(6)
  // (from a fixed P): the check passes for a while, then fails.
  t.push_back({.name = "limit lowered between calls",
               .prog =
                   [](Code& c) {
                     c.ins("L0").ins("SG", {151});
                     c.label("loop").ins("LG", {158}).ins("S", {7}).ins("SG", {158});
                     c.ins("L6").ins("K4G", {200}).ins("AG", {150}).ins("SG", {150});
                     c.ins("LG", {151}).ins("A1").ins("SG", {151}).op("J").rel("loop");
                     checked_fib(c);
                   },
               .in = {.p = deep_p},
               .mem = {{G + 200, 1200}, {G + 158, deep_p + 500}, {G + 150, 0}, {G + 151, 0}},
               .at = "brk"});
  // The callee itself lowers the limit at depth 1000 (when n is 2000): the
  // next entry fails.
  t.push_back({.name = "limit lowered by the callee",
               .prog =
                   [](Code& c) {
                     c.ins("LW").w(3000).ins("K4G", {202}).ins("SG", {150}).label("end").ins("BRK");
                     c.pad_to(1600);
                     stack_check(c, "brk");
                     c.ins("LP3").ins("LW").w(2000).op("JNE").rel("on").ins("LW").w(deep_p).ins("SG", {158});
                     c.label("on").ins("LP3").op("JEQ0").rel("base");
                     c.ins("LP3").ins("S1").ins("K4G", {202}).ins("A1").ins("RTN");
                     c.label("base").ins("L0").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = {{G + 202, 1600}, {G + 158, top}, {G + 150, 0}},
               .at = "brk"});
  // Without an argument (no LP3 after it), and the wide forms (LLPH, LG1,
  // LGH), each failing on the pass where the limit (lowered by 50 words a
  // pass) falls below P + n.
  for (auto [name, n, g] : {std::tuple{"no argument", 9, 158}, std::tuple{"LLPH and LG1", 300, 300},
                            std::tuple{"LLPH and LGH", 1000, 600}}) {
    t.push_back({.name = std::string("check with ") + name,
                 .prog =
                     [n, g](Code& c) {
                       c.ins("L0").ins("SG", {151});
                       c.label("loop");
                       if (g > 511) c.ins("LGH").h(g).ins("S", {50}).ins("SGH").h(g);
                       else c.ins("LG1", {g - 256}).ins("S", {50}).ins("SG1", {g - 256});
                       c.ins("K4G", {202}).ins("AG", {151}).ins("SG", {151}).op("J").rel("loop");
                       c.pad_to(1600);
                       stack_check(c, "brk", n, g);
                       c.ins("L1").ins("RTN");
                     },
                 .in = {.p = deep_p},
                 .mem = {{G + 202, 1600}, {G + g, deep_p + 4 + n + 520}, {G + 151, 0}},
                 .at = "brk",
                 .want = {{G + 151, 10}}});
    if (g == 158) t.back().prog = [](Code& c) {
      c.ins("L0").ins("SG", {151});
      c.label("loop").ins("LG", {158}).ins("S", {50}).ins("SG", {158});
      c.ins("K4G", {202}).ins("AG", {151}).ins("SG", {151}).op("J").rel("loop");
      c.pad_to(1600);
      stack_check(c, "brk");
      c.ins("L1").ins("RTN");
    };
  }
  // Near misses, compiled as they stand: a JLS (the limit itself fails),
  // a JLE that does not jump past the BRK.
  t.push_back({.name = "JLS in place of JLE",
               .prog =
                   [](Code& c) {
                     c.ins("L5").ins("K4G", {202}).ins("SG", {150}).label("end").ins("BRK");
                     c.pad_to(1600).ins("LLP", {9}).ins("LG", {158}).op("JLS").rel("ok").label("brk").ins("BRK");
                     c.label("ok").ins("LP3").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = {{G + 202, 1600}, {G + 158, deep_p + 4 + 9}},
               .at = "brk"});
  t.push_back({.name = "JLE past a NOP and the BRK",
               .prog =
                   [](Code& c) {
                     c.ins("L5").ins("K4G", {202}).ins("SG", {150}).label("end").ins("BRK");
                     c.pad_to(1600).ins("LLP", {9}).ins("LG", {158}).op("JLE").rel("ok").ins("NOP").label("brk");
                     c.ins("BRK").label("ok").ins("LP3").ins("RTN");
                   },
               .in = {.p = deep_p},
               .mem = {{G + 202, 1600}, {G + 158, deep_p + 4 + 9}},
               .want = {{G + 150, 5}}});
  return t;
}

class JitLoops : public ::testing::TestWithParam<Case> {};
TEST_P(JitLoops, AllBuildsAgree) { run_all_builds(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, JitLoops, ::testing::ValuesIn(loop_cases()), case_name);

class JitCalls : public ::testing::TestWithParam<Case> {};
TEST_P(JitCalls, AllBuildsAgree) { run_all_builds(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, JitCalls, ::testing::ValuesIn(call_return_cases()), case_name);

class JitInlineCalls : public ::testing::TestWithParam<Case> {};
TEST_P(JitInlineCalls, AllBuildsAgree) { run_all_builds(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, JitInlineCalls, ::testing::ValuesIn(inline_cases()), case_name);

class JitStackCheck : public ::testing::TestWithParam<Case> {};
TEST_P(JitStackCheck, AllBuildsAgree) { run_all_builds(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, JitStackCheck, ::testing::ValuesIn(stack_check_cases()), case_name);

}  // namespace
}  // namespace vt
