// CRabbitmqClient: one AMQP 0-9-1 connection to a RabbitMQ broker (rabbitmq-c).
// It connects and logs in, publishes messages, declares exchanges and queues,
// binds, unbinds and deletes queues and takes messages from a queue.
//
// Thread safety: none. One client is used by one thread at a time; two clients
// never share a connection state. The client starts no thread.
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
  // the TCP connect waits at most kConnectTimeoutSec; the login handshake and
  // every request/reply exchange (channel open/close, declarations, connection
  // close) wait at most kRpcTimeoutSec each. A time-out fails the step that hit
  // it, and the library closes the socket, so later steps fail at once.
  //
  // Writes are bounded by time without progress, not by their length: once
  // bytes sent to the broker stay unacknowledged, or its receive window stays
  // shut (a broker that stopped reading, e.g. under a memory alarm), for
  // kWriteTimeoutSec, the kernel gives the connection up (TCP_USER_TIMEOUT on
  // the socket; with a shut window this needs Linux 5.11 or later). Every
  // acknowledgement of new bytes or opening of the window starts the time
  // anew, so a slow transfer that keeps moving is never cut. The write fails,
  // and so does every later step of the connection.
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
  // the exchange with the routing key (each cut at its first NUL byte), and
  // waits until the last byte has left the socket (the broker's window took
  // it) before it closes the channel. 0, -1 (no connection), -2 (channel not
  // opened) or -3 (publish failed, also when the write time-out gave the
  // connection up before the broker took the whole message, which is then
  // lost).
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

  // Writes at most one line to standard error for a reply that is not normal,
  // starting with strContext. Returns 0 for a normal reply, -1 otherwise.
  // Reads no state of any client.
  static int ErrorMsg(amqp_rpc_reply_t x, const char* strContext);

 private:
  // Sets the write time-out on the open socket; false when the system refused.
  bool BoundWrites();
  // Waits until every byte written so far has left the socket; false when
  // the connection was given up or closed first (the write time-out bounds
  // the wait).
  bool WaitSent();
  // Longest pause between two looks of WaitSent at the send queue.
  static constexpr int kSentPollMs = 20;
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
  // Closes channel m_iChannel with 200. The reply is not examined, except
  // that a channel.close of the broker's own is answered with close-ok so
  // that the channel can be opened again. When `failed` (the reply that made
  // the operation fail) already is the broker's channel.close, only close-ok
  // is sent. Frames left over from the closed channel are dropped.
  void CloseChannel(const amqp_rpc_reply_t* failed = nullptr);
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
};
