#include "mq/RabbitmqClient.h"

#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <linux/tcp.h>  // the kernel's tcp_info, with the acknowledged-byte count
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The library's failure `status` as a reply.
amqp_rpc_reply_t LibraryReply(int status) {
  amqp_rpc_reply_t reply{};
  reply.reply_type = AMQP_RESPONSE_LIBRARY_EXCEPTION;
  reply.library_error = status;
  return reply;
}

// The reply the client reports for a state without a socket to talk
// through (never made, or given up): no call reaches the library, which
// would dereference a missing socket or write to a dead one.
amqp_rpc_reply_t NoSocketReply() { return LibraryReply(AMQP_STATUS_SOCKET_CLOSED); }

// A close method of the broker's own: of the channel, or of the whole
// connection.
bool IsServerClose(const amqp_rpc_reply_t& reply, amqp_method_number_t method) {
  return reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == method;
}
bool IsChannelClose(const amqp_rpc_reply_t& reply) {
  return IsServerClose(reply, AMQP_CHANNEL_CLOSE_METHOD);
}
bool IsConnectionClose(const amqp_rpc_reply_t& reply) {
  return IsServerClose(reply, AMQP_CONNECTION_CLOSE_METHOD);
}

// The line of a broker's connection.close or channel.close (strWhat names
// which); a method that was not decoded shows code 0 and an empty message.
template <typename CloseMethod>
void PrintServerClose(const char* strContext, const char* strWhat, const void* decoded) {
  const auto* m = static_cast<const CloseMethod*>(decoded);
  if (m == nullptr) {
    fprintf(stderr, "%s: server %s error %uh, message: \n", strContext, strWhat, 0u);
  } else {
    fprintf(stderr, "%s: server %s error %uh, message: %.*s\n", strContext, strWhat,
            static_cast<unsigned>(m->reply_code), static_cast<int>(m->reply_text.len),
            static_cast<const char*>(m->reply_text.bytes));
  }
}

// What the kernel tells of a connection's progress towards its peer.
struct Progress {
  uint64_t acked = 0;       // bytes the peer has acknowledged, ever
  uint32_t window = 0;      // the peer's receive window as last advertised
  bool windowKnown = false;  // the kernel reports the window
};

// False when the kernel cannot tell: TCP_INFO refused, or too old to carry
// the acknowledged-byte count.
bool ReadProgress(int fd, Progress* p) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return false;
  }
  p->acked = info.tcpi_bytes_acked;
  p->windowKnown = len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  p->window = p->windowKnown ? info.tcpi_snd_wnd : 0;
  return true;
}

// Watches one TCP connection while a publish writes to it and waits for the
// broker's answer, and shuts the socket down once the broker has taken
// nothing for the bound: no new byte acknowledged and its receive window not
// grown (its reading opens the window). The library's blocked write or read
// then fails at once. Time is measured on the steady clock.
//
// It works on a descriptor of its own (a duplicate of the library's), so a
// descriptor that the library closes meanwhile is never touched. Where the
// kernel cannot tell the progress, it does not watch (Watching() is false)
// and never gives the connection up.
//
// Thread rules: made, stopped and destroyed by the publishing thread. Its own
// thread only reads the socket's counters and may shut the socket down; it
// touches no connection state. Stop() ends it (flag under the lock, notify,
// join) and tells whether it shut the socket down; the destructor stops it
// too and closes the duplicate.
class ProgressWatch {
 public:
  ProgressWatch(int fd, int boundSec) : m_bound(boundSec) {
    Progress start;
    if (fd < 0 || !ReadProgress(fd, &start)) {
      return;
    }
    m_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (m_fd < 0) {
      return;
    }
    try {
      m_thread = std::thread([this, start] { Run(start); });
    } catch (const std::system_error&) {
      // No thread to watch with: the library's own outcome decides.
    }
  }

  ~ProgressWatch() {
    Stop();
    if (m_fd >= 0) {
      close(m_fd);
    }
  }

