// inivalue: reads and writes one value of the daemon's settings file as the
// daemon reads it (the same reader, base/ConfigFile, and the writer beside
// it), so that the set-up scripts never see or leave another value than the
// daemon does.
//
//   inivalue FILE SECTION KEY
//     Writes the value of KEY in SECTION (names without regard to case) to
//     standard output, exactly: no line feed is added. Nothing else of the
//     file is ever printed; a line that the daemon ignores is reported on
//     standard error as the daemon reports it. Exit status:
//       0  the value was printed;
//       1  the key is absent or its value empty (the daemon then takes its
//          default), nothing printed;
//       2  the file is missing or cannot be read;
//       74 standard output could not take the value.
//
//   inivalue --set FILE SECTION KEY  < value
//     Sets KEY in SECTION of FILE to the whole of standard input, byte for
//     byte (ConfigFile::SetString: the daemon then reads exactly that value
//     there and every other key as before). FILE is replaced through a copy
//     in its directory that takes its mode, owner and group; a symbolic link
//     keeps pointing at it. The copy goes in place only when FILE is still
//     what was read: once FILE has stayed unchanged for 250 ms (another
//     program may be rewriting it in place, with pauses between its
//     writes), its device, inode, size, modification and change times are
//     those seen at the read and its bytes, read again, are the same;
//     otherwise FILE is left as the other program made it and the copy is
//     removed. An interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT) removes the
//     copy before it ends the program. Nothing is printed but a reason. Exit
//     status:
//       0  set;
//       2  the file is missing or cannot be read;
//       3  the edit cannot be made (the reason on standard error: names only,
//          never a value); the file is unchanged;
//       74 the copy could not be written or put in place, or the file was
//          changed by another program while it was edited (run the edit
//          again); the file is unchanged by this edit.
//
// Both: 64 for wrong arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "base/ConfigFile.h"

namespace {

bool Readable(const std::string& path) {
  std::error_code ec;
  return !std::filesystem::is_directory(path, ec) && std::ifstream(path, std::ios::binary).good();
}

int Get(const std::string& path, const char* section, const char* key) {
  if (!Readable(path)) {
    std::fprintf(stderr, "inivalue: %s: cannot be read\n", path.c_str());
    return 2;
  }
  const std::string value = ConfigFile(path).GetString(section, key, "");
  if (value.empty()) return 1;
  if (std::fwrite(value.data(), 1, value.size(), stdout) != value.size() || std::fflush(stdout) != 0) {
    return 74;
  }
  return 0;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The whole of `fd` from its current offset into `*data`; false on a read
// error.
bool ReadAll(int fd, std::string* data) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    data->append(buffer, static_cast<std::size_t>(n));
  }
}

// How long the file must have stayed unchanged before the copy is put in
// place, and how long it may keep changing before the edit gives up.
constexpr std::chrono::milliseconds kSettle{250};
constexpr std::chrono::milliseconds kSettleMax{3000};

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file (device and inode) with the same size and times.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim);
}

// Waits until `path` has not changed (SameFile) for kSettle: at once when
// its change time is that old, else over one wait of kSettle in which it
// stays the same. False when it cannot be looked at or is still changing
// after kSettleMax.
bool Settle(const std::string& path) {
  struct stat seen{};
  if (::stat(path.c_str(), &seen) != 0) return false;
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto age = std::chrono::seconds(now.tv_sec - seen.st_ctim.tv_sec) +
                   std::chrono::nanoseconds(now.tv_nsec - seen.st_ctim.tv_nsec);
  if (age >= kSettle) return true;
  const auto give_up = std::chrono::steady_clock::now() + kSettleMax;
  for (;;) {
    std::this_thread::sleep_for(kSettle);
    struct stat later{};
    if (::stat(path.c_str(), &later) != 0) return false;
    if (SameFile(seen, later)) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    seen = later;
  }
}

