// LinkedHost: a host of the test's own behind a real link: a network
// namespace reached over a veth pair (MTU 1500), whose sending side can be
// slowed to a given rate (tc's token bucket), for publishes over a slow path
// instead of loopback.
//
// Call only inside a run of scripts/testenv.sh (its /run/netns is the run's)
// and from a process that has entered a network namespace of its own
// (testenv::EnterIsolatedNetns): the veth's near end then is the only
// interface beside loopback, so no packet can leave the machine; the
// constructor checks that, and that neither side has a default route,
// before any packet is sent. Not thread-safe; the destructor removes the
// namespace (and with it the pair).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/TestEnv.h"

namespace mqtest {

class LinkedHost {
 public:
  // The host's address (inside the namespace) and ours (the near end).
  static constexpr const char* kHostAddr = "198.18.0.2";
  static constexpr const char* kNearAddr = "198.18.0.1";

  LinkedHost()
      : m_ns("dvl" + std::to_string(getpid())), m_dev("dvl" + std::to_string(getpid()) + "a") {
    const std::string ns = m_ns;
    const std::string dev = m_dev;
    const std::string steps[] = {
        "ip netns add " + ns,
        "ip link add " + dev + " type veth peer name eth0 netns " + ns,
        "ip addr add " + std::string(kNearAddr) + "/30 dev " + dev,
        "ip link set " + dev + " up",
        "ip -n " + ns + " addr add " + std::string(kHostAddr) + "/30 dev eth0",
        "ip -n " + ns + " link set eth0 up",
        "ip -n " + ns + " link set lo up",
    };
    for (const std::string& step : steps) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        m_reason = "cannot make the linked host: `" + step + "` failed";
        return;
      }
    }
    // Before any packet: our side has loopback and our veth only, neither
    // side a default route, and the host is reached over our veth.
    const std::string links = testenv::RunCommand(
        "ip -o link show | awk -F': ' '{print $2}' | cut -d@ -f1 | LC_ALL=C sort | tr '\\n' ' '");
    const std::string expected = dev + " lo ";  // "dvl..." sorts before "lo"
    if (links != expected) {
      m_reason = "interfaces besides loopback and our veth: " + links;
      return;
    }
    if (!testenv::RunCommand("ip route show default").empty() ||
        !testenv::RunCommand("ip -n " + ns + " route show default").empty()) {
      m_reason = "a default route exists";
      return;
    }
    const std::string route = testenv::RunCommand("ip -o route get " + std::string(kHostAddr));
    if (route.find(" dev " + dev + " ") == std::string::npos) {
      m_reason = "the host is not reached over our veth: " + route;
      return;
    }
  }

  ~LinkedHost() {
    (void)std::system(("ip netns del " + m_ns + " >/dev/null 2>&1").c_str());
    (void)std::system(("ip link del " + m_dev + " >/dev/null 2>&1").c_str());
  }

  LinkedHost(const LinkedHost&) = delete;
  LinkedHost& operator=(const LinkedHost&) = delete;

  // "" when the host stands, otherwise why it could not be made.
  const std::string& Reason() const { return m_reason; }

  // Limits what we send to the host to `rate` (tc's notation, e.g. "64kbit");
  // "" or why it could not be done.
  std::string LimitRate(const std::string& rate) {
    const std::string cmd =
        "tc qdisc add dev " + m_dev + " root tbf rate " + rate + " burst 4kb latency 500ms";
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return "`" + cmd + "` failed";
    return "";
  }

  // Runs `fn` on the calling thread inside the host's namespace: sockets
  // that it makes belong to the host. False when the namespace could not
  // be entered (fn not run) or left again.
  bool RunInside(const std::function<void()>& fn) {
    const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int host = open(("/run/netns/" + m_ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = own >= 0 && host >= 0 && setns(host, CLONE_NEWNET) == 0;
    if (ok) {
      fn();
      ok = setns(own, CLONE_NEWNET) == 0;
    }
    if (own >= 0) close(own);
    if (host >= 0) close(host);
    return ok;
  }

 private:
  const std::string m_ns;
  const std::string m_dev;
  std::string m_reason;
};

}  // namespace mqtest
