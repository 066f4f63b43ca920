#include "service/DeviceProbe.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/Settings.h"
#include "probe/ping.h"

namespace {

// A text fits its field of the login record when it leaves room for the
// ending zero byte and holds no zero byte of its own (which would end it
// early and so name another address or account). Prints why not.
bool FitsLoginField(const std::string& code, const std::string& text, const char* field,
                    std::size_t fieldSize) {
  if (text.size() < fieldSize && text.find('\0') == std::string::npos) return true;
  if (text.size() >= fieldSize) {
    std::printf("Login skipped for %s: %s longer than %zu bytes\n", code.c_str(), field,
                fieldSize - 1);
  } else {
    std::printf("Login skipped for %s: %s holds a zero byte\n", code.c_str(), field);
  }
  return false;
}

// The SDK login of one device. Returns the user ID (negative on failure,
// after the failure line). `attempted` is false when the device's texts do
// not fit the login record: no SDK call was made.
int Login(DeviceData& device, const std::string& code, bool* attempted) {
  const std::string ip = device.getIP();
  const std::string user = device.getUsrName();
  const std::string password = device.getPasswd();
  *attempted = FitsLoginField(code, ip, "address", HCNETSDK_ADDRESS_LEN) &&
               FitsLoginField(code, user, "user name", HCNETSDK_NAME_LEN) &&
               FitsLoginField(code, password, "password", HCNETSDK_PASSWORD_LEN);
  if (!*attempted) return -1;
  HcLoginInfo login;
  HcDeviceInfo info;
  std::memset(&login, 0, sizeof login);
  std::memset(&info, 0, sizeof info);
  std::memcpy(login.address, ip.data(), ip.size());
  login.port = HCNETSDK_DEVICE_PORT;  // the row's DEVICE_PORT is not used
  std::memcpy(login.userName, user.data(), user.size());
  std::memcpy(login.password, password.data(), password.size());
  login.asyncLogin = 0;
  const int userId = NET_DVR_Login_V40(&login, &info);
  if (userId < 0) std::printf("Login failed, error code: %d\n", static_cast<int>(NET_DVR_GetLastError()));
  return userId;
}

DeviceStatus ProbeByLogin(DeviceData& device, const std::string& code) {
  bool attempted = false;
  const int userId = Login(device, code, &attempted);
  if (attempted) {
    // Also after a failed login, with its negative user ID.
    NET_DVR_Logout(userId);
    NET_DVR_Cleanup();
  }
  return DeviceStatus::Single(code, userId >= 0);
}

DeviceStatus ProbeRecorder(DeviceData& device, const std::string& code, bool ipChannels) {
  bool attempted = false;
  const int userId = Login(device, code, &attempted);
  if (userId < 0) return DeviceStatus::Recorder(code, false, {});
  auto config = std::make_unique<HcIpParaConfig>();  // zeroed
  unsigned int returned = 0;
  std::vector<int> channels;
  if (NET_DVR_GetDVRConfig(userId, NET_DVR_GET_IPPARACFG_V40, 0, config.get(), sizeof *config,
                           &returned) == 0) {
    std::printf("NET_DVR_GET_IPPARACFG_V40 error, %d\n", static_cast<int>(NET_DVR_GetLastError()));
  } else {
    channels = ChannelsFromConfig(*config, ipChannels);
  }
  NET_DVR_Logout(userId);
  NET_DVR_Cleanup();
  return DeviceStatus::Recorder(code, true, std::move(channels));
}

DeviceStatus ProbeByEcho(DeviceData& device, const std::string& code) {
  PingResult result;
  Ping ping;
  const bool online = ping.ping(device.getIP(), 1, result);
  std::printf("----bisOnline--%d\n", online ? 1 : 0);
  return DeviceStatus::Single(code, online);
}

}  // namespace

DeviceStatus ProbeDevice(DeviceData& device) {
  const std::string code = device.getDevCode();
  const int type = device.getType();
  std::printf("-sid=%s-sip=%s-stype=%d------------------------------%s--s---%s\n", code.c_str(),
              device.getIP().c_str(), type, device.getUsrName().c_str(), kMaskedPassword);
  switch (type) {
    case 0:
    case 1:
    case 4:
    case 6:
      return ProbeByLogin(device, code);
    case 2:
      return ProbeRecorder(device, code, true);
    case 3:
      return ProbeRecorder(device, code, false);
    case 5:
      return ProbeByEcho(device, code);
    default:
      return DeviceStatus::Unknown();
  }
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
