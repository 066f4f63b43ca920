// LogCapture: a log channel for tests that keeps every record reaching the
// toolkit logger while the object lives (attached on construction, detached
// on destruction). Thread-safe: records may arrive from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "toolkit/Logger.h"

namespace testenv {

class LogCapture {
 public:
  LogCapture() : m_channel(std::make_shared<Channel>()) { toolkit::Logger::Instance().add(m_channel); }
  ~LogCapture() { toolkit::Logger::Instance().del(m_channel); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<toolkit::LogContext> records() const {
    std::lock_guard<std::mutex> lock(m_channel->mutex);
    return m_channel->records;
  }

 private:
  struct Channel : toolkit::LogChannel {
    void write(const toolkit::LogContext& ctx) override {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(ctx);
    }
    mutable std::mutex mutex;
    std::vector<toolkit::LogContext> records;
  };
  std::shared_ptr<Channel> m_channel;
};

}  // namespace testenv
