// The terminal devices: the terminal-input protocol (interrupts, the slot
// rtn_kbdch, the hold flag, dcb_posted, the start-up text and the keyboard)
// and terminal output (what is written, when it posts, trace entries).
#include <atomic>

#include "tests/devices/devtest.h"

namespace {

constexpr word D = 1000;
constexpr word P = 2000;
constexpr word P2 = 2100;
constexpr word id = 5;

word& kbdch() { return rootword(rtn_kbdch); }

struct TtyIn : DevTest {
  void create(bool intson) {
    dcb(D, Devt_ttyin, id);
    W[D + dcb_pkt] = pkt(P, 0);
    W[D + dcb_intson] = intson;
    ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  }
  // What the resident system does after a completion: acknowledge it, so
  // the device may complete the packet again.
  static void acknowledge() { set(D + dcb_posted, 0); }
  // The character of the next completion.
  static word next_char() {
    acknowledge();
    word v = 0;
    EXPECT_TRUE(take_post(&v)) << "no completion";
    EXPECT_EQ(v, id);
    return W[P + pkt_res1];
  }
  static bool holds(word ch) {
    return wait_until([ch] { return kbdch() == ch; });
  }
  // Ends the device: it ends after one more completion.
  void destroy() {
    destroy_ttyin(D);
    pending();
  }
};

TEST_F(TtyIn, InterruptsOffHoldTheCharacterUntilSwitchedOn) {
  startup_text("ab", false);
  create(false);
  ASSERT_TRUE(holds('a'));
  sleep_ms(50);  // several polls: still held, nothing read after it
  EXPECT_EQ(get(rootnode + rtn_kbdch), 'a');
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(W[P + pkt_res1], unset);
  EXPECT_EQ(get(D + dcb_posted), 0);

  EXPECT_EQ(devcommand(D, Devc_setintson, 1), 1);
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 'a');
  EXPECT_EQ(W[P + pkt_res2], 0);
  EXPECT_EQ(get(D + dcb_posted), -1);
  ASSERT_TRUE(holds('b'));  // the next character waits for the acknowledgement
  EXPECT_EQ(next_char(), 'b');
  destroy();
}

TEST_F(TtyIn, TakingTheCharacterFromOutsideReadsTheNextWithoutCompleting) {
  startup_text("ab", false);
  create(false);
  ASSERT_TRUE(holds('a'));
  set(rootnode + rtn_kbdch, -3);
  ASSERT_TRUE(holds('b'));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(W[P + pkt_res1], unset);
  EXPECT_EQ(devcommand(D, Devc_setintson, 1), 1);
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 'b');
  destroy();
}

TEST_F(TtyIn, HoldFlagStopsCompletions) {
  startup_text("ab", false);
  set(rootnode + rtn_kbdhold, 1);
  create(true);
  ASSERT_TRUE(holds('a'));
  sleep_ms(50);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(get(rootnode + rtn_kbdch), 'a');
  set(rootnode + rtn_kbdhold, 0);
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 'a');
  destroy();
}

TEST_F(TtyIn, NoCompletionUntilThePreviousIsAcknowledged) {
  startup_text("ab", false);
  create(true);
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 'a');
  // A new packet is not enough.
  pkt(P2, 0);
  set(D + dcb_pkt, P2);
  ASSERT_TRUE(holds('b'));
  sleep_ms(50);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(W[P2 + pkt_res1], unset);
  acknowledge();
  expect_post(id);
  EXPECT_EQ(W[P2 + pkt_res1], 'b');
  set(D + dcb_pkt, P);
  destroy();
}

TEST_F(TtyIn, NoPacketOrABadOneCompletesNothing) {
  startup_text("a", false);
  for (word bad : {0, -4, blockupb - 3, blockupb + 10}) {
    SCOPED_TRACE(bad);
    dcb(D, Devt_ttyin, id);
    W[D + dcb_intson] = 1;
    W[D + dcb_pkt] = bad;
    pkt(P, 0);
    ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
    ASSERT_TRUE(holds('a'));
    sleep_ms(30);
    EXPECT_TRUE(pending().empty());
    set(D + dcb_pkt, P);
    expect_post(id);
    EXPECT_EQ(W[P + pkt_res1], 'a');
    destroy();
    startup_text("a", false);
  }
}

TEST_F(TtyIn, StartupTextThenMinusOneForEveryRead) {
  startup_text("ab", false);
  create(true);
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 'a');
  std::vector<word> got;
  for (int i = 0; i < 4; i++) got.push_back(next_char());
  EXPECT_EQ(got, (std::vector<word>{'b', '\n', -1, -1}));
  destroy();
}

