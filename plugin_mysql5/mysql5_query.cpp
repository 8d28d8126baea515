/*
 * Reads the results of a MySQL statement through the C client library and presents them as a
 * query, its current result set and that set's current row. The query loads one result at a time;
 * loading buffers the whole result on the client and fetches its first row at once, so a caller
 * reads the row before asking for the next. Fetching and loading share one status: 0 for data, -1
 * for none, positive for failure. Failures are recorded in the row's node and copied upward to the
 * result set and then the query.
 */
#include "mysql5_query.h"

#include <cstdlib>
#include <cstring>

#include "mysql5_worker.h"

namespace {

const char kColumnOutOfRange[] = "Requested column id (%u) is higher that columns count (%u)";
const char kColumnIsNull[] = "Requested column (%u) has NULL value.";

// Signed decimal from the start of text (leading blanks and a sign allowed,
// no digits give 0), its low 32 bits kept.
int64_t ParseInteger(const char *text) { return std::strtoll(text, nullptr, 10); }

// Null stands for a missing connection as well as a missing client handle, so callers need a
// single test before using the library.
MYSQL *HandleOf(CMySQL5Connection *connection) {
  return connection != nullptr ? connection->GetMySQL() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CMySQL5QueryRow

CMySQL5QueryRow::CMySQL5QueryRow()
    : m_ppValues(nullptr),
      m_pLengths(nullptr),
      m_iColumnsCount(0),
      m_pFields(nullptr),
      m_pResultSet(nullptr) {}

// A column count of 0 makes CheckColumn refuse every index, which keeps the null arrays from being
// read.
void CMySQL5QueryRow::Reset() {
  m_ppValues = nullptr;
  m_pLengths = nullptr;
  m_iColumnsCount = 0;
  m_pFields = nullptr;
}

// Returns 0 with a row loaded, -1 at the end or without a result, 1 on failure. The arrays belong
// to the client result, not to this object.
int CMySQL5QueryRow::FetchRow(CMySQL5ResultSet *resultSet) {
  ClearLastError();
  m_pResultSet = resultSet;
  MYSQL_RES *result = resultSet->GetMySQLResult();
  if (result == nullptr) {
    Reset();
    return -1;
  }
  m_ppValues = mysql_fetch_row(result);
  if (m_ppValues != nullptr) {
    m_iColumnsCount = mysql_num_fields(result);
    m_pFields = mysql_fetch_fields(result);
    // The library reports lengths for the row fetched last, so this has to follow mysql_fetch_row.
    m_pLengths = mysql_fetch_lengths(result);
    return 0;
  }
  Reset();
  // A null row means either the end or a read failure. The error was cleared on entry, so HasError
  // is true here only if this call recorded one.
  MySQL5RecordClientError(HandleOf(resultSet->GetConnection()), this);
  return HasError() ? 1 : -1;
}

bool CMySQL5QueryRow::CheckColumn(unsigned int column) {
  if (column >= m_iColumnsCount) {
    SetLastError(ORB_ERROR_FAILURE, kColumnOutOfRange, column, m_iColumnsCount);
    return false;
  }
  return true;
}

// Treats SQL NULL as an error, unlike CheckColumn. On success an older error stays in place, which
// is why the readers call ClearLastError themselves.
const char *CMySQL5QueryRow::ValueText(unsigned int column) {
  if (!CheckColumn(column)) return nullptr;
  if (m_ppValues[column] == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, kColumnIsNull, column);
    return nullptr;
  }
  return m_ppValues[column];
}

unsigned int CMySQL5QueryRow::GetColumnsCount() { return m_iColumnsCount; }

// inOutLength carries the buffer's capacity in and the bytes copied out. A 10-byte value with
// capacity 4 copies 4 bytes, sets the length to 4 and still returns true; no terminator is added.
bool CMySQL5QueryRow::GetRawData(unsigned int column, void *buffer, unsigned int *inOutLength) {
  const char *value = ValueText(column);
  if (value == nullptr) return false;
  unsigned long length = m_pLengths[column];
  if (length > *inOutLength) length = *inOutLength;
  std::memcpy(buffer, value, length);
  *inOutLength = static_cast<unsigned int>(length);
  ClearLastError();
  return true;
}

// Here SQL NULL succeeds, with length 0 and a null pointer. Otherwise data points into the client
// result and must not be used once the result set is destroyed.
bool CMySQL5QueryRow::GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) {
  if (!CheckColumn(column)) return false;
  if (m_ppValues[column] == nullptr) {
    length = 0;
    data = nullptr;
  } else {
    length = static_cast<unsigned int>(m_pLengths[column]);
    data = m_ppValues[column];
  }
  ClearLastError();
  return true;
}

bool CMySQL5QueryRow::GetColumnNameById(unsigned int column, const char *&name) {
  if (!CheckColumn(column)) return false;
  name = m_pFields[column].name;
  ClearLastError();
  return true;
}

