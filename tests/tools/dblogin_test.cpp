// The set-up's database login check (tools/dblogin) against the run's
// private MariaDB: its status tells a login that holds from one that the
// server refuses and from a server that cannot be reached, whichever way the
// password comes, and its message never holds the password.
#include <gtest/gtest.h>

#include <string>

#include "support/TestEnv.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs dblogin with `args` (the shell's words, no password among them) and
// standard input from `input`, optionally in a network namespace of its own
// with nothing in it.
Outcome RunDbLogin(const std::string& args, const std::string& input, bool own_network = false) {
  const std::string out = testenv::RunCommand(std::string(own_network ? "unshare -n " : "") +
                                              DBLOGIN_PATH " " + args + " <'" + input +
                                              "' 2>&1; echo \"status=$?\"");
  Outcome r;
  const std::size_t at = out.rfind("status=");
  if (at == std::string::npos) return r;
  r.output = out.substr(0, at);
  r.status = std::stoi(out.substr(at + 7));
  return r;
}

TEST(DbLogin, StatusTellsTheOutcome) {
  const std::string password = testenv::DbPassword();
  ASSERT_FALSE(password.empty());
  testenv::TempDir dir;
  dir.Write("right", password);
  dir.Write("wrong", password + "x");
  dir.Write("nul", std::string("a\0b", 3));
  dir.Write("config.ini", "[MQ]\nPASS=m\n[MYSQL]\nPASS=" + password + "\n");
  dir.Write("wrong.ini", "[MYSQL]\nPASS=" + password + "x\n");
  const std::string d = "'" + dir.path() + "/";
  const struct {
    const char* name;
    std::string args;
    std::string input;
    bool own_network;
    int status;
    const char* says;  // in the output; "" for none at all
  } cases[] = {
      {"settings file", d + "config.ini'", "/dev/null", false, 0, ""},
      {"standard input", "-", dir.path() + "/right", false, 0, ""},
      {"no database", "--no-database -", dir.path() + "/right", false, 0, ""},
      {"wrong password", "-", dir.path() + "/wrong", false, 1, "ERROR 1045"},
      {"wrong password in the file", d + "wrong.ini'", "/dev/null", false, 1, "ERROR 1045"},
      {"no server reached", "-", dir.path() + "/right", true, 2, "Can't connect"},
      {"password with a NUL", "-", dir.path() + "/nul", false, 64, "NUL"},
      {"settings file missing", d + "absent.ini'", "/dev/null", false, 66, "cannot be read"},
      {"no arguments", "", "/dev/null", false, 64, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = RunDbLogin(c.args, c.input, c.own_network);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (*c.says == '\0') {
      EXPECT_EQ(r.output, "");
    } else {
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    EXPECT_EQ(r.output.find(password), std::string::npos) << "the password is shown";
  }
}

}  // namespace
