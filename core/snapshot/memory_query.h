// CMemoryQuery and CMemoryResultSet: the self-contained in-memory copy of an
// executed query (every result set, row count, affected rows, insert id,
// column names, values), read by the natives exactly as live driver objects.
//
// Threads: no locking inside. A snapshot is built by one worker thread, then
// handed to the server thread through the answer queue; from then on only
// the server thread touches it.
#ifndef ORB_CORE_SNAPSHOT_MEMORY_QUERY_H_
#define ORB_CORE_SNAPSHOT_MEMORY_QUERY_H_

#include <cstdint>
#include <string>

#include "core/snapshot/chunked_allocator.h"
#include "core/snapshot/memory_row.h"
#include "driver_interface.h"
#include "orb_export.h"

class CMemoryResultSet;

class ORB_HIDDEN CMemoryQuery : public CBaseDBQuery {
 public:
  CMemoryQuery();
  ~CMemoryQuery() override;

  const char *GetHandleType() override;  // "MemoryQuery"
  bool HaveMoreResults() override;
  int NextResult() override;
  CBaseDBConnection *GetBaseConnection() override;  // null
  CBaseResultSet *GetCurrentResult() override;
  const char *GetQueryString() override;

  // Copies every result set of the driver's query. False with the last
  // error set (and no result set kept) otherwise.
  bool CopyFrom(CBaseDBQuery *source);
  void FreeAllResults();
  void SetQueryString(const char *text);

 private:
  std::string m_QueryString;
  CMemoryResultSet *m_pFirstResult;
  CMemoryResultSet *m_pLastResult;
  CMemoryResultSet *m_pCurrentResult;
};

class ORB_HIDDEN CMemoryResultSet : public CBaseResultSet {
 public:
  // One column of a record: the name (column-name record) or the value.
  struct Entry_t {
    void *data;       // null for SQL NULL
    uint32_t length;  // bytes, without the terminator
  };

  explicit CMemoryResultSet(CMemoryQuery *owner);
  ~CMemoryResultSet() override;

  const char *GetHandleType() override;  // "MemoryResultSet"
  int NextRow() override;
  bool HaveMoreRows() override;
  uint32_t GetRowCount() override;
  uint32_t GetAffectedRowsCount() override;
  uint32_t GetLastInsertId() override;
  bool SetRowReadPos(unsigned int index) override;
  CBaseQueryRow *GetCurrentRow() override;
  CBaseDBConnection *GetBaseConnection() override;  // null
  CBaseDBQuery *GetBaseQuery() override;

  bool CopyFrom(CBaseResultSet *source);
  void FreeAndReset();
  bool GetColumnNameById(unsigned int column, const char *&name);
  bool GetColumnIdByName(const char *name, unsigned int &column);
  // Appends a record of columns entries to the chain; returns its entries.
  Entry_t *AllocRowDesc(unsigned int columns);

  CMemoryResultSet *GetNextResultSet() const { return m_pNextResultSet; }

 private:
  friend class CMemoryQuery;
  friend class CMemoryQueryRow;

  // A record: link, then one entry per column.
  struct Record_t {
    Record_t *next;
    Entry_t entries[1];
  };

  uint32_t m_iRowCount;
  int32_t m_iAffectedRows;
  uint32_t m_iColumnCount;
  int32_t m_iLastInsertId;
  Entry_t **m_ppRowsIndex;  // row count + 1 entries; [0] = column names
  CChunkedMemoryAllocator m_DataAllocator;
  CChunkedMemoryAllocator m_RecordAllocator;
  Record_t *m_pFirstRecord;
  Record_t *m_pLastRecord;
  CMemoryQuery *m_pOwnerQuery;
  CMemoryResultSet *m_pNextResultSet;
  CMemoryQueryRow m_Row;
};

#endif  // ORB_CORE_SNAPSHOT_MEMORY_QUERY_H_
