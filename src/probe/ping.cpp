/*
 * Pings one IPv4 host with ICMP echo requests over a raw socket and collects the matching echo
 * replies into a PingResult. ping resets the counters, looks up the ICMP protocol number and opens
 * the socket, which UniqueFd closes on every return. It then resolves the host into m_dest_addr,
 * sendPacket writes all count requests back to back, and recvPacket reads replies until count are
 * accepted or one time budget runs out. A reply is accepted when it comes from the resolved
 * address and carries the low 16 bits of m_pid as its identifier; m_seq is never reset, so
 * sequence numbers keep rising across calls.
 */
#include "probe/ping.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

constexpr int kIcmpHeaderLen = 8;
constexpr int kIcmpTimeEnd = 24;  // header + echoed timeval

// Reads two bytes in host order at any alignment. WriteU16 writes the same way, so identifier and
// sequence round-trip unchanged, and the ones' complement checksum comes out right in either byte
// order.
std::uint16_t ReadU16(const unsigned char* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void WriteU16(unsigned char* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }

std::string DottedDecimal(const in_addr& addr) {
  char text[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

// Monotonic time, so the receive deadline does not move when the wall clock is set.
long long MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An owned file descriptor (-1: none), closed when its owner goes. Moves
// hand the descriptor on; never copied.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = other.m_fd;
      other.m_fd = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  void reset() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

}  // namespace

// m_maxPacketSize starts at 4, but every ping call overwrites it with its count.
Ping::Ping()
    : m_sendpacket(),
      m_recvpacket(),
      m_maxPacketSize(4),
      m_datalen(kDataLen),
      m_nSend(0),
      m_nReceived(0),
      m_seq(0),
      m_dest_addr(),
      m_from_addr(),
      m_pid(getpid()) {}

// Internet checksum: sums 16-bit words, pads an odd last byte with a zero byte, folds the carries
// back in twice and complements the result. Example: words 0xFFFF and 0x0001 sum to 0x10000, fold
// to 0x0001 and give 0xFFFE.
unsigned short Ping::getChksum(const unsigned short* addr, int len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(addr);
  std::uint32_t sum = 0;
  while (len > 1) {
    sum += ReadU16(p);
    p += 2;
    len -= 2;
  }
  if (len == 1) {
    unsigned char last[2] = {*p, 0};
    sum += ReadU16(last);
  }
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<unsigned short>(~sum & 0xFFFF);
}

// Builds an echo request of kDataLen + 8 bytes, which buf must hold. The identifier is the low 16
// bits of pid and the sequence the low 16 bits of seq, and the send time follows the header for
// the reply to echo back. The checksum field is zero while the sum is taken, then filled in.
int Ping::packIcmp(int seq, icmp* buf, pid_t pid, const timeval& sendTime) {
  unsigned char* p = reinterpret_cast<unsigned char*>(buf);
  const int len = kDataLen + kIcmpHeaderLen;
  std::memset(p, 0, static_cast<size_t>(len));
  p[0] = ICMP_ECHO;
  p[1] = 0;
  WriteU16(p + 2, 0);
  WriteU16(p + 6, static_cast<std::uint16_t>(seq & 0xFFFF));
  WriteU16(p + 4, static_cast<std::uint16_t>(pid & 0xFFFF));
  std::memcpy(p + kIcmpHeaderLen, &sendTime, sizeof sendTime);
  const unsigned short sum = getChksum(reinterpret_cast<const unsigned short*>(p), len);
  WriteU16(p + 2, sum);
  return len;
}

int Ping::packIcmp(int seq, icmp* buf) {
  timeval now;
  gettimeofday(&now, nullptr);
  return packIcmp(seq, buf, m_pid, now);
}

// buf holds a whole IPv4 datagram as the raw socket delivers it. The ICMP part starts after the
// header length taken from the first byte's low nibble: 0x45 gives 20, so 84 bytes leave icmpLen
// 64. Byte 8 of the IP header is the TTL. Only echo replies with pid's identifier pass; the
// sequence is not checked.
bool Ping::unpackIcmp(const char* buf, int len, pid_t pid, const timeval& now,
                      IcmpEchoReply* reply) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(buf);
  const int ipHeaderLen = len > 0 ? (p[0] & 0x0F) * 4 : 0;
  const int icmpLen = len - ipHeaderLen;
  if (len <= 0 || icmpLen < kIcmpHeaderLen) {
    std::printf("ICMP packets's length is less than 8\n");
    return false;
  }
  // A header length below the IPv4 minimum cannot come from the kernel; the
  // "ICMP" bytes would overlap the IP header.
  if (ipHeaderLen < 20) return false;
  const unsigned char* icmpBytes = p + ipHeaderLen;
  if (icmpBytes[0] != ICMP_ECHOREPLY) return false;
  if (ReadU16(icmpBytes + 4) != static_cast<std::uint16_t>(pid & 0xFFFF)) return false;

  double rtt = 0;
  // The RTT is set only when the echoed time fits in the reply; otherwise it stays 0. Microseconds
  // are cut to whole milliseconds: 0 s 1900 µs gives 1.0.
  if (icmpLen >= kIcmpTimeEnd) {
    timeval sent;
    std::memcpy(&sent, icmpBytes + kIcmpHeaderLen, sizeof sent);
    const timeval diff = tvSub(now, sent);
    // The echoed time comes off the wire and may be anything: work in double
    // so that no value can overflow. For real replies this is exact.
    rtt = static_cast<double>(diff.tv_sec) * 1000.0 + static_cast<double>(diff.tv_usec / 1000);
  }
  reply->rtt = rtt;
  reply->sequence = ReadU16(icmpBytes + 6);
  reply->ipTtl = p[8];
  reply->icmpLen = icmpLen;
  return true;
}

bool Ping::unpackIcmp(const char* buf, int len, IcmpEchoReply* reply) {
  timeval now;
  gettimeofday(&now, nullptr);
  return unpackIcmp(buf, len, m_pid, now, reply);
}

// Subtracts with one borrow: {10 s, 200000 µs} minus {9 s, 900000 µs} gives -700000 µs, which
// borrows to {0 s, 300000 µs}.
timeval Ping::tvSub(timeval out, timeval in) {
  // Wrapping arithmetic: an echoed time off the wire may be any bit pattern.
  auto sub = [](auto a, auto b) {
    using T = decltype(a);
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
  };
  timeval r;
  r.tv_sec = sub(out.tv_sec, in.tv_sec);
  r.tv_usec = sub(out.tv_usec, in.tv_usec);
  if (r.tv_usec < 0) {
    r.tv_usec += 1000000;
    r.tv_sec = sub(r.tv_sec, static_cast<decltype(r.tv_sec)>(1));
  }
  return r;
}

bool Ping::ping(std::string host, PingResult& result) { return ping(std::move(host), 1, result); }

// Returns false when the protocol look-up, the socket, the resolution or the reply wait fails.
// nsend and nreceived are filled only when every reply came.
bool Ping::ping(std::string host, int count, PingResult& result) {
  m_nSend = 0;
  m_nReceived = 0;
  result.icmpEchoReplys.clear();
  m_maxPacketSize = count;
  m_pid = getpid();
  result.dataLen = m_datalen;

  protoent entry;
  protoent* proto = nullptr;
  char protoBuf[1024];
  const int protoErr = getprotobyname_r("icmp", &entry, protoBuf, sizeof protoBuf, &proto);
  if (protoErr != 0 || proto == nullptr) {
    // getprotobyname_r returns its error number instead of setting errno, and
    // 0 with no entry when the protocol is not listed.
    errno = protoErr != 0 ? protoErr : ENOENT;
    std::perror("getprotobyname");
    return false;
  }
  // Closed on every return from here.
  const UniqueFd sock(socket(AF_INET, SOCK_RAW, proto->p_proto));
  if (!sock.valid()) {
    const int err = errno;
    std::perror("socket error");
    result.error = std::strerror(err);
    return false;
  }
  // The result is ignored: a refused or capped size leaves the kernel's own buffer size.
  int size = kRecvBufferBytes;
  (void)setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  if (!getsockaddr(host.c_str(), &m_dest_addr)) {
    result.error = "unknow host " + host;
    return false;
  }
  result.ip = DottedDecimal(m_dest_addr.sin_addr);

  sendPacket(sock.get());
  if (!recvPacket(sock.get(), result)) return false;
  result.nsend = m_nSend;
  result.nreceived = m_nReceived;
  return true;
}

// A dotted address is used as it is. Anything else goes to gethostbyname_r, whose work buffer
// doubles from 2048 bytes, up to 1 MiB, while it answers ERANGE. Only an IPv4 result is taken, and
// only its first address.
bool Ping::getsockaddr(const char* host, sockaddr_in* out) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  if (inet_aton(host, &addr.sin_addr) == 0) {
    hostent entry;
    hostent* found = nullptr;
    int herr = 0;
    std::vector<char> work(2048);
    int rc;
    while ((rc = gethostbyname_r(host, &entry, work.data(), work.size(), &found, &herr)) == ERANGE &&
           work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
    }
    if (rc != 0 || found == nullptr || found->h_addrtype != AF_INET ||
        found->h_length != static_cast<int>(sizeof addr.sin_addr) ||
        found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
      return false;
    }
    std::memcpy(&addr.sin_addr, found->h_addr_list[0], sizeof addr.sin_addr);
  }
  *out = addr;
  return true;
}

