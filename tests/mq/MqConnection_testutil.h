// Helpers of the pooled-connection and notification-manager tests:
//  - this process's TCP connections to the broker, from /proc;
//  - a frozen broker: a loopback listener that accepts and never answers;
//  - the broker's view: its connection list (rabbitmqctl) and the clean
//    closes that its log records from a given point on.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StallingBroker_testutil.h"
#include "support/Wait.h"

#include "support/TestEnv.h"

namespace notifytest {

// Local ports of this process's established TCP connections to the broker.
inline std::set<int> OwnBrokerPorts() {
  std::set<std::string> inodes;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      char target[256];
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string t(target);
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(dir);
  }
  std::set<int> ports;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "01" || inodes.count(inode) == 0) continue;
      const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (remote_port != testenv::kBrokerPort) continue;
      ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// Peer ports of the connections that the broker lists now.
inline std::set<int> BrokerPeerPorts() {
  std::set<int> ports;
  std::istringstream out(testenv::RunCommand("rabbitmqctl -q list_connections peer_port 2>/dev/null"));
  std::string line;
  while (std::getline(out, line)) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      ports.insert(std::atoi(line.c_str()));
    }
  }
  return ports;
}

// The broker log from the moment of construction on: which peer ports it
// saw close their AMQP connection cleanly (connection.close handshake).
class BrokerLogWatch {
 public:
  BrokerLogWatch() {
    std::ifstream in(testenv::BrokerLog(), std::ios::ate);
    m_offset = in ? static_cast<long>(in.tellg()) : -1;
  }
  bool available() const { return m_offset >= 0; }
  // Waits up to `timeout` for the clean-close line of `port`.
  bool SawCleanClose(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    const std::string needle = "(127.0.0.1:" + std::to_string(port) + " -> ";
    return testenv::WaitUntil(
        [&] {
          std::ifstream in(testenv::BrokerLog());
          in.seekg(m_offset);
          std::string line;
          while (std::getline(in, line)) {
            if (line.find("closing AMQP connection") != std::string::npos &&
                line.find(needle) != std::string::npos) {
              return true;
            }
          }
          return false;
        },
        timeout, std::chrono::milliseconds(50));
  }

 private:
  long m_offset = -1;
};

// A broker that has frozen: listens on `addr`:`port` (a loopback address),
// accepts every connection and never reads or answers, so each log-in waits
// out the client's time-out. Counts the connections it accepted. The
// destructor closes them all. Tests use it from one thread; Accepted() may
// be read at any time.
class FrozenBroker {
 public:
  FrozenBroker(const std::string& addr, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    m_ready = m_server.Start(fd, fd >= 0 && mqtest::BindLoopbackAt(fd, addr, port) ? port : 0, 64,
                             [this](int conn) {
                               if (m_server.Keep(conn)) ++m_accepted;
                             }) != 0;
  }
  ~FrozenBroker() { m_server.Stop(); }
  FrozenBroker(const FrozenBroker&) = delete;
  FrozenBroker& operator=(const FrozenBroker&) = delete;

  bool ready() const { return m_ready; }
  int Accepted() const { return m_accepted.load(); }

 private:
  bool m_ready = false;  // fixed after construction
  std::atomic<int> m_accepted{0};
  mqtest::StandInServer m_server;
};

// Lines of `text`.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

inline int CountLines(const std::string& text, const std::string& line) {
  int n = 0;
  for (const auto& l : Lines(text)) n += (l == line);
  return n;
}

}  // namespace notifytest
