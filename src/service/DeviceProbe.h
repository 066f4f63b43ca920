// The probe of one device in the poll cycle: a login through the vendor SDK,
// a login and a read of a recorder's IP-parameter configuration, or an ICMP
// echo, chosen by the device's type. Poll thread only (the SDK calls and the
// echo run on the calling thread); every line goes to standard output, with
// "***" in the place of the password. Nothing fails: an unreachable device is
// reported offline.
#pragma once

#include <vector>

#include "hcnetsdk.h"
#include "inventory/devicedata.h"
#include "service/StatusMessage.h"

// Probes one device by its type (login, login and configuration read, or
// ICMP echo), printing the probe's lines, and returns its outcome.
DeviceStatus ProbeDevice(DeviceData& device);

// The channel states of a recorder from its IP-parameter configuration:
// the IP channels' online flags (ipChannels) or the analog channels' enable
// flags, as many as the device reports but no more than the 64 that the
// configuration holds.
std::vector<int> ChannelsFromConfig(const HcIpParaConfig& config, bool ipChannels);
