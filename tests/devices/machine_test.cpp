// Machine programs that drive devices as a resident system does: they
// install an interrupt routine (words 44, 45, 47), switch interrupts on with
// ST 0, issue device commands through SYS 43 and wait with SYS 40. The
// example of docs/devices.md is one of them.
#include <fstream>
#include <sstream>

#include "runtime/alloc.h"
#include "runtime/segload.h"
#include "services/syscalls.h"
#include "tests/devices/devtest.h"
#include "tests/support/codebuilder.h"
#include "tools/omasm.h"

namespace {

std::string docs_example(const std::string& name) {
  std::ifstream in(std::string(DOCS_DIR) + "/devices.md");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string doc = ss.str();
  std::string begin = "<!-- example: " + name + " -->\n```\n";
  size_t a = doc.find(begin);
  if (a == std::string::npos) return "";
  a += begin.size();
  size_t b = doc.find("\n```", a);
  return doc.substr(a, b - a + 1);
}

// The generic driver: the test prepares the DCB (type, id) at area and the
// packet at area + 16; the program creates the device, switches its
// interrupts on, starts it and takes `want` interrupts, recording each value
// and the packet's pkt_res1 and acknowledging terminal-input completions;
// then it destroys the device with the interrupt mutex held and dcb_posted
// cleared (so a terminal-input device can complete once more and end), and
// stops with the last interrupt value.
const char* driver_src = R"(
        .global main = 200
        .global area = 210
        .global taken = 211
        .global lastirq = 212
        .global failed = 213
        .global want = 214
        .global got = 220       ; pkt_res1 at each interrupt
        .global ids = 230       ; the value of each interrupt

Devc_create = 1
Devc_destroy = 2
Devc_start = 3
Devc_setintson = 5
dcb_posted = 8
pkt = 16
pkt_res1 = 3

        .section driver
        .entry main
        LP3
        SG area
        LP4
        SG want
        L0
        SG taken
        L0
        SG failed
        LLP 100
        L2
        LSH
        LIT 44
        ST
        LLG 0
        L2
        LSH
        LIT 45
        ST
        LF irq
        LIT 47
        ST
        L0
        SP4
        L3
        SYS                     ; ST := 0

        L0
        SP14
        LIT Devc_create
        LF devcmd
        K10
        L1
        SP14
        LIT Devc_setintson
        LF devcmd
        K10
        L0
        SP14
        LIT Devc_start
        LF devcmd
        K10

wait:   LG taken
        LG want
        JGE done
        LIT 1000
        SP4
        LIT 40
        SP3
        LIT 40
        SYS                     ; sys_waitirq(1000)
        J wait

done:   LIT 41
        SP3
        LIT 41
        SYS                     ; sys_lockirq
        L0
        LG area
        A dcb_posted
        ST
        L0
        SP14
        LIT Devc_destroy
        LF devcmd
        K10
        LIT 42
        SP3
        LIT 42
        SYS                     ; sys_unlockirq
        LG lastirq
        SP4
        L0
        SYS

devcmd: LP4
        SP6
        LP3
        SP5
        LG area
        SP4
        LIT 43
        SP3
        LIT 43
        SYS
        SP7
        LP7
        L1
        JEQ ok
        LG failed
        A1
        SG failed
ok:     LP7
        RTN

irq:    SG lastirq
        LG lastirq
        LLG ids
        AG taken
        ST                      ; ids!taken := the value
        LG area
        A pkt + pkt_res1
        RV
        LLG got
        AG taken
        ST                      ; got!taken := pkt_res1
        LG taken
        A1
        SG taken
        LG taken
        LG want
        JGE resume              ; the last wanted one is not acknowledged
        LIT 41
        SP3
        LIT 41
        SYS
        L0
        LG area
        A dcb_posted
        ST                      ; dcb_posted := 0
        LIT 42
        SP3
        LIT 42
        SYS
resume: LIT 31
        SP4
        L1
        SYS
)";

struct Machine : DevTest {
  std::unique_ptr<TestMachine> tm;
  word area = 0;