// The comparison is case-sensitive, and among columns of the same name the first wins. column is
// left untouched when nothing matches.
bool CMySQL5QueryRow::GetColumnIdByName(const char *name, unsigned int &column) {
  for (unsigned int i = 0; i < m_iColumnsCount; ++i) {
    if (std::strcmp(m_pFields[i].name, name) == 0) {
      column = i;
      ClearLastError();
      return true;
    }
  }
  SetLastError(ORB_ERROR_FAILURE, "Column with provided name not found.");
  return false;
}

bool CMySQL5QueryRow::ReadString(unsigned int column, const char *&text) {
  const char *value = ValueText(column);
  if (value == nullptr) return false;
  text = value;
  ClearLastError();
  return true;
}

bool CMySQL5QueryRow::ReadFloat(unsigned int column, float &value) {
  const char *text = ValueText(column);
  if (text == nullptr) return false;
  value = static_cast<float>(std::strtod(text, nullptr));
  ClearLastError();
  return true;
}

bool CMySQL5QueryRow::ReadDouble(unsigned int column, double &value) {
  const char *text = ValueText(column);
  if (text == nullptr) return false;
  value = std::strtod(text, nullptr);
  ClearLastError();
  return true;
}

bool CMySQL5QueryRow::ReadUnsignedInt(unsigned int column, uint32_t &value) {
  const char *text = ValueText(column);
  if (text == nullptr) return false;
  // The conversion wraps modulo 2^32, so the text "-1" gives 4294967295.
  value = static_cast<uint32_t>(ParseInteger(text));
  ClearLastError();
  return true;
}

bool CMySQL5QueryRow::ReadSignedInt(unsigned int column, int32_t &value) {
  const char *text = ValueText(column);
  if (text == nullptr) return false;
  // Going through uint32_t keeps the low 32 bits: "4294967295" becomes -1.
  value = static_cast<int32_t>(static_cast<uint32_t>(ParseInteger(text)));
  ClearLastError();
  return true;
}

bool CMySQL5QueryRow::IsNull(unsigned int column, bool &isNull) {
  if (!CheckColumn(column)) return false;
  isNull = m_ppValues[column] == nullptr;
  ClearLastError();
  return true;
}

// ---------------------------------------------------------------------------
// CMySQL5ResultSet

CMySQL5ResultSet::CMySQL5ResultSet(CMySQL5Query *query)
    : CBaseResultSet(query),
      m_pQuery(query),
      m_pConnection(query->GetConnection()),
      m_pResult(nullptr),
      m_iLastInsertId(0),
      m_iAffectedRows(0),
      m_iRowCount(0),
      m_iRowReadPos(0) {}

CMySQL5ResultSet::~CMySQL5ResultSet() {
  if (m_pResult != nullptr) mysql_free_result(m_pResult);
}

// Returns 0 with the first row loaded, -1 when the statement succeeded without rows, 1 on failure.
// Callers must therefore treat only a positive value as an error.
int CMySQL5ResultSet::LoadResult() {
  MYSQL *mysql = HandleOf(m_pConnection);
  // Storing the full result on the client makes the row count known immediately and lets
  // SetRowReadPos seek.
  m_pResult = mysql != nullptr ? mysql_store_result(mysql) : nullptr;
  m_iRowReadPos = 0;
  if (m_pResult != nullptr) {
    m_iAffectedRows = 0;
    m_iRowCount = static_cast<uint32_t>(mysql_num_rows(m_pResult));
    // The first row is fetched without moving m_iRowReadPos, which already names it as index 0.
    int fetched = m_Row.FetchRow(this);
    if (fetched == 0) {
      ClearLastError();
      return 0;
    }
    if (fetched > 0) {
      SetErrorFromNode(&m_Row);
      return 1;
    }
    // A result with columns but no rows keeps m_pResult, while the count of 0 makes GetCurrentRow
    // refuse.
    m_iAffectedRows = 0;
    m_iLastInsertId = 0;
    m_iRowCount = 0;
    m_Row.ClearLastError();
    ClearLastError();
    return -1;
  }

  m_iRowCount = 0;
  m_Row.Reset();
  m_Row.ClearLastError();
  if (mysql == nullptr || mysql_field_count(mysql) != 0) {
    // The statement has columns, so reading its rows failed.
    SetLastError(ORB_ERROR_FAILURE, "Internal Error: There are columns in empty resultset");
    return 1;
  }
  // Without columns this was a statement such as an INSERT or UPDATE, so its counters are taken
  // from the connection now, before another statement replaces them.
  m_iAffectedRows = static_cast<uint32_t>(mysql_affected_rows(mysql));
  m_iLastInsertId = static_cast<uint32_t>(mysql_insert_id(mysql));
  ClearLastError();
  return -1;
}

// The position advances only when a row was read. At the end the position stays put, but m_Row has
// been reset and reports no columns.
int CMySQL5ResultSet::NextRow() {
  ClearLastError();
  if (m_pResult == nullptr) return -1;
  int fetched = m_Row.FetchRow(this);
  if (fetched == 0) {
    ++m_iRowReadPos;
  } else if (fetched > 0) {
    SetErrorFromNode(&m_Row);
  }
  return fetched;
}

