#include "support/EchoResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testenv {

namespace {

// RFC 1071 checksum over big-endian words, written independently of the
// probe's own.
std::uint16_t InternetChecksum(const unsigned char* p, std::size_t n) {
  std::uint32_t sum = 0;
  // Adds pairs of bytes as big-endian 16-bit words; an odd last byte counts as the high byte of a
  // word whose low byte is 0.
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (static_cast<std::uint32_t>(p[i]) << 8) | p[i + 1];
  if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries have been folded back into 16 bits, so inverting gives the one's-complement sum.
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace

// Opens a raw ICMP socket that receives every echo request reaching the namespace. With a
// `source`, a second raw socket is bound to that address and used for sending; otherwise replies
// go out on the receiving socket. The thread in `Run` turns requests into replies until the
// destructor sets `m_stop`.
EchoResponder::EchoResponder(int answers, std::chrono::milliseconds delay, const char* source)
    : m_fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)),
      m_sendFd(source != nullptr ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP) : m_fd),
      m_answers(answers),
      m_delay(delay) {
  if (source != nullptr && m_sendFd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_aton(source, &addr.sin_addr) == 0 ||
        bind(m_sendFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // If binding fails, `ok()` turns false and nothing is ever sent, but requests still use up
      // `m_answers`.
      close(m_sendFd);
      m_sendFd = -1;
    }
  }
  // The thread starts last, once both descriptors hold their final values.
  m_thread = std::thread([this] { Run(); });
}

EchoResponder::~EchoResponder() {
  m_stop = true;
  // The 20 ms poll lets `Run` see `m_stop` soon after it is set; a reply waiting out `m_delay`
  // delays the join by that much.
  m_thread.join();
  // When both descriptors are the same socket, it is closed only once.
  if (m_sendFd >= 0 && m_sendFd != m_fd) close(m_sendFd);
  if (m_fd >= 0) close(m_fd);
}

void EchoResponder::Run() {
  while (!m_stop && m_fd >= 0) {
    pollfd pfd{m_fd, POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0) continue;
    unsigned char buf[4096];
    sockaddr_in from;
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // 28 bytes is the smallest IP header (20) plus the ICMP echo header (8).
    if (n < 28) continue;
    // The low nibble of the first byte is the IP header length in 32-bit words: 0x45 gives 20
    // bytes.
    const std::size_t ip = (buf[0] & 0x0Fu) * 4u;
    // Only echo requests (type 8) are answered, and once `m_answers` reaches 0 every later request
    // is ignored.
    if (static_cast<std::size_t>(n) < ip + 8 || buf[ip] != 8 || m_answers <= 0) continue;
    --m_answers;
    // The delay runs on the responder thread, so requests that arrive meanwhile wait behind it.
    std::this_thread::sleep_for(m_delay);
    // The request turned into a reply: type 0, the rest as it came.
    unsigned char* reply = buf + ip;
    const std::size_t len = static_cast<std::size_t>(n) - ip;
    reply[0] = 0;
    // The checksum field must be zero while the checksum is computed over the whole ICMP message.
    reply[2] = reply[3] = 0;
    const std::uint16_t sum = InternetChecksum(reply, len);
    reply[2] = static_cast<unsigned char>(sum >> 8);
    reply[3] = static_cast<unsigned char>(sum & 0xFF);
    // The reply goes back to the requester's address; the raw socket adds the IP header.
    if (m_sendFd >= 0) sendto(m_sendFd, reply, len, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace testenv
