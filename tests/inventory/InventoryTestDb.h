// Helpers for inventory tests: an admin connection to the local MariaDB and
// a scratch database that is dropped again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "inventory/CMySQLDataBase.h"
#include "support/DbAdmin.h"
#include "support/TestEnv.h"

namespace invtest {

// Runs statements that must succeed on an admin connection of its own.
class AdminConnection {
 public:
  explicit AdminConnection(const std::string& database = "") {
    connected_ = testenv::ConnectDbAdmin(db_, database);
  }
  bool connected() const { return connected_; }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_.Execute(sql.c_str())) << sql; }
  CMySQLDataBase& db() { return db_; }

 private:
  CMySQLDataBase db_;
  bool connected_ = false;
};

// A database of its own for one test, dropped on destruction.
class ScratchDatabase {
 public:
  ScratchDatabase() : name_(testenv::UniqueName("inv_test")) {
    std::replace(name_.begin(), name_.end(), '-', '_');
    if (admin_.connected()) admin_.Exec("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4");
  }
  ~ScratchDatabase() {
    if (admin_.connected()) admin_.db().Execute(("DROP DATABASE IF EXISTS " + name_).c_str());
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return admin_.connected(); }
  void Exec(const std::string& sql) {
    admin_.Exec("USE " + name_);
    admin_.Exec(sql);
  }

 private:
  AdminConnection admin_;
  std::string name_;
};

}  // namespace invtest
