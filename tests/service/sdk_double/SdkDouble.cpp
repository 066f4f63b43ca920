/*
 * Provides the SDK's C entry points over process-wide state. `Script` stores how each address
 * answers. Login looks its address up, hands out user IDs counting from 100 and maps each ID to
 * its address; `GetDVRConfig` and `Logout` go back to that address through the ID. Every entry
 * point appends a `Call` before deciding its result, so failed calls are recorded too. `Reset`
 * returns all of it, the ID counter included, to the starting state.
 */
#include "SdkDouble.h"

#include <algorithm>
#include <cstring>

namespace sdkdouble {
namespace {

std::map<std::string, DeviceScript> g_scripts;
std::vector<Call> g_calls;
// Filled by a successful login, emptied by `Logout` for one ID and by `Cleanup` for all of them.
std::map<int, std::string> g_sessions;  // user ID -> address
// After `Reset` the first successful login returns 100 and the second 101; a failed login uses up
// no ID.
int g_nextUserId = 100;
// Only failing calls write this, so after a success it still holds the code of the last failure.
unsigned int g_lastError = 0;

Call Named(const char* name) {
  Call c;
  c.name = name;
  return c;
}

// Shows whether the caller zeroed a record before passing it in. Zero bytes count as all zero.
bool AllZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::all_of(b, b + n, [](std::uint8_t v) { return v == 0; });
}

// An address with no script gets the defaults: login succeeds, and the configuration read succeeds
// with both channel counts at 0 and no flags.
DeviceScript ScriptFor(const std::string& address) {
  const auto it = g_scripts.find(address);
  return it == g_scripts.end() ? DeviceScript() : it->second;
}

}  // namespace

void Reset() {
  g_scripts.clear();
  g_calls.clear();
  g_sessions.clear();
  g_nextUserId = 100;
  g_lastError = 0;
}

void Script(const std::string& address, const DeviceScript& script) { g_scripts[address] = script; }

const std::vector<Call>& Calls() { return g_calls; }

std::vector<std::string> Sequence() {
  std::vector<std::string> names;
  for (const Call& c : g_calls) {
    // GetLastError is left out so that sequences compare the same whether or not the code under
    // test asks for the error after a failure.
    if (c.name != "GetLastError") names.push_back(c.name);
  }
  return names;
}

}  // namespace sdkdouble

using namespace sdkdouble;

extern "C" {

int NET_DVR_Init(void) {
  g_calls.push_back(Named("Init"));
  return 1;
}

int NET_DVR_Cleanup(void) {
  g_calls.push_back(Named("Cleanup"));
  // Dropping every session makes later calls with old IDs fail: `Logout` returns 0 and
  // `GetDVRConfig` sets error 47.
  g_sessions.clear();
  return 1;
}

int NET_DVR_Login_V40(HcLoginInfo* loginInfo, HcDeviceInfo* deviceInfo) {
  Call call = Named("Login");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(loginInfo);
  // The whole login record is kept byte for byte, so tests can check fields and padding the caller
  // set.
  call.login.assign(bytes, bytes + sizeof *loginInfo);
  call.deviceInfoZeroed = AllZero(deviceInfo, sizeof *deviceInfo);
  g_calls.push_back(call);
  // `strnlen` is bounded by the field's size, so an address that fills the field with no
  // terminator is still read only within it.
  const std::string address(loginInfo->address, strnlen(loginInfo->address, sizeof loginInfo->address));
  const DeviceScript script = ScriptFor(address);
  if (!script.loginOk) {
    g_lastError = script.loginError;
    return -1;
  }
  g_sessions[g_nextUserId] = address;
  // The post-increment returns the ID just stored in `g_sessions` and moves the counter on for the
  // next login.
  return g_nextUserId++;
}

int NET_DVR_Logout(int userId) {
  Call call = Named("Logout");
  call.userId = userId;
  g_calls.push_back(call);
  // Returns 0 for an ID that was never issued or has already been logged out, so logging out the
  // same ID twice gives 1 and then 0.
  return g_sessions.erase(userId) != 0 ? 1 : 0;
}

int NET_DVR_GetDVRConfig(int userId, unsigned int command, int channel, void* outBuffer,
                         unsigned int outBufferSize, unsigned int* bytesReturned) {
  Call call = Named("GetDVRConfig");
  call.userId = userId;
  call.command = command;
  call.channel = channel;
  call.size = outBufferSize;
  // Both checks run before anything is written, so they show the state the caller handed over. A
  // null count pointer counts as not zeroed.
  call.bufferZeroed = AllZero(outBuffer, outBufferSize);
  call.countZeroed = bytesReturned != nullptr && *bytesReturned == 0;
  g_calls.push_back(call);
  const auto it = g_sessions.find(userId);
  if (it == g_sessions.end()) {
    g_lastError = 47;
    return 0;
  }
  const DeviceScript script = ScriptFor(it->second);
  if (!script.configOk) {
    g_lastError = script.configError;
    return 0;
  }
  auto* config = static_cast<HcIpParaConfig*>(outBuffer);
  // The counts are written as scripted, independently of how many flags the script lists.
  config->analogChannelCount = script.analogCount;
  config->ipChannelCount = script.ipCount;
  // At most `HCNETSDK_MAX_CHANNELS` flags are copied; slots past the scripted flags keep whatever
  // the caller's buffer held.
  for (std::size_t i = 0; i < script.analogFlags.size() && i < HCNETSDK_MAX_CHANNELS; ++i) {
    config->analogEnabled[i] = script.analogFlags[i];
  }
  for (std::size_t i = 0; i < script.ipFlags.size() && i < HCNETSDK_MAX_CHANNELS; ++i) {
    config->ipChannels[i].online = script.ipFlags[i];
  }
  if (bytesReturned != nullptr) *bytesReturned = sizeof *config;
  return 1;
}

unsigned int NET_DVR_GetLastError(void) {
  g_calls.push_back(Named("GetLastError"));
  return g_lastError;
}

}  // extern "C"
