// Helpers shared by the benchmark programs: the secrets of the private
// servers that bench/run.sh starts (scripts/testenv.sh), a unique name
// for scratch broker objects, and a scope that sends standard output to
// /dev/null while code that prints its diagnostics runs. Main thread only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/support/TestEnv.h"  // WhyOutsideTestEnv, header-only

namespace bench {

// A value of the secrets file ($DEVSTATD_SECRETS); empty when absent. Ends
// the program outside a run of scripts/testenv.sh (an exported
// DEVSTATD_SECRETS does not show one): there a benchmark could write to the
// machine's own database.
inline std::string Secret(const std::string& key) {
  const std::string why = testenv::WhyOutsideTestEnv();
  const char* path = std::getenv("DEVSTATD_SECRETS");
  if (!why.empty() || path == nullptr || *path == '\0') {
    std::fprintf(stderr, "not inside a run of scripts/testenv.sh (%s): run the benchmarks through bench/run.sh\n",
                 why.empty() ? "DEVSTATD_SECRETS is not set" : why.c_str());
    std::exit(2);
  }
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

inline std::string UniqueName(const std::string& prefix) {
  return prefix + "." + std::to_string(getpid());
}

// While alive, standard output (descriptor 1 and stdout, line-buffered as in
// the daemon) goes to /dev/null; the destructor puts it back.
class SilenceStdout {
 public:
  SilenceStdout() {
    std::fflush(stdout);
    m_saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  ~SilenceStdout() {
    std::fflush(stdout);
    if (m_saved >= 0) {
      dup2(m_saved, 1);
      close(m_saved);
    }
  }
  SilenceStdout(const SilenceStdout&) = delete;
  SilenceStdout& operator=(const SilenceStdout&) = delete;

 private:
  int m_saved = -1;
};

}  // namespace bench
