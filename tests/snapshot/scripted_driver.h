// A driver query whose result sets and rows are given by the test, for
// copying into memory snapshots. Every operation called on its query,
// result sets and rows is recorded in one log, in call order, so a test can
// see exactly what the copy asked for; chosen calls can be made to fail.
//
// Like a streaming client library, a row's bytes live in buffers that are
// replaced whenever the read position moves (and freed with the query), so a
// copy that keeps driver pointers instead of copying reads freed memory.
//
// Threads: one query and everything it hands out are used by one thread.
#ifndef ORB_TESTS_SNAPSHOT_SCRIPTED_DRIVER_H_
#define ORB_TESTS_SNAPSHOT_SCRIPTED_DRIVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver_interface.h"

namespace scripted {

struct Value {
  Value(const char *text) : bytes(text) {}  // NOLINT: rows read better as {"a", "b"}
  Value(std::string b) : bytes(std::move(b)) {}  // NOLINT
  static Value Null() {
    Value v("");
    v.null = true;
    return v;
  }
  // The byte the driver leaves after the value (normally its terminator).
  Value &FollowedBy(char c) {
    after = c;
    return *this;
  }

  bool null = false;
  std::string bytes;
  char after = '\0';
};

typedef std::vector<Value> Row;

struct Result {
  std::vector<std::string> columns;  // GetColumnNameById past the end fails
  std::vector<Row> rows;             // a row's own size is its column count
  uint32_t affectedRows = 0;
  uint32_t lastInsertId = 0;
};

// Makes the occurrence-th call (1 = first) whose log label is `call` fail:
// GetCurrentResult/GetCurrentRow return null, NextResult/NextRow return 1,
// GetColumnNameById/GetRawDataPtr return false. The failing object records
// code and text first (an empty text records no error).
struct Fault {
  std::string call;
  int occurrence;
  std::string text;
  int code = -1;
};

struct Script {
  std::string text = "SELECT 1";
  // Answered by every GetQueryString after the first, when not empty.
  std::string laterText;
  std::vector<Result> results;
  std::vector<Fault> faults;
  // Runs after a call has been recorded, before it does its work.
  std::function<void(const std::string &call, int occurrence)> onCall;
};

class ResultSet;
class QueryRow;

class Query : public CBaseDBQuery {
 public:
  explicit Query(Script script);
  ~Query() override;

  const char *GetHandleType() override { return "ScriptedQuery"; }
  bool HaveMoreResults() override;
  int NextResult() override;
  CBaseDBConnection *GetBaseConnection() override;
  CBaseResultSet *GetCurrentResult() override;
  const char *GetQueryString() override;

  const std::vector<std::string> &Log() const { return m_Log; }

 private:
  friend class ResultSet;
  friend class QueryRow;

  // Records the call; true when a fault makes it fail (after the failing
  // node got the fault's error).
  bool Record(const std::string &call, CErrorTreeNode *node);

  Script m_Script;
  std::vector<std::string> m_Log;
  std::map<std::string, int> m_Occurrences;
  std::vector<ResultSet *> m_Results;  // children of this query
  size_t m_iCurrent = 0;
  int m_iTextReads = 0;
};

class QueryRow : public CBaseQueryRow {
 public:
  QueryRow(Query *query, const Result *result) : m_pQuery(query), m_pResult(result) {}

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

  // Fresh buffers for row `index`; the previous row's buffers are freed.
  void Render(size_t index);

 private:
  Query *m_pQuery;
  const Result *m_pResult;
  size_t m_iRow = 0;
  std::vector<std::unique_ptr<char[]>> m_Buffers;  // null entry = SQL NULL
};

class ResultSet : public CBaseResultSet {
 public:
  ResultSet(Query *query, const Result *result);

  const char *GetHandleType() override { return "ScriptedResultSet"; }
  int NextRow() override;
  bool HaveMoreRows() override;
  uint32_t GetRowCount() override;
  uint32_t GetAffectedRowsCount() override;
  uint32_t GetLastInsertId() override;
  bool SetRowReadPos(unsigned int index) override;
  CBaseQueryRow *GetCurrentRow() override;
  CBaseDBConnection *GetBaseConnection() override;
  CBaseDBQuery *GetBaseQuery() override;

 private:
  Query *m_pQuery;
  const Result *m_pResult;
  size_t m_iRow = 0;
  bool m_bRendered = false;
  QueryRow m_Row;
};

}  // namespace scripted

#endif  // ORB_TESTS_SNAPSHOT_SCRIPTED_DRIVER_H_
