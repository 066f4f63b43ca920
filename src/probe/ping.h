// Ping: answers whether one IPv4 host replies to ICMP echo. One call opens a
// raw ICMP socket, resolves the host, sends `count` 64-byte echo requests back
// to back and waits at most 4 seconds in all for `count` echo replies from that
// host that carry this process's identifier, then closes the socket.
//
// Not thread-safe: a Ping object and its PingResult are used by one thread at
// a time (in the daemon, the poll thread). Opening the socket needs the
// raw-socket privilege (CAP_NET_RAW); without it every call fails.
//
// The wire side (request building, checksum, reply parsing, time difference)
// is also offered as static functions over plain buffers, usable without a
// socket.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct icmp;

// One echo reply as the probe recorded it. A plain value record.
struct IcmpEchoReply {
  int sequence = 0;   // the reply's ICMP sequence number (0..65535)
  int icmpLen = 0;    // bytes of the ICMP message: received minus IP header
  int ipTtl = 0;      // the reply's IP time to live
  double rtt = 0;     // round-trip time in whole milliseconds
  std::string fromAddr;  // sender, dotted decimal
  bool isReply = false;  // true: a counted reply; false: the record that
                         // stands for the end of the time budget
};

// The details of one Ping::ping call.
struct PingResult {
  int dataLen = 0;    // the probe's data length (56), set by every call
  int nsend = 0;      // requests sent; set only by a call that answers true
  int nreceived = 0;  // replies counted; set only by a call that answers true
  std::string ip;     // the resolved target, dotted decimal
  std::string error;  // set only when the socket cannot be opened (system
                      // text) or the host does not resolve ("unknow host ...")
  // One record per counted reply in order of arrival, plus one record with
  // isReply false when the time budget runs out. Cleared by every call.
  std::vector<IcmpEchoReply> icmpEchoReplys;
};

class Ping {
 public:
  static constexpr int kPacketSize = 4096;     // each packet buffer
  static constexpr int kDataLen = 56;          // echo data after the header
  static constexpr int kRecvBufferBytes = 51200;
  static constexpr int kBudgetSeconds = 4;     // all waits of one call

  Ping();
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  // Probes `host` (dotted IPv4 address or host name) with `count` echo
  // requests. Answers true when `count` replies came within the budget. For
  // count <= 0 nothing is sent and there is no wait, but the protocol lookup,
  // the socket and the host's resolution still come first: true once they
  // succeed, false when one fails. Failed system calls are written to stderr as
  // "<label>: <system text>" (perror); see PingResult for what is filled.
  // The sequence numbers carry on from call to call on one object.
  bool ping(std::string host, int count, PingResult& result);
  // The same with count 1.
  bool ping(std::string host, PingResult& result);

  // ---- Wire format (pure, no socket) ----

  // Internet checksum (RFC 1071) of `len` bytes at `addr`, read as 16-bit
  // words in host byte order; an odd last byte is padded with a zero byte.
  static unsigned short getChksum(const unsigned short* addr, int len);

  // Builds an echo request into `buf` (at least 8 + kDataLen bytes): type 8,
  // code 0, identifier = low 16 bits of `pid` and sequence = low 16 bits of
  // `seq` (both in host byte order), `sendTime` in bytes 8-23 as it lies in
  // memory, zero filler, checksum over the whole request. Returns its length
  // (64).
  static int packIcmp(int seq, icmp* buf, pid_t pid, const timeval& sendTime);

  // Parses `len` received bytes (IP header first). When they hold an echo
  // reply whose identifier is the low 16 bits of `pid`, fills the record's
  // sequence, icmpLen, ipTtl and rtt (`now` minus the echoed send time, whole
  // milliseconds; 0 when the ICMP part is shorter than 24 bytes) and returns
  // true. Otherwise returns false and leaves the record as it was; fewer than
  // 8 ICMP bytes also print "ICMP packets's length is less than 8". Reads
  // nothing beyond `len` bytes. Never sets fromAddr or isReply.
  static bool unpackIcmp(const char* buf, int len, pid_t pid,
                         const timeval& now, IcmpEchoReply* reply);

  // `out` minus `in`, field by field; when the microseconds come out negative,
  // one second is borrowed (once). From two valid times the result's
  // microseconds lie in 0..999999.
  static timeval tvSub(timeval out, timeval in);

  // The same two operations with this probe's process id and the wall clock.
  int packIcmp(int seq, icmp* buf);
  bool unpackIcmp(const char* buf, int len, IcmpEchoReply* reply);

 private:
  // Resolves a dotted IPv4 address or a host name; writes `out` only on
  // success.
  static bool getsockaddr(const char* host, sockaddr_in* out);
  // Sends the requests of the current call on `sockfd`, the call's raw
  // socket; a failed send is reported and still counts as sent.
  void sendPacket(int sockfd);
  // The receive loop on `sockfd`: true when m_maxPacketSize replies were
  // counted in time.
  bool recvPacket(int sockfd, PingResult& result);

  char m_sendpacket[kPacketSize];
  char m_recvpacket[kPacketSize];
  int m_maxPacketSize;  // requests to send and replies to await
  int m_datalen;
  int m_nSend;
  int m_nReceived;
  int m_seq;            // raised before each request, never reset
  sockaddr_in m_dest_addr;
  sockaddr_in m_from_addr;
  pid_t m_pid;          // getpid() at the start of each call
};
