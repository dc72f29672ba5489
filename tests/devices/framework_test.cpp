// devcommand: the reaction of every device type to every command, bad
// commands, unknown types, DCBs without devices, bad addresses, the device
// table and thread creation.
#include <errno.h>

#include <algorithm>

#include "tests/devices/devtest.h"

namespace {

constexpr word D = 1000;    // DCB
constexpr word P = 2000;    // packet
constexpr word id = 7;

std::string fmt(const char* f, int a) {
  char b[200];
  snprintf(b, sizeof b, f, a);
  return b;
}

struct Reaction {
  const char* name;
  word type;
  word command;
  word arg;
  bool posts;                       // the command makes the device post
  std::vector<std::string> lines;   // output the command causes
};

class ReactionTable : public DevTest, public ::testing::WithParamInterface<Reaction> {};

// Every device is set up so that a command it acts on is visible:
//  clock: nothing to serve;
//  terminal input: start-up text "x", a packet, interrupts off (so only
//    switching them on lets it deliver);
//  terminal output: a packet with -1 (writes nothing), busy 1 (only a
//    Devc_start lets it take the packet);
//  file operation: a type 1 packet; TCP: an address look-up of 0.
// After the command the test waits for what it should cause, then destroys
// the device (which returns only once the thread has ended) and checks that
// nothing else happened.
TEST_P(ReactionTable, CommandOnDeviceType) {
  const Reaction& r = GetParam();
  dcb(D, r.type, id);
  switch (r.type) {
    case Devt_ttyin:
      startup_text("x", false);
      pkt(P, 0);
      break;
    case Devt_ttyout:
      pkt(P, 0, -1);
      W[D + dcb_intson] = 1;
      W[D + dcb_busy] = 1;
      break;
    case Devt_fileop:
      pkt(P, 1);
      W[D + dcb_intson] = 1;
      break;
    case Devt_tcp:
      pkt(P, Tcp_name2ipaddr, 0);
      W[D + dcb_intson] = 1;
      break;
  }
  if (r.type != Devt_clk) W[D + dcb_pkt] = P;
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  EXPECT_NE(get(D + dcb_thread), 0);
  EXPECT_NE(get(D + dcb_cv), 0);
  if (r.type == Devt_ttyin) {  // the device holds its first character
    ASSERT_TRUE(wait_until([] { return rootword(rtn_kbdch) == 'x'; }));
  }
  cap->clear();

  EXPECT_EQ(devcommand(D, r.command, r.arg), 1);
  if (r.posts) {
    expect_post(id);
    switch (r.type) {
      case Devt_ttyin:
        EXPECT_EQ(W[P + pkt_res1], 'x');
        EXPECT_EQ(W[P + pkt_res2], 0);
        break;
      case Devt_fileop: EXPECT_EQ(W[P + pkt_res1], 123); break;
      case Devt_tcp: EXPECT_EQ(W[P + pkt_res1], 0); break;
    }
  }
  if (r.type == Devt_fileop || r.type == Devt_tcp) {  // they reset dcb_op when they take it
    ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; }));
  }
  std::string expected;
  for (auto& l : r.lines) expected += l;
  ASSERT_TRUE(wait_output(expected)) << out();

  if (r.type == Devt_ttyin) {  // it ends after its next completed packet
    destroy_ttyin(D);
  } else {
    EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  }
  if (r.type == Devt_fileop) expected += fmt("fileopdev %d thread committing suicide\n", id);
  EXPECT_EQ(out(), expected);
  // The terminal-input device's last completion is its only further post.
  std::vector<word> want;
  if (r.type == Devt_ttyin) want.push_back(id);
  EXPECT_EQ(pending(), want) << "unexpected interrupts";

  EXPECT_EQ(W[D + dcb_thread], 0);
  EXPECT_EQ(W[D + dcb_cv], 0);
  EXPECT_EQ(W[D + dcb_devid], r.type == Devt_tcp ? 0 : id);
  EXPECT_EQ(devices_in_use(), 0);

}

const std::string stop = "Devc_stop: dev=7\n";
const std::string inton = "Devc_setintson: dev=7 intson set to 1\n";

