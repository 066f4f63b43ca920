// Echo request building, checksum and reply parsing, without a socket.
#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "probe/ping.h"

namespace {

// The checksum of `bytes`, with 0xFF bytes after them in memory: a sum that
// read beyond its length (say a whole word for an odd last byte) would count
// them.
unsigned short Checksum(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned short> words(bytes.size() / 2 + 2, 0xFFFF);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return Ping::getChksum(words.data(), static_cast<int>(bytes.size()));
}

std::vector<unsigned char> Request(int seq, pid_t pid, timeval sent) {
  std::vector<unsigned char> buf(Ping::kPacketSize, 0xAA);  // dirty buffer
  const int len = Ping::packIcmp(seq, reinterpret_cast<icmp*>(buf.data()), pid, sent);
  EXPECT_EQ(len, 64);
  buf.resize(static_cast<size_t>(len));
  return buf;
}

TEST(PingWire, RequestLayout) {
  const timeval sent{1700000000, 123456};
  const std::vector<unsigned char> req = Request(1, 0x1234, sent);
  EXPECT_EQ(req[0], 8);
  EXPECT_EQ(req[1], 0);
  // Identifier and sequence number in host byte order (x86-64: LSB first).
  EXPECT_EQ(req[4], 0x34);
  EXPECT_EQ(req[5], 0x12);
  EXPECT_EQ(req[6], 0x01);
  EXPECT_EQ(req[7], 0x00);
  timeval echoed;
  std::memcpy(&echoed, &req[8], sizeof echoed);
  EXPECT_EQ(echoed.tv_sec, sent.tv_sec);
  EXPECT_EQ(echoed.tv_usec, sent.tv_usec);
  for (size_t i = 24; i < 64; ++i) EXPECT_EQ(req[i], 0) << "filler byte " << i;
  // A finished request checks to zero over all its bytes.
  EXPECT_EQ(Checksum(req), 0);
}

TEST(PingWire, IdentifierIsLow16BitsOfPid) {
  const std::vector<unsigned char> req = Request(70000, 65537, timeval{1, 0});
  EXPECT_EQ(req[4], 1);
  EXPECT_EQ(req[5], 0);
  EXPECT_EQ(req[6], 70000 & 0xFF);
  EXPECT_EQ(req[7], (70000 >> 8) & 0xFF);
  EXPECT_EQ(Checksum(req), 0);
}

TEST(PingWire, ChecksumMatchesOnTheWire) {
  // RFC 1071's worked example: the words sum to 0xddf2, so the checksum
  // 0x220d must land on the wire as 22 0d whatever the host byte order.
  const std::vector<unsigned char> data = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  unsigned short sum = Checksum(data);
  unsigned char wire[2];
  std::memcpy(wire, &sum, 2);
  EXPECT_EQ(wire[0], 0x22);
  EXPECT_EQ(wire[1], 0x0d);
  // An odd trailing byte counts as the first byte of a zero-padded word.
  EXPECT_EQ(Checksum({0x12, 0x34, 0x56}), Checksum({0x12, 0x34, 0x56, 0x00}));
}

// Field by field; negative microseconds borrow one second, whatever their
// size (an echoed time off the wire may hold more than a second of them).
TEST(PingWire, TimeDifferenceBorrowsASecond) {
  const struct {
    timeval out, in, want;
  } cases[] = {
      {{102, 100000}, {100, 900000}, {1, 200000}},
      {{100, 999}, {100, 0}, {0, 999}},
      {{100, 0}, {100, 0}, {0, 0}},
      {{5, 0}, {1, 1500000}, {3, -500000}},
      {{5, 0}, {1, 1000000}, {3, 0}},
  };
  for (const auto& c : cases) {
    const timeval d = Ping::tvSub(c.out, c.in);
    EXPECT_EQ(d.tv_sec, c.want.tv_sec) << c.in.tv_usec;
    EXPECT_EQ(d.tv_usec, c.want.tv_usec) << c.in.tv_usec;
  }
}

// A received datagram: an IP header of (first & 0x0F) * 4 bytes with TTL 57
// in byte 8, then an ICMP message.
std::vector<char> Datagram(unsigned char first, size_t total, unsigned char type, pid_t id,
                           int seq, timeval sent) {
  std::vector<unsigned char> d(std::max<size_t>(total, 84), 0);
  d[0] = first;
  d[8] = 57;
  const size_t ip = (first & 0x0F) * 4u;
  if (ip + 64 <= d.size()) {
    Ping::packIcmp(seq, reinterpret_cast<icmp*>(&d[ip]), id, sent);
    d[ip] = type;
  }
  return std::vector<char>(d.begin(), d.begin() + static_cast<long>(total));
}

TEST(PingWire, ParsesReceivedDatagrams) {
  const pid_t pid = 0x1234;
  const timeval sent{100, 900000};
  struct Case {
    const char* name;
    std::vector<char> bytes;
    timeval now;
    bool accepted;
    bool shortLine;
    int icmpLen;
    double rtt;
  };
  const Case cases[] = {
      {"full reply, 20-byte header", Datagram(0x45, 84, 0, pid, 7, sent), {102, 100000}, true, false, 64, 1200},
      {"reply 999 us later", Datagram(0x45, 84, 0, pid, 7, sent), {100, 900999}, true, false, 64, 0},
      {"60-byte header, 40 bytes", Datagram(0x4F, 40, 0, pid, 7, sent), {101, 0}, false, true, 0, 0},
      {"8 ICMP bytes", Datagram(0x45, 28, 0, pid, 7, sent), {101, 0}, true, false, 8, 0},
      {"23 ICMP bytes: no whole send time", Datagram(0x45, 43, 0, pid, 7, sent), {105, 0}, true, false, 23, 0},
      {"7 ICMP bytes", Datagram(0x45, 27, 0, pid, 7, sent), {101, 0}, false, true, 0, 0},
      {"echo request with our identifier", Datagram(0x45, 84, 8, pid, 7, sent), {101, 0}, false, false, 0, 0},
      {"another identifier", Datagram(0x45, 84, 0, pid + 1, 7, sent), {101, 0}, false, false, 0, 0},
      {"empty", {}, {101, 0}, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IcmpEchoReply reply;
    reply.sequence = -1;
    reply.rtt = -1;
    reply.fromAddr = "keep";
    testing::internal::CaptureStdout();
    const bool ok = Ping::unpackIcmp(c.bytes.data(), static_cast<int>(c.bytes.size()), pid, c.now, &reply);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(out, c.shortLine ? "ICMP packets's length is less than 8\n" : "");
    EXPECT_EQ(reply.fromAddr, "keep");
    EXPECT_FALSE(reply.isReply);
    if (c.accepted) {
      EXPECT_EQ(reply.sequence, 7);
      EXPECT_EQ(reply.ipTtl, 57);
      EXPECT_EQ(reply.icmpLen, c.icmpLen);
      EXPECT_EQ(reply.rtt, c.rtt);
    } else {
      EXPECT_EQ(reply.sequence, -1);
      EXPECT_EQ(reply.rtt, -1);
    }
  }
  // The low 16 bits of a larger process id match.
  IcmpEchoReply reply;
  const std::vector<char> d = Datagram(0x45, 84, 0, 1, 0xFFFF, sent);
  EXPECT_TRUE(Ping::unpackIcmp(d.data(), 84, 65537, timeval{101, 0}, &reply));
  EXPECT_EQ(reply.sequence, 0xFFFF);

  // The echoed time is whatever the sender put there: a far-off value gives
  // a far-off round-trip time, never an arithmetic overflow.
  const std::vector<char> odd = Datagram(0x45, 84, 0, pid, 7, timeval{-13229322221654015, 0});
  ASSERT_TRUE(Ping::unpackIcmp(odd.data(), 84, pid, timeval{101, 0}, &reply));
  EXPECT_GT(reply.rtt, 1e19);
}

}  // namespace
