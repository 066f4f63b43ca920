// The probe over a real raw ICMP socket. Traffic goes only to 127.0.0.1 of the
// host, or to hosts inside a network namespace that the test makes and that
// has no interface but loopback, so nothing can leave the machine.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <thread>
#include <vector>

#include "platform/IsolatedChild.h"
#include "support/TestEnv.h"
#include "probe/ping.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool CanOpenRawSocket() {
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  close(fd);
  return true;
}

#define REQUIRE_RAW_SOCKET() \
  if (!CanOpenRawSocket()) GTEST_SKIP() << "no raw-socket privilege here"

using testenv::Checks;
using testenv::EnterIsolatedNetns;
using testenv::RunInChild;

// Redirects file descriptor 2 to a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture() : m_file(std::tmpfile()), m_saved(dup(2)) {
    std::fflush(stderr);
    dup2(fileno(m_file), 2);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(m_file);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) text.append(buf, n);
    return text;
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 private:
  void Restore() {
    if (m_saved >= 0) {
      std::fflush(stderr);
      dup2(m_saved, 2);
      close(m_saved);
      m_saved = -1;
    }
  }
  FILE* m_file;
  int m_saved;
};

// Answers the first `answers` echo requests that reach this namespace, each
// after `delay`, in place of the (silenced) kernel responder. With a
// `source`, the replies come from that address instead of the one asked.
class DelayedResponder {
 public:
  DelayedResponder(int answers, std::chrono::milliseconds delay, const char* source = nullptr)
      : m_fd(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)),
        m_sendFd(source ? socket(AF_INET, SOCK_RAW, IPPROTO_ICMP) : m_fd),
        m_answers(answers),
        m_delay(delay) {
    if (source != nullptr && m_sendFd >= 0) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      inet_aton(source, &addr.sin_addr);
      if (bind(m_sendFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(m_sendFd);
        m_sendFd = -1;
      }
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~DelayedResponder() {
    m_stop = true;
    m_thread.join();
    if (m_sendFd >= 0 && m_sendFd != m_fd) close(m_sendFd);
    if (m_fd >= 0) close(m_fd);
  }
  DelayedResponder(const DelayedResponder&) = delete;
  DelayedResponder& operator=(const DelayedResponder&) = delete;
  bool ok() const { return m_fd >= 0 && m_sendFd >= 0; }

 private:
  void Run() {
    while (!m_stop && m_fd >= 0) {
      pollfd pfd{m_fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      unsigned char buf[4096];
      sockaddr_in from;
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 28) continue;
      const size_t ip = (buf[0] & 0x0F) * 4u;
      if (static_cast<size_t>(n) < ip + 8 || buf[ip] != 8 || m_answers <= 0) continue;
      --m_answers;
      std::this_thread::sleep_for(m_delay);
      std::vector<unsigned short> reply((static_cast<size_t>(n) - ip + 1) / 2, 0);
      std::memcpy(reply.data(), buf + ip, static_cast<size_t>(n) - ip);
      unsigned char* bytes = reinterpret_cast<unsigned char*>(reply.data());
      bytes[0] = 0;
      bytes[2] = bytes[3] = 0;
      const unsigned short sum = Ping::getChksum(reply.data(), static_cast<int>(static_cast<size_t>(n) - ip));
      std::memcpy(bytes + 2, &sum, 2);
      sendto(m_sendFd, bytes, static_cast<size_t>(n) - ip, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  int m_fd;
  int m_sendFd;
  int m_answers;
  std::chrono::milliseconds m_delay;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

volatile sig_atomic_t g_signals = 0;
void CountSignal(int) { g_signals = g_signals + 1; }

// Sends SIGUSR1 (handler installed without SA_RESTART) to `target` every
// 10 ms while alive.
class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) : m_target(target) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, nullptr);
    m_thread = std::thread([this] {
      while (!m_stop) {
        pthread_kill(m_target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~SignalStorm() {
    m_stop = true;
    m_thread.join();
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

 private:
  pthread_t m_target;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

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
  ASSERT_TRUE(ping.ping("127.0.0.1", 1, result)) << result.error;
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
    EXPECT_LT(SecondsSince(start), 2.0);  // no wait for a budget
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

TEST(PingLoopback, SocketAboveSelectLimit) {
  REQUIRE_RAW_SOCKET();
  // Fill every descriptor below FD_SETSIZE so that the probe's socket lands
  // above it.
  const std::string report = RunInChild(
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
        Checks check;
        Ping ping;
        PingResult result;
        check(ping.ping("127.0.0.1", 1, result), "probe failed: " + result.error);
        check(result.icmpEchoReplys.size() == 1 && result.icmpEchoReplys[0].isReply, "want one reply");
        return check.failures;
      });
  EXPECT_CHILD_REPORT(report);
}

TEST(PingIsolated, UnresolvableNameSendsNothing) {
  REQUIRE_RAW_SOCKET();
  // In a namespace with only loopback no resolver query can leave.
  const std::string report = RunInChild([] { return EnterIsolatedNetns(false); }, [] {
    Checks check;
    const int watch = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    check(watch >= 0, "watch socket");
    Ping ping;
    PingResult result = FreshResult();
    StderrCapture err;
    const bool ok = ping.ping("no-such-host.invalid", 1, result);
    const std::string text = err.Text();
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
  const std::string report = RunInChild([] { return EnterIsolatedNetns(true); }, [] {
    Checks check;
    Ping ping;
    PingResult result = FreshResult();
    const Clock::time_point start = Clock::now();
    const bool ok = ping.ping("127.0.0.1", 1, result);
    const double took = SecondsSince(start);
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
  const std::string report = RunInChild([] { return EnterIsolatedNetns(true); }, [] {
    Checks check;
    DelayedResponder responder(2, std::chrono::milliseconds(0));
    // Well-formed replies with our identifier, but from another host.
    DelayedResponder foreign(3, std::chrono::milliseconds(0), "127.0.0.2");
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
  std::string report = RunInChild([] { return EnterIsolatedNetns(true); }, [] {
    Checks check;
    DelayedResponder responder(1, std::chrono::milliseconds(300));
    Ping ping;
    PingResult result;
    g_signals = 0;
    StderrCapture err;
    bool ok;
    {
      SignalStorm storm(pthread_self());
      ok = ping.ping("127.0.0.1", 1, result);
    }
    const std::string text = err.Text();
    check(g_signals > 5, "signals delivered: " + std::to_string(g_signals));
    check(ok, "answering host reported false");
    check(result.nreceived == 1 && result.icmpEchoReplys.size() == 1 &&
              result.icmpEchoReplys[0].isReply && result.icmpEchoReplys[0].rtt >= 250,
          "want one late reply");
    check(text.empty(), "unexpected stderr: " + text);
    return check.failures;
  });
  EXPECT_CHILD_REPORT(report);
  // Silent host: signals must not turn into replies or errors.
  report = RunInChild([] { return EnterIsolatedNetns(true); }, [] {
    Checks check;
    Ping ping;
    PingResult result = FreshResult();
    g_signals = 0;
    StderrCapture err;
    bool ok;
    const Clock::time_point start = Clock::now();
    {
      SignalStorm storm(pthread_self());
      ok = ping.ping("127.0.0.1", 1, result);
    }
    const double took = SecondsSince(start);
    const std::string text = err.Text();
    check(g_signals > 5, "signals delivered: " + std::to_string(g_signals));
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
    const std::string report = RunInChild(
        [&] { return testenv::BindOver(dir.path() + "/" + c.file, "/etc/protocols"); },
        [&] {
          Checks check;
          Ping ping;
          PingResult result;
          StderrCapture err;
          const bool ok = ping.ping("127.0.0.1", 1, result);
          const std::string text = err.Text();
          check(!ok, "answer should be false");
          check(text == std::string("getprotobyname: ") + strerror(c.err) + "\n", "stderr: " + text);
          check(result.error.empty(), "error text set: " + result.error);
          return check.failures;
        });
    EXPECT_CHILD_REPORT(report);
  }
}

TEST(PingPrivilege, NoRawSocketPrivilege) {
  const std::string report = RunInChild(
      [] {
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                              setresuid(65534, 65534, 65534) != 0)) {
          return std::string("cannot drop to an unprivileged user");
        }
        return CanOpenRawSocket() ? std::string("raw sockets still allowed") : std::string();
      },
      [] {
        Checks check;
        Ping ping;
        PingResult result;
        errno = 0;
        const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        const std::string expected = strerror(errno);
        if (fd >= 0) close(fd);
        StderrCapture err;
        const bool ok = ping.ping("127.0.0.1", 1, result);
        const std::string text = err.Text();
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
  if (system("command -v tcpdump >/dev/null 2>&1 && command -v ping >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "tcpdump or iputils ping missing";
  }
  char dir[] = "/tmp/pingwireXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pcap = std::string(dir) + "/req.pcap";
  const std::string log = std::string(dir) + "/tcpdump.log";
  // Our identifier is written LSB first; tcpdump reads icmp[4:2] MSB first.
  const unsigned id = static_cast<unsigned>(getpid()) & 0xFFFF;
  const unsigned wireId = ((id & 0xFF) << 8) | (id >> 8);
  const std::string cmd = "timeout 15 tcpdump -i lo -n -U -c 1 -w " + pcap +
                          " 'icmp[0] = 8 and icmp[4:2] = " + std::to_string(wireId) + "' >" + log +
                          " 2>&1 &";
  ASSERT_EQ(system(cmd.c_str()), 0);
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    listening = s.str().find("listening on") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(listening) << "tcpdump did not start";
  Ping ping;
  PingResult result;
  EXPECT_TRUE(ping.ping("127.0.0.1", 1, result));
  std::vector<unsigned char> d;
  for (int i = 0; i < 100 && d.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    d = FirstCapturedDatagram(pcap);
  }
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
  FILE* p = popen(("tcpdump -n -vv -r " + pcap + " 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string decoded;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) decoded.append(buf, n);
  pclose(p);
  EXPECT_NE(decoded.find("ICMP echo request"), std::string::npos) << decoded;
  EXPECT_EQ(decoded.find("wrong"), std::string::npos) << decoded;
  // The same target answers iputils ping.
  EXPECT_EQ(system("ping -n -q -c 1 -W 2 127.0.0.1 >/dev/null 2>&1"), 0);
  if (system(("rm -rf " + std::string(dir)).c_str()) != 0) ADD_FAILURE() << "cleanup";
}

}  // namespace
