// Helpers shared by the benchmark programs: the guard of those that reach a
// server, the secrets of the private servers that bench/run.sh starts
// (scripts/testenv.sh), a unique name for scratch broker objects, and a
// scope that sends standard output to /dev/null while code that prints its
// diagnostics runs. Main thread only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/support/TestEnv.h"  // WhyOutsideTestEnv, header-only

namespace bench {

// Returns inside a run of scripts/testenv.sh that has its secrets file;
// elsewhere (an exported DEVSTATD_SECRETS does not show a run) a benchmark
// could reach the machine's own servers, so it prints why and ends the
// program with status 2.
inline void RequireRun() {
  const std::string why = testenv::WhyOutsideTestEnv();
  const char* path = std::getenv("DEVSTATD_SECRETS");
  if (!why.empty() || path == nullptr || *path == '\0') {
    std::fprintf(stderr, "not inside a run of scripts/testenv.sh (%s): run the benchmarks through bench/run.sh\n",
                 why.empty() ? "DEVSTATD_SECRETS is not set" : why.c_str());
    std::exit(2);
  }
}

// A value of the secrets file ($DEVSTATD_SECRETS); empty when absent. Passes
// RequireRun() first.
inline std::string Secret(const std::string& key) {
  RequireRun();
  std::ifstream in(std::getenv("DEVSTATD_SECRETS"));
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

// The main() of a benchmark program that reaches a server: RequireRun()
// before anything else, so that outside a run no benchmark starts (and no
// static set-up connects); then Google Benchmark's own.
#define DEVSTATD_GUARDED_BENCHMARK_MAIN()                            \
  int main(int argc, char** argv) {                                  \
    bench::RequireRun();                                             \
    ::benchmark::Initialize(&argc, argv);                            \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                           \
    ::benchmark::Shutdown();                                         \
    return 0;                                                        \
  }                                                                  \
  int main(int, char**)
