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

  // Copies every result set of the driver's query, calling on it only
  // GetQueryString (before and after), GetCurrentResult and NextResult.
  // False with the driver's error carried over (and no result set kept)
  // otherwise. Heap exhaustion throws the allocator's message.
  bool CopyFrom(CBaseDBQuery *source);
  // Destroys every result set; none is current afterwards.
  void FreeAllResults();
  // Replaces the text with a copy; null counts as empty.
  void SetQueryString(const char *text);

  CMemoryResultSet *GetFirstResultSet() const { return m_pFirstResult; }

 private:
  std::string m_QueryString;
  // The chain of result sets in the driver's order; each is also a child
  // handle of this query.
  CMemoryResultSet *m_pFirstResult;
  CMemoryResultSet *m_pLastResult;
  CMemoryResultSet *m_pCurrentResult;
};

class ORB_HIDDEN CMemoryResultSet : public CBaseResultSet {
 public:
  // One column of a record: the name (column-name record) or the value.
  typedef MemoryEntry_t Entry_t;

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

  // Copies every row of the driver's result set, calling on it only
  // GetCurrentRow and NextRow (GetAffectedRowsCount and GetLastInsertId when
  // it has no rows), and on its rows GetColumnsCount, GetColumnNameById
  // (first row) and GetRawDataPtr. False with the last error set (the
  // driver's own error, carried over) otherwise. Throws the allocator's
  // message when the heap fails, including for the rows index.
  bool CopyFrom(CBaseResultSet *source);
  // Releases the rows index and all records, names and values; the counts
  // stay as they are, no row is current any more.
  void FreeAndReset();
  bool GetColumnNameById(unsigned int column, const char *&name);
  bool GetColumnIdByName(const char *name, unsigned int &column);
  // Appends a record of columns entries to the chain; returns its entries.
  Entry_t *AllocRowDesc(unsigned int columns);

  CMemoryResultSet *GetNextResultSet() const { return m_pNextResultSet; }
  uint32_t GetColumnCount() const { return m_iColumnCount; }

  // Largest node size the two allocators grow to while a big result is
  // copied (see CChunkedMemoryAllocator::SetNodeGrowthLimit).
  static const uint32_t kMaxNodeSize = 1u << 20;

 private:
  friend class CMemoryQuery;
  friend class CMemoryQueryRow;

  // A record: this link, then one entry per column. The link takes the room
  // of one entry, so the record allocator is only ever asked for multiples
  // of the entry size and every record keeps the entries' alignment.
  struct Record_t {
    Record_t *next;
    uint32_t unused;
    Entry_t *Entries() { return reinterpret_cast<Entry_t *>(this + 1); }
  };

  uint32_t m_iRowCount;
  int32_t m_iAffectedRows;
  uint32_t m_iColumnCount;
  int32_t m_iLastInsertId;
  Entry_t **m_ppRowsIndex;  // row count + 1 entries; [0] = column names; null without rows
  CChunkedMemoryAllocator m_DataAllocator;
  CChunkedMemoryAllocator m_RecordAllocator;
  Record_t *m_pFirstRecord;
  Record_t *m_pLastRecord;
  CMemoryQuery *m_pOwnerQuery;
  CMemoryResultSet *m_pNextResultSet;
  CMemoryQueryRow m_Row;
};

#endif  // ORB_CORE_SNAPSHOT_MEMORY_QUERY_H_
