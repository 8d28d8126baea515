/*
 * Copies a driver's query into memory so that its results can be read later through the same base
 * interfaces without the driver. CMemoryQuery::CopyFrom walks the source's result sets and chains
 * one CMemoryResultSet for each, whose own CopyFrom walks the rows. Names and values go to one
 * allocator, the entry arrays describing them to another, and m_ppRowsIndex then gives direct
 * access to them: slot 0 holds the column names and slot r + 1 holds row r. Reading moves the
 * single m_Row over that index. Failures reported by the source become the node's last error,
 * while failed allocations are thrown as text.
 */
#include "core/snapshot/memory_query.h"

#include <cstring>
#include <new>

namespace {
const char kAllocFailed[] = "CChunkedMemoryAllocator: Memory allocation failed";
const char kRowsIndexTooSmall[] =
    "[ORB]: Internal error: CMemoryResultSet::CopyFrom(): RowsIndex too small";
}  // namespace

// ---------------------------------------------------------------------------
// CMemoryQuery

CMemoryQuery::CMemoryQuery()
    : CBaseDBQuery(nullptr),
      m_pFirstResult(nullptr),
      m_pLastResult(nullptr),
      m_pCurrentResult(nullptr) {}

CMemoryQuery::~CMemoryQuery() { FreeAllResults(); }

const char *CMemoryQuery::GetHandleType() { return "MemoryQuery"; }

bool CMemoryQuery::HaveMoreResults() {
  ClearLastError();
  return m_pCurrentResult != nullptr && m_pCurrentResult->m_pNextResultSet != nullptr;
}

// Returns 0 after moving and -1 at the end, where the current result stays as it was. CopyFrom
// relies on the same convention in its source, with a positive value for an error.
int CMemoryQuery::NextResult() {
  ClearLastError();
  if (m_pCurrentResult == nullptr || m_pCurrentResult->m_pNextResultSet == nullptr) return -1;
  m_pCurrentResult = m_pCurrentResult->m_pNextResultSet;
  return 0;
}

CBaseDBConnection *CMemoryQuery::GetBaseConnection() { return nullptr; }

CBaseResultSet *CMemoryQuery::GetCurrentResult() {
  if (m_pCurrentResult == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, "This query have no current resultset.");
    return nullptr;
  }
  ClearLastError();
  return m_pCurrentResult;
}

const char *CMemoryQuery::GetQueryString() {
  ClearLastError();
  return m_QueryString.c_str();
}

void CMemoryQuery::SetQueryString(const char *text) { m_QueryString = text != nullptr ? text : ""; }

// The three pointers are cleared before the first delete, so the query never refers to a result
// that is being destroyed. The next pointer is read before its owner goes.
void CMemoryQuery::FreeAllResults() {
  CMemoryResultSet *result = m_pFirstResult;
  m_pFirstResult = nullptr;
  m_pLastResult = nullptr;
  m_pCurrentResult = nullptr;
  while (result != nullptr) {
    CMemoryResultSet *next = result->m_pNextResultSet;
    delete result;  // unlinks itself from this query's children
    result = next;
  }
}

// All or nothing: on a false return the query holds no results and carries the error of the node
// that failed. The source is read from its current result set onwards, and its position is moved
// by the copy.
bool CMemoryQuery::CopyFrom(CBaseDBQuery *source) {
  FreeAllResults();
  SetQueryString(source->GetQueryString());

  for (;;) {
    CBaseResultSet *sourceResult = source->GetCurrentResult();
    if (sourceResult == nullptr) {
      SetErrorFromNode(source);
      FreeAllResults();
      return false;
    }

    CMemoryResultSet *result = new CMemoryResultSet(this);
    // Private from the moment it is in the handle table, so that no script
    // number can reach it on its own, not even while it is being filled.
    result->MarkPrivateHandle();
    if (!result->CopyFrom(sourceResult)) {
      // The error has to be taken over before the result that holds it is deleted. That result is
      // not in the chain yet, so FreeAllResults does not reach it and it needs its own delete.
      SetErrorFromNode(result);
      FreeAllResults();
      delete result;
      return false;
    }

    // Linked only once its copy is complete, so the chain holds no half-filled result.
    if (m_pLastResult == nullptr) {
      m_pFirstResult = result;
    } else {
      m_pLastResult->m_pNextResultSet = result;
    }
    m_pLastResult = result;

    const int step = source->NextResult();
    if (step > 0) {
      SetErrorFromNode(source);
      FreeAllResults();
      return false;
    }
    if (step < 0) break;
  }

  SetQueryString(source->GetQueryString());
  // Set only here, so until the whole copy has succeeded GetCurrentResult reports that there is no
  // result.
  m_pCurrentResult = m_pFirstResult;
  ClearLastError();
  return true;
}

