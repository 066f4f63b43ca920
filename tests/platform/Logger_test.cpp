// The toolkit logger: each record reaches every channel attached when it is
// made, whole.
#include "toolkit/Logger.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"

namespace {

TEST(LoggerTest, CapturerHandsOneRecordToEveryChannel) {
  // Without a channel a record is built and dropped: a channel attached
  // later never sees it.
  toolkit::LogContextCapturer(toolkit::Logger::Instance(), toolkit::LWarn, "f.cpp", "Fn", 7) << "lost";
  testenv::LogCapture first;
  testenv::LogCapture second;
  EXPECT_TRUE(first.records().empty());
  toolkit::LogContextCapturer(toolkit::Logger::Instance(), toolkit::LWarn, "f.cpp", "Fn", 7)
      << "port " << 5672 << ' ' << std::string("x");
  for (const auto* capture : {&first, &second}) {
    auto records = capture->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, toolkit::LWarn);
    EXPECT_EQ(records[0].file, "f.cpp");
    EXPECT_EQ(records[0].function, "Fn");
    EXPECT_EQ(records[0].line, 7);
    EXPECT_EQ(records[0].message, "port 5672 x");
  }
  EXPECT_EQ(toolkit::LogLevelLetter(toolkit::LWarn), 'W');
  EXPECT_EQ(toolkit::LogLevelLetter(toolkit::LError), 'E');
}

}  // namespace
