/*
 * Plays a test's script back through the driver interfaces. The overrides here first pass through
 * Query::Record, which logs the label, counts it, runs the test's hook and reports whether a fault
 * applies. Control then goes from the query to its current result set and on to that set's single
 * row object, which holds the rendered bytes of one row. Result sets and rows read the script
 * through pointers into the query's own copy, so they are usable only while the query lives.
 */
#include "scripted_driver.h"

#include <cstring>

namespace scripted {

namespace {
// Builds the label that a fault must spell exactly to hit one column: column 2 of GetRawDataPtr is
// logged as "GetRawDataPtr(2)".
std::string Indexed(const char *call, unsigned int column) {
  return std::string(call) + "(" + std::to_string(column) + ")";
}
}  // namespace

// ---------------------------------------------------------------------------
// Query

Query::Query(Script script) : CBaseDBQuery(nullptr), m_Script(std::move(script)) {
  // Walks m_Script, not the moved-from parameter, because the result sets keep these addresses.
  // Resizing m_Script.results later would leave them dangling.
  for (const Result &result : m_Script.results) m_Results.push_back(new ResultSet(this, &result));
}

// The result sets are child handles; the base destructor deletes them.
Query::~Query() {}

// The counter belongs to the label, not to the object called: after three NextRow calls on the
// first result set, the first one on the second set is occurrence 4.
bool Query::Record(const std::string &call, CErrorTreeNode *node) {
  m_Log.push_back(call);
  const int occurrence = ++m_Occurrences[call];
  if (m_Script.onCall) m_Script.onCall(call, occurrence);
  for (const Fault &fault : m_Script.faults) {
    if (fault.call == call && fault.occurrence == occurrence) {
      if (fault.text.empty()) {
        // Clearing the error lets a test see how a caller copes with a failure that gives no
        // reason.
        node->ClearLastError();
      } else {
        // The text goes through "%s" so that a percent sign in it is not taken as a format.
        node->SetLastError(fault.code, "%s", fault.text.c_str());
      }
      return true;
    }
  }
  return false;
}

bool Query::HaveMoreResults() {
  // The return value is dropped, so a fault on this label can change the node's error but not the
  // answer.
  Record("HaveMoreResults", this);
  return m_iCurrent + 1 < m_Results.size();
}

int Query::NextResult() {
  if (Record("NextResult", this)) return 1;
  ClearLastError();
  // The first result is current from the start. With two results the first call moves to index 1
  // and returns 0; the second returns -1 and stays there.
  if (m_iCurrent + 1 >= m_Results.size()) return -1;
  ++m_iCurrent;
  return 0;
}

CBaseDBConnection *Query::GetBaseConnection() {
  Record("GetBaseConnection", this);
  return nullptr;
}

CBaseResultSet *Query::GetCurrentResult() {
  if (Record("GetCurrentResult", this)) return nullptr;
  // Reached when the script has no results at all, since NextResult stops at the last one.
  if (m_iCurrent >= m_Results.size()) {
    SetLastError(-1, "scripted query has no result set");
    return nullptr;
  }
  ClearLastError();
  return m_Results[m_iCurrent];
}

const char *Query::GetQueryString() {
  Record("GetQueryString", this);
  ++m_iTextReads;
  // A caller that reads the text twice gets a different answer the second time if laterText is
  // set.
  if (m_iTextReads > 1 && !m_Script.laterText.empty()) return m_Script.laterText.c_str();
  return m_Script.text.c_str();
}

// ---------------------------------------------------------------------------
// ResultSet

ResultSet::ResultSet(Query *query, const Result *result)
    : CBaseResultSet(query), m_pQuery(query), m_pResult(result), m_Row(query, result) {}

int ResultSet::NextRow() {
  if (m_pQuery->Record("NextRow", this)) return 1;
  ClearLastError();
  if (m_iRow + 1 >= m_pResult->rows.size()) return -1;
  ++m_iRow;
  // Only marks the row as stale; the old buffers are freed when GetCurrentRow next renders.
  m_bRendered = false;
  return 0;
}

bool ResultSet::HaveMoreRows() {
  m_pQuery->Record("HaveMoreRows", this);
  return m_iRow + 1 < m_pResult->rows.size();
}

uint32_t ResultSet::GetRowCount() {
  m_pQuery->Record("GetRowCount", this);
  return static_cast<uint32_t>(m_pResult->rows.size());
}

uint32_t ResultSet::GetAffectedRowsCount() {
  m_pQuery->Record("GetAffectedRowsCount", this);
  return m_pResult->affectedRows;
}

uint32_t ResultSet::GetLastInsertId() {
  m_pQuery->Record("GetLastInsertId", this);
  return m_pResult->lastInsertId;
}

bool ResultSet::SetRowReadPos(unsigned int index) {
  m_pQuery->Record("SetRowReadPos", this);
  if (index >= m_pResult->rows.size()) return false;
  m_iRow = index;
  // Even a move to the same index forces fresh buffers, so earlier data pointers end at the next
  // GetCurrentRow.
  m_bRendered = false;
  return true;
}

CBaseQueryRow *ResultSet::GetCurrentRow() {
  if (m_pQuery->Record("GetCurrentRow", this)) return nullptr;
  if (m_iRow >= m_pResult->rows.size()) {
    SetLastError(-1, "scripted result set has no current row");
    return nullptr;
  }
  // Repeated calls at one position return the same buffers, so pointers taken from the row stay
  // valid between them.
  if (!m_bRendered) {
    m_Row.Render(m_iRow);
    m_bRendered = true;
  }
  ClearLastError();
  return &m_Row;
}

CBaseDBConnection *ResultSet::GetBaseConnection() {
  m_pQuery->Record("GetBaseConnection", this);
  return nullptr;
}

CBaseDBQuery *ResultSet::GetBaseQuery() {
  m_pQuery->Record("GetBaseQuery", this);
  return m_pQuery;
}

// ---------------------------------------------------------------------------
// QueryRow

void QueryRow::Render(size_t index) {
  m_iRow = index;
  m_Buffers.clear();
  for (const Value &value : m_pResult->rows[index]) {
    if (value.null) {
      m_Buffers.emplace_back();
      continue;
    }
    std::unique_ptr<char[]> buffer(new char[value.bytes.size() + 1]);
    memcpy(buffer.get(), value.bytes.data(), value.bytes.size());
    // The extra byte lies outside the reported length. "ab" followed by 'x' is stored as a, b, x
    // with length 2, which exposes a reader that relies on a terminator.
    buffer[value.bytes.size()] = value.after;
    m_Buffers.push_back(std::move(buffer));
  }
}

unsigned int QueryRow::GetColumnsCount() {
  m_pQuery->Record("GetColumnsCount", this);
  return static_cast<unsigned int>(m_Buffers.size());
}

bool QueryRow::GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) {
  if (m_pQuery->Record(Indexed("GetRawDataPtr", column), this)) return false;
  if (column >= m_Buffers.size()) {
    SetLastError(-1, "scripted row has no column %u", column);
    return false;
  }
  // m_iRow is the row last rendered, so the length and the buffer describe the same row even if
  // the result set has moved on.
  const Value &value = m_pResult->rows[m_iRow][column];
  // NULL gives length 0 and a null pointer; an empty string gives length 0 and a valid pointer.
  length = value.null ? 0 : static_cast<unsigned int>(value.bytes.size());
  data = m_Buffers[column].get();
  ClearLastError();
  return true;
}