// ---------------------------------------------------------------------------
// CMemoryResultSet

static_assert(sizeof(CMemoryResultSet::Entry_t) % sizeof(void *) == 0,
              "entries must keep pointer alignment back to back");

CMemoryResultSet::CMemoryResultSet(CMemoryQuery *owner)
    : CBaseResultSet(owner),
      m_iRowCount(0),
      m_iAffectedRows(0),
      m_iColumnCount(0),
      m_iLastInsertId(0),
      m_ppRowsIndex(nullptr),
      m_DataAllocator(65536, 16384),
      m_RecordAllocator(32768, 8192),
      m_pFirstRecord(nullptr),
      m_pLastRecord(nullptr),
      m_pOwnerQuery(owner),
      m_pNextResultSet(nullptr),
      m_Row(this) {
  static_assert(sizeof(Record_t) == sizeof(Entry_t), "a record link takes one entry's room");
  // Growth starts with the eighth default-size node. For the data allocator that is one node of
  // 16384 bytes and seven of 65536, after which the node size doubles to 131072 as far as
  // kMaxNodeSize allows.
  m_DataAllocator.SetNodeGrowthLimit(kMaxNodeSize);
  m_RecordAllocator.SetNodeGrowthLimit(kMaxNodeSize);
}

CMemoryResultSet::~CMemoryResultSet() { FreeAndReset(); }

const char *CMemoryResultSet::GetHandleType() { return "MemoryResultSet"; }

// The index points into the records and the records point into the data, so all three go together,
// along with the row's pointer into them. The counts are left alone; CopyFrom zeroes them itself.
void CMemoryResultSet::FreeAndReset() {
  ::operator delete(static_cast<void *>(m_ppRowsIndex));
  m_ppRowsIndex = nullptr;
  m_DataAllocator.FreeAllNodes();
  m_RecordAllocator.FreeAllNodes();
  m_pFirstRecord = nullptr;
  m_pLastRecord = nullptr;
  m_Row.m_iReadPosition = 0;
  m_Row.m_pCurrentEntries = nullptr;
}

// Appends one record to the list and returns its entries, which the caller must fill since the
// buffer is not cleared. The link to the next record takes the room of one extra entry: 3 columns
// need 4 entries' worth of bytes. List order matters, because CopyFrom builds the index from it.
CMemoryResultSet::Entry_t *CMemoryResultSet::AllocRowDesc(unsigned int columns) {
  // Computed in size_t and checked, so a huge column count cannot wrap into
  // a small record.
  const size_t bytes = (static_cast<size_t>(columns) + 1) * sizeof(Entry_t);
  if (bytes > UINT32_MAX) throw kAllocFailed;
  Record_t *record = static_cast<Record_t *>(m_RecordAllocator.AllocBuffer(static_cast<uint32_t>(bytes)));
  record->next = nullptr;
  record->unused = 0;
  if (m_pLastRecord == nullptr) {
    m_pFirstRecord = record;
  } else {
    m_pLastRecord->next = record;
  }
  m_pLastRecord = record;
  return record->Entries();
}

