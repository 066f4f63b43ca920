// Which readers a publish waits for: a stand-in broker (tests/mq/
// StallingBroker_testutil.h) reads the message at a fixed rate with the
// system's default socket buffers, and each publish's result, time and the
// bytes that arrived are printed, one line per run. With "veth" the
// stand-in sits behind a veth pair (MTU 1500) in a network namespace of the
// program's own instead of on loopback; with "veth:RATE" (e.g. veth:64kbit)
// that link is also limited to RATE and the stand-in reads as fast as it can
// (give reader rate 0).
//
//   scripts/testenv.sh build/bench/slow_reader_measure MODE SIZE_KB RUNS RATE_KBPS...
//   e.g. ... loopback 400 3 4 6 8 12 16 24 32
//
// Runs every publish side by side. Not part of ctest; bench/run.sh does not
// run it. MODE veth needs root and a run of scripts/testenv.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "LinkedHost_testutil.h"
#include "StallingBroker_testutil.h"
#include "mq/RabbitmqClient.h"
#include "support/IsolatedChild.h"
#include "support/TestEnv.h"

using mqtest::LinkedHost;
using mqtest::StallingBroker;

namespace {

struct Run {
  int rateKBps;
  int result = 0;
  double seconds = 0;
  std::size_t arrived = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Only inside a test run: its network namespace is the run's own.
  testenv::RequireTestEnv();
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s loopback|veth|veth:RATE SIZE_KB RUNS RATE_KBPS...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t size = std::strtoul(argv[2], nullptr, 10) * 1024;
  const int runs = std::atoi(argv[3]);
  std::vector<int> rates;
  for (int i = 4; i < argc; ++i) rates.push_back(std::atoi(argv[i]));

  std::unique_ptr<LinkedHost> link;
  std::string host = testenv::kBrokerHost;
  if (mode.rfind("veth", 0) == 0) {
    const std::string why = testenv::EnterIsolatedNetns(false);
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    link = std::make_unique<LinkedHost>();
    if (!link->Reason().empty()) {
      std::fprintf(stderr, "%s\n", link->Reason().c_str());
      return 1;
    }
    if (mode.size() > 5) {
      const std::string failed = link->LimitRate(mode.substr(5));
      if (!failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
      }
    }
    host = LinkedHost::kHostAddr;
  }

  const std::string message(size, 'x');
  std::vector<std::unique_ptr<StallingBroker>> brokers;
  std::vector<Run> plan;
  for (int r = 0; r < runs; ++r) {
    for (int rate : rates) {
      // A quarter of a second's share every 250 ms; rate 0 reads at once.
      const std::size_t burst = rate > 0 ? static_cast<std::size_t>(rate) * 1024 / 4 : 0;
      const auto reading = rate > 0 ? StallingBroker::Reading::kSlow : StallingBroker::Reading::kNormal;
      const auto pause = std::chrono::milliseconds(250);
      if (link) {
        const int port = 5672 + static_cast<int>(plan.size());
        link->RunInside([&] {
          brokers.push_back(std::make_unique<StallingBroker>(host, port, reading,
                                                             std::chrono::milliseconds(0), burst,
                                                             pause));
        });
      } else {
        brokers.push_back(std::make_unique<StallingBroker>(reading, burst, pause));
      }
      if (brokers.back()->Port() == 0) {
        std::fprintf(stderr, "no port for a stand-in\n");
        return 1;
      }
      plan.push_back(Run{rate});
    }
  }
  std::vector<std::future<Run>> done;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    done.push_back(std::async(std::launch::async, [&, i] {
      Run run = plan[i];
      CRabbitmqClient client;
      if (client.Connect(host, brokers[i]->Port(), "u", "p") != 0) {
        run.result = -100;
        return run;
      }
      const auto start = std::chrono::steady_clock::now();
      run.result = client.Publish(message, "ex", "rk");
      run.seconds = testenv::SecondsSince(start);
      run.arrived = brokers[i]->BodyBytes();
      return run;
    }));
  }
  std::printf("mode %s, message %zu KB, default buffers\n", mode.c_str(), size / 1024);
  std::printf("%-10s %-6s %-8s %s\n", "KB/s", "result", "seconds", "KB arrived");
  for (auto& f : done) {
    const Run run = f.get();
    std::printf("%-10d %-6d %-8.1f %zu\n", run.rateKBps, run.result, run.seconds,
                run.arrived / 1024);
  }
  return 0;
}
