// Test environment: the private MariaDB and RabbitMQ that scripts/testenv.sh
// starts for a test run (their secrets, the broker's log, a stop and start of
// either server, the broker's memory alarm), a scratch directory that a test can work in, and small
// process helpers (a command's output, elapsed time, open descriptors).
// A call that needs the private servers passes RequireTestEnv() first: it
// ends the process with status 2 and a message when the test runs outside
// scripts/testenv.sh.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace testenv {

// The file that only a run's mounts have (in its private /tmp), holding the
// run's token; the same path as in scripts/testenv.sh.
inline constexpr const char* kRunMarker = "/tmp/.devstatd-testenv";

// Why this process is not inside a run of scripts/testenv.sh, or "" when it
// is: $DEVSTATD_TESTENV_TOKEN must be set and be what `marker` holds, and
// the network namespace must be another than the one that the run left
// ($DEVSTATD_TESTENV_OUTER_NET). An exported $DEVSTATD_SECRETS (which
// operators use) proves nothing. Inline: the benchmarks (bench/bench_env.h)
// check the same without linking the test helpers.
inline std::string WhyOutsideTestEnv(const std::string& marker = kRunMarker) {
  const char* token = std::getenv("DEVSTATD_TESTENV_TOKEN");
  const char* outer = std::getenv("DEVSTATD_TESTENV_OUTER_NET");
  if (token == nullptr || *token == '\0' || outer == nullptr || *outer == '\0') {
    return "DEVSTATD_TESTENV_TOKEN is not set";
  }
  std::ifstream in(marker);
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (held != token) return marker + " does not hold the run's token";
  struct stat net;
  if (stat("/proc/self/ns/net", &net) != 0) return "cannot read /proc/self/ns/net";
  if (std::to_string(net.st_ino) == outer) return "the network namespace is the machine's";
  return "";
}

// Returns when this process runs inside a run of scripts/testenv.sh.
// Otherwise no server of the machine may be reached: it removes every
// TempDir still alive, ends a capture of gtest that a test left running (its
// file would stay behind, the message unseen), prints one line and ends the
// process with status 2.
// Every helper that reaches the private servers calls it first; the answer
// is kept once it was yes. Thread-safe.
void RequireTestEnv();

// From the run's secrets file ($DEVSTATD_SECRETS). Empty when the file has
// no such key.
std::string Secret(const std::string& key);

// Where the run's private broker listens.
inline constexpr const char* kBrokerHost = "127.0.0.1";
inline constexpr int kBrokerPort = 5672;
inline std::string DbPassword() { return Secret("DB_PASSWORD"); }
inline std::string MqUser() { return Secret("MQ_USER"); }
inline std::string MqPassword() { return Secret("MQ_PASSWORD"); }

// The private broker's log file.
std::string BrokerLog();

// Stops or starts the private MariaDB; true once it is down or answers.
bool StopDatabase();
bool StartDatabase();

// The private broker through rabbitmqctl (which the run points at it); what
// rabbitmqctl prints is discarded. Each is true when rabbitmqctl succeeded.
// BrokerCtl runs `rabbitmqctl -q <args>`. StopBroker stops the broker's
// application; StartBroker starts it again, lifts a memory alarm and waits
// (120 s at most) until it has started. RaiseBrokerMemoryAlarm makes the
// broker block publishers; LiftBrokerMemoryAlarm restores the usual watermark.
bool BrokerCtl(const std::string& args);
bool StopBroker();
bool StartBroker();
bool RaiseBrokerMemoryAlarm();
bool LiftBrokerMemoryAlarm();

// A fresh directory under $TMPDIR (or /tmp), removed with its content on
// destruction, or by RequireTestEnv() before it ends the process.
// While ScopedCwd is alive the process works inside it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  // Writes `content` to `name` inside the directory.
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string m_path;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string m_previous;
};

// A name unique to this process and call, for queues, exchanges and rows.
std::string UniqueName(const std::string& prefix);

// Runs `command` with /bin/sh and returns what it wrote to standard output
// (empty when it cannot be started). Standard error is not captured.
std::string RunCommand(const std::string& command);

// Seconds from `start` until now.
double SecondsSince(std::chrono::steady_clock::time_point start);

// Number of file descriptors open in this process now; -1 when
// /proc/self/fd cannot be read.
int OpenFdCount();

}  // namespace testenv
