// Writes into compiled code by the system calls, the loader, the allocator
// and the devices: the compiling engine must run the new code, exactly as
// omfast does (result code and the whole host block compared).
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "devices/devices.h"
#include "runtime/segload.h"
#include "tests/services/svcmachine.h"
#include "vm/abi.h"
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
  word p10 = 0;    // P!10 at the end
  word block = 0;  // the block's first word at the end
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

// Three passes over the block "L1 AP10 SP10 LP11 ..." that starts at word
// `target`; after the second, which compiles it, a row's call writes over
// the block. A row that writes L7 over the first instruction (`patched`)
// makes P!10 end as 9, or as 3 when the third pass ran stale code; the
// other rows write what their service writes (a date stamp, a trailer, ...)
// and only the comparison with omfast tells stale code apart. The opening
// instructions lie 16 words below the block, out of reach of the writes.
word patched() {
  return (word)(op_L0 + 7) | opcode_of("AP10") << 8 | opcode_of("SP10") << 16 | opcode_of("LP11") << 24;
}
word original() {
  return (word)(op_L0 + 1) | opcode_of("AP10") << 8 | opcode_of("SP10") << 16 | opcode_of("LP11") << 24;
}

// A system call from the program: the arguments into P!4.., the number
// into P!3 and A.
void sys(Code& c, word n, std::initializer_list<word> args) {
  int k = 4;
  for (word a : args) c.ins("LW").w(a).ins("SP", {k++});
  c.ins("LW").w(n).ins("SP3").ins("LW").w(n).ins("SYS");
}

void patch_program(word target, const std::function<void(Code&)>& patch) {
  Code c(4 * (target - 16));
  c.ins("L0").ins("SP10").ins("L0").ins("SP11").op("J").rel("again");
  c.pad_to(4 * target);
  c.label("again").ins("L1").ins("AP10").ins("SP10").ins("LP11").ins("A1").ins("SP11").ins("LP11");
  c.ins("L3").op("JGE").rel("done");
  c.ins("LP11").ins("L2").op("JNE").rel("again");
  patch(c);
  c.op("J").rel("again");
  c.label("done").ins("L0").ins("SP4").ins("SYS");
  c.place();
}

std::string hexword(word v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X ", (uword)v);
  return b;
}

// What a row sees: its machine, the block's word and a file of its own.
struct Env {
  SvcMachine& m;
  word target;
  std::string path;
  word name;  // the machine string of path
};

struct Row {
  const char* name;
  // The block goes where the allocator's next block will lie (its trailer
  // or its words over the block), else at the code word of SvcMachine.
  bool in_free_memory;
  // G is set 10 words below the block, so that G!10 is its first word.
  bool g10_on_block;
  bool runs_patched;  // the block ends as `patched`: P!10 = 9
  std::function<void(Env&, Code&)> call;
  std::function<void(Env&)> before = [](Env&) {};  // after the code is placed
  std::function<void(Env&)> after = [](Env&) {};
};

constexpr word fileop_dcb = 400;

// Closes the stream whose handle the program left in P!4.
void close_stream(Env& e) { e.m.call(sysno::close, {W[e.m.frame + 4]}); }

