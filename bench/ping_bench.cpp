// ICMP probe of 127.0.0.1 (Ping::ping, count 1) beside iputils ping as a
// whole process, and the probe of a silent host, which must end with the
// 4-second budget. Needs the raw-socket privilege.
//
// The silent-host case runs only when DEVSTATD_SILENT_HOST names the host
// and the process sits in a network namespace whose only interface is lo
// (bench/run.sh makes one with unshare -n and routes a test network to lo,
// where nothing owns the address), so that no packet can leave the
// machine; otherwise it skips.
#include <benchmark/benchmark.h>
#include <net/if.h>

#include <cstdlib>
#include <set>
#include <string>

#include "probe/ping.h"

namespace {

void BM_PingLoopback(benchmark::State& state) {
  Ping ping;
  PingResult result;
  for (auto _ : state) {
    if (!ping.ping("127.0.0.1", 1, result)) {
      state.SkipWithError(("no echo reply: " + result.error).c_str());
      break;
    }
  }
}
BENCHMARK(BM_PingLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PingToolLoopback(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("ping -c 1 -n 127.0.0.1 > /dev/null 2>&1") != 0) {
      state.SkipWithError("ping failed");
      break;
    }
  }
}
BENCHMARK(BM_PingToolLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// True when lo is the only interface.
bool InIsolatedNamespace() {
  std::set<std::string> names;
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) return false;
  for (struct if_nameindex* p = list; p->if_index != 0; ++p) names.insert(p->if_name);
  if_freenameindex(list);
  return names == std::set<std::string>{"lo"};
}

void BM_PingSilentHost(benchmark::State& state) {
  const char* host = std::getenv("DEVSTATD_SILENT_HOST");
  if (host == nullptr || !InIsolatedNamespace()) {
    state.SkipWithError("needs DEVSTATD_SILENT_HOST inside an isolated namespace (bench/run.sh)");
    return;
  }
  Ping ping;
  PingResult result;
  for (auto _ : state) {
    if (ping.ping(host, 1, result)) {
      state.SkipWithError("the silent host answered");
      break;
    }
  }
}
BENCHMARK(BM_PingSilentHost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
