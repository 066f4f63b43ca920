#include "support/TestEnv.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

namespace testenv {

namespace {

// The TempDirs alive, for RequireTestEnv() to remove before it ends the
// process (their destructors do not run then). Made on first use, so that it
// outlives a TempDir of static duration.
struct TempDirRegistry {
  std::mutex mutex;
  std::set<std::string> dirs;
};
TempDirRegistry& LiveTempDirs() {
  static TempDirRegistry registry;
  return registry;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A variable of scripts/testenv.sh, once this process is known to run inside it.
std::string RequiredEnv(const char* name) {
  RequireTestEnv();
  const std::string value = Env(name);
  if (value.empty()) {
    std::fprintf(stderr, "%s is not set inside the test environment\n", name);
    std::exit(2);
  }
  return value;
}

// Whether descriptor `fd` goes to a capture file of gtest (CaptureStdout,
// CaptureStderr).
bool CapturedByGtest(int fd) {
  char target[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::string(target).find("/gtest_captured_stream.") != std::string::npos;
}

// Ends a capture that a test left running, so that its file does not stay
// behind and what follows reaches the terminal; what was captured is passed on.
void EndGtestCaptures() {
  if (CapturedByGtest(1)) std::fputs(testing::internal::GetCapturedStdout().c_str(), stdout);
  if (CapturedByGtest(2)) std::fputs(testing::internal::GetCapturedStderr().c_str(), stderr);
}

int RunQuiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

}  // namespace

void RequireTestEnv() {
  static std::atomic<bool> inside{false};
  if (inside) return;
  const std::string why = WhyOutsideTestEnv();
  if (why.empty()) {
    inside = true;
    return;
  }
  {
    TempDirRegistry& live = LiveTempDirs();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (const std::string& dir : live.dirs) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  EndGtestCaptures();
  std::fprintf(stderr,
               "not inside a run of scripts/testenv.sh (%s): run the tests through scripts/test.sh "
               "or scripts/testenv.sh, which start private database and broker servers\n",
               why.c_str());
  std::exit(2);
}

std::string Secret(const std::string& key) {
  std::ifstream in(RequiredEnv("DEVSTATD_SECRETS"));
  std::string line;
  const std::string prefix = key + "=";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return std::string();
}

std::string BrokerLog() { return RequiredEnv("DEVSTATD_BROKER_LOG"); }

bool StopDatabase() { return RunQuiet(RequiredEnv("DEVSTATD_TESTSERVERS") + " db-stop") == 0; }

bool StartDatabase() { return RunQuiet(RequiredEnv("DEVSTATD_TESTSERVERS") + " db-start") == 0; }

bool BrokerCtl(const std::string& args) {
  RequireTestEnv();  // never the machine's own broker
  return RunQuiet("rabbitmqctl -q " + args) == 0;
}

bool StopBroker() { return BrokerCtl("stop_app"); }

bool StartBroker() {
  BrokerCtl("start_app");  // checks that the run's own broker is the one at hand
  LiftBrokerMemoryAlarm();
  return RunQuiet("timeout 120 rabbitmqctl -q await_startup") == 0;
}

// The watermark that scripts/testenv.sh configures.
bool LiftBrokerMemoryAlarm() { return BrokerCtl("set_vm_memory_high_watermark 0.4"); }

bool RaiseBrokerMemoryAlarm() { return BrokerCtl("set_vm_memory_high_watermark absolute 1"); }

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/devstatd-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
  TempDirRegistry& live = LiveTempDirs();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.dirs.insert(m_path);
}

TempDir::~TempDir() {
  {
    TempDirRegistry& live = LiveTempDirs();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.dirs.erase(m_path);
  }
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

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int OpenFdCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  const int own = dirfd(dir);  // the listing's own descriptor is no open file of the caller
  closedir(dir);
  return own >= 0 ? count - 1 : count;
}

}  // namespace testenv