  // Ends the watch; from its return on the socket is no longer shut down by
  // it. True when it did shut the socket down (it decides under its lock,
  // so a reply may still have been read just before or after): the
  // connection is then dead, whatever the library reported.
  bool Stop() {
    if (m_thread.joinable()) {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
      }
      m_wake.notify_one();
      m_thread.join();
    }
    return m_gaveUp;  // written by the joined thread, or never
  }

  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // True when the connection is watched and will be given up on a stall.
  bool Watching() const { return m_thread.joinable(); }

 private:
  // Pause between two looks at the counters: the bound is kept to it.
  static constexpr std::chrono::milliseconds kPeriod{100};

  void Run(Progress last) {
    auto lastMove = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, kPeriod, [this] { return m_stopping; })) {
      Progress now;
      if (!ReadProgress(m_fd, &now)) {
        return;  // the kernel no longer tells: leave it to the library
      }
      const bool moved = now.acked != last.acked || (now.windowKnown && now.window > last.window);
      last = now;
      const auto t = std::chrono::steady_clock::now();
      if (moved) {
        lastMove = t;
      } else if (t - lastMove >= m_bound) {
        shutdown(m_fd, SHUT_RDWR);
        m_gaveUp = true;
        return;
      }
    }
  }

  // Fixed after construction.
  const std::chrono::seconds m_bound;
  int m_fd = -1;  // our duplicate of the connection's descriptor
  std::thread m_thread;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;  // guarded by m_mutex
  bool m_gaveUp = false;    // guarded by m_mutex; read by Stop() after the join
};

// Where the watch cannot measure progress, the kernel's own bound on sent
// bytes left unacknowledged (or a shut window) stands in, so that a broker
// that stops reading cannot hold the write for ever.
void BoundByKernel(int fd, int boundSec) {
  const unsigned int ms = static_cast<unsigned int>(boundSec) * 1000u;
  if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms) != 0) {
    fprintf(stderr,
            "publish: progress cannot be watched and TCP_USER_TIMEOUT cannot be set: "
            "the write has no time bound\n");
  }
}

}  // namespace

void (*CRabbitmqClient::s_pfnAfterCloseReply)() = nullptr;

CRabbitmqClient::CRabbitmqClient()
    : m_iPort(0),
      m_iChannel(1),
      m_pSock(nullptr),
      m_pConn(nullptr),
      m_eSocket(Socket::kNotOpened) {}

CRabbitmqClient::~CRabbitmqClient() { ReleaseConnection(); }

int CRabbitmqClient::Connect(const std::string& strHostname, int iPort,
                             const std::string& strUser, const std::string& strPasswd) {
  ReleaseConnection();

  m_strHost = strHostname;
  m_iPort = iPort;
  m_strUser = strUser;
  m_strPasswd = strPasswd;

  m_pConn = amqp_new_connection();
  if (m_pConn == nullptr) {
    fprintf(stderr, "amqp new connection failed\n");
    return -1;
  }
  SetRpcTimeout();
  struct timeval handshakeTimeout = {kRpcTimeoutSec, 0};
  amqp_set_handshake_timeout(m_pConn, &handshakeTimeout);

  m_pSock = amqp_tcp_socket_new(m_pConn);
  if (m_pSock == nullptr) {
    fprintf(stderr, "amqp tcp new socket failed\n");
    return -2;
  }

  struct timeval connectTimeout = {kConnectTimeoutSec, 0};
  if (amqp_socket_open_noblock(m_pSock, m_strHost.c_str(), m_iPort, &connectTimeout) < 0) {
    fprintf(stderr, "amqp socket open failed\n");
    return -3;
  }
  m_eSocket = Socket::kOpen;

  amqp_rpc_reply_t reply = amqp_login(m_pConn, kVhost, 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN,
                                      m_strUser.c_str(), m_strPasswd.c_str());
  if (ErrorMsg(reply, "Logging in") != 0) {
    // A refusal (the broker's connection.close, answered here) or a failed
    // step: either way nothing more can go through this socket.
    GiveUp(&reply);
    return -4;
  }
  return 0;
}

