// StallingBroker: a loopback stand-in for a broker that stops reading from a
// publishing connection, as RabbitMQ does under a memory alarm, or that
// freezes once the messages are in and never answers a connection close,
// or one that stalls at a step of the log-in.
//
// By default it listens on 127.0.0.1 at a port below 32768 (so that the
// pooled connection's 16-bit port can hold it; see
// testenv::BindLowLoopbackPort); the second constructor listens at a given
// loopback address and port instead (the notification manager's broker port
// is fixed). It speaks just enough AMQP 0-9-1 for rabbitmq-c: the connection
// handshake, channel open and close, connection close; content frames are
// counted and dropped. With the first constructor, the first connection that
// it accepts reads as `first` says and every later one reads normally, like a
// broker that has recovered; with the second, every connection reads as
// `every` says. Each connection runs on a thread of its own; the destructor
// ends them all. Tests use it from one thread; the counters may be read from
// any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StandInServer_testutil.h"
#include "support/Net.h"

namespace mqtest {

// Binds `fd`, an AF_INET stream socket, to `addr`:`port` (a loopback address
// of the test's own). False when that fails.
inline bool BindLoopbackAt(int fd, const std::string& addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return inet_pton(AF_INET, addr.c_str(), &a.sin_addr) == 1 &&
         bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

class StallingBroker {
 public:
  enum class Reading {
    kNormal,               // reads everything at once
    kStopAfterChannelOpen, // answers channel.open, then never reads again
    kSlow,                 // after channel.open: `burst` bytes, then a `pause`, and so on
    kResetAfterBody,       // reads everything, but resets the connection instead of
                           // answering channel.close (the message left, then the
                           // connection failed)
    kFrozenAtClose,        // reads and answers everything up to connection.close,
                           // which it never answers; nor does it read again
    kForcedCloseOnce,      // reads everything; answers the first channel.close
                           // of all its connections with connection.close 320
                           // CONNECTION_FORCED (an operator's forced close),
                           // then waits for close-ok; later ones normally
    kForcedCloseInBody,    // at the first body frame sends connection.close
                           // 320 CONNECTION_FORCED, reads on for a while
                           // (256 KB) and then resets the connection: the
                           // client's write fails
    // Stalls in the log-in: it answers nothing from the step named on, and
    // reads no more.
    kSilentAtHeader,   // takes the protocol header, sends no connection.start
    kSilentAtStartOk,  // takes start-ok, sends no connection.tune
    kSilentAtOpen,     // sends tune (`pause` after start-ok), never answers
                       // connection.open
    // After the log-in: never answers channel.open, and reads no more.
    kSilentAtChannelOpen,
  };

  // receiveBuffer: SO_RCVBUF of every accepted connection (0: the system's),
  // so that a slow reader's window opens in small steps, as behind a relay.
  explicit StallingBroker(Reading first, std::size_t burst = 0,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0),
                          int receiveBuffer = 0)
      : m_first(first), m_later(Reading::kNormal), m_burst(burst), m_pause(pause) {
    const int fd = ListeningSocket();
    if (fd >= 0 && receiveBuffer > 0) {  // before listen(): accepted sockets inherit it
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    Start(fd, fd < 0 ? 0 : testenv::BindLowLoopbackPort(fd));
  }

  // Listens on `addr`:`port` (a loopback address of the test's own) and
  // serves every connection as `every` says; Port() is 0 when that cannot be
  // bound. Each channel close is answered `channelCloseDelay` after it came,
  // so that publishes of several clients overlap. `burst` and `pause` as for
  // the first constructor.
  StallingBroker(const std::string& addr, int port, Reading every,
                 std::chrono::milliseconds channelCloseDelay = std::chrono::milliseconds(0),
                 std::size_t burst = 0,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : m_first(every), m_later(every), m_burst(burst), m_pause(pause),
        m_channelCloseDelay(channelCloseDelay) {
    const int fd = ListeningSocket();
    Start(fd, fd >= 0 && BindLoopbackAt(fd, addr, port) ? port : 0);
  }

  ~StallingBroker() { m_server.Stop(); }

  StallingBroker(const StallingBroker&) = delete;
  StallingBroker& operator=(const StallingBroker&) = delete;

  // 0 when no port could be had.
  int Port() const { return m_port; }
  // Body bytes that arrived on every connection so far.
  std::size_t BodyBytes() const { return m_bodyBytes.load(); }
  // Channel closes that were answered, on every connection so far.
  int ChannelCloses() const { return m_channelCloses.load(); }
  // Connections that completed the log-in (connection.open answered).
  int LoggedIn() const { return m_loggedIn.load(); }
  // connection.close requests that arrived, answered or not.
  int ConnectionCloses() const { return m_connectionCloses.load(); }
  // connection.close-ok answers to a connection.close of the stand-in's.
  int ConnectionCloseOks() const { return m_connectionCloseOks.load(); }

 private:
  // A socket for the listener, with SO_REUSEADDR; -1 when none can be had.
  static int ListeningSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
  }

  // Listens on `fd`, bound to `port` (0: not bound), and starts accepting;
  // Port() is 0 after a failure.
  void Start(int fd, int port) {
    m_port = m_server.Start(fd, port, 16, [this](int conn) { Accepted(conn); });
  }

  // Accepting thread: serves `fd` on a thread of its own.
  void Accepted(int fd) {
    if (!m_server.Keep(fd)) return;
    const Reading reading = m_acceptedBefore ? m_later : m_first;
    m_acceptedBefore = true;
    m_server.Spawn([this, fd, reading] { Serve(fd, reading); });
  }

  // Ends the connection with a reset (RST) instead of an orderly close.
  void Reset(int fd) {
    m_server.Forget(fd);
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
  }

  // Sleeps for `d` or until the destructor runs; false once it runs.
  bool Idle(std::chrono::milliseconds d) { return m_server.Idle(d); }

  // Holds the connection, reading and answering nothing, until the
  // destructor runs.
  void HoldUntilStopped() {
    while (Idle(std::chrono::hours(1))) {
    }
  }

  // Reads exactly n bytes, paced as `reading` says once `paced` is set.
  bool ReadFull(int fd, char* buf, std::size_t n, Reading reading, bool paced,
                std::size_t& sinceIdle) {
    while (n > 0) {
      std::size_t want = n;
      if (paced && reading == Reading::kSlow) {
        if (sinceIdle >= m_burst) {
          if (!Idle(m_pause)) return false;
          sinceIdle = 0;
        }
        want = std::min(n, m_burst - sinceIdle);
      }
      const ssize_t got = recv(fd, buf, want, 0);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<std::size_t>(got);
      sinceIdle += static_cast<std::size_t>(got);
    }
    return true;
  }

  static void SendFrame(int fd, uint8_t type, uint16_t channel, const std::string& payload) {
    std::string f;
    f += static_cast<char>(type);
    f += static_cast<char>(channel >> 8);
    f += static_cast<char>(channel & 0xFF);
    const auto size = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((size >> shift) & 0xFF);
    f += payload;
    f += static_cast<char>(0xCE);
    (void)send(fd, f.data(), f.size(), MSG_NOSIGNAL);
  }

  static std::string Method(uint16_t cls, uint16_t id, const std::string& args) {
    std::string p;
    p += static_cast<char>(cls >> 8);
    p += static_cast<char>(cls & 0xFF);
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id & 0xFF);
    return p + args;
  }

  // connection.close 320 CONNECTION_FORCED, as for an operator's forced close.
  static void SendForcedClose(int fd) {
    const std::string text = "CONNECTION_FORCED - closed by the test";
    SendFrame(fd, 1, 0,
              Method(10, 50, std::string("\x01\x40", 2) + static_cast<char>(text.size()) + text +
                                 std::string("\x00\x00\x00\x00", 4)));
  }

  void Serve(int fd, Reading reading) {
    std::size_t sinceIdle = 0;
    bool paced = false;
    char header[8];
    if (!ReadFull(fd, header, 8, reading, paced, sinceIdle)) return;  // "AMQP\0\0\x09\x01"
    if (reading == Reading::kSilentAtHeader) {
      HoldUntilStopped();
      return;
    }
    // connection.start: 0-9, no server properties, PLAIN, en_US.
    SendFrame(fd, 1, 0,
              Method(10, 10, std::string("\x00\x09\x00\x00\x00\x00", 6) +
                                 std::string("\x00\x00\x00\x05" "PLAIN", 9) +
                                 std::string("\x00\x00\x00\x05" "en_US", 9)));
    std::vector<char> payload;
    bool forced = false;              // kForcedCloseInBody: the close was sent
    std::size_t readSinceForced = 0;  // body bytes read after it
    for (;;) {
      char fh[7];
      if (!ReadFull(fd, fh, 7, reading, paced, sinceIdle)) return;
      const uint8_t type = static_cast<uint8_t>(fh[0]);
      const uint16_t channel = static_cast<uint16_t>((static_cast<uint8_t>(fh[1]) << 8) |
                                                     static_cast<uint8_t>(fh[2]));
      uint32_t size = 0;
      for (int i = 3; i < 7; ++i) size = (size << 8) | static_cast<uint8_t>(fh[i]);
      payload.resize(size + 1);  // with the frame end
      if (!ReadFull(fd, payload.data(), payload.size(), reading, paced, sinceIdle)) return;
      if (type == 3) {
        m_bodyBytes += size;
        if (reading == Reading::kForcedCloseInBody) {
          if (!forced) {
            SendForcedClose(fd);
            forced = true;
          } else if ((readSinceForced += size) >= 256 * 1024) {
            Reset(fd);
            return;
          }
        }
        continue;
      }
      if (type != 1 || size < 4) continue;
      const auto u8 = [&](int i) { return static_cast<unsigned>(static_cast<uint8_t>(payload[i])); };
      const unsigned cls = (u8(0) << 8) | u8(1);
      const unsigned id = (u8(2) << 8) | u8(3);
      if (cls == 10 && id == 11) {  // start-ok -> tune: 2047 channels, 131072, no heartbeat
        if (reading == Reading::kSilentAtStartOk) {
          HoldUntilStopped();
          return;
        }
        if (reading == Reading::kSilentAtOpen && m_pause.count() > 0 && !Idle(m_pause)) return;
        SendFrame(fd, 1, 0, Method(10, 30, std::string("\x07\xFF\x00\x02\x00\x00\x00\x00", 8)));
      } else if (cls == 10 && id == 40 && reading == Reading::kSilentAtOpen) {
        HoldUntilStopped();
        return;
      } else if (cls == 10 && id == 40) {  // open -> open-ok
        SendFrame(fd, 1, 0, Method(10, 41, std::string("\x00", 1)));
        ++m_loggedIn;
      } else if (cls == 10 && id == 50) {  // close -> close-ok
        ++m_connectionCloses;
        if (reading == Reading::kFrozenAtClose) {
          HoldUntilStopped();
          return;
        }
        SendFrame(fd, 1, 0, Method(10, 51, ""));
        return;
      } else if (cls == 20 && id == 10 && reading == Reading::kSilentAtChannelOpen) {
        HoldUntilStopped();
        return;
      } else if (cls == 20 && id == 10) {  // channel.open -> open-ok
        SendFrame(fd, 1, channel, Method(20, 11, std::string("\x00\x00\x00\x00", 4)));
        if (reading == Reading::kStopAfterChannelOpen) {
          HoldUntilStopped();
          return;
        }
        paced = true;
        sinceIdle = 0;
      } else if (cls == 10 && id == 51) {  // close-ok of our close: the connection is over
        ++m_connectionCloseOks;
        return;
      } else if (cls == 20 && id == 40 && reading == Reading::kForcedCloseOnce &&
                 !m_forced.exchange(true)) {
        SendForcedClose(fd);
      } else if (cls == 20 && id == 40 && reading == Reading::kResetAfterBody) {
        Reset(fd);
        return;
      } else if (cls == 20 && id == 40) {  // channel.close -> close-ok
        if (m_channelCloseDelay.count() > 0 && !Idle(m_channelCloseDelay)) return;
        ++m_channelCloses;  // before the answer that the client waits for
        SendFrame(fd, 1, channel, Method(20, 41, ""));
      }
    }
  }

  const Reading m_first;
  const Reading m_later;  // every connection after the first
  const std::size_t m_burst;
  const std::chrono::milliseconds m_pause;
  const std::chrono::milliseconds m_channelCloseDelay{0};
  int m_port = 0;                // fixed after construction
  bool m_acceptedBefore = false;  // accepting thread only
  std::atomic<std::size_t> m_bodyBytes{0};
  std::atomic<int> m_channelCloses{0};
  std::atomic<int> m_loggedIn{0};
  std::atomic<int> m_connectionCloses{0};
  std::atomic<int> m_connectionCloseOks{0};
  std::atomic<bool> m_forced{false};  // kForcedCloseOnce: the close was forced
  StandInServer m_server;
};

}  // namespace mqtest
