// inivalue: prints one value of the daemon's settings file as the daemon
// reads it (the same reader, base/ConfigFile), so that the set-up scripts
// never see another value than the daemon does.
//
//   inivalue FILE SECTION KEY
//
// Writes the value of KEY in SECTION (names without regard to case) to
// standard output, exactly: no line feed is added. Nothing else of the file
// is ever printed; a line that the daemon ignores is reported on standard
// error as the daemon reports it. Exit status:
//   0  the value was printed;
//   1  the key is absent or its value empty (the daemon then takes its
//      default), nothing printed;
//   2  the file is missing or cannot be read;
//   64 wrong arguments;
//   74 standard output could not take the value.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ConfigFile.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: inivalue FILE SECTION KEY\n", stderr);
    return 64;
  }
  const std::string path = argv[1];
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec) || !std::ifstream(path, std::ios::binary)) {
    std::fprintf(stderr, "inivalue: %s: cannot be read\n", path.c_str());
    return 2;
  }
  const std::string value = ConfigFile(path).GetString(argv[2], argv[3], "");
  if (value.empty()) return 1;
  if (std::fwrite(value.data(), 1, value.size(), stdout) != value.size() || std::fflush(stdout) != 0) {
    return 74;
  }
  return 0;
}
