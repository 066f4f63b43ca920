// Notify2MqManager: publishes event messages to the broker away from the
// caller's thread, on 4 worker threads, through pooled broker connections.
//
// One manager lives in XCommon::SingletonHolder<Notify2MqManager>: main
// creates it, calls Init() then Start(), and the holder destroys it at exit.
// Push() may then be called from any thread; it only queues a publish task
// and never reports a failure. A task publishes the text to the configured
// exchange with the configured routing key, with up to 5 attempts; a message
// that cannot be published after that is logged at level E and dropped.
//
// Stop (the destructor) is bounded. Queued messages are still published
// while the broker takes them, but from the stop on a failed attempt is not
// retried, and no attempt (so no connect or log-in) starts once the latest
// attempt of any worker has failed: every message left is dropped with the
// fatal record. Only attempts that fail after the stop began count for
// this: failures from before it (a broker that was down and has come back)
// drop nothing. With a broker that stopped answering, the stop therefore
// ends when the attempts under way hit the client's time-outs (a log-in
// CRabbitmqClient::kConnectTimeoutSec + kRpcTimeoutSec, a publish
// kRpcTimeoutSec per reply and kWriteTimeoutSec without progress on a
// write), whatever is queued; the workers meet them side by side, since a
// new connection logs in outside the pool's lock. The idle connections are
// then closed side by side, each on a thread of its own joined before the
// destructor returns, so all of them together wait at most about
// kRpcTimeoutSec for the broker, however many there are.
//
// No lock of its own: only Init() writes the settings and the pool pointer,
// before any task can read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mq/LMsg.h"
#include "mq/MqConnection.h"
#include "toolkit/ResourcePool.h"
#include "toolkit/ThreadPool.h"

class Notify2MqManager {
 public:
  // Starts the 4 worker threads; settings empty, no connection pool yet.
  Notify2MqManager();
  // Main thread (the holder, at exit). Begins the stop, lets the workers
  // finish or drop the queued tasks as said above and joins them, then
  // closes the idle connections side by side and releases the pool, then
  // frees the settings.
  ~Notify2MqManager();
  Notify2MqManager(const Notify2MqManager&) = delete;
  Notify2MqManager& operator=(const Notify2MqManager&) = delete;

  // Main thread, once, before Push. Reads the "MQ" settings of ./config.ini,
  // builds the connection pool and opens one connection that waits idle in
  // it. Returns 1, also when the broker cannot be reached.
  int Init();
  // Starts the worker pool; its threads already run, so this adds none.
  void Start();
  // Does nothing.
  void Stop();

  // Any thread. Queues the publish of a face-snapshot message; ignores an
  // empty pointer and every other message. Called on a worker thread, the
  // publish runs at once on that thread.
  void Push(std::shared_ptr<XCommon::LMsg> msg);
  // Queues the publish task of `msg` (not empty).
  void HandleMsg(std::shared_ptr<MsgFaceSnaper> msg);
  // Worker thread. Publishes `msg` with up to 5 attempts, each on a pooled
  // connection; a connection whose attempt failed, or that is no longer
  // Usable() after it, is closed, not reused.
  // Once the stop has begun, see above: no retry, and no attempt after a
  // failed one.
  void SendMsg2Mq(const std::string& msg);

 private:
  // The stop's step between joining the workers and releasing the pool.
  void CloseIdleConnections();

  // written by Init() only, before any task runs
  std::string m_strHost;
  std::int16_t m_iPort = 0;
  std::string m_strUser;
  std::string m_strPasswd;  // never printed or logged
  std::string m_strQueue;
  std::string m_strRoutekey;
  std::string m_strExchange;
  // set once by the destructor, read by the workers
  std::atomic<bool> m_bStopping{false};
  // outcome of the latest attempt of any worker that ended after the stop
  // began (false until one has); written and read by workers
  std::atomic<bool> m_bLastAttemptFailed{false};
  // fixed after construction
  toolkit::ThreadPool m_threadPool;
  // written by Init() only
  std::shared_ptr<toolkit::ResourcePool<MqConnection>> m_connPool;
};
