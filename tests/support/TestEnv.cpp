#include "support/TestEnv.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace testenv {

std::string Secret(const std::string& key) {
  const char* env = std::getenv("DEVSTATD_SECRETS");
  std::ifstream in(env != nullptr ? env : "/var/lib/devstatd-dev/secrets.env");
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

TempDir::TempDir() {
  char pattern[] = "/tmp/devstatd-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream out(m_path + "/" + name, std::ios::binary | std::ios::trunc);
  out << content;
}

ScopedCwd::ScopedCwd(const std::string& dir) : m_previous(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(m_previous, ec);
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

}  // namespace testenv
