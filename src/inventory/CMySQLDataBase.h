// CMySQLDataBase: one MySQL client connection and a cursor over the stored
// result of the last query. Open() fetches the whole result into client
// memory; the cursor then moves over its rows by row number.
//
// Not thread-safe: one thread at a time (the data store serialises every use
// under its mutex). Failures show only as a false result (a failed Connect
// also keeps the library's error: ConnectError); nothing is printed and
// nothing throws. Owns its connection handle, result and query text, each
// through a std::unique_ptr that frees it (DisConnect()/Close() let them go
// early); never copied.
//
// Strings returned by FieldName() and Field() point into the stored result
// and stay valid until it is released (Close, DisConnect, Refresh,
// destruction); they are never null (scNull when there is no value).
#pragma once

#include <mysql.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

class CMySQLDataBase {
 public:
  // The empty string handed out wherever there is no value.
  static const char* const scNull;

  CMySQLDataBase();
  ~CMySQLDataBase();
  CMySQLDataBase(const CMySQLDataBase&) = delete;
  CMySQLDataBase& operator=(const CMySQLDataBase&) = delete;

  // Connects with automatic reconnection on and the "utf8" character set.
  // False when already connected (the held connection stays untouched) or
  // when the server cannot be reached or refuses; no handle is kept then.
  bool Connect(const char* host, const char* user, const char* password, const char* database,
               int port);
  // Bounds, in seconds, that the next Connect gives the connection: for
  // reaching the server and for each read and write on it. 0 (the default)
  // leaves the client library's own, which waits on reads and writes
  // without a bound.
  void SetTimeout(unsigned int seconds) { m_timeout_sec = seconds; }
  // The client library's error number (mysqld_error.h, errmsg.h) and message
  // of the last Connect that was tried: 0 and "" when it succeeded. A
  // Connect refused because a connection is held leaves them as they were.
  unsigned int ConnectError() const { return m_connect_error; }
  const std::string& ConnectErrorText() const { return m_connect_error_text; }
  // Closes the result and the connection; nothing without a connection.
  void DisConnect();

  // Runs a statement; the cursor stays as it is. A result set that the
  // statement returns (a SELECT) is read and freed at once: left unread, it
  // would make every later statement on the connection fail. False without a
  // connection or when the server rejects the statement.
  bool Execute(const char* statement);
  // Runs a query and stores its whole result; positions on row 0 when there
  // are rows. False without a connection, when the server rejects the query
  // (cursor untouched) or when a result set could not be read.
  bool Open(const char* query);
  // Releases the result and the retained query text. Safe to call twice.
  void Close();

  // The moves return false without a result, true otherwise (MoveTo also
  // false for an index outside [0, Total())).
  bool MoveFirst();
  bool MoveLast();
  bool MoveNext();
  bool MovePrev();
  bool MoveTo(int index);
  // Runs the last opened query again and moves back to the noted row (the
  // last row when there are no longer that many). False without a retained
  // query or when the query fails.
  bool Refresh();

  std::uint32_t FieldNum();
  const char* FieldName(std::uint16_t index);
  // Value of the named column (exact, case-sensitive; first of equal names)
  // in the current row; SQL NULL and no match read as "".
  const char* Field(const char* name);
  const char* Field(std::uint16_t index);

  bool IsEof() const { return m_eof; }
  bool IsBof() const { return m_bof; }
  int Total() const { return m_total; }
  int Current() const { return m_current; }

  // Escapes `value` (its whole length, NUL bytes included) for use inside a
  // quoted string literal on this connection. False without a connection.
  bool EscapeString(const std::string& value, std::string* escaped);

 private:
  struct QueryFree {
    void operator()(char* text) const { std::free(text); }
  };
  struct ConnClose {
    void operator()(MYSQL* conn) const { mysql_close(conn); }
  };
  struct ResultFree {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
  };
  using QueryText = std::unique_ptr<char, QueryFree>;  // from strdup
  using Connection = std::unique_ptr<MYSQL, ConnClose>;
  using Result = std::unique_ptr<MYSQL_RES, ResultFree>;

  // Sets the index and takes the row numbered k from the stored result.
  void SeekTo(int k);

  // Declared in this order so that the result goes before its connection.
  QueryText m_query;           // copy of the last opened query text, or null
  Connection m_conn;           // null when not connected
  Result m_result;             // null when no result is held
  MYSQL_ROW_OFFSET m_row;      // current row node, or null
  bool m_eof;
  bool m_bof;
  int m_current;
  int m_total;
  unsigned int m_timeout_sec = 0;      // 0: the library's own
  unsigned int m_connect_error = 0;    // of the last Connect tried
  std::string m_connect_error_text;
};
