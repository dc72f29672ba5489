// veltalk's own name and port look-ups.
#include <gtest/gtest.h>

#include "connector/veltalk.h"

namespace {

struct PortCase {
  const char* text;  // nullptr: no port given
  int port;
};

class Name2portTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(Name2portTest, Converts) {
  EXPECT_EQ(name2port(GetParam().text), GetParam().port);
}

// Results are expected as signed 16-bit values: 40000 becomes 40000 - 65536 = -25536, and 65536
// wraps to 0. So -1 is ambiguous, standing for port 65535 as well as for a failed look-up. The
// telnet case needs a services database on the host.
INSTANTIATE_TEST_SUITE_P(
    Ports, Name2portTest,
    ::testing::Values(PortCase{"9000", 9000}, PortCase{"0x10", 16}, PortCase{"010", 8},
                      PortCase{"40000", -25536}, PortCase{"65535", -1}, PortCase{"65536", 0},
                      PortCase{"-1", -1}, PortCase{"", 0}, PortCase{"telnet", 23},
                      PortCase{"no-such-service", -1}, PortCase{"12abc", -1},
                      PortCase{nullptr, -1}));

// An absent name gives 0, unlike a name that fails to resolve, which gives -1.
TEST(Name2ipaddr, AbsentNameGivesZeroAndPrintsNothing) {
  testing::internal::CaptureStdout();
  int a = name2ipaddr(nullptr);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(a, 0);
}

struct HostCase {
  const char* name;
  int addr;
};

class Name2ipaddrTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(Name2ipaddrTest, PrintsTheNameAndConverts) {
  testing::internal::CaptureStdout();
  int a = name2ipaddr(GetParam().name);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("name2ipaddr: ") + GetParam().name + "\n");
  EXPECT_EQ(a, GetParam().addr);
}

// The first octet is the highest byte: 127 * 16777216 + 1 = 2130706433. From 128 upward the int is
// negative, hence the cast for 192.168.0.1. The .invalid domain is reserved, so that name should
// not resolve.
INSTANTIATE_TEST_SUITE_P(Hosts, Name2ipaddrTest,
                         ::testing::Values(HostCase{"127.0.0.1", 2130706433},
                                           HostCase{"10.1.2.3", 0x0a010203},
                                           HostCase{"192.168.0.1", (int)0xc0a80001u},
                                           HostCase{"localhost", 2130706433},
                                           HostCase{"no-such-host.invalid", -1}));

}  // namespace