int CRabbitmqClient::Disconnect() {
  if (m_pConn == nullptr) {
    return 0;
  }
  // A connection that already ended gets no close handshake on its dead
  // socket: its state is only released.
  if (!GivenUp()) {
    amqp_rpc_reply_t reply =
        HasSocket() ? amqp_connection_close(m_pConn, AMQP_REPLY_SUCCESS) : NoSocketReply();
    if (ErrorMsg(reply, "Closing connection") != 0) {
      GiveUp(&reply);
      return -1;
    }
  }
  return DestroyState() < 0 ? -2 : 0;
}

int CRabbitmqClient::Publish(const std::string& strMessage, const std::string& strExchange,
                             const std::string& strRoutekey) {
  const int opened = OpenChannel("publish m_pConn is null, publish failed\n");
  if (opened != 0) {
    return opened;
  }

  // From here until the broker has answered the channel close, the
  // connection is given up once the broker's side has neither acknowledged
  // a byte nor opened its window for kWriteTimeoutSec (see the header).
  const int fd = amqp_get_sockfd(m_pConn);
  ProgressWatch watch(fd, kWriteTimeoutSec);
  if (!watch.Watching()) {
    BoundByKernel(fd, kWriteTimeoutSec);
  }
  amqp_bytes_t body;
  body.len = strMessage.size();
  body.bytes = const_cast<char*>(strMessage.data());
  const int status = amqp_basic_publish(m_pConn, static_cast<amqp_channel_t>(m_iChannel),
                                        amqp_cstring_bytes(strExchange.c_str()),
                                        amqp_cstring_bytes(strRoutekey.c_str()), 0, 0, nullptr,
                                        body);
  // The failure lines: the step's, a line when the watch gave the
  // connection up for want of progress, the library's text for a failed
  // write (writeStatus, 0 for none), then the reply, where one came.
  const auto failed = [](bool noProgress, int writeStatus, const amqp_rpc_reply_t& reply) {
    fprintf(stderr, "publish amqp_basic_publish failed\n");
    if (noProgress) {
      fprintf(stderr, "amqp_basic_publish: no progress for %d s, connection given up\n",
              kWriteTimeoutSec);
    }
    if (writeStatus != 0) {
      fprintf(stderr, "amqp_basic_publish: %s\n", amqp_error_string2(writeStatus));
    }
    if (reply.reply_type != AMQP_RESPONSE_NONE) {
      ErrorMsg(reply, "amqp_basic_publish");
    }
    return -3;
  };
  if (status != 0) {
    // Part of a frame may have left: the framing is unknown, so the
    // connection is given up without a channel close. The broker may have
    // said why (e.g. a connection.close before it let the socket go).
    const bool noProgress = watch.Stop();
    const amqp_rpc_reply_t said = ArrivedBrokerClose();
    const int result = failed(noProgress, status, said);
    GiveUp(&said);
    return result;
  }

  // The broker answers the close only after it has read the whole message
  // queued before it. Its own reply time-out would give up a message that
  // is still moving out, so while the watch can measure progress, it alone
  // bounds the wait (and the answer to a connection.close of the broker's).
  if (watch.Watching()) {
    amqp_set_rpc_timeout(m_pConn, nullptr);
  }
  const amqp_rpc_reply_t closed = CloseChannel();
  SetRpcTimeout();
  if (s_pfnAfterCloseReply != nullptr) {
    s_pfnAfterCloseReply();
  }
  // A socket that the watch shut down is dead, even when the reply came in
  // just before: no later operation may start on it.
  const bool noProgress = watch.Stop();
  if (noProgress) {
    GiveUp();
  }
  // Only the answer to our close says that the broker took the message.
  // Its channel.close instead (an exchange that it lacks, a write that it
  // refuses) says that it did not; the channel alone was closed. Anything
  // else (the broker's connection.close, for an operator's forced close or a
  // broker shutting down; a reset, a close or a time-out of the connection;
  // a reply that makes no sense here) leaves the message's fate unknown, and
  // CloseChannel gave the connection up.
  if (closed.reply_type == AMQP_RESPONSE_NORMAL) {
    return 0;
  }
  return failed(noProgress, 0, closed);
}

