// dblogin: logs in to the database as the daemon does, to tell the set-up
// scripts whether a password works. The login is the daemon's own connect
// (CMySQLDataBase::Connect, as CMyCommonData makes it) with the daemon's own
// host, port, user and database (CMyCommonData::kHost and the others), no
// socket path and client flags 0; only time-outs are added
// (CMySQLDataBase::SetTimeout), so that a server that never answers is given
// up. The client library reads option files only when asked to, MYSQL_PWD
// only for a password left out and MYSQL_TCP_PORT only for a port left out,
// so only the password under test is ever tried.
//
//   dblogin [--no-database] FILE   the password is [MYSQL] PASS of the
//                                  settings file FILE, read by the daemon's
//                                  settings loader (base/Settings)
//   dblogin [--no-database] -      the password is the whole of standard
//                                  input, byte for byte
//
// The login selects the database "zor", as the daemon's does; with
// --no-database it selects none (the check of an account before "zor"
// exists). Nothing is printed on success; on failure one line with the
// server's or the library's reason (which never holds the password) goes to
// standard error. Exit status:
//   0  logged in;
//   1  the server refuses the login (user, password, login method or host);
//   2  the server cannot be asked (not reached, no answer, too busy);
//   3  the login holds but the database "zor" does not exist;
//   64 wrong arguments, or a password holding a NUL byte;
//   66 the settings file cannot be read.
#include <errmsg.h>
#include <mysqld_error.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/Settings.h"
#include "inventory/CMySQLDataBase.h"
#include "inventory/MyCommonData.h"

namespace {

// The daemon has no such bound; the verdict does not depend on it.
const unsigned int kTimeoutSec = 10;

int Verdict(unsigned int code) {
  switch (code) {
    case ER_BAD_DB_ERROR:
      return 3;
    case ER_CON_COUNT_ERROR:
    case ER_SERVER_SHUTDOWN:
      return 2;
    case CR_AUTH_PLUGIN_CANNOT_LOAD:
      return 1;
    default:
      return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR ? 2 : 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool no_database = false;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--no-database") == 0) {
    no_database = true;
    ++arg;
  }
  if (argc - arg != 1) {
    std::fputs("usage: dblogin [--no-database] FILE|-\n", stderr);
    return 64;
  }
  const std::string source = argv[arg];
  std::string password;
  if (source == "-") {
    password.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::error_code ec;
    if (std::filesystem::is_directory(source, ec) || !std::ifstream(source, std::ios::binary)) {
      std::fprintf(stderr, "dblogin: %s: cannot be read\n", source.c_str());
      return 66;
    }
    password = ReadDatabasePassword(source);
  }
  if (password.find('\0') != std::string::npos) {
    std::fputs("dblogin: the password holds a NUL byte, which no login can take\n", stderr);
    return 64;
  }

  CMySQLDataBase db;
  db.SetTimeout(kTimeoutSec);
  if (db.Connect(CMyCommonData::kHost, CMyCommonData::kUser, password.c_str(),
                 no_database ? nullptr : CMyCommonData::kDatabase, CMyCommonData::kPort)) {
    return 0;
  }
  std::fprintf(stderr, "dblogin: ERROR %u: %s\n", db.ConnectError(), db.ConnectErrorText().c_str());
  return Verdict(db.ConnectError());
}
