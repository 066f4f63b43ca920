// Fixture of the notification-manager tests: the process's one manager
// (XCommon::SingletonHolder), initialised in a scratch working directory
// whose ./config.ini points at the local broker, exchange amq.topic and a
// routing key of the test's own; a log channel that sees its records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "MqConnection_testutil.h"
#include "mq/Notify2MqManager.h"
#include "base/SingletonHolder.h"
#include "support/Gate.h"
#include "support/TestEnv.h"
#include "support/Wait.h"

namespace notifytest {

// The line that each publish attempt prints first.
constexpr const char* kSeparator =
    "---------------------------------################-------------------";

inline Notify2MqManager* Manager() { return XCommon::SingletonHolder<Notify2MqManager>::Instance(); }

class ManagerTest : public testing::Test {
 protected:
  // Writes the config with `password` and runs Init; returns what Init printed.
  std::string InitWith(const std::string& password) {
    m_dir.Write("config.ini", "[MQ]\nIP=127.0.0.1\nUSER=" + testenv::MqUser() + "\nPASS=" +
                                  password + "\nExchange=amq.topic\nRoutekey=" + m_routekey +
                                  "\nQueue=" + m_queue + "\n");
    testenv::ScopedCwd cwd(m_dir.path());
    testing::internal::CaptureStdout();
    m_init_result = Manager()->Init();
    return testing::internal::GetCapturedStdout();
  }

  // Waits until a record whose text starts with `prefix` has been made.
  bool WaitForRecord(const testenv::LogCapture& capture, const std::string& prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return testenv::WaitUntil(
        [&] {
          for (const auto& r : capture.records()) {
            if (r.message.rfind(prefix, 0) == 0) return true;
          }
          return false;
        },
        timeout, std::chrono::milliseconds(20));
  }

  static std::vector<toolkit::LogContext> RecordsStartingWith(const testenv::LogCapture& capture,
                                                              const std::string& prefix) {
    std::vector<toolkit::LogContext> out;
    for (const auto& r : capture.records()) {
      if (r.message.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  static bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  }

  testenv::TempDir m_dir;
  std::string m_routekey = testenv::UniqueName("notify.mgr");
  std::string m_queue = testenv::UniqueName("notify.queue");
  int m_init_result = 0;
};

// A log channel that holds every writer until Open() is called, so that a
// worker can be stopped inside its publish task.
class GateChannel : public toolkit::LogChannel {
 public:
  void write(const toolkit::LogContext& /*ctx*/) override { m_gate.wait(); }
  void Open() { m_gate.release(); }

 private:
  testenv::Gate m_gate;
};

}  // namespace notifytest
