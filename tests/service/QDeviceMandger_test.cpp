// QDeviceMandger: one instance whose update thread starts and ends, and the
// take rule of its string queue. Each case runs in a process of its own
// (ctest), so each starts empty. The executable counts the threads it
// creates (support/ThreadCount.h).
#include "service/QDeviceMandger.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/ThreadCount.h"
#include "support/Wait.h"

namespace {

// init() starts one update thread, which ends by itself.
TEST(QDeviceMandgerTest, OneInstanceWhoseThreadStartsAndEnds) {
  QDeviceMandger* m = QDeviceMandger::getInstance();
  EXPECT_EQ(m, QDeviceMandger::getInstance());
  const int created = testenv::CreatedThreads();
  m->init();
  EXPECT_EQ(testenv::CreatedThreads(), created + 1);
  EXPECT_TRUE(testenv::WaitUntil([] { return testenv::RunningThreads() == 0; }, std::chrono::seconds(5)))
      << "the update thread has not ended";
}

TEST(QDeviceMandgerTest, TakesInArrivalOrderThenEmpty) {
  QDeviceMandger* m = QDeviceMandger::getInstance();
  testing::internal::CaptureStdout();
  m->AddHasDecodeToDeque("first");
  m->AddHasDecodeToDeque("second");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "AddHasDecodeToDeque   m_HasQueue=first \nAddHasDecodeToDeque   m_HasQueue=second \n");
  EXPECT_EQ(m->GetHasDecodeDequeSize(), 2);
  EXPECT_EQ(m->GetHasDecodeFromDeque(), "first");
  EXPECT_EQ(m->GetHasDecodeDequeSize(), 1);
  EXPECT_EQ(m->GetHasDecodeFromDeque(), "second");
  EXPECT_EQ(m->GetHasDecodeDequeSize(), 0);
  EXPECT_EQ(m->GetHasDecodeFromDeque(), "");
  EXPECT_EQ(m->GetHasDecodeDequeSize(), 0);
}

TEST(QDeviceMandgerTest, EmptyStringAtTheFrontStaysThere) {
  QDeviceMandger* m = QDeviceMandger::getInstance();
  testing::internal::CaptureStdout();
  m->AddHasDecodeToDeque("");
  m->AddHasDecodeToDeque("behind");
  testing::internal::GetCapturedStdout();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m->GetHasDecodeFromDeque(), "");
    EXPECT_EQ(m->GetHasDecodeDequeSize(), 2);
  }
}

}  // namespace