  void load(const std::string& src) {
    ASSERT_FALSE(src.empty());
    tm = std::make_unique<TestMachine>(200000);
    for (word i = rootnode; i < rootnode + 100; i++) W[i] = 0;
    rootword(rtn_kbdch) = -3;
    // Keep the test machine's fixed words out of the allocator's way.
    ASSERT_NE(getvec(4100), 0);
    set_syscall_handler(dosys);
    AsmResult r = assemble_source(src, "dev.oms");
    ASSERT_TRUE(r.ok) << r.error_text();
    std::string text = segment_text(section_words(r.sections));
    FILE* f = fmemopen(text.data(), text.size(), "rb");
    word seg = loadsegfp(f);
    std::fclose(f);
    ASSERT_NE(seg, 0);
    ASSERT_EQ(globin(seg, tm->glob), seg);
    area = getvec(63);
    ASSERT_NE(area, 0);
    for (int i = 0; i < 64; i++) W[area + i] = 0;
  }
  // Calls main(area, arg2) from global 200 with interrupts off (ST 3).
  int32_t run(word arg2, bool supervised = true) {
    W[tm->frame + 3] = area;
    W[tm->frame + 4] = arg2;
    tm->set_regs(area, 0, 0, tm->frame, tm->glob, 3, W[tm->glob + 200], -1);
    return tm->run(supervised);
  }
  word g(int n) const { return W[tm->glob + n]; }
  void device(word type, word devid) {
    W[area + dcb_type] = type;
    W[area + dcb_devid] = devid;
    W[area + dcb_pkt] = area + 16;
  }
  word* packet() { return W + area + 16; }
};

TEST_F(Machine, DocumentedExampleWritesACharacterAndTakesItsInterrupt) {
  for (bool supervised : {true, false}) {
    SCOPED_TRACE(supervised ? "interpret" : "omfast");
    cap->clear();
    load(docs_example("ttyout.oms"));
    if (HasFatalFailure()) return;
    EXPECT_EQ(run(0, supervised), 77);
    EXPECT_EQ(g(211), 1);  // interrupts taken
    EXPECT_EQ(g(212), 77);
    EXPECT_EQ(g(213), 0);  // no command refused
    EXPECT_EQ(out(), "Devc_setintson: dev=77 intson set to 1\nA");
    EXPECT_EQ(W[area + dcb_cv], 0);
    EXPECT_EQ(W[area + dcb_busy], 1);
    EXPECT_TRUE(pending().empty());
  }
}

TEST_F(Machine, TerminalInputDeliversTheStartupTextToTheInterruptRoutine) {
  load(driver_src);
  startup_text("hi", false);
  device(Devt_ttyin, 31);
  EXPECT_EQ(run(2), 31);
  EXPECT_EQ(g(213), 0);
  EXPECT_EQ(g(211), 2);
  EXPECT_EQ(g(220), 'h');
  EXPECT_EQ(g(221), 'i');
  EXPECT_EQ(g(230), 31);
  EXPECT_EQ(g(231), 31);
  // It ended after one more completion, carrying the next character.
  EXPECT_EQ(packet()[pkt_res1], '\n');
  EXPECT_EQ(pending(), std::vector<word>{31});
  EXPECT_EQ(rootword(rtn_kbdch), -3);
}

TEST_F(Machine, FileOperationAnswersAndDumps) {
  load(driver_src);
  device(Devt_fileop, 41);
  packet()[pkt_type] = 1;
  EXPECT_EQ(run(1), 41);
  EXPECT_EQ(g(220), 123);
  EXPECT_EQ(g(213), 0);
  EXPECT_EQ(without_unknown_op_reports(out(), {Devc_setintson}),
            "Devc_setintson: dev=41 intson set to 1\nfileopdev 41 thread committing suicide\n");

  cap->clear();
  load(driver_src);
  device(Devt_fileop, 42);
  packet()[pkt_type] = 7;
  packet()[pkt_arg1] = 5;
  EXPECT_EQ(run(1), 42);
  EXPECT_EQ(g(220), 0);
  std::string want = "Devc_setintson: dev=42 intson set to 1\n"
                     "fileopdev: Unknown pkt type 7 in Devc_start dev 42\n"
                     "pkt=" + std::to_string(area + 16) + "\n"
                     " 0: 0\n 1: 0\n 2: 7\n 3: 0\n 4: 0\n 5: 5\n 6: 0\n 7: 0\n 8: 0\n 9: 0\n10: 0\n"
                     "fileopdev 42 thread committing suicide\n";
  EXPECT_EQ(without_unknown_op_reports(out(), {Devc_setintson}), want);
}

TEST_F(Machine, TcpLookupThroughAPacket) {
  load(driver_src);
  device(Devt_tcp, 51);
  word name = area + 40;
  uint8_t* b = mem_bytes() + 4 * (size_t)name;
  b[0] = 9;
  std::memcpy(b + 1, "127.0.0.1", 9);
  packet()[pkt_type] = Tcp_name2ipaddr;
  packet()[pkt_arg1] = name;
  EXPECT_EQ(run(1, false), 51);
  EXPECT_EQ(g(220), 2130706433);
  EXPECT_EQ(g(213), 0);
  EXPECT_EQ(W[area + dcb_devid], 0);  // cleared by the ending TCP thread
}

}  // namespace
