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
// Given up: a connection that the broker closed (its connection.close is
// answered with close-ok), whose socket the library closed (a time-out), or
// whose framing a failure left unknown (a socket error, a write cut short, a
// reply that makes no sense) is given up: its socket is shut down, Usable()
// is false, later operations fail at once without a word to the broker, and
// Disconnect only releases the state. A channel.close of the broker's (a
// refused method or publish) closes the channel alone: the connection stays
// usable.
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
  // the TCP connect waits at most kConnectTimeoutSec (a host name's look-up
  // before it is bounded only by the system resolver); the log-in has one
  // deadline of kRpcTimeoutSec for all its steps together; every other
  // request/reply exchange waits at most kRpcTimeoutSec, counted from the
  // request. Publish is bounded by time without progress instead: from the
  // write of the message until the broker has answered the channel close
  // after it, the connection is given up once the broker's side has, for
  // kWriteTimeoutSec, neither acknowledged a byte nor opened its receive
  // window further, as the kernel reports them (TCP_INFO, looked at every
  // 100 ms). A slow link keeps the acknowledgements flowing and is not cut;
  // a peer that is slow at reading its socket may be (the README gives the
  // figures). Where the kernel cannot report progress, TCP_USER_TIMEOUT of
  // kWriteTimeoutSec stands in; where even that cannot be set, a line says
  // that the write has no bound of its own.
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
  // opened) or -4 (login refused or failed: the connection is given up). On
  // -2 and -3 the state stays set (half-built) until Disconnect or the
  // destructor; later operations go on to the library, which fails them. A
  // state left from an earlier Connect is disconnected and released first.
  int Connect(const std::string& strHostname, int iPort, const std::string& strUser,
              const std::string& strPasswd);

  // Closes the connection (reply code 200) and destroys the state. Returns 0
  // (also, silently, when there is no connection, and when the connection
  // was given up: its state is released without a close on the dead
  // socket), -1 when the close failed (the state stays set; a connection
  // that was up is given up) or -2 when the destroy reported an error (the
  // state is gone all the same).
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
  // closes the channel. 0 when the broker answered that close normally: it
  // has taken the message. -1 (no connection), -2 (channel not opened) or -3:
  // the broker did not confirm it. Either it refused the message with a
  // channel.close in answer (e.g. 404 no such exchange, 403 access refused;
  // the connection stays usable), or the outcome is unknown: the write
  // failed, or the wait ended otherwise (reset, closed, timed out, given up
  // for want of progress, the broker's connection.close; the connection is
  // given up). -3 does not say that the message was lost: a broker that was
  // slow or frozen past the bound may still deliver it, so a caller that
  // publishes again after -3 delivers at least once, possibly twice. The
  // lines: "publish amqp_basic_publish failed", then, under the context
  // "amqp_basic_publish", a line when the progress bound gave up, the
  // library's text for a failed write, and the broker's reply where it sent
  // one. A connection that the progress watch shut down just as the
  // broker's answer came in is given up too, though the result is 0: check
  // Usable() before reusing the client.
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
  // up (see above; any failure but the broker's channel.close gives it up).
  // A connection that fails while idle shows only at its next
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
  // Gives the connection up (see the class comment): Usable() is false
  // from then on. When `why` is a connection.close of the broker's, it is
  // answered with close-ok first, so that the broker lets the socket go. A
  // half-built state (no socket opened) stays as it is.
  void GiveUp(const amqp_rpc_reply_t* why = nullptr);
  // True once a connection that had its socket open was given up.
  bool GivenUp() const;
  // True when the state has a socket to talk through (Connect passed step 3)
  // and it was not given up.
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
  // the channel (see CloseChannel) and returns true: a channel.close of the
  // broker's leaves the connection usable, any other failure gives it up.
  bool ChannelFailed(const amqp_rpc_reply_t& reply, const char* strContext);
  // Closes channel m_iChannel with 200 and returns the close's reply (normal
  // when `failed` already is the broker's channel.close, the library
  // exception reply without a socket). A channel.close of the broker's own
  // is answered with close-ok so that the channel can be opened again; when
  // `failed` (the reply that made the operation fail) is one, only close-ok
  // is sent. A `failed` or a reply that is neither normal nor a channel.close
  // gives the connection up (GiveUp, which answers a connection.close).
  // Frames left over from the closed channel are dropped. Only Publish looks
  // at the reply.
  amqp_rpc_reply_t CloseChannel(const amqp_rpc_reply_t* failed = nullptr);
  // Opens channel m_iChannel, runs `method` with it and returns the last
  // reply of the connection; without a socket, only the library exception
  // reply (no call reaches the library).
  template <typename Method>
  amqp_rpc_reply_t ChannelRpc(Method method);
  // Runs the shared declare/bind/unbind pattern around one broker method.
  template <typename Method>
  int SimpleChannelRpc(const char* strNullLine, const char* strContext, Method method);
  // After a failed write: a connection.close or channel.close of the
  // broker's that had arrived, read without waiting (a few frames at most);
  // a reply of type AMQP_RESPONSE_NONE when there was none.
  amqp_rpc_reply_t ArrivedBrokerClose();
  // Releases the state and its socket without talking to the broker.
  // Returns amqp_destroy_connection's status.
  int DestroyState();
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
  // The socket of m_pConn: not opened (no state, or half-built), open
  // (from Connect's step 4 on; once Connect has returned, open means logged
  // in, so Usable() reads it), or given up.
  enum class Socket { kNotOpened, kOpen, kGivenUp };
  Socket m_eSocket;
};
