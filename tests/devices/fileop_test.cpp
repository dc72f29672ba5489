// The file-operation device: fixed answers, the dump of an unknown packet,
// interrupts on and off, and the command slot.
#include "tests/devices/devtest.h"

namespace {

constexpr word D = 1000;
constexpr word P = 2000;
constexpr word P2 = 2100;
constexpr word id = 12;

struct FileOp : DevTest {
  void create(bool intson) {
    dcb(D, Devt_fileop, id);
    W[D + dcb_intson] = intson;
    ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  }
  // The device has taken the last command.
  static void taken() { ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; })); }
  // The device has finished the packet of the start it has taken: it reports
  // a Devc_stop only after that.
  void finished() {
    taken();
    cap->clear();
    EXPECT_EQ(devcommand(D, Devc_stop, 0), 1);
    EXPECT_TRUE(wait_output("fileop: Unknown op 4\n"));
    taken();
    cap->clear();
  }
  static void start(word p) {
    set(D + dcb_pkt, p);
    EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  }
  void destroy() {
    EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
    EXPECT_TRUE(wait_output("fileopdev 12 thread committing suicide\n"));
  }
};

struct Answer {
  word type;
  word res1;
};

TEST_F(FileOp, KnownTypesAnswerWithInterruptsOnAndOff) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "interrupts on" : "interrupts off");
    create(on);
    for (Answer a : {Answer{1, 123}, Answer{2, 234}}) {
      pkt(P, a.type);
      start(P);
      if (!on) {
        // No post: once it has finished, the next packet with interrupts on
        // is the only one posted.
        finished();
        set(D + dcb_intson, 1);
        pkt(P2, 1);
        start(P2);
      }
      expect_post(id);
      EXPECT_EQ(W[P + pkt_res1], a.res1);
      EXPECT_EQ(W[P + pkt_res2], unset);
      EXPECT_TRUE(pending().empty());
      set(D + dcb_intson, on);
    }
    destroy();
    cap->clear();
  }
}

TEST_F(FileOp, UnknownTypeDumpsThePacketAndStillPosts) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "interrupts on" : "interrupts off");
    create(on);
    cap->clear();
    pkt(P, 7, 50, 60, 70, 80);
    W[P + 0] = 100;
    W[P + 1] = -101;
    W[P + 9] = 9;
    W[P + 10] = 0x7FFFFFFF;
    start(P);
    std::string dump;
    if (on) {
      expect_post(id);
      dump = out();
    } else {
      ASSERT_TRUE(wait_output("10: 2147483647\n"));
      dump = out();
      finished();
      set(D + dcb_intson, 1);
      pkt(P2, 2);
      start(P2);
      expect_post(id);
      EXPECT_EQ(W[P2 + pkt_res1], 234);
    }
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(dump,
              "fileopdev: Unknown pkt type 7 in Devc_start dev 12\n"
              "pkt=2000\n"
              " 0: 100\n 1: -101\n 2: 7\n 3: 1592651789\n 4: 1592651789\n 5: 50\n 6: 60\n"
              " 7: 70\n 8: 80\n 9: 9\n10: 2147483647\n");
    EXPECT_EQ(W[P + pkt_res1], unset);
    EXPECT_EQ(W[P + pkt_res2], unset);
    destroy();
  }
}

TEST_F(FileOp, DumpStopsAtTheTopOfTheHostBlock) {
  create(true);
  cap->clear();
  word top = blockupb - (pkt_words - 1);
  W[top + pkt_type] = -3;
  start(top);
  expect_post(id);
  std::string o = out();
  EXPECT_NE(o.find("fileopdev: Unknown pkt type -3 in Devc_start dev 12\n"), std::string::npos);
  EXPECT_NE(o.find(" 8: "), std::string::npos);
  EXPECT_EQ(o.find(" 9: "), std::string::npos);
  destroy();
}

TEST_F(FileOp, StartWithoutAPacketDoesNothing) {
  create(true);
  start(0);
  taken();
  pkt(P, 1);
  start(P);
  expect_post(id);
  EXPECT_TRUE(pending().empty());
  destroy();
}

TEST_F(FileOp, OtherCommandsAreUnknownOps) {
  create(true);
  cap->clear();
  EXPECT_EQ(devcommand(D, Devc_stop, 0), 1);
  taken();
  EXPECT_EQ(devcommand(D, Devc_setintson, 3), 1);
  taken();
  EXPECT_EQ(out(),
            "Devc_stop: dev=12\nfileop: Unknown op 4\n"
            "Devc_setintson: dev=12 intson set to 3\nfileop: Unknown op 5\n");
  EXPECT_TRUE(pending().empty());
  destroy();
}

TEST_F(FileOp, ACommandNotYetTakenIsOverwritten) {
  create(true);
  taken();
  // The machine holds the mutex, so the device cannot take the start
  // before the stop replaces it.
  pkt(P, 1);
  machine_lockirq();
  W[D + dcb_pkt] = P;
  EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  EXPECT_EQ(devcommand(D, Devc_stop, 0), 1);
  machine_unlockirq();
  ASSERT_TRUE(wait_output("fileop: Unknown op 4\n"));
  taken();
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(W[P + pkt_res1], unset);
  destroy();
}

TEST_F(FileOp, PostCarriesTheDevidCurrentAtThePost) {
  create(true);
  taken();
  set(D + dcb_devid, 13);
  pkt(P, 1);
  start(P);
  expect_post(13);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  // Its messages keep the id it had when it started.
  EXPECT_TRUE(wait_output("fileopdev 12 thread committing suicide\n"));
}

}  // namespace
