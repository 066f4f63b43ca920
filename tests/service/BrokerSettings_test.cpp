// Broker settings as read from ./config.ini, and the database password.
#include "service/base/BrokerSettings.h"

#include <gtest/gtest.h>

#include "support/TestEnv.h"

namespace {

// One row per settings file: its text and the value each BrokerSettings field must come out as,
// where a missing value leaves the password empty and the other strings at "001".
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

// Key names match in any case, a repeated or continued key joins its values with a line feed
// ("IP=a" then "IP=b" gives "a\nb"), an inline ";" comment and the spaces before it are dropped,
// and a value keeps any '=' or ':' after the first separator.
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

class BrokerSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

// ReadBrokerSettings takes no path, so each case writes config.ini (or nothing) into a fresh
// directory and makes that the working directory before the read.
TEST_P(BrokerSettingsTest, ReadsTheMqSection) {
  const SettingsCase& c = GetParam();
  testenv::TempDir dir;
  if (c.file != nullptr) dir.Write("config.ini", c.file);
  testenv::ScopedCwd cwd(dir.path());

  const BrokerSettings s = ReadBrokerSettings();
  EXPECT_EQ(s.host, c.host);
  // The port is not taken from the file (the port_key_ignored row sets PORT=1234), so it is 5672
  // in every case.
  EXPECT_EQ(s.port, 5672);
  EXPECT_EQ(s.user, c.user);
  EXPECT_EQ(s.password, c.password);
  EXPECT_EQ(s.exchange, c.exchange);
  EXPECT_EQ(s.routekey, c.routekey);
  EXPECT_EQ(s.queue, c.queue);
}

// Each row's name becomes its test name, so the names must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Files, BrokerSettingsTest, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// inih cuts a long line and reads its tail as a line of its own; such a line
// must be ignored whole and reported, or its tail could set another key.
TEST(ConfigFileTest, OverlongLineIsReportedAndIgnoredWhole) {
  testenv::TempDir dir;
  // The "IP=" at the end of this line would set the host if the cut tail were read as a line, so
  // the host staying "broker" shows the whole line was dropped.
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

TEST(ConfigFileTest, LongestLineThatFitsIsReadWhole) {
  testenv::TempDir dir;
  // 5 bytes of "PASS=" plus 193 bytes of value make a 198-byte line.
  const std::string value(198 - 5, 'v');  // "PASS=" + value is exactly the limit
  dir.Write("config.ini", "[MQ]\nPASS=" + value + "\n");
  testenv::ScopedCwd cwd(dir.path());
  EXPECT_EQ(ReadBrokerSettings().password, value);
}

TEST(DatabasePasswordTest, ReadFromTheMysqlSection) {
  testenv::TempDir dir;
  testenv::ScopedCwd cwd(dir.path());
  // With no file yet the password is empty; the same directory is then given a file and read
  // again, and the space inside "db secret" is kept.
  EXPECT_EQ(ReadDatabasePassword(), "");
  dir.Write("config.ini", "[MQ]\nPASS=broker-secret\n[MYSQL]\nPASS=db secret\n");
  EXPECT_EQ(ReadDatabasePassword(), "db secret");
}

}  // namespace
