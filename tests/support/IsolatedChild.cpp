/*
 * Runs test code in a forked child and adds helpers that change the calling process's network or
 * mount namespace, meant for the `setup` that RunInChild calls in the child. Each helper returns
 * "" on success or a reason, which RunInChild turns into a "SKIP: " report instead of running the
 * body. The child's report comes back through a pipe, and the parent notes any exit that is not a
 * clean 0.
 */
#include "support/IsolatedChild.h"

#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace testenv {

std::string EnterIsolatedNetns(bool ignoreEcho) {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return "if_nameindex failed";
  std::vector<std::string> found;
  // The list ends at the entry whose if_index is 0, and the names are copied before
  // if_freenameindex releases them.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) found.push_back(n->if_name);
  if_freenameindex(names);
  // Anything other than exactly one interface named "lo" becomes a reason to skip.
  if (found != std::vector<std::string>{"lo"}) return "namespace has interfaces besides lo";
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &req) != 0) return "cannot read lo flags";
  // OR-ing IFF_UP into the flags just read leaves the other flags as they were.
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  const bool up = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  close(fd);
  if (!up) return "cannot bring lo up";
  if (ignoreEcho) {
    std::ofstream sysctl("/proc/sys/net/ipv4/icmp_echo_ignore_all");
    sysctl << "1\n";
    sysctl.close();
    // A failed write may only show in the stream state once close() has flushed it.
    if (!sysctl) return "cannot silence the namespace's echo replies";
  }
  return "";
}

std::string BindOver(const std::string& source, const std::string& target) {
  // Marking every mount private, recursively, keeps the bind below from propagating to the
  // parent's mounts.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("no mount namespace: ") + strerror(errno);
  }
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "cannot bind over " + target + ": " + strerror(errno);
  }
  return "";
}

std::string RunInChild(const std::function<std::string()>& setup,
                       const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Flushing before fork keeps buffered stdio output from being written twice, once by each
  // process.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    close(fds[0]);
    std::string report = setup();
    // A non-empty setup answer replaces the body; for example, a setup returning "no net" makes
    // the report "SKIP: no net".
    report = report.empty() ? body() : "SKIP: " + report;
    if (write(fds[1], report.data(), report.size()) < 0) _exit(3);
    std::fflush(nullptr);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  // EOF arrives once the child's write end closes at its exit, and a read interrupted by a signal
  // is retried.
  while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Exit status 3 from a failed write, or a crash, appends this line after whatever the child
  // managed to send.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child ended abnormally\n";
  return report;
}

}  // namespace testenv
