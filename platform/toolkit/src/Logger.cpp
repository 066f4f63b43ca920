#include "toolkit/Logger.h"

#include <algorithm>
#include <utility>

namespace toolkit {

char LogLevelLetter(int level) {
  static const char kLetters[] = {'T', 'D', 'I', 'W', 'E'};
  return (level >= 0 && level <= 4) ? kLetters[level] : '?';
}

LogChannel::~LogChannel() = default;

Logger& Logger::Instance() {
  // Never destroyed: records may still be made while static objects of the
  // process are torn down.
  static Logger* const logger = new Logger();
  return *logger;
}

void Logger::add(std::shared_ptr<LogChannel> channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_channels.push_back(std::move(channel));
}

void Logger::del(const std::shared_ptr<LogChannel>& channel) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_channels.erase(std::remove(m_channels.begin(), m_channels.end(), channel), m_channels.end());
}

void Logger::write(const LogContext& ctx) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const auto& channel : m_channels) channel->write(ctx);
}

LogContextCapturer::LogContextCapturer(Logger& logger, LogLevel level, const char* file,
                                       const char* function, int line)
    : m_logger(logger) {
  m_ctx.level = level;
  m_ctx.file = file != nullptr ? file : "";
  m_ctx.function = function != nullptr ? function : "";
  m_ctx.line = line;
}

LogContextCapturer::~LogContextCapturer() {
  // A record that cannot be built (memory running out) is dropped: logging
  // never ends the process.
  try {
    m_ctx.message = m_stream.str();
    m_logger.write(m_ctx);
  } catch (...) {
  }
}

}  // namespace toolkit
