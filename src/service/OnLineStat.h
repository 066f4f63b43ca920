// The device poll cycle, split from CTimer so that it can run on a given
// device list and broker settings: CTimer::OnLineStat() calls RunOnLineStat
// with the data store's list, its gateway identifier and the poller's broker
// settings. Each device is probed by ProbeDevice (DeviceProbe.h). Poll thread
// only (the SDK calls, the probes and the broker client all run on the
// calling thread); every line goes to standard output, with "***" in the
// place of each password.
#pragma once

#include <list>
#include <string>

#include "base/Settings.h"
#include "inventory/devicedata.h"

// One cycle: NET_DVR_Init, the time of the cycle, the count line; for a
// non-empty list a probe of each device in order, the status message, and
// one publish through a new CRabbitmqClient. Nothing fails the cycle; an
// empty list ends it after the count line.
void RunOnLineStat(std::list<DeviceData>& devices, const std::string& gateId, const BrokerSettings& mq);