INSTANTIATE_TEST_SUITE_P(
    Devices, ReactionTable,
    ::testing::Values(
        Reaction{"clk_start", Devt_clk, Devc_start, 0, false, {}},
        Reaction{"clk_stop", Devt_clk, Devc_stop, 0, false, {stop}},
        Reaction{"clk_setintson", Devt_clk, Devc_setintson, 1, false, {inton}},
        Reaction{"ttyin_start", Devt_ttyin, Devc_start, 0, false, {}},
        Reaction{"ttyin_stop", Devt_ttyin, Devc_stop, 0, false, {stop}},
        Reaction{"ttyin_setintson", Devt_ttyin, Devc_setintson, 1, true, {inton}},
        Reaction{"ttyout_start", Devt_ttyout, Devc_start, 0, true, {}},
        Reaction{"ttyout_stop", Devt_ttyout, Devc_stop, 0, false, {stop}},
        Reaction{"ttyout_setintson", Devt_ttyout, Devc_setintson, 1, false, {inton}},
        Reaction{"fileop_start", Devt_fileop, Devc_start, 0, true, {}},
        Reaction{"fileop_stop", Devt_fileop, Devc_stop, 0, false, {stop, "fileop: Unknown op 4\n"}},
        Reaction{"fileop_setintson", Devt_fileop, Devc_setintson, 1, false, {inton, "fileop: Unknown op 5\n"}},
        Reaction{"tcp_start", Devt_tcp, Devc_start, 0, true, {}},
        Reaction{"tcp_stop", Devt_tcp, Devc_stop, 0, false,
                 {stop, "tcpdev: Unknown op 4\n", "tcpdevcode: devid=7 op=4 arg=0\n"}},
        Reaction{"tcp_setintson", Devt_tcp, Devc_setintson, 1, false,
                 {inton, "tcpdev: Unknown op 5\n", "tcpdevcode: devid=7 op=5 arg=1\n"}}),
    [](const ::testing::TestParamInfo<Reaction>& i) { return std::string(i.param.name); });

using Framework = DevTest;

TEST_F(Framework, BadCommandNumbersStoreCommandAndArgument) {
  for (word c : {0, 6, -1, 1000}) {
    dcb(D, Devt_fileop, id);
    cap->clear();
    EXPECT_EQ(devcommand(D, c, 77), 0);
    EXPECT_EQ(out(), fmt("devcommand: Bad device command %d\n", c));
    EXPECT_EQ(W[D + dcb_op], c);
    EXPECT_EQ(W[D + dcb_arg], 77);
  }
}

TEST_F(Framework, BadCommandOnALiveDeviceIsReportedLaterAsUnknownOp) {
  dcb(D, Devt_fileop, id);
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  cap->clear();
  EXPECT_EQ(devcommand(D, 9, 0), 0);
  EXPECT_EQ(devcommand(D, Devc_setintson, 0), 1);  // stores 5, does not wake
  // The slot holds 5 unless a thread that started only now has already taken
  // it (and then it reports op 5 before it ends).
  const word op_after = get(D + dcb_op);
  EXPECT_TRUE(op_after == Devc_setintson || op_after == 0) << op_after;
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  if (op_after == 0) EXPECT_NE(out().find("fileop: Unknown op 5\n"), std::string::npos) << out();
  // A device thread that starts late finds 9 or 5 in the command slot.
  EXPECT_EQ(without_unknown_op_reports(out(), {9, Devc_setintson}),
            "devcommand: Bad device command 9\nDevc_setintson: dev=7 intson set to 0\n"
            "fileopdev 7 thread committing suicide\n");
}

TEST_F(Framework, UnknownTypeKeepsHostObjectsAndDestroyFreesThem) {
  for (word t : {0, 6, -2}) {
    dcb(D, t, id);
    cap->clear();
    EXPECT_EQ(devcommand(D, Devc_create, 0), 0);
    EXPECT_EQ(out(), fmt("Devc_create: Unknown device type %d\n", t));
    EXPECT_NE(W[D + dcb_thread], 0);
    EXPECT_NE(W[D + dcb_cv], 0);
    EXPECT_EQ(devices_in_use(), 1);
    // No thread was started, so destroy does not wait for one.
    EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
    EXPECT_EQ(W[D + dcb_thread], 0);
    EXPECT_EQ(W[D + dcb_cv], 0);
  }
}

