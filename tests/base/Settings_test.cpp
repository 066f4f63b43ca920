// Broker settings as read from ./config.ini, and the database password.
#include "base/Settings.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/TestEnv.h"

namespace {

struct SettingsCase {
  const char* name;
  const char* file;  // nullptr: no config.ini at all
  const char* host;
  const char* user;
  const char* password;
  const char* exchange;
  const char* routekey;
  const char* queue;
};

const SettingsCase kCases[] = {
    {"missing_file", nullptr, "001", "001", "", "001", "001", "001"},
    {"no_mq_section", "[OTHER]\nIP=10.0.0.1\n", "001", "001", "", "001", "001", "001"},
    {"all_keys",
     "[MQ]\nIP=192.0.2.7\nUSER=u\nPASS=p\nExchange=ex\nRoutekey=rk\nQueue=q\n",
     "192.0.2.7", "u", "p", "ex", "rk", "q"},
    {"lower_case_names", "[mq]\nip=h\nuser=u\npass=p\nexchange=e\nroutekey=r\nqueue=q\n",
     "h", "u", "p", "e", "r", "q"},
    {"empty_values_take_defaults", "[MQ]\nIP=\nPASS=\n", "001", "001", "", "001", "001", "001"},
    {"inline_comment_and_colon", "[MQ]\nIP : h1   ; broker\nUSER=u ;c\n", "h1", "u", "", "001",
     "001", "001"},
    {"comment_lines", "[MQ]\n; IP=x\n# USER=y\nIP=h\n", "h", "001", "", "001", "001", "001"},
    {"key_given_twice", "[MQ]\nIP=a\nIP=b\n", "a\nb", "001", "", "001", "001", "001"},
    {"continuation_line", "[MQ]\nIP=a\n  b\n", "a\nb", "001", "", "001", "001", "001"},
    {"value_with_equals", "[MQ]\nRoutekey=a=b:c\n", "001", "001", "", "001", "a=b:c", "001"},
    {"port_key_ignored", "[MQ]\nPORT=1234\nIP=h\n", "h", "001", "", "001", "001", "001"},
    {"utf8_signature", "\xEF\xBB\xBF[MQ]\nIP=h\n", "h", "001", "", "001", "001", "001"},
    {"malformed_lines_skipped", "[MQ]\nthis is junk\nIP=h\n[broken\nUSER=u\n", "h", "u", "",
     "001", "001", "001"},
};

// Keeps the case's listing (and so its ctest name) short and stable.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class BrokerSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(BrokerSettingsTest, ReadsTheMqSection) {
  const SettingsCase& c = GetParam();
  testenv::TempDir dir;
  if (c.file != nullptr) dir.Write("config.ini", c.file);
  testenv::ScopedCwd cwd(dir.path());

  const BrokerSettings s = ReadBrokerSettings();
  EXPECT_EQ(s.host, c.host);
  EXPECT_EQ(s.port, 5672);
  EXPECT_EQ(s.user, c.user);
  EXPECT_EQ(s.password, c.password);
  EXPECT_EQ(s.exchange, c.exchange);
  EXPECT_EQ(s.routekey, c.routekey);
  EXPECT_EQ(s.queue, c.queue);
}

INSTANTIATE_TEST_SUITE_P(Files, BrokerSettingsTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// inih cuts a long line and reads its tail as a line of its own; such a line
// must be ignored whole and reported, or its tail could set another key.
TEST(ConfigFileTest, OverlongLineIsReportedAndIgnoredWhole) {
  testenv::TempDir dir;
  const std::string long_pass = "PASS=" + std::string(250, 'x') + "IP=203.0.113.9";
  dir.Write("config.ini", "[MQ]\nIP=broker\n" + long_pass + "\nUSER=u\n");
  testenv::ScopedCwd cwd(dir.path());

  testing::internal::CaptureStderr();
  const BrokerSettings s = ReadBrokerSettings();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(s.host, "broker");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.user, "u");
  EXPECT_NE(err.find("./config.ini:3:"), std::string::npos) << err;
  EXPECT_EQ(err.find(std::string(20, 'x')), std::string::npos) << "the line's text is not shown";
}

