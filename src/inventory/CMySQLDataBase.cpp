/*
 * Wraps one MySQL client connection and one stored result read through a cursor. Connect must
 * succeed before Execute, Open or EscapeString do anything. Open runs a query, stores its whole
 * result on the client and places the cursor on the first row. The Move methods shift m_current
 * and m_row and set the end flags, Field reads the current row, and Close releases the result.
 * Refresh reruns the saved query text and tries to keep the position.
 */
#include "inventory/CMySQLDataBase.h"

#include <errmsg.h>

#include <cstring>
#include <utility>
#include <vector>

// Returned in place of a SQL NULL, an unknown column or a missing row, so each of these reads as
// an empty string.
const char* const CMySQLDataBase::scNull = "";

// No result at first: no row, both end flags set, position and row count -1.
CMySQLDataBase::CMySQLDataBase()
    : m_row(nullptr),
      m_eof(true),
      m_bof(true),
      m_current(-1),
      m_total(-1) {}

// The members free the result, the connection and the query text, in that
// order.
CMySQLDataBase::~CMySQLDataBase() = default;

bool CMySQLDataBase::Connect(const char* host, const char* user, const char* password,
                             const char* database, int port) {
  // A second Connect on a live connection fails and leaves that connection as it is.
  if (m_conn != nullptr) return false;
  // The library's first initialisation (inside mysql_init) also makes the
  // process ignore SIGPIPE.
  Connection handle(mysql_init(nullptr));
  // The handle owns the connection until it moves into m_conn, so every failing return below frees
  // it.
  if (handle == nullptr) {
    m_connect_error = CR_OUT_OF_MEMORY;
    m_connect_error_text = "the client library could not start";
    return false;
  }
  my_bool reconnect = 1;
  mysql_options(handle.get(), MYSQL_OPT_RECONNECT, &reconnect);
  // Zero keeps the library's defaults; otherwise the same seconds bound connecting, reading and
  // writing.
  if (m_timeout_sec != 0) {
    mysql_options(handle.get(), MYSQL_OPT_CONNECT_TIMEOUT, &m_timeout_sec);
    mysql_options(handle.get(), MYSQL_OPT_READ_TIMEOUT, &m_timeout_sec);
    mysql_options(handle.get(), MYSQL_OPT_WRITE_TIMEOUT, &m_timeout_sec);
  }
  if (mysql_real_connect(handle.get(), host, user, password, database,
                         static_cast<unsigned int>(port), nullptr, 0) == nullptr) {
    // On failure the error stays readable in m_connect_error and m_conn stays null.
    m_connect_error = mysql_errno(handle.get());
    m_connect_error_text = mysql_error(handle.get());
    return false;
  }
  m_connect_error = 0;
  m_connect_error_text.clear();
  mysql_set_character_set(handle.get(), "utf8");
  m_conn = std::move(handle);
  return true;
}

void CMySQLDataBase::DisConnect() {
  if (m_conn == nullptr) return;
  Close();
  m_conn.reset();
}

bool CMySQLDataBase::Execute(const char* statement) {
  if (m_conn == nullptr) return false;
  if (mysql_query(m_conn.get(), statement) != 0) return false;
  // A statement that does yield rows would leave them pending on the
  // connection and make every later statement fail; drop them.
  if (mysql_field_count(m_conn.get()) > 0) {
    // The dropped rows are freed when this block ends.
    const Result unread(mysql_store_result(m_conn.get()));
  }
  return true;
}

bool CMySQLDataBase::Open(const char* query) {
  if (m_conn == nullptr) return false;
  if (mysql_query(m_conn.get(), query) != 0) return false;
  // The whole result is held on the client, so rows can be reached by index later.
  Result result(mysql_store_result(m_conn.get()));
  // No result although the statement has columns: reading it failed.
  if (result == nullptr && mysql_field_count(m_conn.get()) > 0) return false;
  // Kept for Refresh. Nothing earlier is replaced until both the result and this copy exist, so a
  // failing Open leaves the previous cursor intact.
  QueryText copy(strdup(query));
  if (copy == nullptr) return false;
  // Whatever an earlier Open left behind without a Close is released here.
  m_query = std::move(copy);
  m_result = std::move(result);
  m_row = nullptr;
  // A statement without columns, such as an UPDATE, opens with no result and both flags set.
  if (m_result == nullptr) {
    m_eof = true;
    m_bof = true;
    return true;
  }
  // For example three rows give m_total 3 and, through MoveFirst, m_current 0.
  m_total = static_cast<int>(mysql_num_rows(m_result.get()));
  if (m_total == 0) {
    m_eof = true;
    m_bof = true;
    return true;
  }
  MoveFirst();
  return true;
}

// The query text always goes; the cursor state is reset only when a result was open.
void CMySQLDataBase::Close() {
  m_query.reset();
  if (m_result == nullptr) return;
  m_result.reset();
  m_row = nullptr;
  m_eof = true;
  m_bof = true;
  m_current = -1;
  m_total = -1;
}

