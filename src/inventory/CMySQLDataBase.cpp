#include "inventory/CMySQLDataBase.h"

#include <cstdlib>
#include <cstring>
#include <vector>

const char* const CMySQLDataBase::scNull = "";

CMySQLDataBase::CMySQLDataBase()
    : m_query(nullptr),
      m_conn(nullptr),
      m_result(nullptr),
      m_row(nullptr),
      m_eof(true),
      m_bof(true),
      m_current(-1),
      m_total(-1) {}

CMySQLDataBase::~CMySQLDataBase() {
  DisConnect();
  std::free(m_query);
  m_query = nullptr;
}

bool CMySQLDataBase::Connect(const char* host, const char* user, const char* password,
                             const char* database, int port) {
  if (m_conn != nullptr) return false;
  // The library's first initialisation (inside mysql_init) also makes the
  // process ignore SIGPIPE.
  MYSQL* handle = mysql_init(nullptr);
  if (handle == nullptr) return false;
  my_bool reconnect = 1;
  mysql_options(handle, MYSQL_OPT_RECONNECT, &reconnect);
  if (mysql_real_connect(handle, host, user, password, database,
                         static_cast<unsigned int>(port), nullptr, 0) == nullptr) {
    mysql_close(handle);
    return false;
  }
  mysql_set_character_set(handle, "utf8");
  m_conn = handle;
  return true;
}

void CMySQLDataBase::DisConnect() {
  if (m_conn == nullptr) return;
  Close();
  mysql_close(m_conn);
  m_conn = nullptr;
}

bool CMySQLDataBase::Execute(const char* statement) {
  if (m_conn == nullptr) return false;
  if (mysql_query(m_conn, statement) != 0) return false;
  // A statement that does yield rows would leave them pending on the
  // connection and make every later statement fail; drop them.
  if (mysql_field_count(m_conn) > 0) {
    MYSQL_RES* unread = mysql_store_result(m_conn);
    if (unread != nullptr) mysql_free_result(unread);
  }
  return true;
}

bool CMySQLDataBase::Open(const char* query) {
  if (m_conn == nullptr) return false;
  if (mysql_query(m_conn, query) != 0) return false;
  MYSQL_RES* result = mysql_store_result(m_conn);
  // No result although the statement has columns: reading it failed.
  if (result == nullptr && mysql_field_count(m_conn) > 0) return false;
  char* copy = strdup(query);
  if (copy == nullptr) {
    if (result != nullptr) mysql_free_result(result);
    return false;
  }
  // Whatever an earlier Open left behind without a Close is released here.
  std::free(m_query);
  m_query = copy;
  if (m_result != nullptr) mysql_free_result(m_result);
  m_result = result;
  m_row = nullptr;
  if (m_result == nullptr) {
    m_eof = true;
    m_bof = true;
    return true;
  }
  m_total = static_cast<int>(mysql_num_rows(m_result));
  if (m_total == 0) {
    m_eof = true;
    m_bof = true;
    return true;
  }
  MoveFirst();
  return true;
}

void CMySQLDataBase::Close() {
  std::free(m_query);
  m_query = nullptr;
  if (m_result == nullptr) return;
  mysql_free_result(m_result);
  m_result = nullptr;
  m_row = nullptr;
  m_eof = true;
  m_bof = true;
  m_current = -1;
  m_total = -1;
}

void CMySQLDataBase::SeekTo(int k) {
  m_current = k;
  if (k >= 0 && k < m_total) {
    mysql_data_seek(m_result, static_cast<unsigned long long>(k));
    m_row = mysql_row_tell(m_result);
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
  if (m_row != nullptr && next < m_total && m_row->next != nullptr) {
    // Step along the stored rows instead of seeking from the first one, so a
    // forward walk costs one step per row.
    m_current = next;
    m_row = m_row->next;
    mysql_row_seek(m_result, m_row);
  } else {
    SeekTo(next);
  }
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
  if (prev < 0) {
    m_eof = false;
    m_bof = true;
  }
  return true;
}

bool CMySQLDataBase::MoveTo(int index) {
  if (m_result == nullptr) return false;
  if (index < 0 || index >= m_total) return false;
  SeekTo(index);
  return true;
}

bool CMySQLDataBase::Refresh() {
  const int noted = m_current;
  if (m_query == nullptr) return false;
  char* taken = m_query;
  m_query = nullptr;  // Close must not release the text we still need
  Close();
  const bool opened = Open(taken);
  std::free(taken);
  if (!opened) return false;
  if (m_total > noted) return noted < 0 ? MoveFirst() : MoveTo(noted);
  return MoveLast();
}

std::uint32_t CMySQLDataBase::FieldNum() {
  if (m_result == nullptr) return 0;
  return mysql_num_fields(m_result);
}

const char* CMySQLDataBase::FieldName(std::uint16_t index) {
  if (m_result == nullptr || index >= mysql_num_fields(m_result)) return scNull;
  mysql_field_seek(m_result, index);
  const MYSQL_FIELD* field = mysql_fetch_field(m_result);
  if (field == nullptr || field->name == nullptr) return scNull;
  return field->name;
}

const char* CMySQLDataBase::Field(const char* name) {
  if (m_result == nullptr || m_row == nullptr || name == nullptr) return scNull;
  const unsigned int count = mysql_num_fields(m_result);
  mysql_field_seek(m_result, 0);
  for (unsigned int i = 0; i < count; ++i) {
    const MYSQL_FIELD* field = mysql_fetch_field(m_result);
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
  if (index >= mysql_num_fields(m_result)) return scNull;
  const char* value = m_row->data[index];
  return value != nullptr ? value : scNull;
}

bool CMySQLDataBase::EscapeString(const std::string& value, std::string* escaped) {
  if (m_conn == nullptr || escaped == nullptr) return false;
  std::vector<char> buffer(value.size() * 2 + 1);
  const unsigned long length =
      mysql_real_escape_string(m_conn, buffer.data(), value.data(), value.size());
  if (length == static_cast<unsigned long>(-1)) return false;
  escaped->assign(buffer.data(), length);
  return true;
}
