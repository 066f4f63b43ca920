// The device poll cycle: probes every device of the list (DeviceProbe) and
// publishes one status message.
#include "service/OnLineStat.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "hcnetsdk.h"
#include "mq/RabbitmqClient.h"
#include "service/DeviceProbe.h"
#include "service/StatusMessage.h"

void RunOnLineStat(std::list<DeviceData>& devices, const std::string& gateId, const BrokerSettings& mq) {
  // The SDK is initialised at the start of every cycle, also for an empty device list. The login
  // probes call NET_DVR_Cleanup after their logout.
  NET_DVR_Init();
  timeval now{};
  gettimeofday(&now, nullptr);
  // The time is read once, before any probe, so TimeLine gives the start of the cycle and not the
  // moment of publishing.
  const std::time_t seconds = now.tv_sec;
  std::tm local{};
  localtime_r(&seconds, &local);
  const std::string timeLine = FormatTimeLine(local);

  std::printf("m_qlistdevicedata\t=======%d\n", static_cast<int>(devices.size()));
  if (devices.empty()) {
    std::fflush(stdout);
    return;
  }
  std::vector<DeviceStatus> statuses;
  for (DeviceData& device : devices) {
    // Waits 500 microseconds before each probe.
    usleep(500);
    statuses.push_back(ProbeDevice(device));
  }
  const std::string message = WriteStatusMessage(BuildStatusMessage(gateId, timeLine, statuses));

  std::printf(" MQ NEW Connnect %s--%d ---%s---%s---%s---%s---%s\n", mq.host.c_str(), mq.port,
              mq.user.c_str(), kMaskedPassword, mq.exchange.c_str(), mq.routekey.c_str(),
              mq.queue.c_str());
  std::fflush(stdout);
  {
    // A new client for each cycle. The block ends its lifetime right after Disconnect.
    CRabbitmqClient client;
    const int connectRet = client.Connect(mq.host, mq.port, mq.user, mq.password);
    std::printf("Rabbitmq Connect Ret: %d\n", connectRet);
    // Published whatever Connect returned; the client reports what fails.
    std::fflush(stdout);
    // Publishing is attempted even when Connect reported failure.
    const int publishRet = client.Publish(message, mq.exchange, mq.routekey);
    std::printf("Rabbitmq Publish 1 Ret: %d\n", publishRet);
    std::printf("strWrite--%s\n", message.c_str());
    std::fflush(stdout);
    client.Disconnect();
  }
  std::fflush(stdout);
}