// Copies from the source's current row to its last. The row count and the index are set only after
// the last row, so after an error part-way the result set reads as empty and the readers refuse to
// touch the partial records.
bool CMemoryResultSet::CopyFrom(CBaseResultSet *source) {
  FreeAndReset();
  // The counts describe what this copy finds, not an earlier one.
  m_iRowCount = 0;
  m_iColumnCount = 0;
  m_iAffectedRows = 0;
  m_iLastInsertId = 0;
  m_Row.m_iColumnCount = 0;

  uint32_t rows = 0;
  unsigned int columns = 0;
  CBaseQueryRow *row = source->GetCurrentRow();
  while (row != nullptr) {
    const unsigned int count = row->GetColumnsCount();
    // The first row fixes the column count and supplies the names, so the names' record comes
    // ahead of all row records. A source without rows leaves no names behind.
    if (rows == 0) {
      if (count == 0) {
        SetLastError(ORB_ERROR_FAILURE,
                     "CMemoryResultSet::CopyFrom(): Internal error: base query returned row "
                     "with 0 columns");
        return false;
      }
      columns = count;
      Entry_t *names = AllocRowDesc(columns);
      for (unsigned int i = 0; i < columns; ++i) {
        const char *name = nullptr;
        if (!row->GetColumnNameById(i, name)) {
          SetErrorFromNode(row);
          return false;
        }
        if (name == nullptr) name = "";
        const size_t length = strlen(name);
        if (length >= UINT32_MAX) throw kAllocFailed;
        void *copy = m_DataAllocator.AllocBuffer(static_cast<uint32_t>(length + 1));
        memcpy(copy, name, length + 1);
        names[i].data = copy;
        names[i].length = static_cast<uint32_t>(length);
      }
    } else if (count != columns) {
      SetLastError(ORB_ERROR_FAILURE,
                   "CMemoryResultSet::CopyFrom(): Internal error: base query returned row with "
                   "different count of columns: first = %d; cur = %d",
                   static_cast<int>(columns), static_cast<int>(count));
      return false;
    }

    Entry_t *values = AllocRowDesc(columns);
    for (unsigned int i = 0; i < columns; ++i) {
      unsigned int length = 0;
      void *data = nullptr;
      if (!row->GetRawDataPtr(i, length, data)) {
        SetErrorFromNode(row);
        return false;
      }
      // A null value keeps a null pointer, which sets it apart from an empty one: that gets a real
      // buffer holding just the terminator, also with length 0.
      if (data == nullptr) {
        values[i].data = nullptr;
        values[i].length = 0;
        continue;
      }
      // length + 1 does not fit the allocator's request size.
      if (length == UINT32_MAX) throw kAllocFailed;
      // One byte more than the value: 3 bytes of data take 4. The stored length leaves the
      // terminator out, so binary values with zero bytes inside keep their full size.
      unsigned char *copy = static_cast<unsigned char *>(m_DataAllocator.AllocBuffer(length + 1));
      memcpy(copy, data, length);
      // The terminator is written, not copied: a driver that leaves some
      // other byte after its value must not make the text readers run on
      // into the neighbouring values.
      copy[length] = 0;
      values[i].data = copy;
      values[i].length = length;
    }
    ++rows;

    // Zero means the source moved to another row, a negative step means the rows are used up, and
    // a positive one is an error that voids the copy.
    const int step = source->NextRow();
    if (step > 0) {
      SetErrorFromNode(source);
      return false;
    }
    if (step < 0) break;
    row = source->GetCurrentRow();
  }

  m_iColumnCount = columns;
  m_iRowCount = rows;
  // The affected count and the insert id are asked for only when there are no rows; otherwise both
  // stay 0.
  if (rows == 0) {
    m_iAffectedRows = static_cast<int32_t>(source->GetAffectedRowsCount());
    m_iLastInsertId = static_cast<int32_t>(source->GetLastInsertId());
  } else {
    // One slot more than there are rows, for the names: 3 rows need 4 slots, matching the 4
    // records in the list.
    const size_t entries = static_cast<size_t>(rows) + 1;
    if (entries > static_cast<size_t>(-1) / sizeof(Entry_t *)) throw kAllocFailed;
    m_ppRowsIndex =
        static_cast<Entry_t **>(::operator new(entries * sizeof(Entry_t *), std::nothrow));
    if (m_ppRowsIndex == nullptr) throw kAllocFailed;
    size_t k = 0;
    for (Record_t *record = m_pFirstRecord; record != nullptr; record = record->next) {
      if (k >= entries) throw kRowsIndexTooSmall;
      m_ppRowsIndex[k++] = record->Entries();
    }
  }

  m_Row.m_iColumnCount = columns;
  if (rows != 0) {
    m_Row.m_iReadPosition = 0;
    // Slot 1 is the first row, so a fresh copy can be read without calling NextRow first.
    m_Row.m_pCurrentEntries = m_ppRowsIndex[1];
  }
  ClearLastError();
  return true;
}

