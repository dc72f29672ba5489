// The block console devices: console input (the start-up text, then what
// standard input has, in blocks; the end of input; destroy while waiting)
// and console output (a range in one write), bad ranges for both, and the
// terminal-input device's waits ending on the acknowledgement.
#include "tests/devices/devtest.h"

namespace {

constexpr word D = 1000;
constexpr word P = 2000;
constexpr word B = 3000;  // the buffer
constexpr word id = 9;

struct ConDev : DevTest {
  void create(word type) {
    dcb(D, type, id);
    W[D + dcb_intson] = 1;
    ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  }
  // One packet for the range (buf, off, n): started, its completion waited
  // for; pkt_res1.
  word serve(word buf, word off, word n) {
    pthread_mutex_lock(&irq_mutex);
    W[D + dcb_pkt] = pkt(P, 0, buf, off, n);
    pthread_mutex_unlock(&irq_mutex);
    EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
    expect_post(id);
    return W[P + pkt_res1];
  }
  std::string bytes(word off, word n) { return std::string((const char*)mem_bytes() + 4 * B + off, (size_t)n); }
  void destroy() { EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1); }
};

TEST_F(ConDev, InputTakesTheStartupTextThenStandardInputInBlocks) {
  KeyboardPipe kb;
  startup_text("run hello", true);
  create(Devt_conin);
  // A block of the text, at a byte offset, never more than asked for.
  EXPECT_EQ(serve(B, 3, 4), 4);
  EXPECT_EQ(bytes(3, 4), "run ");
  EXPECT_EQ(W[P + pkt_res2], 1);
  // The rest of the text, whatever more is asked: it does not run on into
  // standard input, which already has bytes.
  kb.type(std::string("ab\x03\xff" "cd", 6));
  EXPECT_EQ(serve(B, 0, 100), 6);
  EXPECT_EQ(bytes(0, 6), "hello\n");
  EXPECT_EQ(W[P + pkt_res2], 1);
  // Standard input: everything that is there in one packet; bytes 3 and 255
  // are data.
  EXPECT_EQ(serve(B, 0, 100), 6);
  EXPECT_EQ(bytes(0, 6), std::string("ab\x03\xff" "cd", 6));
  EXPECT_EQ(W[P + pkt_res2], 0);
  kb.close_input();
  EXPECT_EQ(serve(B, 0, 100), 0);  // the end of input
  EXPECT_EQ(serve(B, 0, 100), 0);
  destroy();
}

TEST_F(ConDev, InputEndsWithTheStartupTextUnlessReattached) {
  startup_text("q", false);
  create(Devt_conin);
  EXPECT_EQ(serve(B, 0, 10), 2);
  EXPECT_EQ(serve(B, 0, 10), 0);
  EXPECT_EQ(W[P + pkt_res2], 1);
  EXPECT_EQ(serve(B, 0, 10), 0);
  destroy();
}

TEST_F(ConDev, DestroyEndsAnInputDeviceWaitingForBytesThatNeverCome) {
  KeyboardPipe kb;  // open, never written
  create(Devt_conin);
  pthread_mutex_lock(&irq_mutex);
  W[D + dcb_pkt] = pkt(P, 0, B, 0, 10);
  pthread_mutex_unlock(&irq_mutex);
  ASSERT_EQ(devcommand(D, Devc_start, 0), 1);
  destroy();  // returns although the read never completes
  EXPECT_EQ(W[P + pkt_res1], unset);
  EXPECT_TRUE(pending().empty());
}

TEST_F(ConDev, OutputWritesTheRangeAfterEarlierHostLines) {
  create(Devt_conout);
  std::memcpy(mem_bytes() + 4 * B, "xxhello\nworld", 13);
  printf("host line\n");  // still in stdout's buffer
  EXPECT_EQ(serve(B, 2, 11), 11);
  EXPECT_EQ(W[P + pkt_res2], 0);
  EXPECT_EQ(serve(B, 0, 0), 0);
  destroy();
  EXPECT_EQ(out(), "host line\nhello\nworld");
}

// Ranges outside the memory, negative offsets and counts: -1 and nothing
// read or written, for both devices.
TEST_F(ConDev, BadRangesCompleteWithMinusOneAndTouchNothing) {
  KeyboardPipe kb;
  kb.type("zz");
  const word top = blockupb;
  struct Bad {
    word buf, off, n;
  } bad[] = {{-1, 0, 4}, {B, -1, 4}, {B, 0, -1}, {top, 0, 5}, {top, 4, 1}, {top + 1, 0, 1},
             {INT32_MAX, 0, 1}, {B, INT32_MAX, 1}, {0x40000000, 0x7FFFFFF0, 0x7FFFFFF0}};
  for (word type : {Devt_conin, Devt_conout}) {
    create(type);
    for (const Bad& b : bad) {
      const uint32_t last = W[top];
      EXPECT_EQ(serve(b.buf, b.off, b.n), -1) << type << ": " << b.buf << " " << b.off << " " << b.n;
      EXPECT_EQ((uint32_t)W[top], last);
    }
    if (type == Devt_conin) {
      EXPECT_EQ(serve(B, 0, 0), -1);  // a read needs room for a byte
      EXPECT_EQ(serve(top, 3, 1), 1);  // the last byte of the memory is still in
      EXPECT_EQ(serve(B, 0, 10), 1);
    }
    destroy();
  }
  EXPECT_EQ(out(), "");
}

// The terminal-input device goes on as soon as the machine program releases
// the mutex after its acknowledgement: a run of characters is delivered
// with (nearly) no wait that runs out. Before, every character after the
// first waited out the full 10 ms.
TEST_F(ConDev, TerminalInputIsWokenByTheAcknowledgement) {
  std::string text(200, 'k');
  startup_text(text.c_str(), false);
  dcb(D, Devt_ttyin, id);
  W[D + dcb_pkt] = pkt(P, 0);
  W[D + dcb_intson] = 1;
  const long before = ttyin_timed_out_waits();
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  for (size_t i = 0; i <= text.size(); i++) {
    expect_post(id);
    // The acknowledgement, as the kernel gives it: SYS 41, dcb_posted := 0,
    // SYS 42.
    machine_lockirq();
    W[D + dcb_posted] = 0;
    machine_unlockirq();
  }
  EXPECT_LT(ttyin_timed_out_waits() - before, (long)text.size() / 4);
  destroy_ttyin(D);
  pending();
}

}  // namespace
