// Notify2MqManager: the event path. A pushed face-snapshot message becomes a
// publish task on the worker pool; the task takes a pooled broker connection
// and publishes the message's text, trying again on a fresh connection when
// an attempt fails.
#include "mq/Notify2MqManager.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "base/Settings.h"
#include "base/SingletonHolder.h"
#include "toolkit/Logger.h"
#include "toolkit/ThreadStart.h"

namespace {

// Workers of the manager's pool, all at the highest priority level.
constexpr int kWorkerThreads = 4;

// Printed before each publish attempt.
constexpr const char* kAttemptSeparator =
    "---------------------------------################-------------------";

// The lines under which the four records of the manager are filed. Readers
// of the log know the records by these numbers, so they are fixed here and
// do not follow the statements that make the records.
constexpr int kConfRecordLine = 85;
constexpr int kMsgRecordLine = 127;
constexpr int kExceptionRecordLine = 150;
constexpr int kFatalRecordLine = 160;

using ConnHandle = toolkit::shared_ptr_imp<MqConnection>;

// Thread entry of a connection's close at the stop: `arg` is a handle of its
// own (new), already marked to quit, so dropping it deletes the connection,
// which disconnects.
void* CloseConnection(void* arg) {
  delete static_cast<ConnHandle*>(arg);
  return nullptr;
}

}  // namespace

// The worker threads start here, before Init; they have no task until Push.
Notify2MqManager::Notify2MqManager()
    : m_threadPool(kWorkerThreads, toolkit::ThreadPool::PRIORITY_HIGHEST, true) {}

// Order matters: queued tasks still need the settings and the connection
// pool, so the workers are drained and joined first (the stop rule is in the
// header; SendMsg2Mq applies it once m_bStopping is set); the idle
// connections are closed next, side by side, and the pool released. The
// settings go last, with the members.
Notify2MqManager::~Notify2MqManager() {
  m_bStopping = true;
  m_threadPool.shutdown();
  m_threadPool.wait();
  CloseIdleConnections();
  m_connPool.reset();
}

// Main thread, in the stop, once the workers are joined: nothing else uses
// the pool any more, and obtainIdle() never makes a connection. Each
// connection is closed on a thread of its own, so that a broker that never
// answers a close holds the stop for one reply time-out, not one per
// connection. The threads are the daemon's kind (SIGINT blocked), which
// std::thread made from the main thread would not be.
//
// A connection whose thread cannot be had (or whose handle cannot be
// allocated) is closed here on this thread; should taking one out fail (an
// exception, logged with the exception record), the rest stay idle and the
// pool's release closes them one after another.
void Notify2MqManager::CloseIdleConnections() {
  if (!m_connPool) return;
  std::vector<pthread_t> closers;
  try {
    for (ConnHandle conn; (conn = m_connPool->obtainIdle());) {
      conn.quit(true);  // deleted, not put back, when the handle goes
      auto own = std::make_unique<ConnHandle>(std::move(conn));
      closers.emplace_back();  // room first, so that a thread once made is always joined
      if (toolkit::CreateThreadBlockingSigint(&closers.back(), &CloseConnection, own.get()) == 0) {
        own.release();  // the thread deletes it
      } else {
        closers.pop_back();  // `own` closes the connection here, on leaving the scope
      }
    }
  } catch (const std::exception& ex) {
    ErrorAtL(kExceptionRecordLine) << "[Excption]: Notify2MqManager " << ex.what();
  }
  for (pthread_t tid : closers) pthread_join(tid, nullptr);
}

// Nothing to stop beyond what the destructor does.
void Notify2MqManager::Stop() {}

// The threads run since construction; start() only tops them up.
void Notify2MqManager::Start() { m_threadPool.start(); }

// Any thread. Only face-snapshot messages are published; everything else is
// dropped silently.
void Notify2MqManager::Push(std::shared_ptr<XCommon::LMsg> msg) {
  if (!msg) return;
  if (msg->m_iKind != kMsgFaceSnaper) return;
  auto face = std::dynamic_pointer_cast<MsgFaceSnaper>(msg);
  if (!face) return;
  HandleMsg(std::move(face));
}

