// The connection and result cursor against the local MariaDB, each test in a
// scratch database of its own.
#include "inventory/CMySQLDataBase.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "InventoryTestDb.h"

namespace {

using testenv::ConnectDbAdmin;
using invtest::ScratchDatabase;

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.ok()) << "local MariaDB not reachable";
    ASSERT_TRUE(ConnectDbAdmin(db, scratch.name()));
    scratch.Exec("CREATE TABLE t (id INT PRIMARY KEY, name TEXT, note TEXT)");
    scratch.Exec("INSERT INTO t VALUES (0,'r0','a'),(1,'r1',NULL),(2,'r2','c')");
  }

  void ExpectState(int current, bool eof, bool bof, const char* name) {
    EXPECT_EQ(db.Current(), current);
    EXPECT_EQ(db.IsEof(), eof);
    EXPECT_EQ(db.IsBof(), bof);
    EXPECT_STREQ(db.Field("name"), name);
  }

  void ExpectClosed() {
    EXPECT_EQ(db.Current(), -1);
    EXPECT_EQ(db.Total(), -1);
    EXPECT_TRUE(db.IsEof());
    EXPECT_TRUE(db.IsBof());
    EXPECT_EQ(db.FieldNum(), 0u);
    EXPECT_STREQ(db.Field("name"), "");
  }

  ScratchDatabase scratch;
  CMySQLDataBase db;
};

TEST(CursorConnectTest, RefusedThenGoodThenSecondConnectIsRefused) {
  ScratchDatabase scratch;
  ASSERT_TRUE(scratch.ok());
  CMySQLDataBase db;
  EXPECT_FALSE(db.Connect(testenv::kDbHost, testenv::kDbAdmin, "not-the-password", scratch.name().c_str(),
                         testenv::kDbPort));
  EXPECT_FALSE(db.Execute("SELECT 1"));  // nothing held after a refusal
  ASSERT_TRUE(ConnectDbAdmin(db, scratch.name()));
  // The client library's initialisation leaves SIGPIPE ignored, so a write
  // to a closed peer fails instead of ending the process.
  struct sigaction pipe_action = {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
  EXPECT_FALSE(ConnectDbAdmin(db, scratch.name()));
  // The first connection is untouched and still works.
  ASSERT_TRUE(db.Open("SELECT 42 AS v"));
  EXPECT_STREQ(db.Field("v"), "42");
  db.Close();
  db.DisConnect();
  db.DisConnect();  // without a connection: nothing
  EXPECT_FALSE(db.Open("SELECT 1"));
  EXPECT_TRUE(ConnectDbAdmin(db, scratch.name()));  // a fresh handle after DisConnect
}

TEST(CursorConnectTest, WithoutConnectionEverythingFails) {
  CMySQLDataBase db;
  std::string escaped;
  EXPECT_FALSE(db.Open("SELECT 1"));
  EXPECT_FALSE(db.Execute("SELECT 1"));
  EXPECT_FALSE(db.EscapeString("x", &escaped));
  EXPECT_FALSE(db.MoveFirst());
  EXPECT_FALSE(db.Refresh());
  db.Close();
  EXPECT_EQ(db.Current(), -1);
  EXPECT_EQ(db.Total(), -1);
}

TEST_F(CursorTest, ResultWithoutRows) {
  ASSERT_TRUE(db.Open("SELECT * FROM t WHERE id < 0"));
  EXPECT_EQ(db.Total(), 0);
  ExpectState(-1, true, true, "");
  EXPECT_STREQ(db.Field("id"), "");
  EXPECT_STREQ(db.Field(std::uint16_t{0}), "");
  EXPECT_EQ(db.FieldNum(), 3u);
  // MoveFirst and MoveLast do not look at the row count: the flags clear,
  // and there is still no row to read.
  EXPECT_TRUE(db.MoveFirst());
  ExpectState(0, false, false, "");
  EXPECT_TRUE(db.MoveLast());
  ExpectState(-1, false, false, "");
  db.Close();
  ExpectClosed();
}

TEST_F(CursorTest, StatementWithoutResultSet) {
  ASSERT_TRUE(db.Open("UPDATE t SET note='z' WHERE id=2"));
  EXPECT_EQ(db.Total(), -1);
  ExpectState(-1, true, true, "");
  db.Close();
  ExpectClosed();
  ASSERT_TRUE(db.Open("SELECT note FROM t WHERE id=2"));
  EXPECT_STREQ(db.Field("note"), "z");
}

TEST_F(CursorTest, RejectedQueryLeavesCursorAndQueryUntouched) {
  ASSERT_TRUE(db.Open("SELECT * FROM t ORDER BY id"));
  ASSERT_TRUE(db.MoveNext());
  EXPECT_FALSE(db.Open("SELEKT nonsense"));
  EXPECT_FALSE(db.Open("SELECT * FROM no_such_table"));
  EXPECT_EQ(db.Total(), 3);
  ExpectState(1, false, false, "r1");
  // The retained text is still the first query's.
  scratch.Exec("INSERT INTO t VALUES (3,'r3','d')");
  ASSERT_TRUE(db.Refresh());
  EXPECT_EQ(db.Total(), 4);
  ExpectState(1, false, false, "r1");
}

TEST_F(CursorTest, WalkForwardAndBackPastBothEnds) {
  ASSERT_TRUE(db.Open("SELECT * FROM t ORDER BY id"));
  EXPECT_EQ(db.Total(), 3);
  struct Step {
    bool (CMySQLDataBase::*move)();
    int current;
    bool eof;
    bool bof;
    const char* name;
  };
  const Step steps[] = {
      {&CMySQLDataBase::MoveNext, 1, false, false, "r1"},
      {&CMySQLDataBase::MoveNext, 2, false, false, "r2"},
      {&CMySQLDataBase::MoveNext, 3, true, false, ""},   // past the end
      {&CMySQLDataBase::MoveNext, 4, true, false, ""},   // keeps counting
      {&CMySQLDataBase::MovePrev, 3, true, false, ""},
      {&CMySQLDataBase::MovePrev, 2, true, false, "r2"},  // back in range: flags stay
      {&CMySQLDataBase::MoveFirst, 0, false, false, "r0"},
      {&CMySQLDataBase::MovePrev, -1, false, true, ""},   // before the first row
      {&CMySQLDataBase::MovePrev, -2, false, true, ""},
      {&CMySQLDataBase::MoveNext, -1, false, true, ""},
      {&CMySQLDataBase::MoveNext, 0, false, true, "r0"},
      {&CMySQLDataBase::MoveLast, 2, false, false, "r2"},
      {&CMySQLDataBase::MovePrev, 1, false, false, "r1"},
      {&CMySQLDataBase::MoveNext, 2, false, false, "r2"},
  };
  ExpectState(0, false, false, "r0");
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_TRUE((db.*steps[i].move)());
    ExpectState(steps[i].current, steps[i].eof, steps[i].bof, steps[i].name);
  }
}

