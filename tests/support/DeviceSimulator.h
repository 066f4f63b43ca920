// DeviceSimulator: a devsim process serving simulated devices for the SDK
// stand-in, started with one "--device SPEC" per spec and stopped (SIGTERM)
// on destruction. ready() once every device listens. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/Net.h"  // LoopbackAddr: the addresses that devices are given

namespace testenv {

class DeviceSimulator {
 public:
  DeviceSimulator(const std::string& devsimPath, const std::vector<std::string>& specs);
  ~DeviceSimulator();
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;
  bool ready() const { return m_ready; }

 private:
  pid_t m_pid = -1;
  std::FILE* m_out = nullptr;
  bool m_ready = false;
};

}  // namespace testenv