// Reads the broker settings, builds the connection pool from copies of them
// and opens the first connection, which waits idle for the first publish.
//
// The settings are those of the "MQ" section that the status poller reads
// too: IP, USER, PASS, Exchange, Routekey and Queue, with the fixed port.
// A missing file or section gives the defaults and is not reported.
//
// A broker that cannot be reached is reported by the connection's own lines;
// that connection still goes idle, and the first publish on it fails and
// gives it up (see SendMsg2Mq).
//
// Main thread, before Start and before any Push: the workers run already but
// have no task, so nothing reads the members while they are written here.
int Notify2MqManager::Init() {
  std::printf("Notify2MqManager  init\n");

  const BrokerSettings settings = ReadBrokerSettings();
  m_strHost = settings.host;
  m_iPort = settings.port;
  m_strUser = settings.user;
  m_strPasswd = settings.password;
  m_strQueue = settings.queue;
  m_strRoutekey = settings.routekey;
  m_strExchange = settings.exchange;

  // The configuration record; the password shows as "***".
  WarnAtL(kConfRecordLine) << "[Mq conf]: " << m_strHost << " " << m_iPort << " " << m_strUser
                           << " " << kMaskedPassword << " " << m_strExchange << " "
                           << m_strRoutekey << " " << m_strQueue;

  m_connPool = std::make_shared<toolkit::ResourcePool<MqConnection>>(
      m_strHost, m_iPort, m_strUser, m_strPasswd, m_strExchange, m_strRoutekey, m_strQueue);

  // Opens one connection and puts it straight back into the idle list.
  m_connPool->obtain();
  return 1;
}

// Queues the publish task. It runs at once when the caller is itself one of
// the workers. The cancel handle is dropped: a queued publish always runs.
//
// The task holds its own reference to the message, so the message lives
// until the task has run and been destroyed. It reaches the manager through
// the holder rather than a captured pointer: at exit the holder's instance
// stays reachable while the destructor drains this queue, and a task that
// runs later than that finds no manager and drops the message instead of
// touching a destroyed object.
//
// A standard exception that leaves the task (from obtaining a connection,
// say when memory runs out) is caught by the worker, which logs it at level
// E and goes on with its next task; the message is then lost without the
// fatal record.
void Notify2MqManager::HandleMsg(std::shared_ptr<MsgFaceSnaper> msg) {
  m_threadPool.async(
      [msg]() {
        // Worker thread (or the pushing worker itself, when the task ran at
        // once). Every attempt works on this one copy of the text. The
        // message record is the only trace in the log of a publish that
        // succeeds.
        const std::string text = msg->m_strText;
        WarnAtL(kMsgRecordLine) << "[msg] Notify2MqManager: " << text;
        Notify2MqManager* manager = XCommon::SingletonHolder<Notify2MqManager>::Instance();
        if (manager != nullptr) manager->SendMsg2Mq(text);
      },
      true);
}

// Worker thread, with the pool's lock held only inside obtainIdle().
ConnHandle Notify2MqManager::TakeIdleConnection() {
  for (;;) {
    ConnHandle conn = m_connPool->obtainIdle();
    if (!conn || (conn->Usable() && !conn->PeerClosed())) return conn;
    conn.quit(true);  // closed here, on this thread, as the handle goes
  }
}

// Up to iTryCount counted attempts without a pause; the header tells which
// attempts count and the stop rule. An attempt fails when SendMsg throws a
// standard exception or reports a failed publish; its connection is then
// given up (quit) instead of going back to the idle list. An exception
// while a connection is obtained leaves this function; the worker logs it.
// Before Init there is no pool: no attempt, only the fatal record.
void Notify2MqManager::SendMsg2Mq(const std::string& msg) {
  static const int iTryCount = 5;
  bool done = false;
  bool failedSinceStop = false;  // this message's latest counted attempt
  bool needNew = false;          // the last attempt's idle connection was dead
  for (int attempt = 0; !done && attempt < iTryCount && m_connPool;) {
    if (failedSinceStop || m_bLatestAttemptSinceStopFailed) {
      ErrorAtL(kFatalRecordLine) << "[Fatal]: Notify2MqManager dropped at stop, can not notify: "
                                 << msg;
      return;
    }
    ConnHandle conn;
    if (!needNew) conn = TakeIdleConnection();
    const bool fromIdle = static_cast<bool>(conn);
    if (!fromIdle) conn = m_connPool->obtainNew();
    int ret = 0;
    try {
      std::printf("%s\n", kAttemptSeparator);
      done = conn->SendMsg(m_strExchange, m_strRoutekey, msg, &ret);
    } catch (const std::exception& ex) {
      // The exception record, one per failed attempt that threw.
      ErrorAtL(kExceptionRecordLine) << "[Excption]: Notify2MqManager " << ex.what();
    }
    // An idle connection's attempt that failed before the message left (the
    // connection died unseen, or the broker froze) is not counted; the next
    // attempt runs on a new connection, and its outcome counts.
    needNew = !done && fromIdle && (ret == -1 || ret == -2);
    if (!needNew) {
      ++attempt;
      if (m_bStopping) {
        m_bLatestAttemptSinceStopFailed = !done;
        failedSinceStop = !done;
      }
    }
    if (!done || !conn->Usable()) conn.quit(true);
    conn.reset();
  }
  if (done) return;
  // All attempts failed: the fatal record, and the message is dropped.
  // The connections of the failed attempts are closed already, so the idle
  // list holds none that is known to be broken.
  ErrorAtL(kFatalRecordLine) << "[Fatal]: Notify2MqManager do my best, but can not notify: " << msg;
}
