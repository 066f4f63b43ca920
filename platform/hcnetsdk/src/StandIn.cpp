// Stand-in for the vendor's network SDK: the six calls of hcnetsdk.h over
// the line protocol of README.md. Each login is one TCP connection to the
// device; its user ID indexes the session table below.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "DevProtocol.h"
#include "hcnetsdk.h"

namespace {

using Clock = std::chrono::steady_clock;

// A device whose address does not resolve and accept the connection, or that
// does not take or answer a request, within these fails the call.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr auto kReplyTimeout = std::chrono::seconds(3);

thread_local unsigned int t_lastError = HCNETSDK_ERR_NONE;

int Fail(unsigned int code) {
  t_lastError = code;
  return 0;
}

// Milliseconds left until `deadline`, at least 0.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `deadline`. Returns > 0 when ready, 0 on
// time-out, < 0 on error.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// One logged-in device. Owns its socket; closed on destruction.
class Session {
 public:
  explicit Session(int fd) : m_fd(fd) {}
  ~Session() { ::close(m_fd); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends `request` and reads one reply line. Returns HCNETSDK_ERR_NONE or
  // the error code. Caller holds mutex().
  unsigned int Exchange(const std::string& request, std::string* reply) {
    const unsigned int err = Send(request);
    return err != HCNETSDK_ERR_NONE ? err : ReadLine(reply);
  }
  unsigned int Send(const std::string& data) {
    const Clock::time_point deadline = Clock::now() + kReplyTimeout;
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int r = WaitFor(m_fd, POLLOUT, deadline);
        if (r == 0) return HCNETSDK_ERR_SEND;
        if (r > 0) continue;
      }
      return HCNETSDK_ERR_SEND;
    }
    return HCNETSDK_ERR_NONE;
  }
  unsigned int ReadLine(std::string* line) {
    const Clock::time_point deadline = Clock::now() + kReplyTimeout;
    for (;;) {
      if (m_in.NextLine(line)) return HCNETSDK_ERR_NONE;
      if (m_in.Overflowed()) return HCNETSDK_ERR_BAD_REPLY;
      char buf[512];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) {
        m_in.Append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return HCNETSDK_ERR_RECV;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return HCNETSDK_ERR_RECV;
      const int r = WaitFor(m_fd, POLLIN, deadline);
      if (r == 0) return HCNETSDK_ERR_RECV_TIMEOUT;
      if (r < 0) return HCNETSDK_ERR_RECV;
    }
  }
  std::mutex& mutex() { return m_mutex; }

 private:
  std::mutex m_mutex;  // one request at a time on this connection
  const int m_fd;      // non-blocking
  devproto::LineBuffer m_in;  // guarded by m_mutex
};

// The session table. Any thread.
std::mutex g_mutex;
std::map<int, std::shared_ptr<Session>> g_sessions;  // guarded by g_mutex
int g_nextUserId = 0;                                // guarded by g_mutex
constexpr std::size_t kMaxSessions = 2048;

std::shared_ptr<Session> FindSession(int userId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_sessions.find(userId);
  return it == g_sessions.end() ? nullptr : it->second;
}

// A resolver's address list, freed with freeaddrinfo when its owner goes.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// A host-name lookup on a thread of its own, which the caller may stop
// waiting for. Shared by both; whichever comes last frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;       // guarded by mutex
  bool abandoned = false;  // guarded by mutex: the caller has gone
  AddrList list;           // guarded by mutex; the lookup's until taken
};

// Resolves `address` (a numeric address or a host name) and `service` for a
// TCP connection. A numeric address is converted at once; a host name goes to
// the system resolver on a detached thread, and when `deadline` passes first
// the caller leaves it: the thread then frees what it finds. Returns the list,
// or null when the address does not resolve in time.
AddrList Resolve(const char* address, const std::string& service, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (::getaddrinfo(address, service.c_str(), &hints, &list) == 0) return AddrList(list);

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host = std::string(address), service, hints]() mutable {
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* raw = nullptr;
      if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw) != 0) raw = nullptr;
      AddrList found(raw);
      std::lock_guard<std::mutex> lock(lookup->mutex);
      if (lookup->abandoned) return;  // nobody takes it: freed here
      lookup->list = std::move(found);
      lookup->done = true;
      lookup->done_cv.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: no lookup that could be bounded
  }
  std::unique_lock<std::mutex> lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    lookup->abandoned = true;
    return nullptr;
  }
  return std::move(lookup->list);
}

