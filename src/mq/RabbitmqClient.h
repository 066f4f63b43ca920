// CRabbitmqClient: one AMQP 0-9-1 connection to a RabbitMQ broker (rabbitmq-c).
// It connects and logs in, publishes messages, declares exchanges and queues,
// binds, unbinds and deletes queues and takes messages from a queue.
//
// Thread safety: none. One client is used by one thread at a time; two clients
// never share a connection state. Publish alone runs a watcher thread of its
// own for the length of the call (see kWriteTimeoutSec); it is joined before
// Publish returns, reads only the socket's counters and may shut the socket
// down, and touches no other state of the client.
//
// Results: every operation returns 0 on success, otherwise the negated number
// of the step that failed (-1 for the first step). Failures are written to
// standard error, never to standard output; no line ever shows the password.
// Nothing is retried and nothing is thrown.
//
// Ownership: the client owns its connection state (m_pConn); the socket object
// belongs to that state and is released with it. Every operation runs on
// channel 1, opens it at its start and closes it before it returns.
#pragma once

#include <amqp.h>
#include <sys/time.h>

#include <string>
#include <vector>

class CRabbitmqClient {
 public:
  // Time-outs that keep a silent or blocked broker from holding the caller:
  // the TCP connect waits at most kConnectTimeoutSec (looking up a host name
  // before it is bounded only by the system resolver's own settings); the
  // log-in has one deadline of kRpcTimeoutSec for all its steps together,
  // from the protocol header to the answer to connection.open, so a broker
  // that answers slowly and then stalls gains no time; every other
  // request/reply exchange (channel open, declarations, connection close,
  // and the channel closes of every operation but Publish) waits at most
  // kRpcTimeoutSec each, counted from the request. A time-out fails the
  // step that hit it, and the library closes the socket, so later steps
  // fail at once.
  //
  // Publish is bounded by time without progress, not by the message's
  // length: from the write of the message until the broker has answered the
  // channel close that follows it, the connection is given up (its socket
  // shut down) once the broker's side has, for kWriteTimeoutSec, neither
  // acknowledged a byte nor opened its receive window further, as the kernel
  // reports them (TCP_INFO), looked at every 100 ms. A broker that stops
  // reading (for instance under a memory alarm) or a frozen one gives -3
  // after about kWriteTimeoutSec, and every later step of the connection
  // fails at once. A slow link keeps the acknowledgements flowing and is not
  // cut (a 210 KB message over a 64 kbit/s link, about 28 s, arrives whole).
  // A peer that is slow at reading its socket is another matter: its kernel
  // opens the window again only once a large share of the receive buffer
  // has been read (about 128 KB with the default buffers), and until then
  // neither counter moves. With default socket buffers, a reader of 14 KB/s
  // or faster was never cut, one of 12 KB/s or slower always (measured on
  // loopback and over a veth link, see bench/slow_reader_measure.cpp); such
  // a publish gives -3 and the message is lost. RabbitMQ reads its sockets
  // as fast as it can unless it blocks publishers, so only a slow relay or
  // stand-in reads like that.
  // Where the kernel cannot report the progress (or no watcher thread can
  // be had), the kernel's own bound stands in: TCP_USER_TIMEOUT of
  // kWriteTimeoutSec on the socket, which gives the connection up once sent
  // bytes stay unacknowledged or the window stays shut that long (it cuts
  // slow readers as well), and the close keeps its kRpcTimeoutSec. Where
  // even that cannot be set, a line says that the write has no bound of its
  // own.
  static constexpr int kConnectTimeoutSec = 5;
  static constexpr int kRpcTimeoutSec = 10;
  static constexpr int kWriteTimeoutSec = 10;

  // Broker parameters of every login.
  static constexpr const char* kVhost = "/";
  static constexpr int kFrameMax = 131072;

  // A client without connection (m_pConn null, channel 1).
  CRabbitmqClient();
  // Disconnects a connection that is still set. A state whose close failed is
  // released here all the same, with its socket.
  ~CRabbitmqClient();

  CRabbitmqClient(const CRabbitmqClient&) = delete;
  CRabbitmqClient& operator=(const CRabbitmqClient&) = delete;

  // Stores the four values, makes the connection state and its TCP socket,
  // opens the socket and logs in (vhost "/", SASL PLAIN, frame size 131072, no
  // heartbeat). Returns 0, -1 (no state), -2 (no socket), -3 (socket not
  // opened) or -4 (login refused or failed). On -2 to -4 the state stays set
  // (half-built) until Disconnect or the destructor. A state left from an
  // earlier Connect is disconnected and released first.
  int Connect(const std::string& strHostname, int iPort, const std::string& strUser,
              const std::string& strPasswd);

  // Closes the connection (reply code 200) and destroys the state. Returns 0
  // (also when there is no connection, silently), -1 when the close failed
  // (the state stays set) or -2 when the destroy reported an error (the state
  // is gone all the same).
  int Disconnect();

  // Declares a non-durable, not auto-deleted, not internal exchange of the
  // given type. 0 or -1.
  int ExchangeDeclare(const std::string& strExchange, const std::string& strType);
  // Declares a non-durable, shared, auto-deleted queue. 0 or -1.
  int QueueDeclare(const std::string& strQueueName);
  // Binds / unbinds the queue to / from the exchange with the routing key. 0 or -1.
  int QueueBind(const std::string& strQueueName, const std::string& strExchange,
                const std::string& strBindKey);
  int QueueUnbind(const std::string& strQueueName, const std::string& strExchange,
                  const std::string& strBindKey);
  // Deletes the queue; with iIfUnused non-zero only when it has no consumer.
  // 0, -1 (no connection), -2 (channel not opened) or -3 (refused).
  int QueueDelete(const std::string& strQueueName, int iIfUnused);

