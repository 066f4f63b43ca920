// The status message: its exact text, escaping, channel rules and time form.
#include "service/StatusMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The time text is passed through without change: the tail in `Entries` and the worked example
// both expect this exact string after "TimeLine".
const char kTime[] = "2024-03-07 09:05:01";

std::string Write(const std::vector<DeviceStatus>& devices) {
  return WriteStatusMessage(BuildStatusMessage("", kTime, devices));
}

// The text between "DeviceStat":[ and the root's later members.
std::string Entries(const std::vector<DeviceStatus>& devices) {
  // With an empty gateway id, the root's members after the device array are always this same tail.
  // So a single `Recorder("x", true, {})` leaves just `{"Deviceid":"x","stat":1}` between head and
  // tail.
  const std::string text = Write(devices);
  const std::string head = "{\"DeviceStat\":[";
  const std::string tail = "],\"DirariziStat\":1,\"GateId\":\"\",\"NvrsLice\":1,\"TimeLine\":\"" +
                           std::string(kTime) + "\",\"type\":\"zor-online\"}\n";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_GE(text.size(), head.size() + tail.size());
  // Head and tail are checked before cutting, so a change to the root's other members shows up
  // here rather than as a wrong entry text.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// A `Single` always writes one channel, numbered 1, carrying the device's own stat. A `Recorder`
// numbers its flags from 1 in order ({1,0,1} gives channels 1..3 with stats 1,0,1). A `Recorder`
// with no flags writes no "channel" member at all.
TEST(StatusMessage, WorkedExampleByteForByte) {
  const std::vector<DeviceStatus> devices = {
      DeviceStatus::Single("cam-0001", true),
      DeviceStatus::Recorder("nvr-0002", true, {1, 0, 1}),
      DeviceStatus::Single("gw-0003", false),
      DeviceStatus::Recorder("dvr-0004", false, {}),
  };
  EXPECT_EQ(Write(devices),
            "{\"DeviceStat\":[{\"Deviceid\":\"cam-0001\",\"channel\":[{\"channelId\":1,\"stat\":1}],"
            "\"stat\":1},{\"Deviceid\":\"nvr-0002\",\"channel\":[{\"channelId\":1,\"stat\":1},"
            "{\"channelId\":2,\"stat\":0},{\"channelId\":3,\"stat\":1}],\"stat\":1},"
            "{\"Deviceid\":\"gw-0003\",\"channel\":[{\"channelId\":1,\"stat\":0}],\"stat\":0},"
            "{\"Deviceid\":\"dvr-0004\",\"stat\":0}],\"DirariziStat\":1,\"GateId\":\"\","
            "\"NvrsLice\":1,\"TimeLine\":\"2024-03-07 09:05:01\",\"type\":\"zor-online\"}\n");
}

// Each code goes into a `Recorder` with no flags, so its entry holds only "Deviceid" and "stat",
// and any difference lies in the escaping.
TEST(StatusMessage, DeviceCodesAreEscaped) {
  struct Case {
    std::string code;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"x\x1fy", "x\\u001fy"},
      {"caf\xc3\xa9", "caf\\u00e9"},
      {"\xf0\x9f\x98\x80", "\\ud83d\\ude00"},         // U+1F600 as a surrogate pair
      {"a\xff" "b", "a\\ufffdb"},                      // a byte that starts nothing
      {"end\xc3", "end\\ufffd"},                       // a sequence cut short
      // A broken sequence is one U+FFFD; the bytes after it stay as they are.
      {"\xc3" "A", "\\ufffdA"},
      {"\xe2\x82" "ab", "\\ufffdab"},
      {"\xc3\"x", "\\ufffd\\\"x"},
      {"\x80\x80" "abc", "\\ufffd\\ufffdabc"},
      {"\xc0\x80", "\\ufffd"},                          // overlong
      {"A\xed\xa0\x80" "B", "A\\ufffdB"},                // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd"},                 // above U+10FFFF
      {"\xf7\xbf\xbf\xbf" "c", "\\ufffdc"},
      {"\xf4\x8f\xbf\xbf", "\\udbff\\udfff"},         // U+10FFFF itself
      {"\xef\xbf\xbe", "\\ufffe"},                     // a non-character is no error
      {"/~\x7f", "/~\x7f"},                            // unchanged
      {"", ""},
  };
  // The failure message prints the raw code, so the failing case can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(Entries({DeviceStatus::Recorder(c.code, true, {})}),
              "{\"Deviceid\":\"" + c.written + "\",\"stat\":1}")
        << "code: " << c.code;
  }
}

// An unknown device writes `{}` in its own place and leaves the entries next to it unchanged.
TEST(StatusMessage, UnknownTypesAreEmptyObjectsWhereverTheyStand) {
  EXPECT_EQ(Entries({DeviceStatus::Unknown(), DeviceStatus::Unknown()}), "{},{}");
  EXPECT_EQ(Entries({DeviceStatus::Unknown(), DeviceStatus::Single("c", true), DeviceStatus::Unknown()}),
            "{},{\"Deviceid\":\"c\",\"channel\":[{\"channelId\":1,\"stat\":1}],\"stat\":1},{}");
}

// Entries are not merged by code: each input device gives one entry, in input order.
TEST(StatusMessage, DuplicateCodesStayTwoEntries) {
  EXPECT_EQ(Entries({DeviceStatus::Single("d", false), DeviceStatus::Single("d", false)}),
            "{\"Deviceid\":\"d\",\"channel\":[{\"channelId\":1,\"stat\":0}],\"stat\":0},"
            "{\"Deviceid\":\"d\",\"channel\":[{\"channelId\":1,\"stat\":0}],\"stat\":0}");
}

// The leading and trailing commas make the match cover the whole "GateId" member. This shows the
// gateway id gets the same quote escaping as device codes.
TEST(StatusMessage, GatewayIdIsWrittenEscaped) {
  const std::string text = WriteStatusMessage(BuildStatusMessage("g\"1", kTime, {DeviceStatus::Unknown()}));
  EXPECT_NE(text.find(",\"GateId\":\"g\\\"1\","), std::string::npos) << text;
}

// `tm_year` counts from 1900 and `tm_mon` from 0, so {124, 2, 7} must read 2024-03-07. The year
// -1895 gives year 5, and the expected text shows it as "5" with no padding to four digits.
TEST(StatusMessage, TimeLineIsZeroPadded) {
  struct Case {
    int year, mon, mday, hour, min, sec;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{124, 2, 7, 9, 5, 1, "2024-03-07 09:05:01"},
                                         {99, 11, 31, 23, 59, 59, "1999-12-31 23:59:59"},
                                         {-1895, 0, 1, 0, 0, 0, "5-01-01 00:00:00"}}) {
    std::tm tm{};
    tm.tm_year = c.year;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    EXPECT_EQ(FormatTimeLine(tm), c.text);
  }
}

}  // namespace
