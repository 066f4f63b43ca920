// A program that embeds the notification manager and ends, as a forked
// child of the test process (the manager's workers and its exit-time
// destruction belong to the child alone): what it publishes and how long its
// stop takes, as a program's main would see them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/SingletonHolder.h"
#include "mq/Notify2MqManager.h"
#include "support/TestEnv.h"
#include "support/Wait.h"
#include "toolkit/Logger.h"

namespace notifytest {

// Writes every record of the manager to a pipe as "<level> <line> <text>".
class PipeChannel : public toolkit::LogChannel {
 public:
  explicit PipeChannel(int fd) : m_fd(fd) {}
  void write(const toolkit::LogContext& ctx) override {
    const std::string line =
        std::to_string(static_cast<int>(ctx.level)) + " " + std::to_string(ctx.line) + " " + ctx.message + "\n";
    (void)!::write(m_fd, line.data(), line.size());
  }

 private:
  int m_fd;
};

// Reads what the other end writes until it closes.
inline std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A program that embeds the manager, as a forked child of this process. It
// is forked by the constructor, while this process still has one thread (and
// has never made a manager of its own), and waits; Start() lets it run in a
// directory of its own whose config.ini is `config`: it runs `prepare` (when
// not null), inits and starts the manager and pushes
// `events` events ("ev<i>"). Stop() lets it push late events ("late<i>") and
// end with std::exit at once, so that the holder destroys the manager, and
// measures how long that took. Its records come back through a pipe, one per
// line as "<level> <line> <text>"; its standard output goes to a file, line
// by line. The destructor kills a child that is still there.
class ManagerChild {
 public:
  ManagerChild(const std::string& config, int events, void (*prepare)() = nullptr) {
    m_dir.Write("config.ini", config);
    if (pipe(m_start) != 0 || pipe(m_pushed) != 0 || pipe(m_go) != 0 || pipe(m_records) != 0) return;
    m_pid = fork();
    if (m_pid != 0) {
      CloseFd(m_start[0]);
      CloseFd(m_pushed[1]);
      CloseFd(m_go[0]);
      CloseFd(m_records[1]);
      return;
    }
    close(m_start[1]);
    close(m_pushed[0]);
    close(m_go[1]);
    close(m_records[0]);
    char s = 0;
    if (read(m_start[0], &s, 1) != 1 || s != 's') _exit(0);
    if (chdir(m_dir.path().c_str()) != 0) _exit(3);
    if (std::freopen("stdout", "w", stdout) == nullptr) _exit(3);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (prepare != nullptr) prepare();
    toolkit::Logger::Instance().add(std::make_shared<PipeChannel>(m_records[1]));
    Notify2MqManager* manager = XCommon::SingletonHolder<Notify2MqManager>::Instance();
    manager->Init();
    manager->Start();
    for (int i = 0; i < events; ++i) manager->Push(std::make_shared<MsgFaceSnaper>("ev" + std::to_string(i)));
    (void)!write(m_pushed[1], "p", 1);
    char late = 0;
    (void)!read(m_go[0], &late, 1);
    for (int i = 0; i < late; ++i) manager->Push(std::make_shared<MsgFaceSnaper>("late" + std::to_string(i)));
    std::exit(0);  // the holder destroys the manager at exit
  }

  ~ManagerChild() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    for (int* fds : {m_start, m_pushed, m_go, m_records}) {
      CloseFd(fds[0]);
      CloseFd(fds[1]);
    }
  }

  ManagerChild(const ManagerChild&) = delete;
  ManagerChild& operator=(const ManagerChild&) = delete;

  bool forked() const { return m_pid > 0; }

  // `run` false tells the child to end at once. Otherwise waits until the
  // child has pushed its events; false when it did not get that far.
  bool Start(bool run) {
    (void)!write(m_start[1], run ? "s" : "x", 1);
    CloseFd(m_start[1]);
    char c;
    return run && read(m_pushed[0], &c, 1) == 1;
  }

  // Lets the child push `lateEvents` more events and end at once, and waits
  // up to `limit` for it (killing it then).
  struct Stopped {
    bool ended = false;
    int status = 0;
    double seconds = 0;
  };
  Stopped Stop(std::chrono::seconds limit, int lateEvents = 0) {
    Stopped out;
    const auto stop = std::chrono::steady_clock::now();
    const char late = static_cast<char>(lateEvents);
    (void)!write(m_go[1], &late, 1);
    CloseFd(m_go[1]);
    out.ended = testenv::WaitUntil([&] { return waitpid(m_pid, &out.status, WNOHANG) == m_pid; },
                                   limit, std::chrono::milliseconds(20));
    out.seconds = testenv::SecondsSince(stop);
    if (!out.ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &out.status, 0);
    }
    m_reaped = true;
    std::printf("stop took %.1f s\n", out.seconds);
    return out;
  }

  // The child's records; once it has ended.
  std::string Records() { return ReadAll(m_records[0]); }

  // What the child has written to its standard output so far.
  std::string Stdout() const {
    std::ifstream in(m_dir.path() + "/stdout");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  static void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  testenv::TempDir m_dir;
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_start[2] = {-1, -1};
  int m_pushed[2] = {-1, -1};
  int m_go[2] = {-1, -1};
  int m_records[2] = {-1, -1};
};

}  // namespace notifytest
