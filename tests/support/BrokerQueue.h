// BrokerQueue: a test's own view of what the daemon publishes. It declares a
// queue of its own on the local broker, binds it to an exchange with a
// routing key, and takes what arrives, over a connection of its own.
//
// The queue is server-named and exclusive: it goes with the connection. After
// the broker has dropped connections (a restart, close_all_connections),
// Reopen() makes a new one. Not thread-safe.
//
// OpenBrokerChannel: the raw rabbitmq-c login that BrokerQueue uses, for
// tests that need a connection of their own to the broker.
#pragma once

#include <amqp.h>

#include <chrono>
#include <string>
#include <vector>

namespace testenv {

// A connection to the run's broker (127.0.0.1:5672) as the run's user, logged
// in, with channel 1 open. nullptr when any step fails (nothing is left
// open then). The caller owns the connection: amqp_connection_close, then
// amqp_destroy_connection.
amqp_connection_state_t OpenBrokerChannel();

class BrokerQueue {
 public:
  BrokerQueue(std::string exchange, std::string routekey);
  ~BrokerQueue();
  BrokerQueue(const BrokerQueue&) = delete;
  BrokerQueue& operator=(const BrokerQueue&) = delete;

  // True when the queue is declared and bound.
  bool ready() const { return m_ready; }
  // Drops the connection (if any) and declares and binds a new queue.
  bool Reopen();
  // Takes messages until `count` have arrived or `timeout` has passed.
  std::vector<std::string> Get(std::size_t count, std::chrono::milliseconds timeout);

 private:
  void Close();

  const std::string m_exchange;
  const std::string m_routekey;
  amqp_connection_state_t m_conn = nullptr;
  std::string m_queue;
  bool m_ready = false;
};

}  // namespace testenv