bool QueryRow::GetColumnNameById(unsigned int column, const char *&name) {
  if (m_pQuery->Record(Indexed("GetColumnNameById", column), this)) return false;
  // Checked against the names, not the row's width, so a row may hold values in columns that have
  // no name.
  if (column >= m_pResult->columns.size()) {
    SetLastError(-1, "scripted result set has no name for column %u", column);
    return false;
  }
  name = m_pResult->columns[column].c_str();
  ClearLastError();
  return true;
}

// The copy has no business with the rest; they are recorded so a test sees
// it if they are called, and answer plainly.
bool QueryRow::GetRawData(unsigned int column, void *, unsigned int *) {
  m_pQuery->Record(Indexed("GetRawData", column), this);
  return false;
}
bool QueryRow::GetColumnIdByName(const char *, unsigned int &) {
  m_pQuery->Record("GetColumnIdByName", this);
  return false;
}
bool QueryRow::ReadString(unsigned int column, const char *&) {
  m_pQuery->Record(Indexed("ReadString", column), this);
  return false;
}
bool QueryRow::ReadFloat(unsigned int column, float &) {
  m_pQuery->Record(Indexed("ReadFloat", column), this);
  return false;
}
bool QueryRow::ReadDouble(unsigned int column, double &) {
  m_pQuery->Record(Indexed("ReadDouble", column), this);
  return false;
}
bool QueryRow::ReadUnsignedInt(unsigned int column, uint32_t &) {
  m_pQuery->Record(Indexed("ReadUnsignedInt", column), this);
  return false;
}
bool QueryRow::ReadSignedInt(unsigned int column, int32_t &) {
  m_pQuery->Record(Indexed("ReadSignedInt", column), this);
  return false;
}
bool QueryRow::IsNull(unsigned int column, bool &) {
  m_pQuery->Record(Indexed("IsNull", column), this);
  return false;
}

}  // namespace scripted