  // Publishes strMessage (all its bytes, NUL bytes included, no properties) to
  // the exchange with the routing key (each cut at its first NUL byte) and
  // closes the channel; the broker answers the close once it has read the
  // whole message. 0, -1 (no connection), -2 (channel not opened) or -3
  // (the write failed, or the close got no answer of the channel's: the
  // connection was reset, closed, timed out or given up for want of
  // progress, or the broker closed the whole connection, e.g. an operator's
  // forced close or a broker shutting down; the message was most likely
  // lost). The broker's reply code and text, or the library's error, follow
  // the failure line. A channel.close of the broker's own in answer (e.g.
  // the exchange does not exist) still gives 0: the broker read the message.
  // After -3 the connection is given up: its socket is shut down, Usable()
  // is false and later operations fail at once. A connection that the
  // progress watch shut down just as the broker's answer came in is given up
  // too, though the result is 0: check Usable() before reusing the client.
  int Publish(const std::string& strMessage, const std::string& strExchange,
              const std::string& strRoutekey);

  // Takes up to iGetNum messages from the queue, acknowledging each, and
  // appends their bodies to vecMessages (not cleared first). timeout bounds
  // each single wait (null waits without limit). Returns 0 when it took all
  // it wanted or at least one before a wait failed; -1 (no connection), -2
  // (channel not opened), -3 (consume refused), -4 (ack failed), or the
  // negated reply type of a failed first wait (-2 on a time-out).
  int Consumer(const std::string& strQueueName, std::vector<std::string>& vecMessages,
               int iGetNum = 1, struct timeval* timeout = nullptr);

  // True from a successful Connect until the connection is closed or given
  // up (its socket shut down by Publish, or the broker closed it during an
  // operation). A connection that fails while idle shows only at its next
  // operation.
  bool Usable() const;

  // Looks at the socket of an idle connection without waiting. True when the
  // broker has sent something or the socket has ended (end of stream,
  // reset, error): with no channel open and no heartbeat, an idle
  // connection receives nothing else, so the broker closed it (a
  // connection.close, a restart, an operator's forced close) and it should
  // be given up unused. False without a socket, and for a peer that is
  // silent, frozen or silently gone. Changes nothing.
  bool PeerClosed() const;

  // Test seam, null in the daemon: when set, Publish calls it on its own
  // thread once the reply to its channel close has been read, before it
  // stops watching progress, so that a test can hold that moment open (the
  // watch may still give the connection up then). Set it only while no
  // Publish runs.
  static void (*s_pfnAfterCloseReply)();

  // Writes at most one line to standard error for a reply that is not normal,
  // starting with strContext. Returns 0 for a normal reply, -1 otherwise.
  // Reads no state of any client.
  static int ErrorMsg(amqp_rpc_reply_t x, const char* strContext);

 private:
  // Sets the reply time-out of the connection's requests (kRpcTimeoutSec).
  void SetRpcTimeout();
  // Shuts the connection's socket down (when it still has one), so that
  // every later operation fails at once; Usable() is false from then on.
  void GiveUp();
  // True when the state has a socket to talk through (Connect passed step 3).
  bool HasSocket() const;
  // Step 1 of every channel operation: true when there is a connection;
  // otherwise writes strNullLine (when not null) to standard error.
  bool HasConnection(const char* strNullLine) const;
  // Steps 1 and 2 of Publish, QueueDelete and Consumer: checks the connection
  // (-1, writing strNullLine) and opens channel m_iChannel (-2 when the open
  // fails, reported as "open channel", or when the state has no socket; the
  // channel is closed again). 0 leaves the channel open.
  int OpenChannel(const char* strNullLine);
  // Reports `reply` under strContext (ErrorMsg). When it is not normal, closes
  // the channel (see CloseChannel) and returns true.
  bool ChannelFailed(const amqp_rpc_reply_t& reply, const char* strContext);
  // Closes channel m_iChannel with 200 and returns the close's reply (normal
  // when `failed` already is the broker's channel.close or connection.close,
  // the library exception reply without a socket). A channel.close of the
  // broker's own is answered with close-ok so that the channel can be opened
  // again; when `failed` (the reply that made the operation fail) is one,
  // only close-ok is sent. A connection.close of the broker's own, in
  // `failed` or in the reply, is answered with its close-ok and the
  // connection given up. Frames left over from the closed channel are
  // dropped. Only Publish looks at the reply.
  amqp_rpc_reply_t CloseChannel(const amqp_rpc_reply_t* failed = nullptr);
  // Opens channel m_iChannel, runs `method` with it and returns the last
  // reply of the connection; without a socket, only the library exception
  // reply (no call reaches the library).
  template <typename Method>
  amqp_rpc_reply_t ChannelRpc(Method method);
  // Runs the shared declare/bind/unbind pattern around one broker method.
  template <typename Method>
  int SimpleChannelRpc(const char* strNullLine, const char* strContext, Method method);
  // Releases the state and its socket without talking to the broker.
  void DestroyState();
  // Disconnects a state that is still set (silent when there is none) and
  // releases it even when its close failed.
  void ReleaseConnection();

  std::string m_strHost;
  int m_iPort;
  std::string m_strUser;
  std::string m_strPasswd;  // never printed
  int m_iChannel;
  amqp_socket_t* m_pSock;  // belongs to m_pConn
  amqp_connection_state_t m_pConn;  // null: no connection
  bool m_bUsable;  // see Usable()
};
