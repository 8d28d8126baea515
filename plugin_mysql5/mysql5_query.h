// One executed SQL text of the MySQL 5 driver: the query walks the result
// sets the server sent, a result set holds one of them read whole into
// client memory, and the row reads the columns of its current row. Their
// only reader is the core's snapshot copy.
//
// Threads: all three live on their worker's thread only, from ExecuteQuery
// until the worker destroys the query after the copy. Creating and
// destroying them registers and unregisters handles in the core's handle
// table, which locks itself.
#ifndef ORB_PLUGIN_MYSQL5_MYSQL5_QUERY_H_
#define ORB_PLUGIN_MYSQL5_MYSQL5_QUERY_H_

#include <mysql.h>

#include <cstdint>
#include <string>

#include "orb_interface.h"

class CMySQL5Connection;
class CMySQL5Query;
class CMySQL5ResultSet;

// Accessor of the current row of a CMySQL5ResultSet, embedded in it. With no
// current row every column index is out of range (the count being 0).
class CMySQL5QueryRow : public CBaseQueryRow {
 public:
  CMySQL5QueryRow();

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

  // Makes the next stored row of resultSet current: 0, -1 when there is
  // none, 1 on error (reason in this node).
  int FetchRow(CMySQL5ResultSet *resultSet);
  // No current row.
  void Reset();

 private:
  // The value text of an existing, non-NULL column, or null with the
  // failure recorded.
  const char *ValueText(unsigned int column);
  bool CheckColumn(unsigned int column);

  MYSQL_ROW m_ppValues;         // null when there is no current row
  unsigned long *m_pLengths;    // byte length of each value
  unsigned int m_iColumnsCount;  // 0 when there is no current row
  MYSQL_FIELD *m_pFields;       // column descriptions
  CMySQL5ResultSet *m_pResultSet;
};

class CMySQL5ResultSet : public CBaseResultSet {
 public:
  // A child handle of query.
  explicit CMySQL5ResultSet(CMySQL5Query *query);
  ~CMySQL5ResultSet() override;

  const char *GetHandleType() override { return "MySQL5ResultSet"; }
  int NextRow() override;
  bool HaveMoreRows() override;
  uint32_t GetRowCount() override { return m_iRowCount; }
  uint32_t GetAffectedRowsCount() override { return m_iAffectedRows; }
  uint32_t GetLastInsertId() override { return m_iLastInsertId; }
  bool SetRowReadPos(unsigned int index) override;
  CBaseQueryRow *GetCurrentRow() override;
  CBaseDBConnection *GetBaseConnection() override;
  CBaseDBQuery *GetBaseQuery() override;

  // Takes the next result from the connection: 0 when a result set with
  // rows was read and its first row is current, -1 when there are no rows
  // (or no result set), 1 on error.
  int LoadResult();

  MYSQL_RES *GetMySQLResult() { return m_pResult; }
  CMySQL5Connection *GetConnection() { return m_pConnection; }

 private:
  CMySQL5Query *m_pQuery;
  CMySQL5Connection *m_pConnection;
  CMySQL5QueryRow m_Row;
  MYSQL_RES *m_pResult;  // owned; null for a statement without result set
  uint32_t m_iLastInsertId;
  uint32_t m_iAffectedRows;
  uint32_t m_iRowCount;
  uint32_t m_iRowReadPos;
};

class CMySQL5Query : public CBaseDBQuery {
 public:
  // A child handle of connection; nothing is read yet.
  CMySQL5Query(CMySQL5Connection *connection, const char *sql);
  // Destroys the current result set and discards the results of the text
  // that were not read, so the connection can take the next statement.
  ~CMySQL5Query() override;

  const char *GetHandleType() override { return "MySQL5Query"; }
  bool HaveMoreResults() override;
  int NextResult() override;
  CBaseDBConnection *GetBaseConnection() override;
  CBaseResultSet *GetCurrentResult() override;
  const char *GetQueryString() override { return m_QueryString.c_str(); }

  // Reads the first result right after the text was sent. False with the
  // reason in this node.
  bool LoadFirstResult();

  CMySQL5Connection *GetConnection() { return m_pConnection; }

 private:
  std::string m_QueryString;
  CMySQL5Connection *m_pConnection;
  CMySQL5ResultSet *m_pCurrentResult;  // child handle; null when none
};

#endif  // ORB_PLUGIN_MYSQL5_MYSQL5_QUERY_H_
