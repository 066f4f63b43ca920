// Device-list reload cost: the cursor walk that the data store runs on each
// reload (Open, Field by name per column, one DeviceData per row, MoveNext),
// over 10,000 and 100,000 rows of a scratch copy of the device table, beside
// the mysql command-line client dumping the same table.
//
// Needs the private MariaDB of bench/run.sh; the root password comes from its
// secrets file ($DEVSTATD_SECRETS).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>

#include "bench_env.h"
#include "inventory/CMySQLDataBase.h"
#include "inventory/devicedata.h"

namespace {

// Logs `db` in to `database` ("" for none) as the private MariaDB's administrator.
bool ConnectAdmin(CMySQLDataBase& db, const std::string& database) {
  return db.Connect("127.0.0.1", "root", bench::Secret("DB_PASSWORD").c_str(), database.c_str(),
                    3306);
}

// A scratch database with tables d10000 and d100000 shaped like the device
// table; dropped at exit.
class BenchDatabase {
 public:
  BenchDatabase() : m_name("inv_bench_" + std::to_string(getpid())) {
    if (!ConnectAdmin(m_admin, "")) return;
    Exec("CREATE DATABASE " + m_name);
    for (int rows : {10000, 100000}) {
      const std::string table = m_name + ".d" + std::to_string(rows);
      Exec("CREATE TABLE " + table +
           " (ID INT AUTO_INCREMENT PRIMARY KEY, INDEX_CODE TEXT, NAME TEXT, TYPE VARCHAR(64),"
           " DEVICE_IP TEXT, DEVICE_PORT VARCHAR(64), USER_NAME TEXT, PASSWORD TEXT,"
           " ONLINE INT DEFAULT 0)");
      Exec("INSERT INTO " + table +
           " (INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT, USER_NAME, PASSWORD)"
           " SELECT CONCAT('cam-', seq), CONCAT('camera ', seq), CAST(seq % 7 AS CHAR),"
           " CONCAT('127.0.', seq DIV 256 % 256, '.', seq % 256), '8000', 'admin', 'secret'"
           " FROM " + m_name + ".seq_1_to_" + std::to_string(rows));
    }
    m_ready = m_ok;
  }
  ~BenchDatabase() {
    m_admin.Execute(("DROP DATABASE IF EXISTS " + m_name).c_str());
  }
  bool ready() const { return m_ready; }
  const std::string& name() const { return m_name; }

 private:
  void Exec(const std::string& sql) {
    if (m_admin.Execute(sql.c_str())) return;
    std::fprintf(stderr, "bench setup failed: %s\n", sql.c_str());
    m_ok = false;
  }
  CMySQLDataBase m_admin;
  std::string m_name;
  bool m_ok = true;
  bool m_ready = false;
};

BenchDatabase& Db() {
  static BenchDatabase db;
  return db;
}

std::list<DeviceData> Reload(CMySQLDataBase& db, const std::string& query) {
  std::list<DeviceData> list;
  if (db.Open(query.c_str())) {
    while (!db.IsEof()) {
      DeviceData device;
      device.setDevCode(db.Field("INDEX_CODE"));
      device.setDeviceName(db.Field("NAME"));
      device.setType(std::atoi(db.Field("TYPE")));
      device.setIP(db.Field("DEVICE_IP"));
      device.setPort(std::atoi(db.Field("DEVICE_PORT")));
      device.setUsrName(db.Field("USER_NAME"));
      device.setPasswd(db.Field("PASSWORD"));
      list.push_back(device);
      db.MoveNext();
    }
  }
  db.Close();
  return list;
}

// Connects `db` to the scratch database, or marks the benchmark skipped.
bool ConnectOrSkip(CMySQLDataBase& db, benchmark::State& state) {
  if (!Db().ready()) {
    state.SkipWithError("local MariaDB not reachable");
    return false;
  }
  if (!ConnectAdmin(db, Db().name())) {
    state.SkipWithError("connect failed");
    return false;
  }
  return true;
}

void BM_Reload(benchmark::State& state) {
  CMySQLDataBase db;
  if (!ConnectOrSkip(db, state)) return;
  const std::string query = "select * from d" + std::to_string(state.range(0));
  for (auto _ : state) {
    std::list<DeviceData> list = Reload(db, query);
    if (static_cast<long>(list.size()) != state.range(0)) state.SkipWithError("short reload");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Reload)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Positioning every row by seeking from the first one: the quadratic walk
// that stepping along the stored rows avoids. 10,000 rows only.
void BM_SeekEveryRowFromFirst(benchmark::State& state) {
  CMySQLDataBase db;
  if (!ConnectOrSkip(db, state)) return;
  const std::string query = "select * from d" + std::to_string(state.range(0));
  for (auto _ : state) {
    db.Open(query.c_str());
    for (int k = 0; k < db.Total(); ++k) {
      db.MoveTo(k);
      benchmark::DoNotOptimize(db.Field("INDEX_CODE"));
    }
    db.Close();
  }
}
BENCHMARK(BM_SeekEveryRowFromFirst)->Arg(10000)->Unit(benchmark::kMillisecond);

// The mysql client dumping the same table over TCP, output discarded.
void BM_MysqlClientDump(benchmark::State& state) {
  if (!Db().ready()) {
    state.SkipWithError("local MariaDB not reachable");
    return;
  }
  setenv("MYSQL_PWD", bench::Secret("DB_PASSWORD").c_str(), 1);  // kept off the command line
  const std::string command = "mysql --protocol=tcp -h127.0.0.1 -P3306 -uroot -N -B -e "
                              "'select * from " + Db().name() + ".d" +
                              std::to_string(state.range(0)) + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("mysql client failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MysqlClientDump)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

DEVSTATD_GUARDED_BENCHMARK_MAIN();
