// toolkit::Logger: the process-wide log record sink.
//
// Code makes records through LogContextCapturer (or the WarnL / ErrorL
// macros, or WarnAtL / ErrorAtL for a record filed under a given line); the
// logger hands each finished record to every attached channel.
// With no channel attached, a record is built and then dropped: the daemon
// attaches none, tests attach one to see what was logged.
//
// Thread-safe: records may be written, and channels attached or removed,
// from any thread. A channel's write() runs on the thread that made the
// record, one call at a time per logger.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace toolkit {

enum LogLevel { LTrace = 0, LDebug = 1, LInfo = 2, LWarn = 3, LError = 4 };

// The one-letter name of a level: T, D, I, W or E ('?' outside 0..4).
char LogLevelLetter(int level);

// One finished record.
struct LogContext {
  LogLevel level = LTrace;
  std::string file;
  std::string function;
  int line = 0;
  std::string message;
};

// An output for records. Implementations must not log from write().
class LogChannel {
 public:
  virtual ~LogChannel();
  virtual void write(const LogContext& ctx) = 0;
};

class Logger {
 public:
  // The process's logger; lives until the end of the process.
  static Logger& Instance();

  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Attaches a channel; the logger shares ownership until del().
  void add(std::shared_ptr<LogChannel> channel);
  // Detaches a channel; no-op when it is not attached.
  void del(const std::shared_ptr<LogChannel>& channel);
  // Hands the record to every attached channel, in the order of attachment.
  void write(const LogContext& ctx);

 private:
  // guarded by m_mutex
  std::mutex m_mutex;
  std::vector<std::shared_ptr<LogChannel>> m_channels;
};

// Collects one record and hands it to its logger when destroyed, normally at
// the end of the full expression that made it:
//   LogContextCapturer(Logger::Instance(), LWarn, __FILE__, __FUNCTION__, __LINE__) << "x=" << x;
// Not copyable; used on one thread.
class LogContextCapturer {
 public:
  LogContextCapturer(Logger& logger, LogLevel level, const char* file, const char* function,
                     int line);
  ~LogContextCapturer();
  LogContextCapturer(const LogContextCapturer&) = delete;
  LogContextCapturer& operator=(const LogContextCapturer&) = delete;

  template <typename T>
  LogContextCapturer& operator<<(const T& value) {
    m_stream << value;
    return *this;
  }

 private:
  Logger& m_logger;
  LogContext m_ctx;
  std::ostringstream m_stream;
};

}  // namespace toolkit

// A record of the process's logger at `level`, filed under this source file,
// the enclosing function and `line`. For records whose line number readers of
// the log depend on: the number is stated at the call instead of following
// wherever the statement happens to stand.
#define LogAtL(level, line) \
  ::toolkit::LogContextCapturer(::toolkit::Logger::Instance(), (level), __FILE__, __FUNCTION__, \
                                (line))
#define WarnAtL(line) LogAtL(::toolkit::LWarn, line)
#define ErrorAtL(line) LogAtL(::toolkit::LError, line)

// A record filed under the line of the statement that makes it.
#define WarnL WarnAtL(__LINE__)
#define ErrorL ErrorAtL(__LINE__)
