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
// Delivery is at least once, possibly twice: an attempt that fails with -3
// (the outcome is unknown; the broker may have taken the message) is made
// again, so the message can arrive twice.
//
// Connections. An idle connection is looked at before use: one that is not
// Usable() or that the broker has closed meanwhile (PeerClosed(): a forced
// close, a broker restart) is closed unused and the next idle one taken, or
// a new one made; this is no attempt. An attempt on a connection taken from
// the idle list that fails before the message left (-1, -2: the channel did
// not open) counts neither as one of the 5 attempts nor for the stop below,
// and is made again at once on a new connection. Every other failed attempt
// closes its connection, and so does one that left the connection no longer
// Usable(); the next attempt takes an idle one or makes a new one.
//
// The stop rule (the destructor), told here only. Queued messages are still
// published while the broker takes them. From the stop on, a counted attempt
// that fails is not retried, and no attempt (so no connect or log-in) starts
// while the latest counted attempt of any worker that ended since the stop
// began has failed: each message left is dropped with the fatal record
// "... dropped at stop ...". Failures that ended before the stop drop
// nothing, so a broker that was down and has come back gets what is queued.
// With a broker that stopped answering, the workers end once their attempts
// under way hit the client's time-outs (a log-in
// CRabbitmqClient::kConnectTimeoutSec + kRpcTimeoutSec, a channel open or a
// reply kRpcTimeoutSec, a write kWriteTimeoutSec without progress): an idle
// connection's channel open, then at most the log-in of the new connection
// that replaces it; new connections log in side by side, outside the pool's
// lock. The idle connections are then closed side by side, each on a thread
// of its own joined before the destructor returns, so that all of them
// together wait at most about kRpcTimeoutSec for the broker.
//
// No lock of its own: only Init() writes the settings and the pool pointer,
// before any task can read them; the two stop flags are atomic.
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
  // Main thread (the holder, at exit). The stop: see above. Joins the
  // workers, then closes the idle connections and releases the pool, then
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
  // connection, as said above.
  void SendMsg2Mq(const std::string& msg);

 private:
  // The stop's step between joining the workers and releasing the pool.
  void CloseIdleConnections();
  // An idle connection that is Usable() and not PeerClosed(), closing those
  // that are not on the way; an empty handle when none is idle.
  toolkit::shared_ptr_imp<MqConnection> TakeIdleConnection();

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
  // whether the latest counted attempt of any worker that ended since the
  // stop began failed (false until one has ended); written and read by
  // the workers
  std::atomic<bool> m_bLatestAttemptSinceStopFailed{false};
  // fixed after construction
  toolkit::ThreadPool m_threadPool;
  // written by Init() only
  std::shared_ptr<toolkit::ResourcePool<MqConnection>> m_connPool;
};
