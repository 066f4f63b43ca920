// The daemon's settings from its settings file ("./config.ini"): the broker
// settings (where and how it publishes, section "MQ") and the database
// password (section "MYSQL").
//
// The status poller and the notification manager each read their own copy
// at start-up; nothing re-reads the file while the process runs.
#pragma once

#include <cstdint>
#include <string>

// Path of the settings file, relative to the working directory.
inline constexpr const char* kConfigPath = "./config.ini";
// Shown in every diagnostic in place of a password.
inline constexpr const char* kMaskedPassword = "***";
// The broker port is fixed.
inline constexpr std::int16_t kBrokerPort = 5672;

// Field order is the one both holders use: host, port, user, password,
// queue, routing key, exchange.
struct BrokerSettings {
  std::string host;
  std::int16_t port = 0;
  std::string user;
  std::string password;
  std::string queue;
  std::string routekey;
  std::string exchange;
};

// Reads keys IP, USER, PASS, Exchange, Routekey and Queue (in this order) of
// section "MQ". An absent or empty key gives "001", PASS gives "". The port is
// always 5672. A missing file gives every default and is not reported.
BrokerSettings ReadBrokerSettings(const std::string& path = kConfigPath);

// The database password: key PASS of section "MYSQL"; absent or empty gives "".
std::string ReadDatabasePassword(const std::string& path = kConfigPath);