amqp_rpc_reply_t CRabbitmqClient::ArrivedBrokerClose() {
  amqp_rpc_reply_t said{};  // AMQP_RESPONSE_NONE
  if (!HasSocket()) {
    return said;
  }
  // Enough for the close behind a few frames that came before it; each
  // look returns at once, at the first frame that has not arrived whole.
  constexpr int kMaxFrames = 8;
  for (int i = 0; i < kMaxFrames; ++i) {
    struct timeval now = {0, 0};
    amqp_frame_t frame;
    if (amqp_simple_wait_frame_noblock(m_pConn, &frame, &now) != AMQP_STATUS_OK) {
      break;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) {
      continue;
    }
    const amqp_method_number_t id = frame.payload.method.id;
    if ((frame.channel == 0 && id == AMQP_CONNECTION_CLOSE_METHOD) ||
        (frame.channel == static_cast<amqp_channel_t>(m_iChannel) &&
         id == AMQP_CHANNEL_CLOSE_METHOD)) {
      said.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      said.reply = frame.payload.method;
      if (id == AMQP_CONNECTION_CLOSE_METHOD) {
        break;  // nothing comes after it
      }
    }
  }
  return said;
}

template <typename Method>
amqp_rpc_reply_t CRabbitmqClient::ChannelRpc(Method method) {
  if (!HasSocket()) {
    return NoSocketReply();
  }
  const auto channel = static_cast<amqp_channel_t>(m_iChannel);
  amqp_channel_open(m_pConn, channel);
  method(channel);
  return amqp_get_rpc_reply(m_pConn);
}

template <typename Method>
int CRabbitmqClient::SimpleChannelRpc(const char* strNullLine, const char* strContext,
                                      Method method) {
  if (!HasConnection(strNullLine)) {
    return -1;
  }
  // The open's own reply is not read: when it fails, the method fails too
  // and its reply is the one reported.
  if (ChannelFailed(ChannelRpc(method), strContext)) {
    return -1;
  }
  CloseChannel();
  return 0;
}

int CRabbitmqClient::ExchangeDeclare(const std::string& strExchange, const std::string& strType) {
  return SimpleChannelRpc(nullptr, "exchange_declare", [&](amqp_channel_t channel) {
    amqp_exchange_declare(m_pConn, channel, amqp_cstring_bytes(strExchange.c_str()),
                          amqp_cstring_bytes(strType.c_str()), 0, 0, 0, 0, amqp_empty_table);
  });
}

int CRabbitmqClient::QueueDeclare(const std::string& strQueueName) {
  return SimpleChannelRpc("QueueDeclare m_pConn is null\n", "queue_declare",
                          [&](amqp_channel_t channel) {
                            amqp_queue_declare(m_pConn, channel,
                                               amqp_cstring_bytes(strQueueName.c_str()), 0, 0, 0,
                                               1, amqp_empty_table);
                          });
}

int CRabbitmqClient::QueueBind(const std::string& strQueueName, const std::string& strExchange,
                               const std::string& strBindKey) {
  return SimpleChannelRpc("QueueBind m_pConn is null\n", "queue_bind", [&](amqp_channel_t channel) {
    amqp_queue_bind(m_pConn, channel, amqp_cstring_bytes(strQueueName.c_str()),
                    amqp_cstring_bytes(strExchange.c_str()), amqp_cstring_bytes(strBindKey.c_str()),
                    amqp_empty_table);
  });
}

int CRabbitmqClient::QueueUnbind(const std::string& strQueueName, const std::string& strExchange,
                                 const std::string& strBindKey) {
  return SimpleChannelRpc(
      "QueueUnbind m_pConn is null\n", "queue_unbind", [&](amqp_channel_t channel) {
        amqp_queue_unbind(m_pConn, channel, amqp_cstring_bytes(strQueueName.c_str()),
                          amqp_cstring_bytes(strExchange.c_str()),
                          amqp_cstring_bytes(strBindKey.c_str()), amqp_empty_table);
      });
}

int CRabbitmqClient::QueueDelete(const std::string& strQueueName, int iIfUnused) {
  const int opened = OpenChannel("QueueDelete m_pConn is null\n");
  if (opened != 0) {
    return opened;
  }
  amqp_queue_delete(m_pConn, static_cast<amqp_channel_t>(m_iChannel),
                    amqp_cstring_bytes(strQueueName.c_str()), iIfUnused != 0 ? 1 : 0, 0);
  if (ChannelFailed(amqp_get_rpc_reply(m_pConn), "delete queue")) {
    return -3;
  }
  CloseChannel();
  return 0;
}

