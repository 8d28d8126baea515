// CMemoryQueryRow: the row accessor of a memory result set. Each result set
// embeds one; NextRow and SetRowReadPos re-point it instead of creating a
// new accessor.
//
// Threads: read on the server thread only, after the hand-over. The owner
// result set writes the position fields while it is being built (worker
// thread) and when the script moves the read position (server thread).
#ifndef ORB_CORE_SNAPSHOT_MEMORY_ROW_H_
#define ORB_CORE_SNAPSHOT_MEMORY_ROW_H_

#include <cstdint>

#include "driver_interface.h"
#include "orb_export.h"

class CMemoryResultSet;

// One column of a snapshot record. A value is `length` bytes followed by a
// zero byte, so data also reads as zero-terminated text; SQL NULL has a
// null data pointer and length 0. In the column-name record data is the
// name and length its length without the terminator.
struct MemoryEntry_t {
  void *data;
  uint32_t length;
};

class ORB_HIDDEN CMemoryQueryRow : public CBaseQueryRow {
 public:
  typedef MemoryEntry_t Entry_t;

  explicit CMemoryQueryRow(CMemoryResultSet *owner);

  // Every bool operation clears this row's last error on success and sets it
  // (code -1) on failure. The column readers throw "Internal Error:
  // CMemoryQueryRow::IsNull(): Row is empty." when no row is current.
  unsigned int GetColumnsCount() override;
  bool GetRawData(unsigned int column, void *buffer, unsigned int *inOutLength) override;
  bool GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) override;
  bool GetColumnNameById(unsigned int column, const char *&name) override;
  bool GetColumnIdByName(const char *name, unsigned int &column) override;
  bool ReadString(unsigned int column, const char *&text) override;
  // Decimal text only (no hexadecimal, infinity or NaN forms); values beyond
  // the type's range give its largest finite value of that sign.
  bool ReadFloat(unsigned int column, float &value) override;
  bool ReadDouble(unsigned int column, double &value) override;
  // The 32 bits of the signed conversion (text -1 gives 4294967295); text
  // between 2147483648 and 4294967295 keeps its value, larger text gives
  // 4294967295 and text below -2147483648 gives 2147483648.
  bool ReadUnsignedInt(unsigned int column, uint32_t &value) override;
  // Saturates at the signed 32-bit limits.
  bool ReadSignedInt(unsigned int column, int32_t &value) override;
  bool IsNull(unsigned int column, bool &isNull) override;

  // The 0-based index of the current data row.
  uint32_t GetReadPosition() const { return m_iReadPosition; }

 private:
  friend class CMemoryResultSet;

  // Checks shared by the column readers: the entry, or null with the last
  // error set. NULL values pass only when acceptNull.
  const Entry_t *GetEntry(unsigned int column, bool acceptNull);

  uint32_t m_iColumnCount;
  CMemoryResultSet *m_pOwner;
  const Entry_t *m_pCurrentEntries;  // entries of the current record, or null
  uint32_t m_iReadPosition;
};

#endif  // ORB_CORE_SNAPSHOT_MEMORY_ROW_H_