TEST_F(TtyIn, StartupTextThenTheKeyboardWhenReattached) {
  KeyboardPipe kb;
  kb.type("xy");
  startup_text("a", true);
  create(true);
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 'a');
  std::vector<word> got;
  for (int i = 0; i < 3; i++) got.push_back(next_char());
  EXPECT_EQ(got, (std::vector<word>{'\n', 'x', 'y'}));
  EXPECT_EQ(inbuf, nullptr);  // the text was released at its end
  kb.type("\xC8");
  EXPECT_EQ(next_char(), 200);
  kb.close_input();  // end of the console input reads as 255
  EXPECT_EQ(next_char(), 255);
  EXPECT_EQ(next_char(), 255);
  destroy();
}

TEST_F(TtyIn, KeyboardWithoutStartupText) {
  KeyboardPipe kb;
  create(true);
  kb.type("q");
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 'q');
  // Held until the completion is acknowledged.
  kb.type("r");
  ASSERT_TRUE(holds('r'));
  // Destroy ends the device with the completion of that character.
  destroy_releasing(D, [] { W[D + dcb_posted] = 0; });
  EXPECT_EQ(W[P + pkt_res1], 'r');
  EXPECT_EQ(pending(), std::vector<word>{id});
}

TEST_F(TtyIn, DestroyWaitsForTheNextCompletionEvenAfterTheSlotWasTaken) {
  startup_text("ab", false);
  create(false);
  ASSERT_TRUE(holds('a'));
  // Destroy waits for the device, so it is issued from another thread.
  std::atomic<bool> done{false};
  std::thread t([&done] {
    EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
    done = true;
  });
  ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == Devc_destroy; }));
  // Without the destroy the device would now read 'b'; with it, it goes on
  // waiting to complete a packet.
  set(rootnode + rtn_kbdch, -3);
  sleep_ms(50);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(get(rootnode + rtn_kbdch), -3);
  set(D + dcb_intson, 1);
  t.join();
  // The last completion carries the last character read.
  EXPECT_EQ(W[P + pkt_res1], 'a');
  EXPECT_EQ(pending(), std::vector<word>{id});
}

using TtyOut = DevTest;

struct OutCase {
  word ch;
  std::string written;
};

TEST_F(TtyOut, WritesTheLowByteOrNothingAndAlwaysPosts) {
  dcb(D, Devt_ttyout, id);
  W[D + dcb_intson] = 1;
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  for (const OutCase& c : {OutCase{-1, ""}, OutCase{321, "A"}, OutCase{65, "A"}, OutCase{0, std::string(1, '\0')},
                           OutCase{255, "\xFF"}, OutCase{-256, ""}, OutCase{0x7FFFFF0A, "\n"}}) {
    SCOPED_TRACE(c.ch);
    cap->clear();
    pkt(P, 0, c.ch);
    set(D + dcb_pkt, P);
    EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
    expect_post(id);
    EXPECT_EQ(out(), c.written);
    EXPECT_EQ(get(D + dcb_busy), 1);
    EXPECT_EQ(W[P + pkt_res1], unset);
    EXPECT_EQ(W[P + pkt_res2], unset);
  }
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(TtyOut, BusyHoldsThePacketUntilTheNextStart) {
  dcb(D, Devt_ttyout, id);
  W[D + dcb_intson] = 1;
  W[D + dcb_pkt] = pkt(P, 0, 'a');
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  expect_post(id);  // busy 0 and a packet: taken without a start
  EXPECT_EQ(out(), "a");
  // A new packet without Devc_start is not taken.
  pkt(P2, 0, 'b');
  set(D + dcb_pkt, P2);
  EXPECT_EQ(devcommand(D, Devc_stop, 0), 1);  // wakes it
  sleep_ms(30);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  expect_post(id);
  EXPECT_EQ(out(), "aDevc_stop: dev=5\nb");
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(TtyOut, InterruptsOffWriteThenWaitForSetintson) {
  dcb(D, Devt_ttyout, id);
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  pkt(P, 0, 'z');
  set(D + dcb_pkt, P);
  EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  ASSERT_TRUE(wait_output("z"));
  sleep_ms(30);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(devcommand(D, Devc_setintson, 1), 1);
  expect_post(id);
  EXPECT_EQ(out(), "zDevc_setintson: dev=5 intson set to 1\n");
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(TtyOut, PostIsBracketedByTraceEntries) {
  settrcount(0);
  dcb(D, Devt_ttyout, id);
  W[D + dcb_intson] = 1;
  W[D + dcb_pkt] = pkt(P, 0, -1);
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  expect_post(id);
  // Each entry is a time word and the value.
  EXPECT_EQ(gettrval(1), (word)0xF3000000);
  EXPECT_EQ(gettrval(3), (word)0xF3000001);
  EXPECT_EQ((uword)gettrval(0) >> 24, 0x66u);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  EXPECT_EQ(settrcount(-1), 4);
}

TEST_F(TtyOut, BadPacketIsNotTaken) {
  dcb(D, Devt_ttyout, id);
  W[D + dcb_intson] = 1;
  W[D + dcb_pkt] = blockupb - 2;
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  EXPECT_EQ(devcommand(D, Devc_stop, 0), 1);
  sleep_ms(30);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(get(D + dcb_busy), 0);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

}  // namespace
