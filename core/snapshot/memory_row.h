// CMemoryQueryRow: the row accessor of a memory result set. Each result set
// embeds one; NextRow and SetRowReadPos re-point it instead of creating a
// new accessor.
//
// Threads: read on the server thread only, after the hand-over.
#ifndef ORB_CORE_SNAPSHOT_MEMORY_ROW_H_
#define ORB_CORE_SNAPSHOT_MEMORY_ROW_H_

#include <cstdint>

#include "driver_interface.h"
#include "orb_export.h"

class CMemoryResultSet;

class ORB_HIDDEN CMemoryQueryRow : public CBaseQueryRow {
 public:
  struct Entry_t;

  explicit CMemoryQueryRow(CMemoryResultSet *owner);

  unsigned int GetColumnsCount() override;
  bool GetRawData(unsigned int column, void *buffer, unsigned int *inOutLength) override;
  bool GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) override;
  bool GetColumnNameById(unsigned int column, const char *&name) override;
  bool GetColumnIdByName(const char *name, unsigned int &column) override;
  bool ReadString(unsigned int column, const char *&text) override;
  bool ReadFloat(unsigned int column, float &value) override;
  bool ReadDouble(unsigned int column, double &value) override;
  bool ReadUnsignedInt(unsigned int column, uint32_t &value) override;
  bool ReadSignedInt(unsigned int column, int32_t &value) override;
  bool IsNull(unsigned int column, bool &isNull) override;

 private:
  friend class CMemoryResultSet;

  uint32_t m_iColumnCount;
  CMemoryResultSet *m_pOwner;
  void *m_pCurrentEntries;  // CMemoryResultSet::Entry_t array, or null
  uint32_t m_iReadPosition;
};

#endif  // ORB_CORE_SNAPSHOT_MEMORY_ROW_H_
