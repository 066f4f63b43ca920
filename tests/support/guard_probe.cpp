// A test helper's typical start, for tests/support/test_isolation.py: a
// scratch directory (its path on standard output), a capture of standard
// error, then the run's database password. Outside a run of
// scripts/testenv.sh it must end with status 2 before the password is read,
// say why on standard error, and leave no directory or capture file behind.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/TestEnv.h"

int main() {
  testenv::TempDir dir;
  std::printf("%s\n", dir.path().c_str());
  std::fflush(stdout);
  testing::internal::CaptureStderr();
  const bool havePassword = !testenv::DbPassword().empty();
  std::fputs(testing::internal::GetCapturedStderr().c_str(), stderr);
  std::printf("reached the servers' secrets (%s)\n", havePassword ? "password" : "no password");
  return 0;
}
