/*
 * Builds the broker settings and the database password from the settings file; each call makes its
 * own ConfigFile, so each reads the file anew and no values are shared between calls.
 */
#include "base/Settings.h"

#include "base/ConfigFile.h"

namespace {
constexpr const char* kPlaceholder = "001";
}

BrokerSettings ReadBrokerSettings(const std::string& path) {
  const ConfigFile file(path);
  BrokerSettings s;
  s.host = file.GetString("MQ", "IP", kPlaceholder);
  // The port never comes from the file, whatever section MQ holds.
  s.port = kBrokerPort;
  s.user = file.GetString("MQ", "USER", kPlaceholder);
  s.password = file.GetString("MQ", "PASS", "");
  s.exchange = file.GetString("MQ", "Exchange", kPlaceholder);
  s.routekey = file.GetString("MQ", "Routekey", kPlaceholder);
  s.queue = file.GetString("MQ", "Queue", kPlaceholder);
  return s;
}

// A temporary ConfigFile is enough: GetString copies the value out before the reader goes.
std::string ReadDatabasePassword(const std::string& path) {
  return ConfigFile(path).GetString("MYSQL", "PASS", "");
}