int CMemoryResultSet::NextRow() {
  ClearLastError();
  const uint32_t position = m_Row.m_iReadPosition;
  // On the last row the position stays put: with 3 rows, position 2 gives 3 >= 3 and returns -1,
  // and that row remains readable.
  if (m_ppRowsIndex == nullptr || position + 1 >= m_iRowCount) return -1;
  m_Row.m_iReadPosition = position + 1;
  // The new row is position + 1 and the names shift it by one more slot: going from row 0 to row 1
  // reads slot 2.
  m_Row.m_pCurrentEntries = m_ppRowsIndex[position + 2];
  return 0;
}

bool CMemoryResultSet::HaveMoreRows() {
  ClearLastError();
  return m_Row.m_iReadPosition + 1 < m_iRowCount;
}

uint32_t CMemoryResultSet::GetRowCount() { return m_iRowCount; }

uint32_t CMemoryResultSet::GetAffectedRowsCount() { return static_cast<uint32_t>(m_iAffectedRows); }

uint32_t CMemoryResultSet::GetLastInsertId() { return static_cast<uint32_t>(m_iLastInsertId); }

// The index counts from 0. A refused index leaves the current row unchanged.
bool CMemoryResultSet::SetRowReadPos(unsigned int index) {
  if (index >= m_iRowCount || m_ppRowsIndex == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, "Trying to set read pointer over last row");
    return false;
  }
  m_Row.m_iReadPosition = index;
  m_Row.m_pCurrentEntries = m_ppRowsIndex[index + 1];
  ClearLastError();
  return true;
}

CBaseQueryRow *CMemoryResultSet::GetCurrentRow() {
  if (m_iRowCount == 0) {
    SetLastError(ORB_ERROR_FAILURE, "Current resultset does not have rows");
    return nullptr;
  }
  if (m_Row.m_iReadPosition >= m_iRowCount) {
    SetLastError(ORB_ERROR_FAILURE, "Trying to read over last row");
    return nullptr;
  }
  ClearLastError();
  return &m_Row;
}

CBaseDBConnection *CMemoryResultSet::GetBaseConnection() { return nullptr; }

CBaseDBQuery *CMemoryResultSet::GetBaseQuery() { return m_pOwnerQuery; }

// The name points into this result set's own memory and stays valid until the next CopyFrom or the
// destructor. On failure the output is not written.
bool CMemoryResultSet::GetColumnNameById(unsigned int column, const char *&name) {
  if (m_iRowCount == 0 || m_ppRowsIndex == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, "Tyring to get column name on empty resultset.");
    return false;
  }
  if (column >= m_iColumnCount) {
    SetLastError(ORB_ERROR_FAILURE, "GetColumnNameById(): Column id (%d) >= column count (%d)",
                 static_cast<int>(column), static_cast<int>(m_iColumnCount));
    return false;
  }
  name = static_cast<const char *>(m_ppRowsIndex[0][column].data);
  ClearLastError();
  return true;
}

bool CMemoryResultSet::GetColumnIdByName(const char *name, unsigned int &column) {
  if (m_iRowCount == 0 || m_ppRowsIndex == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, "Tyring to get column id on empty resultset.");
    return false;
  }
  if (name != nullptr) {
    const Entry_t *names = m_ppRowsIndex[0];
    for (unsigned int i = 0; i < m_iColumnCount; ++i) {
      // The comparison is case-sensitive, and among columns of the same name the first one wins. A
      // null name ends up as not found.
      if (strcmp(static_cast<const char *>(names[i].data), name) == 0) {
        column = i;
        ClearLastError();
        return true;
      }
    }
  }
  SetLastError(ORB_ERROR_FAILURE, "Column with provided name not found.");
  return false;
}
