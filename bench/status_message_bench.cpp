// Status message cost: building the value tree from the probe outcomes and
// writing it (what the poll cycle does), beside jsoncpp's FastWriter writing
// the same, already built tree alone. Two inventories: 10,000 cameras with
// one channel each, and 1,000 recorders with 64 channels each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <json/writer.h>

#include "service/StatusMessage.h"

namespace {

const char* const kTimeLine = "2024-03-07 09:05:01";

// range(0): 0 = 10,000 cameras, 1 = 1,000 recorders of 64 channels.
std::vector<DeviceStatus> Inventory(int shape) {
  std::vector<DeviceStatus> devices;
  char code[32];
  if (shape == 0) {
    for (int i = 0; i < 10000; ++i) {
      std::snprintf(code, sizeof code, "cam-%05d", i);
      devices.push_back(DeviceStatus::Single(code, i % 3 != 0));
    }
  } else {
    for (int i = 0; i < 1000; ++i) {
      std::snprintf(code, sizeof code, "nvr-%04d", i);
      std::vector<int> channels(64);
      for (int c = 0; c < 64; ++c) channels[c] = (c + i) % 5 != 0 ? 1 : 0;
      devices.push_back(DeviceStatus::Recorder(code, true, channels));
    }
  }
  return devices;
}

// A JSON string as FastWriter writes it (jsoncpp's own quoting, so the
// escapes are the same); a text holding a NUL byte goes through a one-value
// FastWriter run, which keeps the bytes after it.
void AppendQuoted(std::string* out, const std::string& text) {
  if (text.find('\0') == std::string::npos) {
    out->append(Json::valueToQuotedString(text.c_str()));
    return;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  std::string quoted = writer.write(Json::Value(text.data(), text.data() + text.size()));
  quoted.pop_back();  // its line feed
  out->append(quoted);
}

// The message text written straight from the probe outcomes, without a
// value tree: the members in jsoncpp's (byte) order, strings quoted by
// jsoncpp. The text is FastWriter's; the bench checks that.
std::string WriteDirect(const std::string& gateId, const std::string& timeLine,
                        const std::vector<DeviceStatus>& devices) {
  std::string out;
  out.reserve(64 + devices.size() * 40);
  out.append("{\"DeviceStat\":[");
  char number[24];
  for (std::size_t k = 0; k < devices.size(); ++k) {
    const DeviceStatus& d = devices[k];
    if (k != 0) out.push_back(',');
    if (!d.known) {
      out.append("{}");
      continue;
    }
    out.append("{\"Deviceid\":");
    AppendQuoted(&out, d.code);
    if (!d.channels.empty()) {
      out.append(",\"channel\":[");
      for (std::size_t i = 0; i < d.channels.size(); ++i) {
        std::snprintf(number, sizeof number, "%zu", i + 1);
        out.append(i == 0 ? "{\"channelId\":" : ",{\"channelId\":").append(number);
        out.append(",\"stat\":").append(d.channels[i] != 0 ? "1}" : "0}");
      }
      out.push_back(']');
    }
    out.append(",\"stat\":").append(d.stat != 0 ? "1}" : "0}");
  }
  out.append("],\"DirariziStat\":1,\"GateId\":");
  AppendQuoted(&out, gateId);
  out.append(",\"NvrsLice\":1,\"TimeLine\":");
  AppendQuoted(&out, timeLine);
  out.append(",\"type\":\"zor-online\"}\n");
  return out;
}

void Label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "10000 cameras" : "1000 recorders x 64");
}

void BM_StatusMessageBuildWrite(benchmark::State& state) {
  const std::vector<DeviceStatus> devices = Inventory(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = WriteStatusMessage(BuildStatusMessage("", kTimeLine, devices));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["message_bytes"] = static_cast<double>(bytes);
  Label(state);
}
BENCHMARK(BM_StatusMessageBuildWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StatusMessageFastWriterAlone(benchmark::State& state) {
  const Json::Value tree =
      BuildStatusMessage("", kTimeLine, Inventory(static_cast<int>(state.range(0))));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = writer.write(tree);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["message_bytes"] = static_cast<double>(bytes);
  Label(state);
}
BENCHMARK(BM_StatusMessageFastWriterAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_StatusMessageDirectWrite(benchmark::State& state) {
  std::vector<DeviceStatus> devices = Inventory(static_cast<int>(state.range(0)));
  // Codes that need escaping and an unprobed device, in the check only.
  std::vector<DeviceStatus> odd = devices;
  odd.push_back(DeviceStatus::Single(std::string("q\"b\\s\x1f\xc3\xa9\0z", 10), true));
  odd.push_back(DeviceStatus::Unknown());
  if (WriteDirect("g", kTimeLine, odd) != WriteStatusMessage(BuildStatusMessage("g", kTimeLine, odd))) {
    state.SkipWithError("direct writer writes another text");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = WriteDirect("", kTimeLine, devices);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["message_bytes"] = static_cast<double>(bytes);
  Label(state);
}
BENCHMARK(BM_StatusMessageDirectWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