TEST_F(Framework, CreateAfterAFailedCreateReusesTheDcb) {
  dcb(D, 9, id);
  EXPECT_EQ(devcommand(D, Devc_create, 0), 0);
  W[D + dcb_type] = Devt_clk;
  EXPECT_EQ(devcommand(D, Devc_create, 0), 1);
  EXPECT_EQ(devices_in_use(), 1);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(Framework, SecondCreateOnARunningDeviceIsRefused) {
  dcb(D, Devt_clk, id);
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  word ref = W[D + dcb_cv];
  cap->clear();
  EXPECT_EQ(devcommand(D, Devc_create, 0), 0);
  EXPECT_EQ(out(), "Devc_create: dev=7 already has a running device\n");
  EXPECT_EQ(W[D + dcb_cv], ref);
  EXPECT_EQ(devices_in_use(), 1);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

struct NoDevice {
  const char* name;
  word word6;  // what DCB word 6 holds
};

TEST_F(Framework, CommandsWithoutADeviceAreRefused) {
  // Another DCB's live device, whose reference a stray DCB copies.
  constexpr word other = 1100;
  dcb(other, Devt_clk, 9);
  ASSERT_EQ(devcommand(other, Devc_create, 0), 1);
  for (NoDevice nd : {NoDevice{"zero", 0}, NoDevice{"out of range", 5000}, NoDevice{"negative", -1},
                      NoDevice{"free slot", devtabsize}, NoDevice{"another DCB's", W[other + dcb_cv]}}) {
    SCOPED_TRACE(nd.name);
    for (word c : {Devc_destroy, Devc_start, Devc_stop, Devc_setintson}) {
      dcb(D, Devt_clk, id);
      W[D + dcb_cv] = nd.word6;
      W[D + dcb_thread] = nd.word6;
      cap->clear();
      EXPECT_EQ(devcommand(D, c, 1), 0);
      EXPECT_EQ(out(), fmt("devcommand: no device at DCB 1000 for command %d\n", c));
      EXPECT_EQ(W[D + dcb_op], c);
      EXPECT_EQ(W[D + dcb_arg], 1);
      EXPECT_EQ(W[D + dcb_intson], 0);
      EXPECT_EQ(W[D + dcb_cv], nd.word6);
    }
  }
  EXPECT_EQ(devices_in_use(), 1);
  EXPECT_EQ(devcommand(other, Devc_destroy, 0), 1);
}

TEST_F(Framework, DcbOutsideTheHostBlockIsRefused) {
  for (word a : {0, -1, -100000, blockupb - 9, blockupb, blockupb + 1, 0x7FFFFFFF}) {
    SCOPED_TRACE(a);
    cap->clear();
    for (word c : {1, 2, 3, 4, 5, 0}) {
      EXPECT_EQ(devcommand(a, c, 0), 0);
    }
    std::string expected;
    for (int i = 0; i < 6; i++) expected += fmt("devcommand: bad DCB address %d\n", a);
    EXPECT_EQ(out(), expected);
  }
  // The last DCB that fits.
  word top = blockupb - (dcb_words - 1);
  dcb(top, Devt_clk, id);
  EXPECT_EQ(devcommand(top, Devc_create, 0), 1);
  EXPECT_EQ(devcommand(top, Devc_destroy, 0), 1);
}

TEST_F(Framework, StartWithAPacketOutsideTheBlockIsRefusedUntouched) {
  dcb(D, Devt_fileop, id);
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; }));
  for (word p : {-1, blockupb - 7, blockupb + 5}) {
    set(D + dcb_pkt, p);
    cap->clear();
    EXPECT_EQ(devcommand(D, Devc_start, 0), 0);
    EXPECT_EQ(out(), fmt("devcommand: bad packet %d in DCB 1000\n", p));
    EXPECT_EQ(get(D + dcb_op), 0);
  }
  // The last packet that fits is served.
  word top = blockupb - (pkt_words - 1);
  W[top + pkt_type] = 2;
  set(D + dcb_intson, 1);
  set(D + dcb_pkt, top);
  EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  expect_post(id);
  EXPECT_EQ(W[top + pkt_res1], 234);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(Framework, SetintsonZeroStoresWithoutWaking) {
  dcb(D, Devt_fileop, id);
  W[D + dcb_intson] = 1;
  ASSERT_EQ(devcommand(D, Devc_create, 0), 1);
  ASSERT_TRUE(wait_until([] { return W[D + dcb_op] == 0; }));
  cap->clear();
  EXPECT_EQ(devcommand(D, Devc_setintson, 0), 1);
  EXPECT_EQ(out(), "Devc_setintson: dev=7 intson set to 0\n");
  // Not woken: the command is still in dcb_op.
  sleep_ms(20);
  EXPECT_EQ(get(D + dcb_op), Devc_setintson);
  EXPECT_EQ(get(D + dcb_intson), 0);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(Framework, DeviceTableIsBoundedAndSlotsAreReused) {
  // DCBs of an unknown type keep their slot without a thread, which makes
  // filling the table cheap.
  constexpr word base = 10000;
  std::vector<word> refs;
  for (int i = 0; i < devtabsize; i++) {
    word a = base + i * dcb_words;
    dcb(a, 0, 100 + i);
    ASSERT_EQ(devcommand(a, Devc_create, 0), 0) << i;
    refs.push_back(W[a + dcb_cv]);
    EXPECT_GE(W[a + dcb_cv], 1);
    EXPECT_LE(W[a + dcb_cv], devtabsize);
    EXPECT_EQ(W[a + dcb_thread], W[a + dcb_cv]);
  }
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(std::unique(refs.begin(), refs.end()), refs.end()) << "two devices share a slot";
  word extra = base + devtabsize * dcb_words;
  dcb(extra, Devt_clk, 99);
  cap->clear();
  EXPECT_EQ(devcommand(extra, Devc_create, 0), 0);
  EXPECT_EQ(out(), "devcommand: malloc failed\n");
  EXPECT_EQ(W[extra + dcb_cv], 0);
  EXPECT_EQ(W[extra + dcb_thread], 0);

  word freed = W[base + 5 * dcb_words + dcb_cv];
  EXPECT_EQ(devcommand(base + 5 * dcb_words, Devc_destroy, 0), 1);
  EXPECT_EQ(devcommand(extra, Devc_create, 0), 1);
  EXPECT_EQ(W[extra + dcb_cv], freed);
  EXPECT_EQ(devcommand(extra, Devc_destroy, 0), 1);
  for (int i = 0; i < devtabsize; i++) {
    if (i != 5) {
      EXPECT_EQ(devcommand(base + i * dcb_words, Devc_destroy, 0), 1);
    }
  }
}

// Thread creation that fails with attributes (or always).
int fail_with_attrs(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (a) return EPERM;
  return pthread_create(t, a, f, arg);
}
int fail_always(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST_F(Framework, CreationFallsBackToDefaultAttributes) {
  devthread_create = fail_with_attrs;
  dcb(D, Devt_fileop, id);
  W[D + dcb_intson] = 1;
  W[D + dcb_pkt] = pkt(P, 1);
  EXPECT_EQ(devcommand(D, Devc_create, 0), 1);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  expect_post(id);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(Framework, CreationFailureIsReported) {
  devthread_create = fail_always;
  dcb(D, Devt_clk, id);
  EXPECT_EQ(devcommand(D, Devc_create, 0), 0);
  EXPECT_EQ(out(), fmt("Devc_create: rc=%d\n", EAGAIN) +
                       "EAGAIN=11 EINVAL=22 EPERM=1\n"
                       "Devc_create: Unable to create thread for dev=7\n");
  EXPECT_NE(W[D + dcb_cv], 0);
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);  // nothing to wait for
  EXPECT_EQ(W[D + dcb_cv], 0);
}

TEST_F(Framework, AttributeMessagesOnlyUnderBootTracing) {
  dcb(D, Devt_clk, id);
  EXPECT_EQ(devcommand(D, Devc_create, 0), 1);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  boottrace = 1;
  EXPECT_EQ(devcommand(D, Devc_create, 0), 1);
  // This host's time-sharing policy admits only priority 0.
  EXPECT_EQ(out(), fmt("setschedparam() => rc=%d\n", EINVAL));
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
}

TEST_F(Framework, CommandsWhileTheMachineHoldsTheInterruptMutex) {
  dcb(D, Devt_fileop, id);
  W[D + dcb_intson] = 1;
  W[D + dcb_pkt] = pkt(P, 1);
  machine_lockirq();
  EXPECT_EQ(devcommand(D, Devc_create, 0), 1);
  EXPECT_EQ(devcommand(D, Devc_start, 0), 1);
  EXPECT_TRUE(machine_holds_irq());
  machine_unlockirq();
  expect_post(id);
  EXPECT_EQ(W[P + pkt_res1], 123);
  machine_lockirq();
  // Destroy lets the device have the mutex between its waits and gives it
  // back to the machine program.
  EXPECT_EQ(devcommand(D, Devc_destroy, 0), 1);
  EXPECT_TRUE(machine_holds_irq());
  EXPECT_EQ(W[D + dcb_cv], 0);
  machine_unlockirq();
  EXPECT_EQ(out(), "fileopdev 7 thread committing suicide\n");
}

TEST_F(Framework, PostirqAppendsTheCurrentDevid) {
  dcb(D, Devt_clk, 42);
  pthread_mutex_lock(&irq_mutex);
  postirq(W + D);
  W[D + dcb_devid] = 43;
  postirq(W + D);
  pthread_mutex_unlock(&irq_mutex);
  EXPECT_EQ(pending(), (std::vector<word>{42, 43}));
}

}  // namespace
