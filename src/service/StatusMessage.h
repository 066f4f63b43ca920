// The status message of one poll cycle: built from the probe outcome of
// every device and written as compact JSON with jsoncpp's FastWriter, so
// its member order (ascending byte order of the names) and its escaping
// (non-ASCII as \u escapes) are jsoncpp's; a malformed UTF-8 sequence in a
// text is written as U+FFFD. Pure functions; any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <json/value.h>

// What one device's probe found.
struct DeviceStatus {
  // false for a device of a type that gets no probe: its entry is {}.
  bool known = false;
  std::string code;  // "Deviceid"
  int stat = 0;      // "stat": 1 online, 0 not
  // "stat" of channels 1, 2, ... in order; empty: no "channel" member.
  std::vector<int> channels;

  static DeviceStatus Unknown() { return DeviceStatus(); }
  // A device probed by login or echo: one channel with the device's state.
  static DeviceStatus Single(const std::string& code, bool online);
  // A recorder: its channels as reported (none after a failed login or
  // configuration read).
  static DeviceStatus Recorder(const std::string& code, bool online, std::vector<int> channels);
};

// "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d" of a broken-down local time.
std::string FormatTimeLine(const std::tm& local);

// The message's value tree: "DeviceStat" with one entry per device in
// order, "GateId", "NvrsLice" 1, "TimeLine", "DirariziStat" 1 and "type".
Json::Value BuildStatusMessage(const std::string& gateId, const std::string& timeLine,
                               const std::vector<DeviceStatus>& devices);

// The compact text of `message`, ending with a line feed.
std::string WriteStatusMessage(const Json::Value& message);
