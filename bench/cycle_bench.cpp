// Poll-cycle overhead per device: a whole cycle (RunOnLineStat) over 10,000
// devices of an unprobed type, with the publish to the broker on loopback,
// beside the 500-microsecond pause before each device measured alone. The
// difference divided by the device count is what the cycle costs per device
// beyond the pause. Output of the cycle goes to /dev/null, line-buffered as
// in the daemon.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <list>
#include <string>

#include "bench_env.h"
#include "inventory/devicedata.h"
#include "service/OnLineStat.h"

namespace {

constexpr int kDevices = 10000;
constexpr int kUnprobedType = 7;

std::list<DeviceData> UnprobedDevices() {
  std::list<DeviceData> devices;
  for (int i = 0; i < kDevices; ++i) {
    DeviceData d;
    d.setDevCode("bench-" + std::to_string(i));
    d.setDeviceName("device " + std::to_string(i));
    d.setIP("127.0.1." + std::to_string(i % 250 + 1));
    d.setPort(8000);
    d.setUsrName("admin");
    d.setPasswd("secret");
    d.setType(kUnprobedType);
    devices.push_back(d);
  }
  return devices;
}

void BM_CyclePauseAlone(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kDevices; ++i) usleep(500);
  }
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_CyclePauseAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CycleUnprobed(benchmark::State& state) {
  std::list<DeviceData> devices = UnprobedDevices();
  BrokerSettings mq;
  mq.host = "127.0.0.1";
  mq.port = 5672;
  mq.user = bench::Secret("MQ_USER");
  mq.password = bench::Secret("MQ_PASSWORD");
  mq.exchange = "amq.direct";  // unroutable key: the broker drops the body
  mq.routekey = bench::UniqueName("devstatd.bench.cycle");
  mq.queue = mq.routekey;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (auto _ : state) {
    bench::SilenceStdout quiet;
    RunOnLineStat(devices, "", mq);
  }
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_CycleUnprobed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

DEVSTATD_GUARDED_BENCHMARK_MAIN();
