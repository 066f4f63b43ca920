// QDeviceMandger: one instance, and the take rule of its string queue.
// Each case runs in a process of its own (ctest), so each starts empty.
#include "service/QDeviceMandger.h"

#include <gtest/gtest.h>

namespace {

TEST(QDeviceMandgerTest, OneInstanceWhoseThreadStartsAndEnds) {
  QDeviceMandger* m = QDeviceMandger::getInstance();
  EXPECT_EQ(m, QDeviceMandger::getInstance());
  m->init();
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
