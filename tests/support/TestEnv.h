// Test environment: the secrets of the local MariaDB and RabbitMQ that
// scripts/setup.sh made, and a scratch directory that a test can work in.
#pragma once

#include <string>

namespace testenv {

// From $DEVSTATD_SECRETS or /var/lib/devstatd-dev/secrets.env. Empty when
// the file has no such key.
std::string Secret(const std::string& key);
inline std::string DbPassword() { return Secret("DB_PASSWORD"); }
inline std::string MqUser() { return Secret("MQ_USER"); }
inline std::string MqPassword() { return Secret("MQ_PASSWORD"); }

// A fresh directory under /tmp, removed with its content on destruction.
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

}  // namespace testenv
