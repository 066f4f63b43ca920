// The administrator's login on the run's private MariaDB (scripts/testenv.sh),
// for tests that set up or inspect tables. Header-only: a test that includes
// it links the inventory library.
#pragma once

#include <string>

#include "inventory/CMySQLDataBase.h"
#include "support/TestEnv.h"

namespace testenv {

// Where the run's private MariaDB listens, and its administrator.
inline constexpr const char* kDbHost = "127.0.0.1";
inline constexpr int kDbPort = 3306;
inline constexpr const char* kDbAdmin = "root";

// Connects `db` to `database` ("" for none) as the administrator.
inline bool ConnectDbAdmin(CMySQLDataBase& db, const std::string& database = "") {
  return db.Connect(kDbHost, kDbAdmin, DbPassword().c_str(), database.c_str(), kDbPort);
}

}  // namespace testenv
