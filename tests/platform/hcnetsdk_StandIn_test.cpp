// The SDK stand-in (platform/hcnetsdk) against the device simulator over
// loopback: login by account, the configuration read into the record,
// refusals, time-outs and error codes; and the line protocol's parsing of
// what a peer may send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DevProtocol.h"
#include "hcnetsdk.h"
#include "support/DeviceSimulator.h"
#include "support/IsolatedChild.h"
#include "support/Net.h"
#include "support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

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

class SdkStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ready());
    NET_DVR_Init();
  }
  void TearDown() override { NET_DVR_Cleanup(); }

  testenv::DeviceSimulator sim_{
      DEVSIM_PATH,
      {"addr=" + testenv::LoopbackAddr(1) + ",user=admin,pass=p%2Cw d,ipch=101,analog=01",
       "addr=" + testenv::LoopbackAddr(2) + ",user=u,pass=,analog=" + std::string(64, '1') +
           ",analog-count=70,ip-count=0",
       "addr=" + testenv::LoopbackAddr(3) + ",user=u,pass=x,mode=refuse-config",
       "addr=" + testenv::LoopbackAddr(4) + ",mode=silent"}};
};

TEST_F(SdkStandInTest, LoginAndConfigurationRead) {
  const int id = Login(testenv::LoopbackAddr(1), "admin", "p,w d");
  ASSERT_GE(id, 0) << NET_DVR_GetLastError();
  auto config = std::make_unique<HcIpParaConfig>();
  std::memset(config.get(), 0xee, sizeof *config);  // the stand-in zeroes what it does not set
  unsigned int returned = 0;
  ASSERT_NE(NET_DVR_GetDVRConfig(id, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config, &returned), 0);
  EXPECT_EQ(returned, sizeof *config);
  EXPECT_EQ(config->ipChannelCount, 3u);
  EXPECT_EQ(config->analogChannelCount, 2u);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(config.get());
  std::vector<std::size_t> nonZero;
  for (std::size_t i = 0; i < sizeof *config; ++i) {
    if (bytes[i] != 0) nonZero.push_back(i);
  }
  // counts at 8 and 12, analog channel 1 at 21, IP channels 0 and 2 at 19028+4 and 19028+2*496+4
  EXPECT_EQ(nonZero, (std::vector<std::size_t>{8, 12, 21, 19032, 20024}));
  EXPECT_NE(NET_DVR_Logout(id), 0);
  EXPECT_EQ(NET_DVR_Logout(id), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_NO_SESSION));

  // More than 64 reported: the count as sent, 64 flags.
  const int id2 = Login(testenv::LoopbackAddr(2), "u", "");
  ASSERT_GE(id2, 0);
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
  const std::string device = testenv::LoopbackAddr(1);
  const std::string nobody = testenv::LoopbackAddr(5);  // nothing listens there
  const std::vector<Case> cases = {
      {device, "admin", "wrong", HCNETSDK_DEVICE_PORT, HCNETSDK_ERR_LOGIN_REFUSED},
      {device, "other", "p,w d", HCNETSDK_DEVICE_PORT, HCNETSDK_ERR_LOGIN_REFUSED},
      {nobody, "u", "x", HCNETSDK_DEVICE_PORT, HCNETSDK_ERR_CONNECT},
      {device, "admin", "p,w d", 0, HCNETSDK_ERR_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_LT(Login(c.addr, c.user, c.pass, c.port), 0) << c.addr << " " << c.user;
    EXPECT_EQ(NET_DVR_GetLastError(), c.code) << c.addr << " " << c.user;
  }
  // The device that refuses the configuration read.
  const int id = Login(testenv::LoopbackAddr(3), "u", "x");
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
  EXPECT_GE(Login(testenv::LoopbackAddr(3), "u", "x"), 0);
}

TEST_F(SdkStandInTest, SilentDeviceFailsWithinSeconds) {
  const auto start = Clock::now();
  EXPECT_LT(Login(testenv::LoopbackAddr(4), "u", "x"), 0);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_RECV_TIMEOUT));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
}

