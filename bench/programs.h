// The benchmark programs, written with the test code builder: naive
// recursive fib, the wrapping arithmetic loop and the word-flag sieve.
// Each is placed at byte address `origin`; its start label runs it from a
// frame whose P!3 holds the size argument, leaves the answer in global 201
// and stops with SYS 0 (result code 0).
#pragma once
#include "tests/support/codebuilder.h"

constexpr int g_fib = 200, g_result = 201;

inline void stop_ok(Code& c) { c.ins("L0").ins("SP4").ins("SYS"); }

inline Code fib_program(uint32_t origin) {
  Code c(origin);
  c.label("start").ins("LP3").ins("K4G", {g_fib}).ins("SG", {g_result});
  stop_ok(c);
  c.label("fib").ins("L2").op("JLS").rel("leaf");
  c.ins("LP3").ins("S1").ins("K4G", {g_fib}).ins("SP4");
  c.ins("LP3").ins("S2").ins("K5G", {g_fib}).ins("AP4").ins("RTN");
  c.label("leaf").ins("XCH").ins("RTN");
  return c;
}

inline Code loop_program(uint32_t origin) {
  Code c(origin);
  // P!3 = N, P!4 = i, P!5 = s
  c.label("start").ins("L1").ins("SP4").ins("L0").ins("SP5");
  c.label("loop").ins("LP4").ins("LP4").ins("MUL").ins("L7").ins("REM").ins("AP5").ins("SP5");
  c.ins("LP4").ins("A1").ins("SP4").ins("LP3").op("JLE").rel("loop");
  c.ins("LP5").ins("SG", {g_result});
  stop_ok(c);
  return c;
}

// P!3 = N, P!4 = the flag vector, P!5 = i, P!6 = j, P!7 = count, P!8 = pass
inline Code sieve_program(uint32_t origin) {
  Code c(origin);
  c.label("start").ins("L0").ins("SP8");
  c.label("pass").ins("L0").ins("SP5");
  c.label("init").ins("L1").ins("LP4").ins("AP5").ins("ST");
  c.ins("LP5").ins("A1").ins("SP5").ins("LP3").op("JLS").rel("init");
  c.ins("L0").ins("LP4").ins("ST").ins("L0").ins("LP4").ins("A1").ins("ST");
  c.ins("L2").ins("SP5");
  c.label("outer").ins("LP5").ins("LP5").ins("MUL").ins("LP3").op("JGE").rel("counting");
  c.ins("LP4").ins("AP5").ins("RV").op("JEQ0").rel("next");
  c.ins("LP5").ins("LP5").ins("MUL").ins("SP6");
  c.label("inner").ins("L0").ins("LP4").ins("AP6").ins("ST");
  c.ins("LP6").ins("AP5").ins("SP6").ins("LP3").op("JLS").rel("inner");
  c.label("next").ins("LP5").ins("A1").ins("SP5").op("J").rel("outer");
  c.label("counting").ins("L0").ins("SP7").ins("L2").ins("SP5");
  c.label("cnt").ins("LP4").ins("AP5").ins("RV").op("JEQ0").rel("skip");
  c.ins("LP7").ins("A1").ins("SP7");
  c.label("skip").ins("LP5").ins("A1").ins("SP5").ins("LP3").op("JLS").rel("cnt");
  c.ins("LP8").ins("A1").ins("SP8").ins("L3").op("JLS").rel("pass");
  c.ins("LP7").ins("SG", {g_result});
  stop_ok(c);
  return c;
}
