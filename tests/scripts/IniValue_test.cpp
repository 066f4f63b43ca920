// The set-up scripts read the settings file as the daemon does: for each
// file, the value that scripts/lib.sh's ini_value gives (through
// tools/inivalue) is the one the daemon's settings loader reads, byte for
// byte; and ini_set (the scripts' edit of a key, tools/inivalue --set)
// leaves a file in which the daemon reads the new value and every other
// setting as before, with the lines it ignores untouched, or leaves the file
// as it was.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "base/Settings.h"
#include "support/TestEnv.h"

namespace {

struct ScriptValue {
  std::string value;
  int status = -1;
};

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a bash snippet after sourcing lib.sh (pointed at this build's tools)
// with the arguments $1..; it prints the value, a NUL and a status.
ScriptValue RunLib(const std::string& snippet, const std::string& args) {
  const std::string out = testenv::RunCommand(
      "DEVSTATD_TOOLS=" + Quoted(TOOLS_DIR) + " bash -c " +
      Quoted(". " + Quoted(LIB_SH) + "; " + snippet) + " _ " + args);
  ScriptValue r;
  const std::size_t nul = out.rfind('\0');
  if (nul == std::string::npos) return r;
  r.value = out.substr(0, nul);
  r.status = std::stoi(out.substr(nul + 1));
  return r;
}

ScriptValue IniValue(const std::string& file, const std::string& section, const std::string& key) {
  return RunLib("ini_value v \"$1\" \"$2\" \"$3\"; rc=$?; printf '%s\\0%d' \"$v\" $rc",
                Quoted(file) + " " + Quoted(section) + " " + Quoted(key));
}

// ini_set <file> <section> <key> <value>: the status.
int IniSet(const std::string& file, const std::string& section, const std::string& key,
           const std::string& value) {
  return RunLib("ini_set \"$1\" \"$2\" \"$3\" \"$4\" 2>/dev/null; printf '\\0%d' $?",
                Quoted(file) + " " + Quoted(section) + " " + Quoted(key) + " " + Quoted(value))
      .status;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct FileCase {
  const char* name;
  std::string content;
  std::string db_password;  // what the daemon must read as [MYSQL] PASS
};

// Keeps the case's listing (and so its ctest name) short and stable.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const std::string kLong(250, 'x');
// A header that the daemon ignores (too long) inside [MQ]: the PASS after it
// is the broker's.
const std::string kIgnoredHeader = "[MYSQL] ; " + std::string(200, '-');

const FileCase kFiles[] = {
    {"plain", "[MQ]\nUSER=u\nPASS=m\n[MYSQL]\nPASS=s3cret\n", "s3cret"},
    {"crlf", "[MQ]\r\nUSER=u\r\nPASS=m\r\n[MYSQL]\r\nPASS=s3cret\r\n", "s3cret"},
    {"colon", "[MYSQL]\nPASS : s3cret\n", "s3cret"},
    {"inline_comment", "[MYSQL]\nPASS=s3cret ; root pw\n", "s3cret"},
    {"comment_after_section", "[MYSQL] ; db\nPASS=s3cret\n", "s3cret"},
    {"utf8_signature", "\xEF\xBB\xBF[MYSQL]\nPASS=s3cret\n", "s3cret"},
    {"lower_case_names", "[mysql]\npass=s3cret\n", "s3cret"},
    {"repeated_key", "[MYSQL]\nPASS=a\n[MQ]\nUSER=u\n[mysql]\nPASS=b\n", "a\nb"},
    {"continuation_line", "[MYSQL]\nPASS=a\n  b\n; note\n\n\tc\n", "a\nb\nc"},
    {"empty_then_value", "[MYSQL]\nPASS=\nPASS=b\n", "b"},
    {"value_then_empty", "[MYSQL]\nPASS=a\nPASS=\n", "a\n"},
    {"long_line_ignored", "[MYSQL]\nPASS=" + kLong + "\n", ""},
    {"long_line_before", "[MQ]\nIP=" + kLong + "\n[MYSQL]\nPASS=s3cret\n", "s3cret"},
    {"nul_line_ignored", std::string("[MYSQL]\nPASS=a\0b\nUSER=x\n", 20), ""},
    {"shell_characters", "[MYSQL]\nPASS=$(id)`id`'\"\\x#;=:\n", "$(id)`id`'\"\\x#;=:"},
    {"comment_lines", "[MYSQL]\n;PASS=a\n# PASS=b\nPASS=c\n", "c"},
    {"no_section", "PASS=s3cret\n[MQ]\nPASS=m\n", ""},
    {"no_line_feed_at_end", "[MYSQL]\nPASS=s3cret", "s3cret"},
    {"ignored_header_in_section",
     "[MQ]\nIP=127.0.0.1\nUSER=u\n" + kIgnoredHeader + "\nPASS=m\n[MYSQL]\nPASS=s3cret\n", "s3cret"},
    {"ignored_line_in_value", "[MYSQL]\nPASS=a\n" + kLong + "\n  b\n[MQ]\nPASS=m\n", "a\nb"},
    {"indented_key_after_header", "[MYSQL]\n  USER=x\n[MQ]\n  PASS=m\n", ""},
};

class ScriptsReadSettingsTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ScriptsReadSettingsTest, ValuesAreTheDaemons) {
  const FileCase& c = GetParam();
  testenv::TempDir dir;
  dir.Write("config.ini", c.content);
  const std::string file = dir.path() + "/config.ini";

  const std::string daemon_db = ReadDatabasePassword(file);
  ASSERT_EQ(daemon_db, c.db_password);  // the table itself is right
  const ScriptValue db = IniValue(file, "MYSQL", "PASS");
  EXPECT_EQ(db.value, daemon_db);
  EXPECT_EQ(db.status, daemon_db.empty() ? 1 : 0);

  const BrokerSettings mq = ReadBrokerSettings(file);
  EXPECT_EQ(IniValue(file, "MQ", "PASS").value, mq.password);
  const ScriptValue user = IniValue(file, "mq", "user");
  EXPECT_EQ(user.status == 0 ? user.value : std::string("001"), mq.user);
}

TEST_P(ScriptsReadSettingsTest, SetKeyChangesThatKeyOnly) {
  const FileCase& c = GetParam();
  testenv::TempDir dir;
  dir.Write("config.ini", c.content);
  dir.Write("edited.ini", c.content);
  const std::string file = dir.path() + "/config.ini";
  const std::string edited = dir.path() + "/edited.ini";
  const std::string password = "n3w'$(x)\"pw=#;\\";

  ASSERT_EQ(IniSet(edited, "MYSQL", "PASS", password), 0);
  EXPECT_EQ(ReadDatabasePassword(edited), password);
  const BrokerSettings before = ReadBrokerSettings(file);
  const BrokerSettings after = ReadBrokerSettings(edited);
  EXPECT_EQ(after.host, before.host);
  EXPECT_EQ(after.user, before.user);
  EXPECT_EQ(after.password, before.password);
  EXPECT_EQ(after.exchange, before.exchange);
  // Every line that the daemon ignores is still there as it was.
  const std::string text = ReadAll(edited);
  std::istringstream lines(c.content);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 199 || line.find('\0') != std::string::npos) {
      EXPECT_NE(text.find(line + "\n"), std::string::npos) << "an ignored line changed";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ScriptsReadSettingsTest, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FileCase>& i) { return i.param.name; });

// A value that the file cannot hold as it is given, and a section that the
// daemon would read under another name: the edit is refused and the file
// stays byte for byte.
TEST(ScriptsReadSettings, SetKeyRefusesWhatTheDaemonWouldReadOtherwise) {
  const std::string content = "[MQ]\r\nUSER=u\r\n[MYSQL]\r\nPASS=old ; c\r\n";
  const struct {
    std::string section;
    std::string value;
  } cases[] = {
      {"MYSQL", "a\nIP=evil"}, {"MYSQL", " a"},       {"MYSQL", "a "},
      {"MYSQL", "a ;b"},       {"MYSQL", kLong},       {"MQ", "u\n  x"},
      {std::string(60, 'S'), "v"},  // the daemon cuts a section name at 49 bytes
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    dir.Write("config.ini", content);
    const std::string file = dir.path() + "/config.ini";
    EXPECT_EQ(IniSet(file, c.section, "PASS", c.value), 3) << c.section;
    EXPECT_EQ(ReadAll(file), content) << c.section;
  }
}

// Another program rewrites the settings file in place (truncates it and
// writes it again, maybe with a pause) while the edit runs: the edit is not
// put in place over it (status 74) and the file ends as that program wrote
// it, whole. The edit runs in a build that stops itself between its reading
// of the file and its check; the rewrite is done in steps around that stop.
struct Rewrite {
  const char* name;
  int begin;             // truncated: 0 before the edit starts, 1 while it is stopped
  std::size_t upto[2];   // bytes written by the end of step 0 and step 1; the
                         // rest 20 ms after the edit goes on
};

// Starts the stopping build of `inivalue --set file MYSQL PASS` with
// `value` on its standard input; -1 when it cannot be started.
pid_t StartStoppingSet(const std::string& file, const std::string& value) {
  int in[2];
  if (pipe(in) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  const std::string program = std::string(TOOLS_DIR) + "/inivalue/inivalue_stop_before_check";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--set"),
                  const_cast<char*>(file.c_str()), const_cast<char*>("MYSQL"),
                  const_cast<char*>("PASS"), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  const bool sent = write(in[1], value.data(), value.size()) == static_cast<ssize_t>(value.size());
  close(in[1]);
  if (pid > 0 && !sent) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(ScriptsReadSettings, SetKeyLeavesAFileRewrittenDuringTheEdit) {
  const std::string original =
      "[MQ]\nIP=127.0.0.1\nUSER=devstatd\nPASS=Mq3passWord9\nEXCHANGE=devstat\n"
      "[MYSQL]\nPASS=oldDbPassword1\n[RUN]\nCYCLE=30\n";
  const std::string rewritten =
      "[MQ]\nIP=127.0.0.1\nUSER=devstatd\nPASS=OperatorsNewBrokerPw\nEXCHANGE=devstat\n"
      "[MYSQL]\nPASS=OperatorsNewDbPw\n[RUN]\nCYCLE=60\n";
  // The same length as the original, other bytes.
  std::string same_size = original;
  same_size.replace(same_size.find("Mq3"), 3, "Zz9");
  const Rewrite cases[] = {
      {"whole_while_stopped", 1, {0, rewritten.size()}},
      {"begun_while_stopped", 1, {0, 40}},
      {"begun_before_the_read", 0, {40, 40}},
      {"same_size_while_stopped", 1, {0, same_size.size()}},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& text = c.name == std::string("same_size_while_stopped") ? same_size : rewritten;
    testenv::TempDir dir;
    dir.Write("config.ini", original);
    const std::string file = dir.path() + "/config.ini";
    int writer = -1;
    auto step = [&](int n) {
      if (c.begin == n) writer = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      const std::size_t from = n == 0 ? 0 : c.upto[n - 1];
      const std::size_t to = n < 2 ? c.upto[n] : text.size();
      if (writer >= 0 && to > from) {
        ASSERT_EQ(write(writer, text.data() + from, to - from), static_cast<ssize_t>(to - from));
      }
    };
    step(0);
    const pid_t pid = StartStoppingSet(file, "n3wDbPw");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    step(1);
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    step(2);
    close(writer);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 74) << status;
    EXPECT_EQ(ReadAll(file), text);
    EXPECT_EQ(testenv::RunCommand("ls -A " + Quoted(dir.path())), "config.ini\n") << "a copy is left";
  }
}

// The same build with nobody changing the file: the edit is made.
TEST(ScriptsReadSettings, SetKeyIsMadeOnAFileLeftAlone) {
  testenv::TempDir dir;
  dir.Write("config.ini", "[MQ]\nPASS=m\n[MYSQL]\nPASS=old\n");
  const std::string file = dir.path() + "/config.ini";
  const pid_t pid = StartStoppingSet(file, "n3wDbPw");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  kill(pid, SIGCONT);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadAll(file), "[MQ]\nPASS=m\n[MYSQL]\nPASS=n3wDbPw\n");
}

// An interrupt while the edit runs ends it as the signal would, with the
// copy (which holds the file's secrets) removed and the file as it was.
TEST(ScriptsReadSettings, SetKeyInterruptedLeavesNoCopy) {
  const std::string content = "[MQ]\nPASS=m\n[MYSQL]\nPASS=old\n";
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    testenv::TempDir dir;
    dir.Write("config.ini", content);
    const pid_t pid = StartStoppingSet(dir.path() + "/config.ini", "n3wDbPw");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    kill(pid, signal);
    kill(pid, SIGCONT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(testenv::RunCommand("ls -A " + Quoted(dir.path())), "config.ini\n") << "a copy is left";
    EXPECT_EQ(ReadAll(dir.path() + "/config.ini"), content);
  }
}

TEST(ScriptsReadSettings, MissingFileAndKeyAreToldApart) {
  testenv::TempDir dir;
  dir.Write("config.ini", "[MYSQL]\nUSER=x\n");
  EXPECT_EQ(IniValue(dir.path() + "/config.ini", "MYSQL", "PASS").status, 1);
  EXPECT_EQ(IniValue(dir.path() + "/absent.ini", "MYSQL", "PASS").status, 2);
  EXPECT_EQ(IniValue(dir.path(), "MYSQL", "PASS").status, 2);
}

}  // namespace