bool CMySQL5ResultSet::HaveMoreRows() {
  ClearLastError();
  // With 3 rows this is true at positions 0 and 1 and false at 2. Adding to the position, rather
  // than subtracting from the count, avoids unsigned wraparound when the count is 0.
  return m_pResult != nullptr && m_iRowReadPos + 1 < m_iRowCount;
}

bool CMySQL5ResultSet::SetRowReadPos(unsigned int index) {
  if (m_pResult == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, "Trying to set row read pos on empty resultset");
    return false;
  }
  if (index >= m_iRowCount) {
    SetLastError(ORB_ERROR_FAILURE, "Searching rowId > maxRows");
    return false;
  }
  mysql_data_seek(m_pResult, index);
  int fetched = NextRow();
  // NextRow has already copied the row's error into this node.
  if (fetched > 0) return false;
  if (fetched < 0) {
    SetLastError(ORB_ERROR_FAILURE, "Internal Error: Failed to read row after position change");
    return false;
  }
  // NextRow added one to the old position, so it is overwritten: seeking from 5 to 2 passes
  // through 6 before ending at 2.
  m_iRowReadPos = index;
  ClearLastError();
  return true;
}

// The same row object is returned each time; NextRow and SetRowReadPos change its contents in
// place.
CBaseQueryRow *CMySQL5ResultSet::GetCurrentRow() {
  if (m_pResult == nullptr || m_iRowCount == 0) {
    SetLastError(ORB_ERROR_FAILURE, "Current resultset does not have rows");
    return nullptr;
  }
  ClearLastError();
  return &m_Row;
}

CBaseDBConnection *CMySQL5ResultSet::GetBaseConnection() { return m_pConnection; }

CBaseDBQuery *CMySQL5ResultSet::GetBaseQuery() { return m_pQuery; }

// ---------------------------------------------------------------------------
// CMySQL5Query

CMySQL5Query::CMySQL5Query(CMySQL5Connection *connection, const char *sql)
    : CBaseDBQuery(connection),
      m_QueryString(sql != nullptr ? sql : ""),
      m_pConnection(connection),
      m_pCurrentResult(nullptr) {}

CMySQL5Query::~CMySQL5Query() {
  delete m_pCurrentResult;
  m_pCurrentResult = nullptr;
  // Results of a multi-statement text that nobody read (the copy stopped
  // early) would put the connection out of step: every later statement
  // would fail with "Commands out of sync".
  MYSQL *mysql = HandleOf(m_pConnection);
  // Leftover results are read only over a live connection.
  if (mysql != nullptr && m_pConnection->IsConnected()) {
    while (mysql_more_results(mysql) && mysql_next_result(mysql) == 0) {
      // Each pending result must be taken and freed before mysql_next_result can move on; a null
      // one belongs to a statement without rows or to a failed read.
      MYSQL_RES *rest = mysql_store_result(mysql);
      if (rest != nullptr) mysql_free_result(rest);
    }
  }
}

// A statement without rows also succeeds and keeps its result set, which holds the affected-row
// count and insert id.
bool CMySQL5Query::LoadFirstResult() {
  m_pCurrentResult = new CMySQL5ResultSet(this);
  if (m_pCurrentResult->LoadResult() > 0) {
    // The error must be copied before the delete destroys the node holding it.
    SetErrorFromNode(m_pCurrentResult);
    delete m_pCurrentResult;
    m_pCurrentResult = nullptr;
    return false;
  }
  ClearLastError();
  return true;
}

bool CMySQL5Query::HaveMoreResults() {
  MYSQL *mysql = HandleOf(m_pConnection);
  return mysql != nullptr && mysql_more_results(mysql) != 0;
}

// Returns 0 with a new current result, -1 when none remain, 1 on failure. Pointers to the previous
// result set or its row are invalid after any outcome, and after -1 or 1 GetCurrentResult returns
// null.
int CMySQL5Query::NextResult() {
  // Only one result set of a query exists at a time.
  delete m_pCurrentResult;
  m_pCurrentResult = nullptr;
  MYSQL *mysql = HandleOf(m_pConnection);
  if (mysql == nullptr) return -1;
  int status = mysql_next_result(mysql);
  if (status < 0) {
    ClearLastError();
    return -1;
  }
  if (status > 0) {
    MySQL5RecordClientError(mysql, this);
    return 1;
  }
  m_pCurrentResult = new CMySQL5ResultSet(this);
  if (m_pCurrentResult->LoadResult() > 0) {
    SetErrorFromNode(m_pCurrentResult);
    delete m_pCurrentResult;
    m_pCurrentResult = nullptr;
    return 1;
  }
  ClearLastError();
  return 0;
}

CBaseDBConnection *CMySQL5Query::GetBaseConnection() { return m_pConnection; }

// The query keeps ownership; the pointer is good until NextResult or the query's destruction.
CBaseResultSet *CMySQL5Query::GetCurrentResult() {
  if (m_pCurrentResult == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, "This query have no current resultset.");
    return nullptr;
  }
  ClearLastError();
  return m_pCurrentResult;
}
