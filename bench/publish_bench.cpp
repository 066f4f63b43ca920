// Publish of the 10,000-device status message to the private broker of
// bench/run.sh on loopback, as the poll cycle does it (a new client:
// connect, publish, disconnect), and on an open connection, beside Debian's
// amqp-publish sending the same body as a whole process. All log in as the
// run's broker user (its secrets file); amqp-publish reads the login from a
// file of mode 600 in the run's scratch directory, so no secret goes on a
// command line. The exchange is amq.direct with a routing key that nothing
// binds, so the broker drops the body. Outside a run the program refuses
// before anything connects.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_env.h"
#include "mq/RabbitmqClient.h"
#include "service/StatusMessage.h"

namespace {

const std::string& User() {
  static const std::string user = bench::Secret("MQ_USER");
  return user;
}

const std::string& Password() {
  static const std::string password = bench::Secret("MQ_PASSWORD");
  return password;
}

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
    if (client.Connect("127.0.0.1", 5672, User(), Password()) != 0 ||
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
  if (client.Connect("127.0.0.1", 5672, User(), Password()) != 0) {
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

// A file of mode 600 under $TMPDIR holding `content`, removed on destruction;
// path() is empty when it could not be written.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& content) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/devstatd-bench-XXXXXX";
    const int fd = mkstemp(pattern.data());  // mode 600
    if (fd < 0) return;
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    if (written) {
      m_path = pattern;
    } else {
      unlink(pattern.c_str());
    }
  }
  ~ScratchFile() {
    if (!m_path.empty()) unlink(m_path.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

void BM_AmqpPublishTool(benchmark::State& state) {
  const ScratchFile body(Body());
  const ScratchFile login("username:" + User() + "\npassword:" + Password() + "\n");
  if (body.path().empty() || login.path().empty()) {
    state.SkipWithError("cannot write the body or login file");
    return;
  }
  const std::string command = "amqp-publish --server=127.0.0.1 --port=5672 --authfile=" + login.path() +
                              " -e amq.direct -r " + RouteKey() + " < " + body.path();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("amqp-publish failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_AmqpPublishTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

DEVSTATD_GUARDED_BENCHMARK_MAIN();
