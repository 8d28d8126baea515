// The abstract driver interface. The core knows no database: a driver
// plug-in derives from these classes, and the memory snapshot derives from
// the query, result set and row types, so the natives read a finished query
// the same way whatever driver produced it.
//
// Threads: driver and tuple operations run on the server thread. Connection,
// driver query, driver result set and driver row operations run on the
// worker thread that owns them. Memory snapshots are built on a worker and
// read on the server thread after the hand-over through the answer queue.
// No interface object is used by two threads at once; the only shared driver
// state is the worker list, guarded by m_ProcessorsMutex.
#ifndef ORB_INCLUDE_DRIVER_INTERFACE_H_
#define ORB_INCLUDE_DRIVER_INTERFACE_H_

#include <cstdint>
#include <list>

#include "error_node.h"
#include "handles.h"
#include "orb_export.h"
#include "xthread.h"

class CDriverQueriesProcessingThread;
class CBaseDBTuple;
class CBaseDBConnection;
class CBaseDBQuery;
class CBaseResultSet;
class CBaseQueryRow;

// Connection parameters, copied by value.
struct DBConnectionInfo_t {
  char host[64];
  char user[64];
  char password[64];
  char database[256];
  int32_t port;
};

class ORB_EXPORT CBaseDBDriver : public CErrorTreeNode {
 public:
  CBaseDBDriver();
  // Throws "ORB: CBaseDBDriver: deleting driver with existing query
  // processors" while the driver still owns workers.
  virtual ~CBaseDBDriver() noexcept(false);

  // Escaped text in storage the driver owns until its next call, or null.
  // Server thread only.
  virtual const char *EscapeString(const char *text, unsigned int *outLength) = 0;
  // The registered name; must stay valid for the driver's lifetime.
  virtual const char *GetDriverName() = 0;
  // A new registered tuple served by a running worker, or null with the
  // reason in the driver's error node. reserved is always zero.
  virtual CBaseDBTuple *CreateTuple(const char *host, const char *user, const char *database,
                                    const char *password, void *reserved) = 0;

  // Appends a worker; the caller holds m_ProcessorsMutex.
  void AddQueriesProcessor(CDriverQueriesProcessingThread *worker);
  // Tells every worker to stop, then joins and deletes them in order.
  // Server thread only.
  ORB_HIDDEN void StopAllQueryProcessors();
  // Number of workers the driver owns. Takes m_ProcessorsMutex.
  ORB_HIDDEN unsigned int GetQueriesProcessorsCount();

 protected:
  CXMutex m_ProcessorsMutex;
  std::list<CDriverQueriesProcessingThread *> m_QueryProcessors;  // guarded by m_ProcessorsMutex
};

class ORB_EXPORT CBaseDBTuple : public CBaseHandle {
 public:
  // A root handle; stores driver only (the strings are for derived classes).
  CBaseDBTuple(CBaseDBDriver *driver, const char *host, const char *user, const char *database,
               const char *password);

  // "BaseDBTuple"
  ORB_HIDDEN const char *GetHandleType() override;
  // Never null for a tuple made by CreateTuple.
  virtual CDriverQueriesProcessingThread *GetQueriesProcessor() = 0;

  const DBConnectionInfo_t *GetConnectionInfo();
  CBaseDBDriver *GetDBDriver();

 protected:
  DBConnectionInfo_t m_ConnectionInfo;
  CBaseDBDriver *m_pDBDriver;
};

class ORB_EXPORT CBaseDBConnection : public CBaseHandle, public CErrorTreeNode {
 public:
  CBaseDBConnection();
  virtual ~CBaseDBConnection();

  virtual bool IsConnected() = 0;
  // A new query (child of this connection) on its first result set, or null
  // with the reason in this node; IsConnected then tells if the link was lost.
  virtual CBaseDBQuery *ExecuteQuery(const char *sql) = 0;
};

class ORB_EXPORT CBaseDBQuery : public CBaseHandle, public CErrorTreeNode {
 public:
  // connection may be null (memory snapshots).
  explicit CBaseDBQuery(CBaseDBConnection *connection);
  virtual ~CBaseDBQuery();

  virtual bool HaveMoreResults() = 0;
  // 0 moved on; negative: no further result set (no error); positive: error.
  virtual int NextResult() = 0;
  virtual CBaseDBConnection *GetBaseConnection() = 0;
  // Owned by the query; null with the reason in this node.
  virtual CBaseResultSet *GetCurrentResult() = 0;
  virtual const char *GetQueryString() = 0;
};

class ORB_EXPORT CBaseResultSet : public CBaseHandle, public CErrorTreeNode {
 public:
  explicit CBaseResultSet(CBaseDBQuery *query);
  virtual ~CBaseResultSet();

  // 0 moved on; negative: no further row (no error); positive: error.
  virtual int NextRow() = 0;
  virtual bool HaveMoreRows() = 0;
  virtual uint32_t GetRowCount() = 0;
  virtual uint32_t GetAffectedRowsCount() = 0;
  virtual uint32_t GetLastInsertId() = 0;
  // Rows are numbered from 0; an index not below the row count fails.
  virtual bool SetRowReadPos(unsigned int index) = 0;
  // Owned by the result set, valid until the position changes; null with the
  // reason in this node.
  virtual CBaseQueryRow *GetCurrentRow() = 0;
  virtual CBaseDBConnection *GetBaseConnection() = 0;
  virtual CBaseDBQuery *GetBaseQuery() = 0;
};

// Accessor of the current row. Never deleted through this type.
class ORB_EXPORT CBaseQueryRow : public CErrorTreeNode {
 public:
  virtual unsigned int GetColumnsCount() = 0;
  // Copies at most *inOutLength bytes, writes back the count; fails for NULL.
  virtual bool GetRawData(unsigned int column, void *buffer, unsigned int *inOutLength) = 0;
  // data is null for SQL NULL; otherwise length bytes followed by a readable
  // zero byte.
  virtual bool GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) = 0;
  virtual bool GetColumnNameById(unsigned int column, const char *&name) = 0;
  virtual bool GetColumnIdByName(const char *name, unsigned int &column) = 0;
  virtual bool ReadString(unsigned int column, const char *&text) = 0;
  virtual bool ReadFloat(unsigned int column, float &value) = 0;
  virtual bool ReadDouble(unsigned int column, double &value) = 0;
  virtual bool ReadUnsignedInt(unsigned int column, uint32_t &value) = 0;
  virtual bool ReadSignedInt(unsigned int column, int32_t &value) = 0;
  virtual bool IsNull(unsigned int column, bool &isNull) = 0;
};

#endif  // ORB_INCLUDE_DRIVER_INTERFACE_H_
