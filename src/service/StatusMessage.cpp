#include "service/StatusMessage.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include <json/writer.h>

namespace {

// Length of the UTF-8 sequence that starts at text[i]: its lead byte and
// the continuation bytes that follow it, up to the number the lead byte
// announces (at least 1). *ok is false when the sequence is cut short, its
// lead byte starts nothing, or it encodes an overlong form, a surrogate or a
// value above U+10FFFF; the whole sequence is then one malformed character.
std::size_t Utf8Sequence(const std::string& text, std::size_t i, bool* ok) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t need;  // continuation bytes
  std::uint32_t cp;
  if (lead >= 0xC0 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    need = 3;
    cp = lead & 0x07;
  } else {
    *ok = false;  // a continuation byte alone, or 0xF8 and above
    return 1;
  }
  std::size_t n = 1;
  for (; n <= need && i + n < text.size(); ++n) {
    const auto c = static_cast<unsigned char>(text[i + n]);
    if ((c & 0xC0) != 0x80) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  static const std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  *ok = n == need + 1 && cp >= kSmallest[need] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return n;
}

// Whether `text` holds a malformed UTF-8 sequence; if so, *out is `text`
// with each of them replaced by U+FFFD, which the writer shows as the escape
// of U+FFFD. jsoncpp's own decoding would swallow the bytes after a broken
// lead byte (a quote or a letter of the code) or write a character that is
// not there.
bool RepairUtf8(const std::string& text, std::string* out) {
  std::size_t copied = 0;  // text[0, copied) is in `out` or needs no change
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ok = false;
    const std::size_t n = Utf8Sequence(text, i, &ok);
    if (!ok) {
      out->append(text, copied, i - copied);
      *out += "\xEF\xBF\xBD";
      copied = i + n;
    }
    i += n;
  }
  if (copied == 0) return false;
  out->append(text, copied, std::string::npos);
  return true;
}

Json::Value TextValue(const std::string& text) {
  // The bytes go in whole, a NUL byte included.
  std::string repaired;
  const std::string& valid = RepairUtf8(text, &repaired) ? repaired : text;
  return Json::Value(valid.data(), valid.data() + valid.size());
}

}  // namespace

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
  root["GateId"] = TextValue(gateId);
  root["DirariziStat"] = 1;
  root["NvrsLice"] = 1;
  root["TimeLine"] = timeLine;
  root["type"] = "zor-online";
  Json::Value& list = root[kDeviceStat] = Json::Value(Json::arrayValue);
  for (const DeviceStatus& d : devices) {
    // A device of another type is always {}, never null.
    Json::Value& entry = list.append(Json::Value(Json::objectValue));
    if (!d.known) continue;
    entry[kDeviceid] = TextValue(d.code);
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