TEST_F(CursorTest, MoveToOutOfRangeChangesNothing) {
  ASSERT_TRUE(db.Open("SELECT * FROM t ORDER BY id"));
  ASSERT_TRUE(db.MoveNext());
  EXPECT_FALSE(db.MoveTo(-1));
  EXPECT_FALSE(db.MoveTo(3));
  ExpectState(1, false, false, "r1");
  for (int i = 0; i < 3; ++i) db.MoveNext();
  ExpectState(4, true, false, "");
  EXPECT_TRUE(db.MoveTo(0));
  ExpectState(0, true, false, "r0");  // the end flag stays
  EXPECT_TRUE(db.MoveNext());         // and a walk from there still reads rows
  ExpectState(1, true, false, "r1");
}

TEST_F(CursorTest, FieldsByNameAndIndex) {
  ASSERT_TRUE(db.Open("SELECT id, name AS dup, note AS dup, note, name AS INDEX_CODE FROM t "
                      "WHERE id=1"));
  EXPECT_EQ(db.FieldNum(), 5u);
  EXPECT_STREQ(db.Field("dup"), "r1");  // the first of two equal names
  EXPECT_STREQ(db.Field("INDEX_CODE"), "r1");
  EXPECT_STREQ(db.Field("index_code"), "");  // case-sensitive
  EXPECT_STREQ(db.Field("missing"), "");
  EXPECT_STREQ(db.Field(std::uint16_t{0}), "1");
  EXPECT_STREQ(db.Field(std::uint16_t{1}), "r1");
  EXPECT_STREQ(db.Field(std::uint16_t{5}), "");  // at FieldNum
  // SQL NULL reads as "" through both, never as a null pointer.
  ASSERT_NE(db.Field("note"), nullptr);
  EXPECT_STREQ(db.Field("note"), "");
  ASSERT_NE(db.Field(std::uint16_t{2}), nullptr);
  EXPECT_STREQ(db.Field(std::uint16_t{2}), "");
  EXPECT_STREQ(db.FieldName(0), "id");
  EXPECT_STREQ(db.FieldName(4), "INDEX_CODE");
  EXPECT_STREQ(db.FieldName(5), "");
}

TEST_F(CursorTest, CloseTwiceAndWithoutOpen) {
  db.Close();
  ExpectClosed();
  ASSERT_TRUE(db.Open("SELECT * FROM t"));
  db.Close();
  db.Close();
  ExpectClosed();
  EXPECT_FALSE(db.MoveNext());
  EXPECT_FALSE(db.Refresh());  // the query text went with Close
}

