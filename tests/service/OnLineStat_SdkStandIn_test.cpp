// The SDK stand-in against the device simulator over loopback: login by
// account, the configuration read into the record, refusals, time-outs and
// error codes; and the line protocol's parsing of what a peer may send.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DevProtocol.h"
#include "hcnetsdk.h"
#include "support/DeviceSimulator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Loopback addresses of this process, apart from those of other runs.
std::string Addr(int host) { return testenv::LoopbackAddr(host); }

// Fills a zero-initialised login record from the strings, each cut by snprintf to its field and
// always terminated. It returns the SDK's login result: a session id of zero or more, or a
// negative value with the reason left for NET_DVR_GetLastError.
int Login(const std::string& addr, const std::string& user, const std::string& pass,
          std::uint16_t port = HCNETSDK_DEVICE_PORT) {
  HcLoginInfo login{};
  HcDeviceInfo info{};
  std::snprintf(login.address, sizeof login.address, "%s", addr.c_str());
  std::snprintf(login.userName, sizeof login.userName, "%s", user.c_str());
  std::snprintf(login.password, sizeof login.password, "%s", pass.c_str());
  login.port = port;
  return NET_DVR_Login_V40(&login, &info);
}

// Each test gets a fresh NET_DVR_Init and a NET_DVR_Cleanup at its end, and SetUp fails the test
// when the simulator did not come up.
class SdkStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ready());
    NET_DVR_Init();
  }
  void TearDown() override { NET_DVR_Cleanup(); }

  // There are four simulated devices on their own loopback addresses. The first is a recorder
  // whose password holds a comma and a space, as the successful login in LoginAndConfigurationRead
  // shows. The second reports 70 analog channels with all 64 flags set, the third refuses the
  // configuration read, and the fourth never replies. Addr(5) is left without a device.
  testenv::DeviceSimulator sim_{DEVSIM_PATH, {"addr=" + Addr(1) + ",user=admin,pass=p%2Cw d,ipch=101,analog=01",
                  "addr=" + Addr(2) + ",user=u,pass=,analog=" + std::string(64, '1') +
                      ",analog-count=70,ip-count=0",
                  "addr=" + Addr(3) + ",user=u,pass=x,mode=refuse-config",
                  "addr=" + Addr(4) + ",mode=silent"}};
};

TEST_F(SdkStandInTest, LoginAndConfigurationRead) {
  const int id = Login(Addr(1), "admin", "p,w d");
  ASSERT_GE(id, 0) << NET_DVR_GetLastError();
  auto config = std::make_unique<HcIpParaConfig>();
  std::memset(config.get(), 0xee, sizeof *config);  // the stand-in zeroes what it does not set
  unsigned int returned = 0;
  ASSERT_NE(NET_DVR_GetDVRConfig(id, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config, &returned), 0);
  EXPECT_EQ(returned, sizeof *config);
  EXPECT_EQ(config->ipChannelCount, 3u);
  EXPECT_EQ(config->analogChannelCount, 2u);
  // Scanning every byte after the 0xee fill shows both what was written and that everything else
  // came back zero.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(config.get());
  std::vector<std::size_t> nonZero;
  for (std::size_t i = 0; i < sizeof *config; ++i) {
    if (bytes[i] != 0) nonZero.push_back(i);
  }
  // counts at 8 and 12, analog channel 1 at 21, IP channels 0 and 2 at 19028+4 and 19028+2*496+4
  EXPECT_EQ(nonZero, (std::vector<std::size_t>{8, 12, 21, 19032, 20024}));
  EXPECT_NE(NET_DVR_Logout(id), 0);
  // The first logout ends the session, so the second finds none and fails with
  // HCNETSDK_ERR_NO_SESSION.
  EXPECT_EQ(NET_DVR_Logout(id), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_NO_SESSION));

  // More than 64 reported: the count as sent, 64 flags.
  const int id2 = Login(Addr(2), "u", "");
  ASSERT_GE(id2, 0);
  // A null pointer for the returned size is accepted.
  ASSERT_NE(NET_DVR_GetDVRConfig(id2, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config, nullptr), 0);
  EXPECT_EQ(config->analogChannelCount, 70u);
  EXPECT_EQ(config->analogEnabled[63], 1);
}

