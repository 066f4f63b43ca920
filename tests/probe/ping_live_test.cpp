// The probe over a real raw ICMP socket. Traffic goes only to 127.0.0.1 of the
// host, or to hosts inside a network namespace that the test makes and that
// has no interface but loopback, so nothing can leave the machine.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "probe/ping.h"
#include "support/EchoResponder.h"
#include "support/IsolatedChild.h"
#include "support/Net.h"
#include "support/SignalStorm.h"
#include "support/TestEnv.h"
#include "support/Wait.h"

// The probe must wait on its socket whatever the descriptor's number.
// select() cannot do that: its fd_set holds FD_SETSIZE descriptors, and
// FD_SET on a larger one writes past it, while the kernel still sees the
// bit, so such a wait seems to work. This executable's select() and
// pselect() take the C library's place for the probe and count the calls
// beyond that limit before passing them on.
namespace {
std::atomic<int> g_selectBeyondLimit{0};
}  // namespace

extern "C" int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                      timeval* timeout) {
  using Fn = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "select"));
  if (nfds > FD_SETSIZE) ++g_selectBeyondLimit;
  return real(nfds, readfds, writefds, exceptfds, timeout);
}

extern "C" int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                       const timespec* timeout, const sigset_t* sigmask) {
  using Fn = int (*)(int, fd_set*, fd_set*, fd_set*, const timespec*, const sigset_t*);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pselect"));
  if (nfds > FD_SETSIZE) ++g_selectBeyondLimit;
  return real(nfds, readfds, writefds, exceptfds, timeout, sigmask);
}

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` in a child inside a network namespace of its own (see
// EnterIsolatedNetns). Where the namespace cannot be made the test is
// skipped, but not inside a run of scripts/testenv.sh, which gives the
// rights for it: there that is a failure.
std::string RunIsolated(bool ignoreEcho, const std::function<std::string()>& body) {
  std::string failure;  // the child's own copy
  return testenv::RunInChild(
      [&] {
        const std::string why = testenv::EnterIsolatedNetns(ignoreEcho);
        if (why.empty() || !testenv::WhyOutsideTestEnv().empty()) return why;
        failure = "cannot make the test's network namespace: " + why + "\n";
        return std::string();
      },
      [&] { return failure.empty() ? body() : failure; });
}

PingResult FreshResult() {
  PingResult r;
  r.nsend = -7;
  r.nreceived = -7;
  return r;
}

TEST(PingLoopback, SingleEchoAndSequenceAcrossCalls) {
  REQUIRE_RAW_SOCKET();
  Ping ping;
  PingResult result;
  const int fds = testenv::OpenFdCount();
  ASSERT_TRUE(ping.ping("127.0.0.1", 1, result)) << result.error;
  EXPECT_EQ(testenv::OpenFdCount(), fds) << "the socket was left open";
  EXPECT_EQ(result.dataLen, 56);
  EXPECT_EQ(result.nsend, 1);
  EXPECT_EQ(result.nreceived, 1);
  EXPECT_EQ(result.ip, "127.0.0.1");
  EXPECT_EQ(result.error, "");
  ASSERT_EQ(result.icmpEchoReplys.size(), 1u);
  const IcmpEchoReply& r = result.icmpEchoReplys[0];
  EXPECT_TRUE(r.isReply);
  EXPECT_EQ(r.sequence, 1);
  EXPECT_EQ(r.icmpLen, 64);
  EXPECT_GT(r.ipTtl, 0);
  EXPECT_GE(r.rtt, 0);
  EXPECT_LT(r.rtt, 1000);
  EXPECT_EQ(r.fromAddr, "127.0.0.1");

  ASSERT_TRUE(ping.ping("127.0.0.1", result));
  ASSERT_EQ(result.icmpEchoReplys.size(), 1u);
  EXPECT_EQ(result.icmpEchoReplys[0].sequence, 2);
}

TEST(PingLoopback, CountsAndHostNames) {
  REQUIRE_RAW_SOCKET();
  {
    Ping ping;
    PingResult result;
    ASSERT_TRUE(ping.ping("127.0.0.1", 3, result));
    EXPECT_EQ(result.nsend, 3);
    EXPECT_EQ(result.nreceived, 3);
    std::set<int> seqs;
    for (const IcmpEchoReply& r : result.icmpEchoReplys) {
      EXPECT_TRUE(r.isReply);
      seqs.insert(r.sequence);
    }
    EXPECT_EQ(seqs, (std::set<int>{1, 2, 3}));
  }
  {
    Ping ping;
    PingResult result = FreshResult();
    result.icmpEchoReplys.resize(2);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(ping.ping("127.0.0.1", 0, result));
    EXPECT_LT(testenv::SecondsSince(start), 2.0);  // no wait for a budget
    EXPECT_EQ(result.nsend, 0);
    EXPECT_EQ(result.nreceived, 0);
    EXPECT_TRUE(result.icmpEchoReplys.empty());
  }
  {
    Ping ping;
    PingResult result;
    EXPECT_TRUE(ping.ping("localhost", 1, result)) << result.error;
    EXPECT_EQ(result.ip, "127.0.0.1");
  }
}

// With every descriptor below FD_SETSIZE taken, the probe's socket lands
// above it: the wait must still see the reply, and not through select().
TEST(PingLoopback, SocketAboveSelectLimit) {
  REQUIRE_RAW_SOCKET();
  const std::string report = testenv::RunInChild(
      [] {
        rlimit lim{FD_SETSIZE + 64, FD_SETSIZE + 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("cannot raise RLIMIT_NOFILE");
        while (true) {
          const int fd = open("/dev/null", O_RDONLY);
          if (fd < 0) return std::string("cannot fill descriptors");
          if (fd >= FD_SETSIZE - 1) break;
        }
        return std::string();
      },
      [] {
        testenv::Checks check;
        Ping ping;
        PingResult result;
        check(ping.ping("127.0.0.1", 1, result), "probe failed: " + result.error);
        check(result.icmpEchoReplys.size() == 1 && result.icmpEchoReplys[0].isReply, "want one reply");
        check(g_selectBeyondLimit == 0, "select() on a descriptor beyond FD_SETSIZE");
        return check.failures;
      });
  EXPECT_CHILD_REPORT(report);
}

TEST(PingIsolated, UnresolvableNameSendsNothing) {
  REQUIRE_RAW_SOCKET();
  // In a namespace with only loopback no resolver query can leave.
  const std::string report = RunIsolated(false, [] {
    testenv::Checks check;
    const int watch = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    check(watch >= 0, "watch socket");
    Ping ping;
    PingResult result = FreshResult();
    const int fds = testenv::OpenFdCount();
    testing::internal::CaptureStderr();
    const bool ok = ping.ping("no-such-host.invalid", 1, result);
    const std::string text = testing::internal::GetCapturedStderr();
    check(testenv::OpenFdCount() == fds, "the socket was left open");
    check(!ok, "answer should be false");
    check(result.error == "unknow host no-such-host.invalid", "error text: " + result.error);
    check(result.ip.empty() && result.icmpEchoReplys.empty(), "nothing resolved or recorded");
    check(result.nsend == -7 && result.nreceived == -7, "counts changed");
    check(text.empty(), "unexpected stderr: " + text);
    pollfd pfd{watch, POLLIN, 0};
    check(poll(&pfd, 1, 200) == 0, "an ICMP packet was sent");
    close(watch);
    return check.failures;
  });
  EXPECT_CHILD_REPORT(report);
}

TEST(PingIsolated, SilentHostSpendsTheBudget) {
  REQUIRE_RAW_SOCKET();
  const std::string report = RunIsolated(true, [] {
    testenv::Checks check;
    Ping ping;
    PingResult result = FreshResult();
    const int fds = testenv::OpenFdCount();
    const Clock::time_point start = Clock::now();
    const bool ok = ping.ping("127.0.0.1", 1, result);
    const double took = testenv::SecondsSince(start);
    check(testenv::OpenFdCount() == fds, "the socket was left open");
    check(!ok, "silent host answered true");
    check(took >= 3.9 && took < 6.0, "took " + std::to_string(took) + " s");
    check(result.icmpEchoReplys.size() == 1 && !result.icmpEchoReplys[0].isReply,
          "want one time-out record");
    check(result.nsend == -7 && result.nreceived == -7, "counts changed");
    check(result.dataLen == 56 && result.ip == "127.0.0.1", "data length / target");
    return check.failures;
  });
  EXPECT_CHILD_REPORT(report);
}

TEST(PingIsolated, TwoOfThreeRepliesThenSilence) {
  REQUIRE_RAW_SOCKET();
  const std::string report = RunIsolated(true, [] {
    testenv::Checks check;
    testenv::EchoResponder responder(2, std::chrono::milliseconds(0));
    // Well-formed replies with our identifier, but from another host.
    testenv::EchoResponder foreign(3, std::chrono::milliseconds(0), "127.0.0.2");
    check(responder.ok() && foreign.ok(), "responder sockets");
    Ping ping;
    PingResult result = FreshResult();
    check(!ping.ping("127.0.0.1", 3, result), "answer should be false");
    const std::vector<IcmpEchoReply>& r = result.icmpEchoReplys;
    check(r.size() == 3 && r[0].isReply && r[1].isReply && !r[2].isReply,
          "want two replies and a time-out record, got " + std::to_string(r.size()));
    check(result.nsend == -7 && result.nreceived == -7, "counts changed");
    return check.failures;
  });
  EXPECT_CHILD_REPORT(report);
}

TEST(PingIsolated, SignalsDuringTheWaitChangeNothing) {
  REQUIRE_RAW_SOCKET();
  // Answering host: the reply comes 300 ms late, with signals meanwhile.
  std::string report = RunIsolated(true, [] {
    testenv::Checks check;
    testenv::EchoResponder responder(1, std::chrono::milliseconds(300));
    Ping ping;
    PingResult result;
    int signals = 0;
    bool ok;
    testing::internal::CaptureStderr();
    {
      testenv::SignalStorm storm(pthread_self());
      ok = ping.ping("127.0.0.1", 1, result);
      signals = testenv::SignalStorm::Delivered();
    }
    const std::string text = testing::internal::GetCapturedStderr();
    check(signals > 5, "signals delivered: " + std::to_string(signals));
    check(ok, "answering host reported false");
    check(result.nreceived == 1 && result.icmpEchoReplys.size() == 1 &&
              result.icmpEchoReplys[0].isReply && result.icmpEchoReplys[0].rtt >= 250,
          "want one late reply");
    check(text.empty(), "unexpected stderr: " + text);
    return check.failures;
  });
  EXPECT_CHILD_REPORT(report);
  // Silent host: signals must not turn into replies or errors.
  report = RunIsolated(true, [] {
    testenv::Checks check;
    Ping ping;
    PingResult result = FreshResult();
    int signals = 0;
    bool ok;
    testing::internal::CaptureStderr();
    const Clock::time_point start = Clock::now();
    {
      testenv::SignalStorm storm(pthread_self());
      ok = ping.ping("127.0.0.1", 1, result);
      signals = testenv::SignalStorm::Delivered();
    }
    const double took = testenv::SecondsSince(start);
    const std::string text = testing::internal::GetCapturedStderr();
    check(signals > 5, "signals delivered: " + std::to_string(signals));
    check(!ok, "silent host reported true");
    check(took >= 3.9 && took < 6.0, "took " + std::to_string(took) + " s");
    check(result.icmpEchoReplys.size() == 1 && !result.icmpEchoReplys[0].isReply,
          "want one time-out record");
    check(text.empty(), "unexpected stderr: " + text);
    return check.failures;
  });
  EXPECT_CHILD_REPORT(report);
}

// The "getprotobyname" line names the lookup's own error, and "not found"
// only when the protocol is not listed. The child sees its own
// /etc/protocols; the lookup fails before any socket is opened.
TEST(PingProtocolLookup, ErrorLineNamesTheCause) {
  testenv::TempDir dir;
  std::string aliases;
  for (int i = 0; i < 400; ++i) aliases += " ALIAS" + std::to_string(i);
  dir.Write("long", "icmp 1 ICMP" + aliases + "\n");  // more than the lookup's buffer holds
  dir.Write("empty", "");
  const struct {
    const char* file;
    int err;
  } cases[] = {{"long", ERANGE}, {"empty", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string report = testenv::RunInChild(
        [&] { return testenv::BindOver(dir.path() + "/" + c.file, "/etc/protocols"); },
        [&] {
          testenv::Checks check;
          Ping ping;
          PingResult result;
          const int fds = testenv::OpenFdCount();
          testing::internal::CaptureStderr();
          const bool ok = ping.ping("127.0.0.1", 1, result);
          const std::string text = testing::internal::GetCapturedStderr();
          check(testenv::OpenFdCount() == fds, "a descriptor was left open");
          check(!ok, "answer should be false");
          check(text == std::string("getprotobyname: ") + strerror(c.err) + "\n", "stderr: " + text);
          check(result.error.empty(), "error text set: " + result.error);
          return check.failures;
        });
    EXPECT_CHILD_REPORT(report);
  }
}

TEST(PingPrivilege, NoRawSocketPrivilege) {
  const std::string report = testenv::RunInChild(
      [] {
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                              setresuid(65534, 65534, 65534) != 0)) {
          return std::string("cannot drop to an unprivileged user");
        }
        return testenv::CanOpenRawSocket() ? std::string("raw sockets still allowed") : std::string();
      },
      [] {
        testenv::Checks check;
        Ping ping;
        PingResult result;
        errno = 0;
        const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        const std::string expected = strerror(errno);
        if (fd >= 0) close(fd);
        testing::internal::CaptureStderr();
        const bool ok = ping.ping("127.0.0.1", 1, result);
        const std::string text = testing::internal::GetCapturedStderr();
        check(!ok, "answer should be false");
        check(result.error == expected, "error text: " + result.error);
        check(text == "socket error: " + expected + "\n", "stderr: " + text);
        check(result.ip.empty(), "resolved despite the socket failure");
        return check.failures;
      });
  EXPECT_CHILD_REPORT(report);
}

// Reads the first captured packet of a pcap file as raw bytes of its IPv4
// datagram (loopback captures carry a 14-byte Ethernet header).
std::vector<unsigned char> FirstCapturedDatagram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 24 + 16) return {};
  std::uint32_t linktype, caplen;
  std::memcpy(&linktype, &file[20], 4);
  std::memcpy(&caplen, &file[24 + 8], 4);
  const size_t link = linktype == 1 ? 14 : 0;  // Ethernet, else raw IP
  if (file.size() < 40 + caplen || caplen < link) return {};
  return std::vector<unsigned char>(file.begin() + 40 + static_cast<long>(link),
                                    file.begin() + 40 + static_cast<long>(caplen));
}

TEST(PingWireCheck, RequestAsTcpdumpSeesIt) {
  REQUIRE_RAW_SOCKET();
  if (system("command -v tcpdump >/dev/null 2>&1") != 0) GTEST_SKIP() << "tcpdump missing";
  const testenv::TempDir dir;
  const std::string pcap = dir.path() + "/req.pcap";
  const std::string log = dir.path() + "/tcpdump.log";
  // Our identifier is written LSB first; tcpdump reads icmp[4:2] MSB first.
  const unsigned id = static_cast<unsigned>(getpid()) & 0xFFFF;
  const unsigned wireId = ((id & 0xFF) << 8) | (id >> 8);
  const std::string cmd = "timeout 15 tcpdump -i lo -n -U -c 1 -w " + pcap +
                          " 'icmp[0] = 8 and icmp[4:2] = " + std::to_string(wireId) + "' >" + log +
                          " 2>&1 &";
  ASSERT_EQ(system(cmd.c_str()), 0);
  const bool listening = testenv::WaitUntil(
      [&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("listening on") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  ASSERT_TRUE(listening) << "tcpdump did not start";
  Ping ping;
  PingResult result;
  EXPECT_TRUE(ping.ping("127.0.0.1", 1, result));
  std::vector<unsigned char> d;
  testenv::WaitUntil([&] { return !(d = FirstCapturedDatagram(pcap)).empty(); }, std::chrono::seconds(5),
                     std::chrono::milliseconds(50));
  ASSERT_GE(d.size(), 20u) << "no request captured";
  const size_t ip = (d[0] & 0x0F) * 4u;
  const size_t total = (static_cast<size_t>(d[2]) << 8) | d[3];
  ASSERT_EQ(total, d.size());
  EXPECT_EQ(total - ip, 64u);
  EXPECT_EQ(d[ip], 8);
  // Independent one's-complement sum, big-endian words: a valid message sums
  // to 0xFFFF.
  std::uint32_t sum = 0;
  for (size_t i = ip; i + 1 < total; i += 2) sum += (static_cast<std::uint32_t>(d[i]) << 8) | d[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  // tcpdump's own verdict on the checksum.
  const std::string decoded = testenv::RunCommand("tcpdump -n -vv -r " + pcap + " 2>/dev/null");
  EXPECT_NE(decoded.find("ICMP echo request"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("wrong"), std::string::npos) << decoded;
}

}  // namespace
