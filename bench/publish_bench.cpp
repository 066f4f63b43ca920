// Publish of the 10,000-device status message to the broker on loopback, as
// the poll cycle does it (a new client: connect, publish, disconnect), and
// on an open connection, beside Debian's amqp-publish sending the same body
// as a whole process. Both log in as the broker's loopback-only default
// account (guest), so no secret goes on a command line; the exchange is
// amq.direct with a routing key that nothing binds, so the broker drops the
// body.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_env.h"
#include "mq/RabbitmqClient.h"
#include "service/StatusMessage.h"

namespace {

const char* const kUser = "guest";
const char* const kPassword = "guest";

const std::string& Body() {
  static const std::string body = [] {
    std::vector<DeviceStatus> devices;
    for (int i = 0; i < 10000; ++i) {
      devices.push_back(DeviceStatus::Single("cam-" + std::to_string(i), i % 3 != 0));
    }
    return WriteStatusMessage(BuildStatusMessage("", "2024-03-07 09:05:01", devices));
  }();
  return body;
}

const std::string& RouteKey() {
  static const std::string key = bench::UniqueName("devstatd.bench.publish");
  return key;
}

void BM_PublishNewClient(benchmark::State& state) {
  for (auto _ : state) {
    CRabbitmqClient client;
    if (client.Connect("127.0.0.1", 5672, kUser, kPassword) != 0 ||
        client.Publish(Body(), "amq.direct", RouteKey()) != 0) {
      state.SkipWithError("publish failed");
      break;
    }
    client.Disconnect();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_PublishNewClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishOpenConnection(benchmark::State& state) {
  CRabbitmqClient client;
  if (client.Connect("127.0.0.1", 5672, kUser, kPassword) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (client.Publish(Body(), "amq.direct", RouteKey()) != 0) {
      state.SkipWithError("publish failed");
      break;
    }
  }
  client.Disconnect();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_PublishOpenConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AmqpPublishTool(benchmark::State& state) {
  char path[] = "/tmp/devstatd-bench-body-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, Body().data(), Body().size()) != static_cast<ssize_t>(Body().size())) {
    state.SkipWithError("cannot write the body file");
    if (fd >= 0) close(fd);
    return;
  }
  close(fd);
  const std::string command = std::string("amqp-publish --server=127.0.0.1 --port=5672 --username=") +
                              kUser + " --password=" + kPassword + " -e amq.direct -r " +
                              RouteKey() + " < " + path;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("amqp-publish failed");
      break;
    }
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_AmqpPublishTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