// Outside [0, m_total) the position still becomes k but there is no row, so Field gives scNull.
void CMySQLDataBase::SeekTo(int k) {
  m_current = k;
  if (k >= 0 && k < m_total) {
    mysql_data_seek(m_result.get(), static_cast<unsigned long long>(k));
    m_row = mysql_row_tell(m_result.get());
  } else {
    m_row = nullptr;
  }
}

bool CMySQLDataBase::MoveFirst() {
  if (m_result == nullptr) return false;
  SeekTo(0);
  m_eof = false;
  m_bof = false;
  return true;
}

bool CMySQLDataBase::MoveLast() {
  if (m_result == nullptr) return false;
  SeekTo(m_total - 1);
  m_eof = false;
  m_bof = false;
  return true;
}

bool CMySQLDataBase::MoveNext() {
  if (m_result == nullptr) return false;
  const int next = m_current + 1;
  // m_row->next is the following stored row.
  if (m_row != nullptr && next < m_total && m_row->next != nullptr) {
    // Step along the stored rows instead of seeking from the first one, so a
    // forward walk costs one step per row.
    m_current = next;
    m_row = m_row->next;
    mysql_row_seek(m_result.get(), m_row);
  } else {
    SeekTo(next);
  }
  // For example with m_total 3 and m_current 2, next is 3, no row is current and m_eof is set.
  if (next >= m_total) {
    m_eof = true;
    m_bof = false;
  }
  return true;
}

bool CMySQLDataBase::MovePrev() {
  if (m_result == nullptr) return false;
  const int prev = m_current - 1;
  SeekTo(prev);
  // From position 0 the cursor goes to -1, no row, m_bof set.
  if (prev < 0) {
    m_eof = false;
    m_bof = true;
  }
  return true;
}

bool CMySQLDataBase::MoveTo(int index) {
  if (m_result == nullptr) return false;
  // Out of range, the cursor and flags stay as they were.
  if (index < 0 || index >= m_total) return false;
  SeekTo(index);
  return true;
}

bool CMySQLDataBase::Refresh() {
  const int noted = m_current;
  if (m_query == nullptr) return false;
  // Taken out of the cursor, so that Close leaves it to us; Open keeps its
  // own copy.
  const QueryText taken = std::move(m_query);
  Close();
  if (!Open(taken.get())) return false;
  // For example a cursor at 5 whose rerun gives three rows lands on the last, 2; a cursor before
  // the first row (-1) goes to the first. If Open fails the cursor is left closed.
  if (m_total > noted) return noted < 0 ? MoveFirst() : MoveTo(noted);
  return MoveLast();
}

std::uint32_t CMySQLDataBase::FieldNum() {
  if (m_result == nullptr) return 0;
  return mysql_num_fields(m_result.get());
}

const char* CMySQLDataBase::FieldName(std::uint16_t index) {
  if (m_result == nullptr || index >= mysql_num_fields(m_result.get())) return scNull;
  mysql_field_seek(m_result.get(), index);
  const MYSQL_FIELD* field = mysql_fetch_field(m_result.get());
  if (field == nullptr || field->name == nullptr) return scNull;
  // The name belongs to the result and lasts until Close or the next Open.
  return field->name;
}

const char* CMySQLDataBase::Field(const char* name) {
  if (m_result == nullptr || m_row == nullptr || name == nullptr) return scNull;
  const unsigned int count = mysql_num_fields(m_result.get());
  mysql_field_seek(m_result.get(), 0);
  // Compares with strcmp, so the match is case-sensitive, and the first column of a repeated name
  // wins.
  for (unsigned int i = 0; i < count; ++i) {
    const MYSQL_FIELD* field = mysql_fetch_field(m_result.get());
    if (field == nullptr) break;
    if (field->name != nullptr && std::strcmp(field->name, name) == 0) {
      const char* value = m_row->data[i];
      return value != nullptr ? value : scNull;
    }
  }
  return scNull;
}

const char* CMySQLDataBase::Field(std::uint16_t index) {
  if (m_result == nullptr || m_row == nullptr) return scNull;
  if (index >= mysql_num_fields(m_result.get())) return scNull;
  const char* value = m_row->data[index];
  return value != nullptr ? value : scNull;
}

bool CMySQLDataBase::EscapeString(const std::string& value, std::string* escaped) {
  if (m_conn == nullptr || escaped == nullptr) return false;
  // Each byte may escape to two, plus a terminator: "a'b" needs seven bytes and yields the four
  // bytes a\'b.
  std::vector<char> buffer(value.size() * 2 + 1);
  const unsigned long length =
      mysql_real_escape_string(m_conn.get(), buffer.data(), value.data(), value.size());
  if (length == static_cast<unsigned long>(-1)) return false;
  escaped->assign(buffer.data(), length);
  return true;
}