const Row rows[] = {
    {"putword", false, false, true, [](Env& e, Code& c) { sys(c, sysno::putword, {e.target, patched()}); }},
    {"addword", false, false, true,
     [](Env& e, Code& c) { sys(c, sysno::addword, {e.target, (word)((uword)patched() - (uword)original())}); }},
    {"read into the code", false, false, true,
     [](Env& e, Code& c) {
       sys(c, sysno::openread, {e.name, 0});
       c.ins("SP4").ins("LW").w(e.target).ins("SP5").ins("L4").ins("SP6");
       c.ins("LW").w(sysno::read).ins("SP3").ins("LW").w(sysno::read).ins("SYS");
     },
     [](Env& e) { std::ofstream(e.path, std::ios::binary) << le(patched()); }, close_stream},
    {"muldiv's remainder in G!10", false, true, true,
     [](Env&, Code& c) { sys(c, sysno::muldiv, {patched(), 1, INT32_MIN}); }},
    {"getresult2 into G!10", false, true, true, [](Env&, Code& c) { sys(c, sysno::getresult2, {}); },
     [](Env&) { result2 = patched(); }},
    {"tell's error into G!10", false, true, false,
     [](Env& e, Code& c) {
       sys(c, sysno::openread, {e.name, 0});
       c.ins("SP4").ins("LW").w(sysno::tell).ins("SP3").ins("LW").w(sysno::tell).ins("SYS");
     },
     [](Env& e) { std::ofstream(e.path, std::ios::binary) << "x"; }, close_stream},
    {"filedate of a missing file", false, false, false,
     [](Env& e, Code& c) { sys(c, sysno::filedate, {e.name, e.target}); },
     [](Env& e) { unlink(e.path.c_str()); }},
    {"setprefix", false, false, false, [](Env& e, Code& c) { sys(c, sysno::setprefix, {e.name}); },
     [](Env& e) { prefixstr = e.target; }},
    {"timestamp", false, false, false, [](Env& e, Code& c) { sys(c, sysno::timestamp, {e.target}); }},
    {"utcdate", false, false, false, [](Env& e, Code& c) { sys(c, sysno::utcdate, {e.target}); }},
    {"getvec cuts the task name's length byte", false, false, false,
     [](Env&, Code& c) { sys(c, sysno::getvec, {3}); },
     [](Env& e) { rootword(rtn_crntask) = e.target - 19; }},
    {"getvec's trailer", true, false, false, [](Env&, Code& c) { sys(c, sysno::getvec, {17}); }},
    {"loadseg's section", true, false, true, [](Env& e, Code& c) { sys(c, sysno::loadseg, {e.name}); },
     [](Env& e) {
       // A text section holding the program's words from the vector's
       // first word up, with the block's first instruction patched: the
       // section lands at the block's own place (see run_row).
       const word from = e.target - 18, to = e.target + 24;
       std::string text = "000003E8 " + hexword(to - from + 1);
       for (word w = from; w <= to; w++) text += hexword(w == e.target ? patched() : W[w]);
       std::ofstream(e.path) << text << "\n";
     }},
    {"file-operation device", false, false, false,
     [](Env&, Code& c) {
       // Start the device, then wait for its post, which it makes once
       // its answer is in the packet (the program runs with ST 3, so the
       // post stays in the queue and no interrupt is taken).
       sys(c, sysno::devcommand, {fileop_dcb, Devc_start, 0});
       sys(c, sysno::waitirq, {10'000});
     },
     [](Env& e) {
       W[fileop_dcb + dcb_type] = Devt_fileop;
       W[fileop_dcb + dcb_devid] = 12;
       W[fileop_dcb + dcb_intson] = 1;
       W[e.m.regs + r_st] = 3;
       ASSERT_EQ(devcommand(fileop_dcb, Devc_create, 0), 1);
       const word pkt = e.target - pkt_res1;
       W[fileop_dcb + dcb_pkt] = pkt;
       W[pkt + pkt_type] = 1;  // answered with 123 in pkt_res1
     },
     [](Env&) { EXPECT_EQ(devcommand(fileop_dcb, Devc_destroy, 0), 1); }},
};

void run_row(const Row& r, bool jit, const std::string& path, Outcome& o) {
  SvcMachine m;
  Env e{m, SvcMachine::codeword, path, m.str(path)};
  if (r.in_free_memory) {
    // The allocator's next block starts at the first free header: the
    // block, 20 words on, becomes that block's trailer mark (getvec 17) or
    // its section's word (loadseg). The code leaves the header as it is.
    word start = 0;
    while (W[start] != 0 && (W[start] & 1) == 0) start += W[start];
    ASSERT_NE(W[start], 0);
    e.target = start + 20;
  }
  patch_program(e.target, [&](Code& c) { r.call(e, c); });
  const word g = r.g10_on_block ? e.target - gl_result2 : m.glob;
  m.set_regs(0, 0, 0, m.frame, g, 0, 4 * (e.target - 16), 1'000'000);
  r.before(e);
  hostclock = fixed_clock;
  o.rc = jit ? jit_run(m.regs, W, false) : omfast(m.regs, W);
  hostclock = system_hostclock;
  o.p10 = W[m.frame + 10];
  o.block = W[e.target];
  r.after(e);
  o.mem.assign(W, W + blockupb + 1);
}

// Every service and device that writes machine memory, writing over a
// compiled block: the engine must run what omfast runs.
TEST(JitWrites, EveryHostWriterOverACompiledBlock) {
  const std::string path = "/tmp/jit_writes_" + std::to_string(getpid());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Outcome out[2];
    // utcdate reads the host's own clock: the pair is taken again when a
    // second ended between its runs.
    for (int tries = 0; tries < 5; tries++) {
      const time_t t0 = time(nullptr);
      for (int e = 0; e < 2; e++) run_row(r, e == 1, path, out[e]);
      if (time(nullptr) == t0) break;
    }
    EXPECT_NE(out[0].block, original()) << "nothing was written over the block";
    if (r.runs_patched) {
      EXPECT_EQ(out[0].rc, 0);
      EXPECT_EQ(out[0].p10, 9) << "omfast";
    }
    expect_same(out[0], out[1]);
  }
  unlink(path.c_str());
  prefixstr = 0;
  result2 = 0;
}

constexpr word target = SvcMachine::codeword;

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