int CRabbitmqClient::Consumer(const std::string& strQueueName,
                              std::vector<std::string>& vecMessages, int iGetNum,
                              struct timeval* timeout) {
  const int opened = OpenChannel("Consumer m_pConn is null, Consumer failed\n");
  if (opened != 0) {
    return opened;
  }
  const auto channel = static_cast<amqp_channel_t>(m_iChannel);

  amqp_basic_qos(m_pConn, channel, 0, static_cast<uint16_t>(iGetNum & 0xFFFF), 0);
  amqp_basic_consume(m_pConn, channel, amqp_cstring_bytes(strQueueName.c_str()), amqp_empty_bytes,
                     0, 0, 0, amqp_empty_table);
  if (ChannelFailed(amqp_get_rpc_reply(m_pConn), "Consuming")) {
    return -3;
  }

  int taken = 0;
  while (iGetNum > 0) {
    amqp_maybe_release_buffers(m_pConn);
    amqp_envelope_t envelope;
    amqp_rpc_reply_t reply = amqp_consume_message(m_pConn, &envelope, timeout, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      fprintf(stderr, "Consumer amqp_channel_close failed\n");
      // The wait's own time-out, or a frame other than a delivery (put
      // back for the close to meet), leaves the connection as it was; any
      // other failure gives it up.
      const bool framingKept = reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                               (reply.library_error == AMQP_STATUS_TIMEOUT ||
                                reply.library_error == AMQP_STATUS_UNEXPECTED_STATE);
      CloseChannel(framingKept ? nullptr : &reply);
      return taken > 0 ? 0 : -static_cast<int>(reply.reply_type);
    }
    vecMessages.emplace_back(static_cast<const char*>(envelope.message.body.bytes),
                             envelope.message.body.len);
    int ack = amqp_basic_ack(m_pConn, channel, envelope.delivery_tag, 1);
    amqp_destroy_envelope(&envelope);
    if (ack != 0) {
      const amqp_rpc_reply_t failed = LibraryReply(ack);
      CloseChannel(&failed);
      return -4;
    }
    --iGetNum;
    ++taken;
    usleep(1);
  }
  CloseChannel();
  return 0;
}

int CRabbitmqClient::ErrorMsg(amqp_rpc_reply_t x, const char* strContext) {
  switch (x.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return 0;
    case AMQP_RESPONSE_NONE:
      fprintf(stderr, "%s: missing RPC reply type!\n", strContext);
      return -1;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      fprintf(stderr, "%s: %s\n", strContext, amqp_error_string2(x.library_error));
      return -1;
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      switch (x.reply.id) {
        case AMQP_CONNECTION_CLOSE_METHOD:
          PrintServerClose<amqp_connection_close_t>(strContext, "connection", x.reply.decoded);
          return -1;
        case AMQP_CHANNEL_CLOSE_METHOD:
          PrintServerClose<amqp_channel_close_t>(strContext, "channel", x.reply.decoded);
          return -1;
        default:
          fprintf(stderr, "%s: unknown server error, method id 0x%08X\n", strContext,
                  static_cast<unsigned>(x.reply.id));
          return -1;
      }
    default:
      return -1;
  }
}

void CRabbitmqClient::SetRpcTimeout() {
  struct timeval rpcTimeout = {kRpcTimeoutSec, 0};
  amqp_set_rpc_timeout(m_pConn, &rpcTimeout);
}

void CRabbitmqClient::GiveUp(const amqp_rpc_reply_t* why) {
  if (m_eSocket != Socket::kOpen) {
    return;  // half-built: nothing to end; given up: already ended
  }
  m_eSocket = Socket::kGivenUp;
  // Nothing is read from the socket any more, so the broker's close is
  // answered now, after which it lets the socket go.
  if (why != nullptr && IsConnectionClose(*why)) {
    amqp_connection_close_ok_t closeOk{};
    amqp_send_method(m_pConn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &closeOk);
  }
  const int fd = amqp_get_sockfd(m_pConn);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
  }
}