// Opens a non-blocking TCP connection to address:port, name resolution
// included, within the connect time-out. Returns the socket or -1 with the
// error code in *err.
int ConnectTo(const char* address, std::uint16_t port, unsigned int* err) {
  const Clock::time_point deadline = Clock::now() + kConnectTimeout;
  const AddrList list = Resolve(address, std::to_string(port), deadline);
  if (list == nullptr) {
    *err = HCNETSDK_ERR_CONNECT;
    return -1;
  }
  int fd = -1;
  for (const addrinfo* ai = list.get(); ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline) > 0) {
      int soError = 0;
      socklen_t len = sizeof soError;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == 0 && soError == 0;
    }
    if (!ok) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) *err = HCNETSDK_ERR_CONNECT;
  return fd;
}

// True when `text` has a zero byte within its `size` bytes.
bool Terminated(const char* text, std::size_t size) { return std::memchr(text, 0, size) != nullptr; }

}  // namespace

extern "C" {

int NET_DVR_Init(void) { return 1; }

int NET_DVR_Cleanup(void) {
  std::map<int, std::shared_ptr<Session>> gone;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    gone.swap(g_sessions);
    g_nextUserId = 0;
  }
  return 1;  // the sessions close as `gone` goes, once no call uses them
}

int NET_DVR_Login_V40(HcLoginInfo* loginInfo, HcDeviceInfo* deviceInfo) {
  if (loginInfo == nullptr || deviceInfo == nullptr || loginInfo->asyncLogin != 0 ||
      loginInfo->port == 0 || !Terminated(loginInfo->address, sizeof loginInfo->address) ||
      !Terminated(loginInfo->userName, sizeof loginInfo->userName) ||
      !Terminated(loginInfo->password, sizeof loginInfo->password)) {
    Fail(HCNETSDK_ERR_PARAMETER);
    return -1;
  }
  unsigned int err = HCNETSDK_ERR_NONE;
  const int fd = ConnectTo(loginInfo->address, loginInfo->port, &err);
  if (fd < 0) {
    Fail(err);
    return -1;
  }
  auto session = std::make_shared<Session>(fd);
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(session->mutex());
    err = session->Exchange(devproto::LoginRequest(loginInfo->userName, loginInfo->password), &reply);
  }
  if (err == HCNETSDK_ERR_NONE && reply != devproto::kLoginOk) {
    err = reply == devproto::kLoginDenied ? HCNETSDK_ERR_LOGIN_REFUSED : HCNETSDK_ERR_BAD_REPLY;
  }
  if (err != HCNETSDK_ERR_NONE) {
    Fail(err);
    return -1;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_sessions.size() >= kMaxSessions) {
    Fail(HCNETSDK_ERR_RESOURCES);
    return -1;
  }
  while (g_sessions.count(g_nextUserId) != 0) g_nextUserId = (g_nextUserId + 1) & 0x7fffffff;
  const int userId = g_nextUserId;
  g_nextUserId = (g_nextUserId + 1) & 0x7fffffff;
  g_sessions.emplace(userId, std::move(session));
  return userId;
}

int NET_DVR_Logout(int userId) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    const auto it = g_sessions.find(userId);
    if (it == g_sessions.end()) return Fail(HCNETSDK_ERR_NO_SESSION);
    session = std::move(it->second);
    g_sessions.erase(it);
  }
  std::lock_guard<std::mutex> lock(session->mutex());
  session->Send(std::string(devproto::kLogoutRequest) + "\n");  // best effort; closing ends it too
  return 1;
}

int NET_DVR_GetDVRConfig(int userId, unsigned int command, int channel, void* outBuffer,
                         unsigned int outBufferSize, unsigned int* bytesReturned) {
  if (command != NET_DVR_GET_IPPARACFG_V40 || channel != 0 || outBuffer == nullptr ||
      outBufferSize < sizeof(HcIpParaConfig)) {
    return Fail(HCNETSDK_ERR_PARAMETER);
  }
  const std::shared_ptr<Session> session = FindSession(userId);
  if (!session) return Fail(HCNETSDK_ERR_NO_SESSION);
  std::string reply;
  unsigned int err;
  {
    std::lock_guard<std::mutex> lock(session->mutex());
    err = session->Exchange(std::string(devproto::kConfigRequest) + "\n", &reply);
  }
  if (err != HCNETSDK_ERR_NONE) return Fail(err);
  if (reply == devproto::kConfigRefused) return Fail(HCNETSDK_ERR_CONFIG_REFUSED);
  devproto::ChannelReport report;
  if (!devproto::ParseConfigReply(reply, &report)) return Fail(HCNETSDK_ERR_BAD_REPLY);
  auto* config = static_cast<HcIpParaConfig*>(outBuffer);
  std::memset(config, 0, sizeof *config);
  devproto::FillIpParaConfig(report, config);
  if (bytesReturned != nullptr) *bytesReturned = sizeof *config;
  return 1;
}

unsigned int NET_DVR_GetLastError(void) { return t_lastError; }

}  // extern "C"
