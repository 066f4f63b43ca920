// devsim: simulated devices for the SDK stand-in. One process serves one or
// more devices, each on its own address and port (usually 127.x.y.z:8000),
// and answers the line protocol of platform/hcnetsdk/README.md.
//
//   devsim --device SPEC [--device SPEC ...]
//
// SPEC is a comma-separated list of key=value (values percent-decoded, so
// "%2C" is a comma and "%25" a percent sign):
//   addr=ADDRESS       IPv4 address to listen on (required)
//   port=N             TCP port (default 8000)
//   user=NAME pass=PW  the account the device accepts (default empty)
//   analog=FLAGS       analog enable flags, one '0'/'1' per channel
//   ipch=FLAGS         IP channel online flags, one '0'/'1' per channel
//   analog-count=N     reported analog count (default: number of flags)
//   ip-count=N         reported IP count (default: number of flags)
//   mode=normal|refuse-config|silent|close-midreply|close-midconfig
//                      refuse-config answers the configuration read with a
//                      refusal; silent accepts connections and never answers;
//                      close-midreply sends the first half of its first reply
//                      (no line feed) and closes the connection;
//                      close-midconfig answers the login and cuts the reply
//                      to the configuration read in the same way
//
// Prints "devsim ready" once every device listens; one line per request
// after that (never a password). A request line is dropped when standard
// output cannot take it at once (a pipe that nobody reads), so the devices
// never wait for their log. Ends on SIGINT or SIGTERM with status 0;
// status 2 on bad arguments or a failed bind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DevProtocol.h"

namespace {

// Writes one log line to standard output without ever blocking: the line
// goes out whole with one write() when the output is ready to take it, and is
// dropped otherwise. A pipe that polls writable takes at least PIPE_BUF bytes
// without blocking, so lines are kept below that.
__attribute__((format(printf, 1, 2))) void Log(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) return;
  std::size_t len = static_cast<std::size_t>(n);
  if (len >= sizeof line) {  // cut short: keep the line feed
    len = sizeof line - 1;
    line[len - 1] = '\n';
  }
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) return;
  (void)!::write(STDOUT_FILENO, line, len);
}

enum class Mode { kNormal, kRefuseConfig, kSilent, kCloseMidReply, kCloseMidConfig };

struct Device {
  std::string addr;
  int port = HCNETSDK_DEVICE_PORT;
  std::string user;
  std::string pass;
  Mode mode = Mode::kNormal;
  devproto::ChannelReport report;
  int listenFd = -1;
};

struct Connection {
  std::size_t device = 0;
  bool loggedIn = false;
  devproto::LineBuffer in;
};

volatile std::sig_atomic_t g_stop = 0;
void OnStop(int /*signo*/) { g_stop = 1; }

bool PercentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    std::string bytes;
    if (i + 2 >= in.size() || !devproto::HexDecode(in.substr(i + 1, 2), &bytes) || bytes.size() != 1) {
      return false;
    }
    *out += bytes;
    i += 2;
  }
  return true;
}

bool ParseNumber(const std::string& text, unsigned long max, unsigned long* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) {
    return false;
  }
  *value = std::strtoul(text.c_str(), nullptr, 10);
  return *value <= max;
}

bool ParseFlags(const std::string& text, std::array<bool, HCNETSDK_MAX_CHANNELS>* flags,
                std::uint32_t* count) {
  if (text.find_first_not_of("01") != std::string::npos) return false;
  flags->fill(false);
  for (std::size_t i = 0; i < text.size() && i < flags->size(); ++i) (*flags)[i] = text[i] == '1';
  *count = static_cast<std::uint32_t>(text.size());
  return true;
}

bool ParseDevice(const std::string& spec, Device* dev) {
  std::size_t start = 0;
  bool countGiven[2] = {false, false};
  std::uint32_t counts[2] = {0, 0};
  while (start <= spec.size()) {
    std::size_t end = spec.find(',', start);
    if (end == std::string::npos) end = spec.size();
    const std::string item = spec.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    std::string value;
    if (eq == std::string::npos || !PercentDecode(item.substr(eq + 1), &value)) {
      std::fprintf(stderr, "devsim: bad item \"%s\"\n", item.c_str());
      return false;
    }
    const std::string key = item.substr(0, eq);
    unsigned long n = 0;
    bool ok = true;
    if (key == "addr") {
      dev->addr = value;
    } else if (key == "port") {
      ok = ParseNumber(value, 65535, &n) && n > 0;
      dev->port = static_cast<int>(n);
    } else if (key == "user") {
      dev->user = value;
    } else if (key == "pass") {
      dev->pass = value;
    } else if (key == "analog") {
      ok = ParseFlags(value, &dev->report.analogEnabled, &dev->report.analogCount);
    } else if (key == "ipch") {
      ok = ParseFlags(value, &dev->report.ipOnline, &dev->report.ipCount);
    } else if (key == "analog-count" || key == "ip-count") {
      const int k = key == "analog-count" ? 0 : 1;
      ok = ParseNumber(value, 0xffffffffUL, &n);
      countGiven[k] = true;
      counts[k] = static_cast<std::uint32_t>(n);
    } else if (key == "mode") {
      if (value == "normal") dev->mode = Mode::kNormal;
      else if (value == "refuse-config") dev->mode = Mode::kRefuseConfig;
      else if (value == "silent") dev->mode = Mode::kSilent;
      else if (value == "close-midreply") dev->mode = Mode::kCloseMidReply;
      else if (value == "close-midconfig") dev->mode = Mode::kCloseMidConfig;
      else ok = false;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "devsim: bad value for \"%s\"\n", key.c_str());
      return false;
    }
  }
  if (countGiven[0]) dev->report.analogCount = counts[0];
  if (countGiven[1]) dev->report.ipCount = counts[1];
  if (dev->addr.empty()) {
    std::fprintf(stderr, "devsim: a device needs addr=\n");
    return false;
  }
  return true;
}

