// Fuzzes the parse of a received datagram as an echo reply: it must never
// read beyond the bytes received, and an accepted reply must be consistent
// with the datagram.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "probe/ping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65535) return 0;
  // An exact-size heap copy, so that reading past the end is caught.
  std::vector<char> buf(data, data + size);
  const pid_t pid = 0x1234;
  const timeval now{1700000000, 500000};
  IcmpEchoReply reply;
  reply.sequence = -1;
  const bool ok = Ping::unpackIcmp(buf.data(), static_cast<int>(size), pid, now, &reply);
  if (ok) {
    const int header = (static_cast<unsigned char>(buf[0]) & 0x0f) * 4;
    if (reply.icmpLen != static_cast<int>(size) - header || reply.icmpLen < 8) std::abort();
    if (reply.sequence < 0 || reply.sequence > 0xffff) std::abort();
    if (reply.ipTtl < 0 || reply.ipTtl > 255) std::abort();
    if (reply.fromAddr.size() != 0 || reply.isReply) std::abort();
  } else if (reply.sequence != -1) {
    std::abort();  // a refused datagram leaves the record as it was
  }
  return 0;
}