TEST_F(CursorTest, RefreshRestoresThePosition) {
  // Rows added: the noted index is kept.
  ASSERT_TRUE(db.Open("SELECT * FROM t ORDER BY id"));
  db.MoveNext();
  scratch.Exec("INSERT INTO t VALUES (3,'r3','d')");
  ASSERT_TRUE(db.Refresh());
  EXPECT_EQ(db.Total(), 4);
  ExpectState(1, false, false, "r1");

  // A walk past the end of an unchanged table: back to the last row.
  for (int i = 0; i < 4; ++i) db.MoveNext();
  ExpectState(5, true, false, "");
  ASSERT_TRUE(db.Refresh());
  ExpectState(3, false, false, "r3");

  // Fewer rows than the noted index: the last row.
  db.MoveTo(3);
  scratch.Exec("DELETE FROM t WHERE id >= 2");
  ASSERT_TRUE(db.Refresh());
  ExpectState(1, false, false, "r1");

  // A noted index of -1 with rows now: row 0.
  db.MovePrev();
  db.MovePrev();
  ASSERT_EQ(db.Current(), -1);
  ASSERT_TRUE(db.Refresh());
  ExpectState(0, false, false, "r0");

  // The table went away: Refresh fails and holds no query any more.
  scratch.Exec("DROP TABLE t");
  EXPECT_FALSE(db.Refresh());
  EXPECT_FALSE(db.Refresh());
}

TEST_F(CursorTest, ExecuteKeepsTheCursorAndTheConnectionUsable) {
  ASSERT_TRUE(db.Open("SELECT * FROM t ORDER BY id"));
  EXPECT_TRUE(db.Execute("UPDATE t SET note='e' WHERE id=0"));
  EXPECT_FALSE(db.Execute("UPDATE no_such_table SET x=1"));
  ExpectState(0, false, false, "r0");
  EXPECT_STREQ(db.Field("note"), "a");  // the stored result, not re-read
  // A statement with rows sent through Execute must not block later ones.
  EXPECT_TRUE(db.Execute("SELECT * FROM t"));
  db.Close();
  ASSERT_TRUE(db.Open("SELECT note FROM t WHERE id=0"));
  EXPECT_STREQ(db.Field("note"), "e");
}

TEST_F(CursorTest, EscapedValuesStayInsideTheirLiteral) {
  const std::string values[] = {"it's", "back\\slash", "quote'); DROP TABLE t; --",
                                std::string("nul\0byte", 8), "\"dq\" \n\r\x1a", "naïve"};
  int id = 10;
  for (const std::string& value : values) {
    std::string escaped;
    ASSERT_TRUE(db.EscapeString(value, &escaped));
    const std::string insert =
        "INSERT INTO t VALUES (" + std::to_string(id) + ",'" + escaped + "',NULL)";
    ASSERT_TRUE(db.Execute(insert.c_str())) << insert;
    const std::string select = "SELECT id FROM t WHERE name='" + escaped + "'";
    ASSERT_TRUE(db.Open(select.c_str()));
    EXPECT_EQ(db.Total(), 1) << select;
    EXPECT_STREQ(db.Field("id"), std::to_string(id).c_str());
    db.Close();
    ASSERT_TRUE(db.Open(("SELECT name FROM t WHERE id=" + std::to_string(id)).c_str()));
    EXPECT_EQ(std::string(db.Field("name"), value.size()), value);
    db.Close();
    ++id;
  }
  ASSERT_TRUE(db.Open("SELECT COUNT(*) AS n FROM t"));
  EXPECT_STREQ(db.Field("n"), "9");
}

TEST_F(CursorTest, LongForwardWalkReadsEveryRowInOrder) {
  scratch.Exec(
      "INSERT INTO t SELECT seq, CONCAT('n', seq), NULL FROM seq_3_to_4999");
  ASSERT_TRUE(db.Open("SELECT id, name FROM t ORDER BY id"));
  ASSERT_EQ(db.Total(), 5000);
  int expected = 0;
  for (; !db.IsEof(); db.MoveNext(), ++expected) {
    ASSERT_EQ(db.Current(), expected);
    ASSERT_STREQ(db.Field("id"), std::to_string(expected).c_str());
  }
  EXPECT_EQ(expected, 5000);
  EXPECT_TRUE(db.MoveTo(4321));
  EXPECT_STREQ(db.Field("id"), "4321");
  EXPECT_TRUE(db.MoveNext());
  EXPECT_STREQ(db.Field("id"), "4322");
}

}  // namespace
