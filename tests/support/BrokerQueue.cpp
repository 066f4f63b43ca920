/*
 * Gives tests their own view of what is published to an exchange. `OpenBrokerChannel` logs in and
 * opens channel 1. `Reopen` declares a fresh server-named queue on that connection and binds it.
 * `Get` then pulls messages one at a time with basic.get until enough have come, the wait runs
 * out, or a reply fails. `m_ready` decides whether `Get` tries at all and whether `Close` does the
 * close handshake before destroying the connection.
 */
#include "support/BrokerQueue.h"

#include <amqp_tcp_socket.h>

#include "support/TestEnv.h"
#include "support/Wait.h"

namespace testenv {

amqp_connection_state_t OpenBrokerChannel() {
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return nullptr;
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  // The `&&` chain stops at the first failing step: socket, TCP open, login, channel open, then
  // the channel's RPC reply.
  const bool open =
      sock != nullptr && amqp_socket_open(sock, kBrokerHost, kBrokerPort) == AMQP_STATUS_OK &&
      amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, MqUser().c_str(),
                 MqPassword().c_str())
              .reply_type == AMQP_RESPONSE_NORMAL &&
      amqp_channel_open(conn, 1) != nullptr &&
      amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL;
  if (!open) {
    amqp_destroy_connection(conn);
    return nullptr;
  }
  return conn;
}

BrokerQueue::BrokerQueue(std::string exchange, std::string routekey)
    : m_exchange(std::move(exchange)), m_routekey(std::move(routekey)) {
  Reopen();
}

BrokerQueue::~BrokerQueue() { Close(); }

void BrokerQueue::Close() {
  if (m_conn == nullptr) return;
  // The close handshake is sent only on a connection that got as far as a bound queue; otherwise
  // it is just destroyed.
  if (m_ready) amqp_connection_close(m_conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(m_conn);
  m_conn = nullptr;
  m_ready = false;
}

bool BrokerQueue::Reopen() {
  // Closing first means a failed reopen leaves `m_ready` false, so `Get` returns nothing instead
  // of using the old connection.
  Close();
  m_conn = OpenBrokerChannel();
  if (m_conn == nullptr) return false;
  // An empty name lets the broker choose one; exclusive and auto-delete tie the queue to this
  // connection.
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(m_conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (ok == nullptr) return false;
  // The name is copied out of the reply, and it is what both the bind and every later basic.get
  // use.
  m_queue.assign(static_cast<const char*>(ok->queue.bytes), ok->queue.len);
  amqp_queue_bind(m_conn, 1, amqp_cstring_bytes(m_queue.c_str()),
                  amqp_cstring_bytes(m_exchange.c_str()), amqp_cstring_bytes(m_routekey.c_str()),
                  amqp_empty_table);
  // The bind's own result is not checked; the RPC reply read here is what decides `m_ready`.
  m_ready = amqp_get_rpc_reply(m_conn).reply_type == AMQP_RESPONSE_NORMAL;
  return m_ready;
}

std::vector<std::string> BrokerQueue::Get(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> bodies;
  // With no bound queue, the predicate's loop does not run and it returns true at once, so `Get`
  // gives back an empty list.
  bool failed = !m_ready;
  // Each look takes what the queue holds; an empty queue is looked at again
  // after a pause, a failed reply ends the wait.
  WaitUntil(
      [&] {
        while (!failed && bodies.size() < count) {
          amqp_rpc_reply_t reply =
              amqp_basic_get(m_conn, 1, amqp_cstring_bytes(m_queue.c_str()), 1);
          if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            failed = true;
          } else if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) {
            return false;
          } else {
            amqp_message_t message;
            if (amqp_read_message(m_conn, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
              failed = true;
            } else {
              bodies.emplace_back(static_cast<const char*>(message.body.bytes), message.body.len);
              amqp_destroy_message(&message);
              // Buffers are released after every message, so a long `Get` does not keep earlier
              // frames in memory.
              amqp_maybe_release_buffers(m_conn);
            }
          }
        }
        // Reached once `count` bodies are in hand or a reply failed. With `count` 1 and a queue
        // that stays empty, `Get` returns an empty list when `timeout` ends.
        return true;
      },
      timeout, std::chrono::milliseconds(20));
  return bodies;
}

}  // namespace testenv
