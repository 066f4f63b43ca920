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
//     keeps pointing at it. Nothing is printed but a reason. Exit status:
//       0  set;
//       2  the file is missing or cannot be read;
//       3  the edit cannot be made (the reason on standard error: names only,
//          never a value); the file is unchanged;
//       74 the copy could not be written or put in place; the file is
//          unchanged.
//
// Both: 64 for wrong arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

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

// Puts `text` in place of `path` (a resolved file name, `st` its status)
// through a copy beside it. 0, or the errno of the step that failed, with
// nothing changed.
int Replace(const std::string& path, const struct stat& st, const std::string& text) {
  std::string copy = path + ".XXXXXX";
  const int fd = ::mkstemp(copy.data());
  if (fd < 0) return errno;
  const bool written = WriteAll(fd, text) && ::fchown(fd, st.st_uid, st.st_gid) == 0 &&
                       ::fchmod(fd, st.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(copy.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(copy.c_str());
  return error;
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
  struct stat st{};
  if (ec || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "inivalue: %s: cannot be read\n", given.c_str());
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "inivalue: %s: cannot be read\n", given.c_str());
    return 2;
  }
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string edited;
  std::string why;
  if (!ConfigFile::SetString(raw.str(), section, key, value, &edited, &why)) {
    std::fprintf(stderr, "inivalue: %s: %s; the file is unchanged\n", given.c_str(), why.c_str());
    return 3;
  }
  if (const int error = Replace(path, st, edited)) {
    std::fprintf(stderr,
                 "inivalue: %s: the edited copy could not be put in place (%s); the file is "
                 "unchanged\n",
                 given.c_str(), std::strerror(error));
    return 74;
  }
  return 0;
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
