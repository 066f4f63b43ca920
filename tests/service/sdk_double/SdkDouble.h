// In-process double of the vendor SDK for the poll-cycle tests: defines the
// six calls of hcnetsdk.h, answers them from a script keyed by device
// address and records every call with the bytes of the records it was given.
// Test thread only; Reset() between tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hcnetsdk.h"

namespace sdkdouble {

// How the device at one address answers.
struct DeviceScript {
  bool loginOk = true;
  unsigned int loginError = 1;
  bool configOk = true;
  unsigned int configError = 23;
  std::uint32_t analogCount = 0;
  std::uint32_t ipCount = 0;
  std::vector<std::uint8_t> analogFlags;  // at most 64
  std::vector<std::uint8_t> ipFlags;      // at most 64
};

struct Call {
  std::string name;  // "Init", "Login", "GetDVRConfig", "Logout", "Cleanup", "GetLastError"
  int userId = 0;    // Logout, GetDVRConfig
  // Login: the 416 bytes of the login record, and whether the device record
  // came in zeroed.
  std::vector<std::uint8_t> login;
  bool deviceInfoZeroed = false;
  // GetDVRConfig.
  unsigned int command = 0;
  int channel = -1;
  unsigned int size = 0;
  bool bufferZeroed = false;
  bool countZeroed = false;
};

// Forgets the calls and the scripts; an address without a script logs in
// and reports no channel.
void Reset();
void Script(const std::string& address, const DeviceScript& script);
const std::vector<Call>& Calls();
// The names of the calls in order, GetLastError left out.
std::vector<std::string> Sequence();

}  // namespace sdkdouble