// The daemon reads its settings file several times at start-up (the
// notification manager, the poller, the database password); a line that is
// ignored is reported at the first reading only. The same line in another
// file is another report.
TEST(ConfigFileTest, IgnoredLineIsReportedOncePerFile) {
  const std::string file = "[MQ]\nIP=h\nUSER=" + std::string(300, 'u') + "\n[MYSQL]\nPASS=db\n";
  testenv::TempDir first;
  testenv::TempDir second;
  first.Write("config.ini", file);
  second.Write("config.ini", file);
  const auto readings = [] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadBrokerSettings().host, "h");
    EXPECT_EQ(ReadDatabasePassword(), "db");
    EXPECT_EQ(ReadBrokerSettings().user, "001");
    return testing::internal::GetCapturedStderr();
  };
  const std::string report = "./config.ini:3: line of 305 bytes is too long and is ignored\n";
  {
    testenv::ScopedCwd cwd(first.path());
    EXPECT_EQ(readings(), report);
    EXPECT_EQ(readings(), "") << "a later reading of the same file";
  }
  testenv::ScopedCwd cwd(second.path());
  EXPECT_EQ(readings(), report) << "another file";
}

// inih reads a line through a 200-byte buffer: 199 bytes before the line
// feed still come whole (the line feed, or CR and line feed, then read as an
// empty line), 200 are cut. A rest of blanks past 199 bytes is no cut.
struct LineCase {
  const char* name;
  std::size_t length;  // bytes of the PASS line before its line end
  const char* tail;    // blanks after those bytes, still before the line end
  const char* eol;
  bool read_whole;
};

const LineCase kLineCases[] = {
    {"lf_199", 199, "", "\n", true},
    {"crlf_199", 199, "", "\r\n", true},
    {"lf_199_then_blanks", 199, "   \t ", "\n", true},
    {"lf_200", 200, "", "\n", false},
    {"crlf_200", 200, "", "\r\n", false},
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineLengthTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineLengthTest, OnlyALineInihWouldCutIsIgnored) {
  const LineCase& c = GetParam();
  const std::string value(c.length - 5, 'v');  // after "PASS="
  testenv::TempDir dir;
  dir.Write("config.ini", std::string("[MQ]") + c.eol + "PASS=" + value + c.tail + c.eol +
                              "USER=u" + c.eol);
  testenv::ScopedCwd cwd(dir.path());

  testing::internal::CaptureStderr();
  const BrokerSettings s = ReadBrokerSettings();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(s.user, "u");
  if (c.read_whole) {
    EXPECT_EQ(s.password, value);
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(s.password, "");
    EXPECT_NE(err.find("./config.ini:2:"), std::string::npos) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LineLengthTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& p) { return std::string(p.param.name); });

// inih would read the line only up to the NUL; a string parse of the file
// would stop there and lose every later line.
TEST(ConfigFileTest, LineWithNulIsReportedAndTheRestStillRead) {
  testenv::TempDir dir;
  dir.Write("config.ini", std::string("[MQ]\nIP=h\0junk\nUSER=u\n", 22));
  testenv::ScopedCwd cwd(dir.path());

  testing::internal::CaptureStderr();
  const BrokerSettings s = ReadBrokerSettings();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(s.user, "u");
  EXPECT_EQ(s.host, "001");
  EXPECT_NE(err.find("./config.ini:2:"), std::string::npos) << err;
  EXPECT_NE(err.find("NUL"), std::string::npos) << err;
}

TEST(DatabasePasswordTest, ReadFromTheMysqlSection) {
  testenv::TempDir dir;
  testenv::ScopedCwd cwd(dir.path());
  EXPECT_EQ(ReadDatabasePassword(), "");
  dir.Write("config.ini", "[MQ]\nPASS=broker-secret\n[MYSQL]\nPASS=db secret\n");
  EXPECT_EQ(ReadDatabasePassword(), "db secret");
}

}  // namespace