TEST_F(SdkStandInTest, FailuresAndTheirCodes) {
  struct Case {
    std::string addr, user, pass;
    std::uint16_t port;
    unsigned int code;
  };
  // A wrong password, an unknown user, an address with nothing listening and port 0 each fail the
  // login with a code of their own.
  const std::vector<Case> cases = {
      {Addr(1), "admin", "wrong", HCNETSDK_DEVICE_PORT, HCNETSDK_ERR_LOGIN_REFUSED},
      {Addr(1), "other", "p,w d", HCNETSDK_DEVICE_PORT, HCNETSDK_ERR_LOGIN_REFUSED},
      {Addr(5), "u", "x", HCNETSDK_DEVICE_PORT, HCNETSDK_ERR_CONNECT},  // nothing listens there
      {Addr(1), "admin", "p,w d", 0, HCNETSDK_ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_LT(Login(c.addr, c.user, c.pass, c.port), 0) << c.addr << " " << c.user;
    EXPECT_EQ(NET_DVR_GetLastError(), c.code) << c.addr << " " << c.user;
  }
  // The device that refuses the configuration read.
  const int id = Login(Addr(3), "u", "x");
  ASSERT_GE(id, 0);
  auto config = std::make_unique<HcIpParaConfig>();
  EXPECT_EQ(NET_DVR_GetDVRConfig(id, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config, nullptr), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_CONFIG_REFUSED));
  // Wrong arguments.
  EXPECT_EQ(NET_DVR_GetDVRConfig(id, 1063, 0, config.get(), sizeof *config, nullptr), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_PARAMETER));
  EXPECT_EQ(NET_DVR_GetDVRConfig(id, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config - 1, nullptr), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_PARAMETER));
  EXPECT_EQ(NET_DVR_Logout(-1), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_NO_SESSION));
  // After a cleanup the session is gone, and a new login works without Init.
  NET_DVR_Cleanup();
  EXPECT_EQ(NET_DVR_GetDVRConfig(id, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config, nullptr), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_NO_SESSION));
  EXPECT_GE(Login(Addr(3), "u", "x"), 0);
}

// The device never answers, so the login must give up with a receive time-out, and within the 6 s
// bound checked here.
TEST_F(SdkStandInTest, SilentDeviceFailsWithinSeconds) {
  const auto start = Clock::now();
  EXPECT_LT(Login(Addr(4), "u", "x"), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_RECV_TIMEOUT));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
}

// A reply built by ConfigReply parses back once its line feed is cut, keeping the extreme values:
// a count above 64 and the largest 32-bit IP count.
TEST(DevProtocol, MalformedPeerLinesAreRejected) {
  devproto::ChannelReport report;
  report.analogCount = 70;
  report.ipCount = 4294967295u;
  report.ipOnline[63] = true;
  devproto::ChannelReport back;
  std::string reply = devproto::ConfigReply(report);
  ASSERT_EQ(reply.back(), '\n');
  reply.pop_back();
  ASSERT_TRUE(devproto::ParseConfigReply(reply, &back));
  EXPECT_EQ(back.analogCount, 70u);
  EXPECT_EQ(back.ipCount, 4294967295u);
  EXPECT_TRUE(back.ipOnline[63]);

  const std::string f64(64, '0');
  // Rejected: empty, header alone, one flag field, an extra field, a negative count, a count past
  // 32 bits, a doubled space, a 65-character flag field, a flag other than 0 or 1, and another
  // reply.
  for (const std::string& bad : std::vector<std::string>{
           "", "IPPARACFG", "IPPARACFG 1 2 " + f64, "IPPARACFG 1 2 " + f64 + " " + f64 + " x",
        "IPPARACFG -1 2 " + f64 + " " + f64, "IPPARACFG 4294967296 2 " + f64 + " " + f64,
        "IPPARACFG 1  2 " + f64 + " " + f64, "IPPARACFG 1 2 " + f64 + "0 " + f64,
        "IPPARACFG 1 2 " + std::string(63, '0') + "2 " + f64, "OK"}) {
    EXPECT_FALSE(devproto::ParseConfigReply(bad, &back)) << bad;
  }
  std::string user;
  std::string pass;
  // The user and password travel as hex byte pairs, with '-' standing for empty, as the expected
  // results show.
  ASSERT_TRUE(devproto::ParseLoginRequest("LOGIN 61 -", &user, &pass));
  EXPECT_EQ(user, "a");
  EXPECT_EQ(pass, "");
  // Rejected: an odd digit count, a non-hex digit, a missing password, a doubled space and another
  // verb.
  for (const char* bad : {"LOGIN 6 -", "LOGIN 6g -", "LOGIN 61", "LOGIN  61 -", "LOGOUT 61 62"}) {
    EXPECT_FALSE(devproto::ParseLoginRequest(bad, &user, &pass)) << bad;
  }
  devproto::LineBuffer in;
  std::string line;
  // The six bytes hold one whole line followed by DEN. DEN is held until its line feed comes, so
  // the second NextLine finds nothing.
  in.Append("OK\nDEN", 6);
  EXPECT_TRUE(in.NextLine(&line));
  EXPECT_EQ(line, "OK");
  EXPECT_FALSE(in.NextLine(&line));
  const std::string longLine(devproto::kMaxLine, 'x');
  // With DEN still held, kMaxLine more bytes and no line feed leave an unfinished line past the
  // limit, and that sets Overflowed.
  in.Append(longLine.data(), longLine.size());
  EXPECT_TRUE(in.Overflowed());
}

}  // namespace
