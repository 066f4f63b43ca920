/*
 * Starts the devsim program as a child with its stdout piped back. The constructor reads lines
 * until the ready line, so construction blocks until then or until the child's output ends. The
 * destructor sends SIGTERM and reaps the child.
 */
#include "support/DeviceSimulator.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace testenv {

DeviceSimulator::DeviceSimulator(const std::string& devsimPath,
                                 const std::vector<std::string>& specs) {
  int out[2];
  // If the pipe cannot be made, nothing is started: `m_pid` stays -1 and the destructor has no
  // process to stop.
  if (pipe(out) != 0) return;
  std::vector<std::string> args{devsimPath};
  for (const std::string& s : specs) {
    args.push_back("--device");
    args.push_back(s);
  }
  std::vector<char*> argv;
  // `argv` points into `args`, which stays alive until `execv` has copied it.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  m_pid = fork();
  if (m_pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    // If `execv` fails, the child exits with 127. The parent then reads end of file without the
    // ready line, and `m_ready` stays false.
    _exit(127);
  }
  close(out[1]);
  m_out = fdopen(out[0], "r");
  char line[256];
  while (m_out != nullptr && std::fgets(line, sizeof line, m_out) != nullptr) {
    if (std::strcmp(line, "devsim ready\n") == 0) {
      m_ready = true;
      break;
    }
  }
}

DeviceSimulator::~DeviceSimulator() {
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_out != nullptr) std::fclose(m_out);
}

}  // namespace testenv