// Sends every request at once with no pause. A failed sendto is reported but still counted in
// m_nSend, so recvPacket goes on waiting for its reply until the budget runs out.
void Ping::sendPacket(int sockfd) {
  while (m_nSend < m_maxPacketSize) {
    ++m_nSend;
    ++m_seq;
    const int len = packIcmp(m_seq, reinterpret_cast<icmp*>(m_sendpacket));
    if (sendto(sockfd, m_sendpacket, static_cast<size_t>(len), 0,
               reinterpret_cast<const sockaddr*>(&m_dest_addr), sizeof m_dest_addr) < 0) {
      std::perror("sendto error");
    }
  }
}

// One deadline of kBudgetSeconds covers all replies together. When it runs out, one entry with
// isReply false is appended and the call fails; replies already appended stay.
bool Ping::recvPacket(int sockfd, PingResult& result) {
  IcmpEchoReply reply;
  const long long deadline = MonotonicMs() + kBudgetSeconds * 1000LL;
  int index = 0;
  while (index < m_maxPacketSize) {
    // Wait with what is left of the budget. poll takes any descriptor number;
    // a signal only shortens one wait and the loop waits again.
    const long long left = deadline - MonotonicMs();
    if (left <= 0) {
      reply.isReply = false;
      result.icmpEchoReplys.push_back(reply);
      return false;
    }
    pollfd pfd;
    pfd.fd = sockfd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    const int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("select error");
      return false;
    }
    if (ready == 0) {
      reply.isReply = false;
      result.icmpEchoReplys.push_back(reply);
      return false;
    }
    socklen_t fromLen = sizeof m_from_addr;
    // Non-blocking: a datagram reported ready may still be gone, and the
    // receive must never outlast the budget.
    const ssize_t n = recvfrom(sockfd, m_recvpacket, sizeof m_recvpacket, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&m_from_addr), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      std::perror("recvfrom error");
      return false;
    }
    reply.fromAddr = DottedDecimal(m_from_addr.sin_addr);
    // The raw socket receives ICMP from anywhere, so datagrams from other addresses, or ones
    // unpackIcmp rejects, are skipped without counting.
    if (reply.fromAddr != result.ip) continue;
    if (!unpackIcmp(m_recvpacket, static_cast<int>(n), &reply)) continue;
    reply.isReply = true;
    result.icmpEchoReplys.push_back(reply);
    // index counts accepted replies, not distinct sequences, so a duplicated reply counts toward
    // count.
    ++m_nReceived;
    ++index;
  }
  return true;
}
