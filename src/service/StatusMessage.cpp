#include "service/StatusMessage.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include <json/writer.h>

DeviceStatus DeviceStatus::Single(const std::string& code, bool online) {
  DeviceStatus d;
  d.known = true;
  d.code = code;
  d.stat = online ? 1 : 0;
  d.channels.push_back(d.stat);
  return d;
}

DeviceStatus DeviceStatus::Recorder(const std::string& code, bool online, std::vector<int> channels) {
  DeviceStatus d;
  d.known = true;
  d.code = code;
  d.stat = online ? 1 : 0;
  d.channels = std::move(channels);
  return d;
}

std::vector<int> ChannelsFromConfig(const HcIpParaConfig& config, bool ipChannels) {
  const std::uint32_t reported = ipChannels ? config.ipChannelCount : config.analogChannelCount;
  const std::uint32_t count = reported < HCNETSDK_MAX_CHANNELS ? reported : HCNETSDK_MAX_CHANNELS;
  std::vector<int> channels;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t flag = ipChannels ? config.ipChannels[i].online : config.analogEnabled[i];
    channels.push_back(flag != 0 ? 1 : 0);
  }
  return channels;
}

std::string FormatTimeLine(const std::tm& local) {
  char text[96];
  std::snprintf(text, sizeof text, "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

Json::Value BuildStatusMessage(const std::string& gateId, const std::string& timeLine,
                               const std::vector<DeviceStatus>& devices) {
  // Member names are static strings, so jsoncpp keeps no copy of them per
  // entry, and every entry is built in place in its parent.
  static const Json::StaticString kDeviceStat("DeviceStat");
  static const Json::StaticString kDeviceid("Deviceid");
  static const Json::StaticString kStat("stat");
  static const Json::StaticString kChannel("channel");
  static const Json::StaticString kChannelId("channelId");

  Json::Value root(Json::objectValue);
  root["GateId"] = gateId;
  root["DirariziStat"] = 1;
  root["NvrsLice"] = 1;
  root["TimeLine"] = timeLine;
  root["type"] = "zor-online";
  Json::Value& list = root[kDeviceStat] = Json::Value(Json::arrayValue);
  for (const DeviceStatus& d : devices) {
    // A device of another type is always {}, never null.
    Json::Value& entry = list.append(Json::Value(Json::objectValue));
    if (!d.known) continue;
    // The code's bytes go in whole, a NUL byte included.
    entry[kDeviceid] = Json::Value(d.code.data(), d.code.data() + d.code.size());
    entry[kStat] = d.stat;
    if (d.channels.empty()) continue;
    Json::Value& channels = entry[kChannel] = Json::Value(Json::arrayValue);
    for (std::size_t i = 0; i < d.channels.size(); ++i) {
      Json::Value& channel = channels.append(Json::Value(Json::objectValue));
      channel[kChannelId] = static_cast<int>(i + 1);
      channel[kStat] = d.channels[i];
    }
  }
  return root;
}

std::string WriteStatusMessage(const Json::Value& message) {
  // FastWriter is what gives the message its form; jsoncpp marks it
  // deprecated in favour of StreamWriterBuilder.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(message);
#pragma GCC diagnostic pop
}