// A device of the test's own on address:8000 that, once a client connects,
// reads its first line and answers it with `first`, then, with `flood`,
// writes configuration replies for as long as the client takes them and
// never reads again.
class HandMadeDevice {
 public:
  HandMadeDevice(const std::string& address, std::string first, bool flood)
      : m_listen(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), m_first(std::move(first)), m_flood(flood) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(HCNETSDK_DEVICE_PORT);
    const int one = 1;
    const int small = 1;  // the kernel's least receive buffer: the client's requests pile up soon
    m_ok = m_listen >= 0 && inet_aton(address.c_str(), &addr.sin_addr) != 0 &&
           setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
           setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) == 0 &&
           bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(m_listen, 4) == 0;
    if (m_ok) m_thread = std::thread([this] { Serve(); });
  }
  ~HandMadeDevice() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
  }
  HandMadeDevice(const HandMadeDevice&) = delete;
  HandMadeDevice& operator=(const HandMadeDevice&) = delete;
  bool ok() const { return m_ok; }

 private:
  // Waits for `events` on `fd` in short steps until ready or stopped.
  bool Wait(int fd, short events) {
    while (!m_stop) {
      pollfd p{fd, events, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Wait(m_listen, POLLIN)) return;
    const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    std::string line;
    char c;
    while (Wait(fd, POLLIN) && recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    std::string out = m_first;
    // Many replies to a write: one reply per segment fills the client's
    // receive queue with small packets, which the kernel then prunes and
    // drops, and the resends back off past the client's 3 s for a reply.
    std::string replies;
    for (int i = 0; i < 256; ++i) replies += devproto::ConfigReply(devproto::ChannelReport{});
    for (std::size_t sent = 0; Wait(fd, POLLOUT);) {
      if (sent == out.size()) {
        if (!m_flood) break;
        out = replies;
        sent = 0;
      }
      const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    Wait(fd, 0);  // hold the connection open until the test ends
    close(fd);
  }

  const int m_listen;
  const std::string m_first;
  const bool m_flood;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A request that the device does not take within 3 s fails with "could not
// be sent", not with "no reply".
TEST(SdkStandInSendTest, RequestNotTakenReportsSendFailure) {
  HandMadeDevice device(testenv::LoopbackAddr(6), "OK\n", true);
  ASSERT_TRUE(device.ok());
  const int id = Login(testenv::LoopbackAddr(6), "u", "x");
  ASSERT_GE(id, 0) << NET_DVR_GetLastError();
  auto config = std::make_unique<HcIpParaConfig>();
  // Each read sends a request that the device leaves unread; its replies are
  // already there, so the reads go on until the requests fill the connection.
  int reads = 0;
  while (reads < 1000000 &&
         NET_DVR_GetDVRConfig(id, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config, nullptr) != 0) {
    ++reads;
  }
  ASSERT_LT(reads, 1000000);
  EXPECT_EQ(NET_DVR_GetLastError(), static_cast<unsigned>(HCNETSDK_ERR_SEND)) << "after " << reads << " reads";
  NET_DVR_Cleanup();
}

// Name resolution is part of the login's 3 s. The child has a network of its
// own with loopback only, its own /etc/hosts, and a /etc/resolv.conf whose
// name server at 127.0.0.1 never answers (the resolver would wait 30 s), so
// no query can leave the machine.
TEST(SdkStandInResolveTest, HostNameLoginIsBoundedByTheConnectLimit) {
  testenv::TempDir dir;
  dir.Write("hosts", "127.0.0.1 device.devstatd.test\n");
  dir.Write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  const std::string report = testenv::RunInChild(
      [&dir] {
        const std::string netns = testenv::EnterIsolatedNetns(false);
        if (!netns.empty()) return netns;
        for (const char* name : {"hosts", "resolv.conf"}) {
          const std::string failed = testenv::BindOver(dir.path() + "/" + name, std::string("/etc/") + name);
          if (!failed.empty()) return failed;
        }
        return std::string();
      },
      [] {
        testenv::Checks check;
        // The silent name server.
        const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(dns >= 0 && bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "name server");
        {
          // A name from /etc/hosts: resolved, connected, refused by the device.
          HandMadeDevice device("127.0.0.1", "DENIED\n", false);
          check(device.ok(), "device");
          check(Login("device.devstatd.test", "u", "x") < 0, "login to the named device");
          check(NET_DVR_GetLastError() == HCNETSDK_ERR_LOGIN_REFUSED,
                "named device: error " + std::to_string(NET_DVR_GetLastError()));
        }
        const auto start = Clock::now();
        check(Login("slow.devstatd.test", "u", "x") < 0, "login to the unresolved name");
        const auto took = std::chrono::duration<double>(Clock::now() - start).count();
        check(NET_DVR_GetLastError() == HCNETSDK_ERR_CONNECT,
              "unresolved name: error " + std::to_string(NET_DVR_GetLastError()));
        check(took > 2.5 && took < 6, "unresolved name: login took " + std::to_string(took) + " s");
        return check.failures;
      });
  EXPECT_CHILD_REPORT(report);
}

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
  for (const std::string& bad : std::vector<std::string>{
           "", "IPPARACFG", "IPPARACFG 1 2 " + f64, "IPPARACFG 1 2 " + f64 + " " + f64 + " x",
        "IPPARACFG -1 2 " + f64 + " " + f64, "IPPARACFG 4294967296 2 " + f64 + " " + f64,
        "IPPARACFG 1  2 " + f64 + " " + f64, "IPPARACFG 1 2 " + f64 + "0 " + f64,
        "IPPARACFG 1 2 " + std::string(63, '0') + "2 " + f64, "OK"}) {
    EXPECT_FALSE(devproto::ParseConfigReply(bad, &back)) << bad;
  }
  std::string user;
  std::string pass;
  ASSERT_TRUE(devproto::ParseLoginRequest("LOGIN 61 -", &user, &pass));
  EXPECT_EQ(user, "a");
  EXPECT_EQ(pass, "");
  for (const char* bad : {"LOGIN 6 -", "LOGIN 6g -", "LOGIN 61", "LOGIN  61 -", "LOGOUT 61 62"}) {
    EXPECT_FALSE(devproto::ParseLoginRequest(bad, &user, &pass)) << bad;
  }
  devproto::LineBuffer in;
  std::string line;
  in.Append("OK\nDEN", 6);
  EXPECT_TRUE(in.NextLine(&line));
  EXPECT_EQ(line, "OK");
  EXPECT_FALSE(in.NextLine(&line));
  const std::string longLine(devproto::kMaxLine, 'x');
  in.Append(longLine.data(), longLine.size());
  EXPECT_TRUE(in.Overflowed());
}

}  // namespace
