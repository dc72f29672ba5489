// Many devices posting at once while one consumer takes their interrupts and
// hands each device its next packet, as the resident system does.
#include <map>

#include "tests/devices/devtest.h"

namespace {

using Stress = DevTest;

TEST_F(Stress, ManyDevicesPostWhileTheConsumerTakesInterrupts) {
  constexpr int rounds = 200;
  struct Dev {
    word dcb, pkt, type;
    int done = 0;
  };
  std::vector<Dev> devs;
  for (int i = 0; i < 8; i++) devs.push_back({1000 + 20 * i, 3000 + 20 * i, Devt_fileop});
  for (int i = 0; i < 4; i++) devs.push_back({1200 + 20 * i, 3200 + 20 * i, Devt_ttyout});
  for (int i = 0; i < 3; i++) devs.push_back({1400 + 20 * i, 3400 + 20 * i, Devt_tcp});
  devs.push_back({1600, 0, Devt_clk});

  std::map<word, Dev*> byid;
  for (size_t i = 0; i < devs.size(); i++) {
    Dev& d = devs[i];
    word devid = 100 + (word)i;
    dcb(d.dcb, d.type, devid);
    W[d.dcb + dcb_intson] = 1;
    W[d.dcb + dcb_busy] = 1;
    if (d.pkt) {
      // file operation: type 2; terminal output: -1 (writes nothing);
      // TCP: the address of the name at word 0 (none) is 0.
      pkt(d.pkt, d.type == Devt_fileop ? 2 : Tcp_name2ipaddr, d.type == Devt_ttyout ? -1 : 0);
      W[d.dcb + dcb_pkt] = d.pkt;
    }
    byid[devid] = &d;
    ASSERT_EQ(devcommand(d.dcb, Devc_create, 0), 1);
  }
  for (Dev& d : devs) {
    if (d.pkt) {
      EXPECT_EQ(devcommand(d.dcb, Devc_start, 0), 1);
    }
  }

  int outstanding = (int)devs.size() - 1;
  while (outstanding > 0) {
    word v = 0;
    ASSERT_TRUE(take_post(&v)) << outstanding << " devices did not finish";
    auto it = byid.find(v);
    ASSERT_NE(it, byid.end()) << "unexpected interrupt value " << v;
    Dev& d = *it->second;
    ASSERT_NE(d.pkt, 0) << "the clock posted";
    ASSERT_LT(d.done, rounds);
    EXPECT_EQ(W[d.pkt + pkt_res1], d.type == Devt_fileop ? 234 : d.type == Devt_tcp ? 0 : unset);
    W[d.pkt + pkt_res1] = unset;
    if (++d.done == rounds) {
      outstanding--;
    } else {
      EXPECT_EQ(devcommand(d.dcb, Devc_start, 0), 1);
    }
  }
  for (Dev& d : devs) EXPECT_EQ(devcommand(d.dcb, Devc_destroy, 0), 1);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(out().find("Unknown"), std::string::npos) << out();
}

}  // namespace
