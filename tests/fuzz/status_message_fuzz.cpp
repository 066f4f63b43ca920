// Fuzzes the status message with arbitrary device codes and outcomes: the
// written text must always be pure ASCII, end with one line feed, parse as
// strict JSON with one entry per device, and give ASCII codes back unchanged.
#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/StatusMessage.h"

namespace {

// Input: records separated by 0xFF; a record's first byte picks the outcome,
// the rest is the device code.
std::vector<DeviceStatus> Devices(const std::uint8_t* data, std::size_t size) {
  std::vector<DeviceStatus> devices;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xFF) continue;
    if (i > start) {
      const std::uint8_t kind = data[start];
      const std::string code(reinterpret_cast<const char*>(data) + start + 1, i - start - 1);
      switch (kind % 4) {
        case 0: devices.push_back(DeviceStatus::Unknown()); break;
        case 1: devices.push_back(DeviceStatus::Single(code, (kind & 0x10) != 0)); break;
        default: {
          std::vector<int> channels(kind % 65, 1);  // at most 64, as a recorder reports
          for (std::size_t c = 0; c < channels.size(); ++c) channels[c] = static_cast<int>((c + kind) % 2);
          devices.push_back(DeviceStatus::Recorder(code, (kind & 0x20) != 0, channels));
        }
      }
    }
    start = i + 1;
  }
  return devices;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<DeviceStatus> devices = Devices(data, size);
  const std::string text =
      WriteStatusMessage(BuildStatusMessage("", "2024-03-07 09:05:01", devices));
  if (text.size() < 2 || text.back() != '\n' || text[text.size() - 2] != '}') std::abort();
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7F) std::abort();
  }
  Json::Value root;
  Json::Reader reader(Json::Features::strictMode());
  if (!reader.parse(text, root)) std::abort();
  const Json::Value& stat = root["DeviceStat"];
  if (devices.empty()) {
    if (!stat.isNull() && stat.size() != 0) std::abort();
    return 0;
  }
  if (!stat.isArray() || stat.size() != devices.size()) std::abort();
  for (Json::ArrayIndex i = 0; i < stat.size(); ++i) {
    const DeviceStatus& d = devices[i];
    if (!d.known) {
      if (!stat[i].isObject() || !stat[i].empty()) std::abort();
      continue;
    }
    if (IsAscii(d.code) && stat[i]["Deviceid"].asString() != d.code) std::abort();
    const std::size_t channels = stat[i].isMember("channel") ? stat[i]["channel"].size() : 0;
    if (channels != d.channels.size()) std::abort();
  }
  return 0;
}
