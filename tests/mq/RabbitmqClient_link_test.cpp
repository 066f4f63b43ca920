// Publishing over a slow link with the system's default socket buffers: a
// path limited to 64 kbit/s keeps the broker's acknowledgements flowing, so
// a message that takes far longer than the client's write time-out to cross
// it is never cut. The stand-in broker (StallingBroker_testutil.h) reads as
// fast as it can in a network namespace behind a veth pair whose sending
// side is limited by tc (LinkedHost_testutil.h); the test runs in a forked
// child with a network of its own, so no packet can leave the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "LinkedHost_testutil.h"
#include "StallingBroker_testutil.h"
#include "mq/RabbitmqClient.h"
#include "support/IsolatedChild.h"
#include "support/TestEnv.h"

using mqtest::LinkedHost;
using mqtest::StallingBroker;

namespace {

TEST(RabbitmqClientLink, SlowLinkWithDefaultBuffersIsNotCut) {
  testenv::RequireTestEnv();  // the namespace's name lives in the run's /run/netns
  // About 26 s at 8 KB/s: well beyond the write time-out.
  const std::string message(210 * 1024, 'x');
  std::unique_ptr<LinkedHost> link;
  const std::string report = testenv::RunInChild(
      [&link] {
        std::string why = testenv::EnterIsolatedNetns(false);
        if (!why.empty()) return why;
        link = std::make_unique<LinkedHost>();
        why = link->Reason().empty() ? link->LimitRate("64kbit") : link->Reason();
        if (!why.empty()) link.reset();  // the skip ends the child at once
        return why;
      },
      [&link, &message] {
        testenv::Checks check;
        std::unique_ptr<StallingBroker> broker;
        check(link->RunInside([&broker] {
          broker = std::make_unique<StallingBroker>(LinkedHost::kHostAddr, 5672,
                                                    StallingBroker::Reading::kNormal);
        }), "enter the host's namespace");
        check(broker && broker->Port() != 0, "stand-in broker listening");
        if (!check.failures.empty()) return check.failures;
        CRabbitmqClient client;
        check(client.Connect(LinkedHost::kHostAddr, broker->Port(), "u", "p") == 0, "connect");
        const auto start = std::chrono::steady_clock::now();
        const int result = client.Publish(message, "ex", "rk");
        const double seconds = testenv::SecondsSince(start);
        check(result == 0, "publish returned " + std::to_string(result) + " after " +
                               std::to_string(seconds) + " s");
        check(broker->BodyBytes() == message.size(),
              "arrived " + std::to_string(broker->BodyBytes()) + " of " +
                  std::to_string(message.size()) + " bytes");
        check(broker->ChannelCloses() == 1, "channel close answered");
        // The link was that slow: otherwise the case shows nothing.
        check(seconds > CRabbitmqClient::kWriteTimeoutSec,
              "the transfer took only " + std::to_string(seconds) + " s");
        check(client.Disconnect() == 0, "disconnect");
        broker.reset();
        link.reset();
        return check.failures;
      });
  EXPECT_CHILD_REPORT(report);
}

}  // namespace
