// The second connect routine of the data store, which must meet an
// unconnected store: one test per process.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "InventoryTestDb.h"
#include "inventory/MyCommonData.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

bool g_used = false;  // the store connects once per process

TEST(ConnectMysqlEXECTest, RetriesUntilConnectedThenLoadsTheList) {
  if (g_used) GTEST_SKIP() << "store already connected in this process";
  g_used = true;
  invtest::AdminConnection zor("zor");
  ASSERT_TRUE(zor.connected());
  zor.Exec("DELETE FROM zor_device_info");
  zor.Exec("INSERT INTO zor_device_info (INDEX_CODE, TYPE) VALUES ('exec-1','0')");

  testenv::TempDir dir;
  dir.Write("config.ini", "[MYSQL]\nPASS=wrong-password\n");
  testenv::ScopedCwd cwd(dir.path());
  // The first attempt is refused at once; the retry 10 s later reads the
  // settings again and finds the right password.
  std::thread fix([&dir] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    dir.Write("config.ini", "[MYSQL]\nPASS=" + testenv::DbPassword() + "\n");
  });
  const std::string longer(40, 'L');
  CaptureStdout();
  const int result = CMyCommonData::GetInstance()->ConnectMysqlEXEC(longer, "b", "", "d");
  const std::string out = GetCapturedStdout();
  fix.join();
  zor.Exec("DELETE FROM zor_device_info");

  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, "-------" + std::string(31, 'L') +
                     "----b--------d\n"
                     "Failed\nConnectMysql Failed!\n"
                     "ConnectMysql Suss!\niSvr_id=exec-1\n---------1\nSuss\n");
  EXPECT_EQ(out.find("wrong-password"), std::string::npos);
}

TEST(ConnectMysqlEXECTest, FirstAttemptConnectsWithoutLoadingTheList) {
  if (g_used) GTEST_SKIP() << "store already connected in this process";
  g_used = true;
  testenv::TempDir dir;
  dir.Write("config.ini", "[MYSQL]\nPASS=" + testenv::DbPassword() + "\n");
  testenv::ScopedCwd cwd(dir.path());
  CaptureStdout();
  const int result = CMyCommonData::GetInstance()->ConnectMysqlEXEC("a", "b", "c", "d");
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(out, "-------a----b----c----d\nSuss\n");
  // Connected: a query runs (a refused one would be indistinguishable here,
  // so look at the row it finds).
  invtest::AdminConnection zor("zor");
  zor.Exec("DELETE FROM b_device_zor_gateway");
  zor.Exec("INSERT INTO b_device_zor_gateway (id, gateway_code) VALUES (3,'gw-exec')");
  CaptureStdout();
  const int id = CMyCommonData::GetInstance()->getDevCode("gw-exec");
  GetCapturedStdout();
  zor.Exec("DELETE FROM b_device_zor_gateway");
  EXPECT_EQ(id, 3);
}

}  // namespace