// Whether `path` is still the file `st` whose bytes were `text`: settled,
// the same file with the same size and times, and the same bytes read
// again, with nothing changed during that reading.
bool StillAsRead(const std::string& path, const struct stat& st, const std::string& text) {
  if (!Settle(path)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat before{};
  struct stat after{};
  std::string again;
  const bool same = ::fstat(fd, &before) == 0 && SameFile(st, before) && ReadAll(fd, &again) &&
                    again == text && ::fstat(fd, &after) == 0 && SameFile(st, after);
  ::close(fd);
  return same;
}

// What became of the edited copy.
enum class Outcome { kReplaced, kFailed, kChanged };

// The copy's name while it exists, so that an interrupt (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; not one that the caller ignores) removes it before the
// process ends as the signal would end it: it holds the file's secrets. Set
// and cleared with those signals blocked.
char g_copy[4096];
volatile sig_atomic_t g_copy_made = 0;
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RemoveCopyAndEnd(int signal) {
  if (g_copy_made != 0) ::unlink(g_copy);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Blocks the interrupts while it lives; their handler removes the copy.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kInterrupts) sigaddset(&set, s);
    ::sigprocmask(SIG_BLOCK, &set, &m_previous);
  }
  ~InterruptsHeld() { ::sigprocmask(SIG_SETMASK, &m_previous, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t m_previous;
};

// mkstemp() of `*copy`, its name noted for RemoveCopyAndEnd.
int MakeCopy(std::string* copy) {
  if (copy->size() >= sizeof g_copy) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct sigaction action{};
  action.sa_handler = RemoveCopyAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int s : kInterrupts) sigaddset(&action.sa_mask, s);
  for (const int s : kInterrupts) {
    struct sigaction now{};
    // One that the caller has ignored (nohup) stays ignored.
    if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) ::sigaction(s, &action, nullptr);
  }
  const InterruptsHeld held;
  const int fd = ::mkstemp(copy->data());
  if (fd >= 0) {
    std::memcpy(g_copy, copy->c_str(), copy->size() + 1);
    g_copy_made = 1;
  }
  return fd;
}

// Puts `text` in place of `path` (a resolved file name, `st` its status
// when `original` was read from it) through a copy beside it, once the file
// is still as it was read. kFailed sets `*error` to the errno of the step
// that failed; on anything but kReplaced the copy is gone and the file is
// not touched.
Outcome Replace(const std::string& path, const struct stat& st, const std::string& original,
                const std::string& text, int* error) {
  std::string copy = path + ".XXXXXX";
  const int fd = MakeCopy(&copy);
  if (fd < 0) {
    *error = errno;
    return Outcome::kFailed;
  }
  const bool written = WriteAll(fd, text) && ::fchown(fd, st.st_uid, st.st_gid) == 0 &&
                       ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  *error = written ? 0 : errno;
  if (::close(fd) != 0 && *error == 0) *error = errno;
#ifdef INIVALUE_STOP_BEFORE_CHECK
  // Test build only: stops here so that a test can change the file between
  // the reading and the check.
  ::raise(SIGSTOP);
#endif
  Outcome outcome = *error == 0 ? Outcome::kReplaced : Outcome::kFailed;
  if (outcome == Outcome::kReplaced && !StillAsRead(path, st, original)) outcome = Outcome::kChanged;
  const InterruptsHeld held;
  if (outcome == Outcome::kReplaced && ::rename(copy.c_str(), path.c_str()) != 0) {
    *error = errno;
    outcome = Outcome::kFailed;
  }
  if (outcome != Outcome::kReplaced) ::unlink(copy.c_str());
  g_copy_made = 0;
  return outcome;
}

int Set(const std::string& given, const char* section, const char* key) {
  const std::string value{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) {
    std::fputs("inivalue: the value could not be read from standard input\n", stderr);
    return 64;
  }
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(given, ec);
  const std::string path = ec ? given : resolved.string();
  // O_NONBLOCK: a FIFO in its place must not hold the open.
  const int fd = ec ? -1 : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st{};
  std::string raw;
  const bool read = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, &raw);
  if (fd >= 0) ::close(fd);
  if (!read) {
    std::fprintf(stderr, "inivalue: %s: cannot be read\n", given.c_str());
    return 2;
  }
  std::string edited;
  std::string why;
  if (!ConfigFile::SetString(raw, section, key, value, &edited, &why)) {
    std::fprintf(stderr, "inivalue: %s: %s; the file is unchanged\n", given.c_str(), why.c_str());
    return 3;
  }
  int error = 0;
  switch (Replace(path, st, raw, edited, &error)) {
    case Outcome::kReplaced:
      return 0;
    case Outcome::kChanged:
      std::fprintf(stderr,
                   "inivalue: %s: another program changed the file while it was edited; it is "
                   "left as that program made it, and the edit was not made (run it again)\n",
                   given.c_str());
      return 74;
    case Outcome::kFailed:
      break;
  }
  std::fprintf(stderr,
               "inivalue: %s: the edited copy could not be put in place (%s); the file is "
               "unchanged\n",
               given.c_str(), std::strerror(error));
  return 74;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--set") == 0) return Set(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::strncmp(argv[1], "--", 2) != 0) return Get(argv[1], argv[2], argv[3]);
  std::fputs("usage: inivalue FILE SECTION KEY\n"
             "       inivalue --set FILE SECTION KEY < value\n",
             stderr);
  return 64;
}