bool CRabbitmqClient::GivenUp() const { return m_eSocket == Socket::kGivenUp; }

bool CRabbitmqClient::Usable() const { return m_eSocket == Socket::kOpen; }

bool CRabbitmqClient::PeerClosed() const {
  if (!HasSocket()) {
    return false;
  }
  pollfd watch{};
  watch.fd = amqp_get_sockfd(m_pConn);
  watch.events = POLLIN | POLLRDHUP;
  if (watch.fd < 0 || poll(&watch, 1, 0) != 1) {
    return false;
  }
  return watch.revents != 0;  // data, end of stream, hang-up or error
}

bool CRabbitmqClient::HasSocket() const {
  return m_pConn != nullptr && amqp_get_socket(m_pConn) != nullptr && !GivenUp();
}

bool CRabbitmqClient::HasConnection(const char* strNullLine) const {
  if (m_pConn != nullptr) {
    return true;
  }
  if (strNullLine != nullptr) {
    fprintf(stderr, "%s", strNullLine);
  }
  return false;
}

int CRabbitmqClient::OpenChannel(const char* strNullLine) {
  if (!HasConnection(strNullLine)) {
    return -1;
  }
  // With nothing after the open, the last reply is the open's own.
  return ChannelFailed(ChannelRpc([](amqp_channel_t) {}), "open channel") ? -2 : 0;
}

bool CRabbitmqClient::ChannelFailed(const amqp_rpc_reply_t& reply, const char* strContext) {
  if (ErrorMsg(reply, strContext) == 0) {
    return false;
  }
  CloseChannel(&reply);
  return true;
}

amqp_rpc_reply_t CRabbitmqClient::CloseChannel(const amqp_rpc_reply_t* failed) {
  // Any failure but the broker's channel.close (a library error: a time-out,
  // after which the library has closed the socket, a socket error, a closed
  // connection; the broker's connection.close; a reply that makes no sense
  // here) ends the connection or leaves its framing unknown.
  if (failed != nullptr && !IsChannelClose(*failed)) {
    GiveUp(failed);
  }
  if (!HasSocket()) {
    return NoSocketReply();
  }
  const auto channel = static_cast<amqp_channel_t>(m_iChannel);
  // The broker closes channel 1 itself on a refused method (its channel.close
  // is then the method's reply) or after a publish that it refuses (its
  // channel.close then answers ours). Either way it waits for close-ok:
  // without it a close of ours would go unanswered and the next channel
  // open would cost the whole connection.
  amqp_rpc_reply_t reply{};
  reply.reply_type = AMQP_RESPONSE_NORMAL;
  if (failed == nullptr || !IsChannelClose(*failed)) {
    reply = amqp_channel_close(m_pConn, channel, AMQP_REPLY_SUCCESS);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL && !IsChannelClose(reply)) {
      GiveUp(&reply);
      return reply;
    }
  }
  if (IsChannelClose(failed != nullptr ? *failed : reply)) {
    amqp_channel_close_ok_t closeOk{};
    const int sent = amqp_send_method(m_pConn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
    if (sent != AMQP_STATUS_OK) {
      GiveUp();  // the socket failed under the answer
      return reply;
    }
  }
  // Deliveries that the broker sent ahead before the close are queued in the
  // state; they belong to the closed channel, so drop them.
  while (amqp_frames_enqueued(m_pConn)) {
    amqp_frame_t frame;
    if (amqp_simple_wait_frame(m_pConn, &frame) != AMQP_STATUS_OK) {
      break;
    }
  }
  amqp_maybe_release_buffers(m_pConn);
  return reply;
}

void CRabbitmqClient::ReleaseConnection() {
  if (m_pConn == nullptr) {
    return;
  }
  Disconnect();
  // A close that failed leaves the state set; nothing uses it after this,
  // so it is released here together with its socket.
  if (m_pConn != nullptr) {
    DestroyState();
  }
}

int CRabbitmqClient::DestroyState() {
  const int status = amqp_destroy_connection(m_pConn);
  m_pConn = nullptr;
  m_pSock = nullptr;
  m_eSocket = Socket::kNotOpened;
  return status;
}
