// The probe of one device: a recorder's channel states from its
// IP-parameter configuration. (The probes themselves run in the poll cycle's
// tests, against the SDK double.)
#include "service/DeviceProbe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Count, flags and the cap of 64: the IP channels' online flags or the analog
// channels' enable flags, whichever the recorder's type asks for.
TEST(DeviceProbe, RecorderChannelsFromConfiguration) {
  auto config = std::make_unique<HcIpParaConfig>();
  for (int i = 0; i < HCNETSDK_MAX_CHANNELS; ++i) {
    config->analogEnabled[i] = (i % 2 == 0) ? 1 : 0;  // 1,0,1,0...
    config->ipChannels[i].online = (i % 3 == 0) ? 7 : 0;  // any non-zero is online
  }
  struct Case {
    std::uint32_t analog, ip;
    bool ipKind;
    std::size_t size;
  };
  for (const Case& c : std::vector<Case>{{0, 0, true, 0}, {3, 0, false, 3}, {0, 3, true, 3},
                                         {70, 5, false, 64}, {9, 70, true, 64},
                                         {0xffffffffu, 0, false, 64}}) {
    config->analogChannelCount = c.analog;
    config->ipChannelCount = c.ip;
    const std::vector<int> channels = ChannelsFromConfig(*config, c.ipKind);
    ASSERT_EQ(channels.size(), c.size) << c.analog << "/" << c.ip;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      EXPECT_EQ(channels[i], c.ipKind ? (i % 3 == 0 ? 1 : 0) : (i % 2 == 0 ? 1 : 0)) << i;
    }
  }
}

}  // namespace