int Listen(const Device& dev) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(dev.port));
  if (::inet_pton(AF_INET, dev.addr.c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "devsim: bad address %s\n", dev.addr.c_str());
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "devsim: cannot listen on %s:%d: %s\n", dev.addr.c_str(), dev.port,
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void Reply(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  // Replies are short; a peer that cannot take them loses them.
  (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// Sends the first half of a reply line, at least one byte and never its line
// feed; the caller then closes the connection.
void ReplyCut(const Device& dev, int fd, std::string_view text) {
  const std::size_t half = text.size() > 1 ? text.size() / 2 : text.size();
  Log("devsim %s: reply cut after %zu of %zu bytes\n", dev.addr.c_str(), half, text.size() + 1);
  (void)!::send(fd, text.data(), half, MSG_NOSIGNAL);
}

// Handles one request line. Returns false when the connection should close.
bool Handle(const Device& dev, Connection* conn, int fd, const std::string& line) {
  std::string user;
  std::string pass;
  if (dev.mode == Mode::kCloseMidReply) {
    ReplyCut(dev, fd, devproto::ParseLoginRequest(line, &user, &pass) ? devproto::kLoginOk
                                                                       : devproto::kLoginDenied);
    return false;
  }
  if (devproto::ParseLoginRequest(line, &user, &pass)) {
    conn->loggedIn = user == dev.user && pass == dev.pass;
    Log("devsim %s: login user=%s %s\n", dev.addr.c_str(), user.c_str(),
                conn->loggedIn ? "accepted" : "refused");
    Reply(fd, conn->loggedIn ? devproto::kLoginOk : devproto::kLoginDenied);
    return true;
  }
  if (line == devproto::kConfigRequest) {
    Log("devsim %s: config read\n", dev.addr.c_str());
    if (!conn->loggedIn) {
      Reply(fd, devproto::kLoginDenied);
    } else if (dev.mode == Mode::kRefuseConfig) {
      Reply(fd, devproto::kConfigRefused);
    } else if (dev.mode == Mode::kCloseMidConfig) {
      ReplyCut(dev, fd, devproto::ConfigReply(dev.report));
      return false;
    } else {
      Reply(fd, devproto::ConfigReply(dev.report));
    }
    return true;
  }
  if (line == devproto::kLogoutRequest) {
    Log("devsim %s: logout\n", dev.addr.c_str());
    Reply(fd, devproto::kLogoutReply);
    return false;
  }
  Log("devsim %s: unknown request\n", dev.addr.c_str());
  Reply(fd, "UNKNOWN");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<Device> devices;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
      Device dev;
      if (!ParseDevice(argv[++i], &dev)) return 2;
      devices.push_back(dev);
    } else {
      std::fprintf(stderr, "usage: devsim --device addr=A[,port=N,user=U,pass=P,analog=F,ipch=F,"
                           "analog-count=N,ip-count=N,mode=M] ...\n");
      return 2;
    }
  }
  if (devices.empty()) {
    std::fprintf(stderr, "devsim: no device given\n");
    return 2;
  }
  for (Device& dev : devices) {
    dev.listenFd = Listen(dev);
    if (dev.listenFd < 0) return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = &OnStop;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const char ready[] = "devsim ready\n";
  (void)!::write(STDOUT_FILENO, ready, sizeof ready - 1);

  std::map<int, Connection> conns;
  while (g_stop == 0) {
    std::vector<pollfd> fds;
    for (const Device& dev : devices) fds.push_back({dev.listenFd, POLLIN, 0});
    for (const auto& c : conns) fds.push_back({c.first, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), 200);
    if (r <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (i < devices.size()) {
        const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) conns[fd].device = i;
        continue;
      }
      const int fd = fds[i].fd;
      Connection& conn = conns[fd];
      const Device& dev = devices[conn.device];
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      bool keep = n > 0;
      if (keep && dev.mode != Mode::kSilent) {
        conn.in.Append(buf, static_cast<std::size_t>(n));
        std::string line;
        while (keep && conn.in.NextLine(&line)) keep = Handle(dev, &conn, fd, line);
        if (conn.in.Overflowed()) keep = false;
      }
      if (!keep) {
        ::close(fd);
        conns.erase(fd);
      }
    }
  }
  for (const auto& c : conns) ::close(c.first);
  for (const Device& dev : devices) ::close(dev.listenFd);
  return 0;
}
