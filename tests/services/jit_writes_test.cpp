// Writes into compiled code through the system calls and the segment
// loader: the compiling engine must run the new code, exactly as omfast
// does (result code and the whole host block compared).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "runtime/segload.h"
#include "tests/services/svcmachine.h"
#include "vm/jit/jit.h"
#include "vm/opcodes.h"

namespace {

std::string le(word v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += (char)(((uword)v >> (8 * i)) & 255);
  return s;
}

struct Outcome {
  int32_t rc = 0;
  std::vector<word> mem;
};

// A fixed host clock, so that both engines write the same date stamps.
void fixed_clock(int64_t* sec, int64_t* usec) {
  *sec = (int64_t)20000 * 86400;
  *usec = 0;
}

// Runs the program at `start` in omfast or the engine.
Outcome run_engine(SvcMachine& m, uint32_t start, bool jit) {
  m.set_regs(0, 0, 0, m.frame, m.glob, 0, start, -1);
  Outcome o;
  hostclock = fixed_clock;
  o.rc = jit ? jit_run(m.regs, W, false) : omfast(m.regs, W);
  hostclock = system_hostclock;
  o.mem.assign(W, W + blockupb + 1);
  return o;
}

void expect_same(const Outcome& fast, const Outcome& jit) {
  EXPECT_EQ(jit.rc, fast.rc);
  size_t diff = 0;
  for (size_t w = 0; w < fast.mem.size(); w++)
    if (jit.mem[w] != fast.mem[w] && diff++ < 5) ADD_FAILURE() << "word " << w << " differs";
  EXPECT_EQ(diff, 0u);
}

// Three passes over "L1 AP10 SP10 LP11" at byte 4000 (word 1000); after
// the second, which compiles the block starting there, `patch` rewrites its
// first byte to L7. P!10 ends as 9, or as 3 when the third pass ran stale
// code.
constexpr word target = SvcMachine::codeword;
void patch_program(const std::function<void(Code&)>& patch) {
  Code c(4 * target - 4);
  c.ins("L0").ins("SP10").ins("L0").ins("SP11");
  c.label("again").ins("L1").ins("AP10").ins("SP10").ins("LP11").ins("A1").ins("SP11").ins("LP11");
  c.ins("L3").op("JGE").rel("done");
  c.ins("LP11").ins("L2").op("JNE").rel("again");
  patch(c);
  c.op("J").rel("again");
  c.label("done").ins("L0").ins("SP4").ins("SYS");
  c.place();
}
word patched() {
  return (word)(op_L0 + 7) | opcode_of("AP10") << 8 | opcode_of("SP10") << 16 | opcode_of("LP11") << 24;
}

TEST(JitWrites, SystemCallsThatWriteIntoCompiledCode) {
  const std::string path = "/tmp/jit_writes_" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary) << le(patched());
  struct Case {
    const char* name;
    std::function<void(SvcMachine&, Code&)> patch;
  };
  const Case cases[] = {
      {"putword",
       [](SvcMachine&, Code& c) {
         c.ins("LW").w(target).ins("SP4").ins("LW").w(patched()).ins("SP5");
         c.ins("L", {49}).ins("SP3").ins("L", {49}).ins("SYS");
       }},
      {"read into the code",
       [&](SvcMachine& m, Code& c) {
         // openread(name, 0), then read(handle, word 1000, 4 bytes).
         c.ins("LW").w(m.str(path)).ins("SP4").ins("L0").ins("SP5");
         c.ins("L", {14}).ins("SP3").ins("L", {14}).ins("SYS");
         c.ins("SP4").ins("LW").w(target).ins("SP5").ins("L4").ins("SP6");
         c.ins("L", {12}).ins("SP3").ins("L", {12}).ins("SYS");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Outcome out[2];
    for (int e = 0; e < 2; e++) {
      SvcMachine m;
      patch_program([&](Code& c) { k.patch(m, c); });
      out[e] = run_engine(m, 4 * target - 4, e == 1);
      EXPECT_EQ(out[e].rc, 0);
      EXPECT_EQ(out[e].mem[m.frame + 10], 9) << (e ? "jit" : "omfast");
    }
    expect_same(out[0], out[1]);
  }
  unlink(path.c_str());
}

// The loader reusing freed memory: a routine that a global names runs, is
// unloaded, and another is loaded into the same vector; the second call
// must run the new code.
word loaded_seg = 0;
word load(const std::string& bytes) {
  char name[] = "/tmp/jit_seg_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return 0;
  bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
  close(fd);
  FILE* f = ok ? std::fopen(name, "rb") : nullptr;
  word seg = f ? loadsegfp(f) : 0;
  if (f) std::fclose(f);
  unlink(name);
  return seg;
}
std::string segment(int k) {
  // One binary section whose first word is "L k; RTN" (at byte 4 * (v + 1)).
  word w0 = (word)opcode_of("L") | k << 8 | opcode_of("RTN") << 16;
  return std::string("00000BB8 ") + le(1) + le(w0);
}
int32_t reload(int32_t, int32_t) {
  word before = loaded_seg;
  unloadseg(loaded_seg);
  loaded_seg = load(segment(40));
  return loaded_seg == before ? 0 : -1;  // 0: the same vector again
}

TEST(JitWrites, LoaderReusesMemoryOfCompiledCode) {
  Outcome out[2];
  for (int e = 0; e < 2; e++) {
    SvcMachine m;
    loaded_seg = load(segment(3));
    ASSERT_NE(loaded_seg, 0);
    W[m.glob + 20] = (loaded_seg + 1) * 4;
    set_syscall_handler(reload);
    Code c(4 * target);
    c.ins("L0").ins("K4G", {20}).ins("SP8");                // first call: 3
    c.ins("L", {9}).ins("SYS").ins("SP9");                  // reload
    c.ins("L0").ins("K4G", {20}).ins("AP8").ins("SP8");     // second call: 40
    c.ins("BRK");
    c.place();
    out[e] = run_engine(m, 4 * target, e == 1);
    set_syscall_handler(dosys);
    EXPECT_EQ(out[e].rc, rc_brk);
    EXPECT_EQ(out[e].mem[m.frame + 9], 0) << "the new segment went elsewhere";
    EXPECT_EQ(out[e].mem[m.frame + 8], 43) << (e ? "jit" : "omfast");
  }
  expect_same(out[0], out[1]);
}

// The loader linking a global that a compiled call goes through: a section
// whose table sets global 20 to its code ("L k; RTN"), loaded and linked
// (globin) before the run, and another one linked by a system call between
// the second and the third pass over the call; the third must reach the new
// code.
std::string linked_segment(int k) {
  // Words 1 to 6 of the section: its length, the code, the table (the end
  // mark 0, global 20 at byte 4 of the section's words, the highest global).
  word w0 = (word)opcode_of("L") | k << 8 | opcode_of("RTN") << 16;
  std::string s = std::string("00000BB8 ") + le(6) + le(6) + le(w0);
  for (word v : {0, 20, 4, 20}) s += le(v);
  return s;
}
int32_t link_other(int32_t, int32_t g) {
  word seg = load(linked_segment(40));
  return seg != 0 && globin(seg, g) == seg ? 0 : -1;
}

TEST(JitWrites, LoaderLinksAGlobalACompiledCallGoesThrough) {
  Outcome out[2];
  for (int e = 0; e < 2; e++) {
    SvcMachine m;
    W[m.glob] = 100;  // the global vector's upper bound
    word seg = load(linked_segment(3));
    ASSERT_NE(seg, 0);
    ASSERT_EQ(globin(seg, m.glob), seg);
    const word before = W[m.glob + 20];
    set_syscall_handler(link_other);
    Code c(4 * target);
    c.ins("L0").ins("SP8").ins("L0").ins("SP9");
    c.label("again").ins("L0").ins("K4G", {20}).ins("AP8").ins("SP8");
    c.ins("LP9").ins("A1").ins("SP9").ins("LP9").ins("L3").op("JGE").rel("done");
    c.ins("LP9").ins("L2").op("JNE").rel("again");
    c.ins("L", {9}).ins("SYS").ins("SP10");  // link the other section
    c.op("J").rel("again");
    c.label("done").ins("BRK");
    c.place();
    out[e] = run_engine(m, 4 * target, e == 1);
    set_syscall_handler(dosys);
    EXPECT_EQ(out[e].rc, rc_brk);
    EXPECT_EQ(out[e].mem[m.frame + 10], 0) << "the other section was not linked";
    EXPECT_NE(out[e].mem[m.glob + 20], before);
    EXPECT_EQ(out[e].mem[m.frame + 8], 46) << (e ? "jit" : "omfast");
  }
  expect_same(out[0], out[1]);
}

}  // namespace
