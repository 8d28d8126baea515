/*
 * Acts as a database driver with no database behind it: the query text is a small language whose
 * statements yield rows or counts, fail, wait, or lose the connection. CreateTuple finds or starts
 * a worker for the connection data; the worker takes requests from its queue, runs their text on
 * its connection and passes them back to the server thread. Statements run lazily, up to the next
 * one that gives a result, and NextResult resumes from there. Tests steer and observe the workers
 * through gates and counters, which are shared between threads.
 */
#include "test_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processing_thread.h"
#include "query_request.h"

namespace {

// ---------------------------------------------------------------------------
// Gates and counters (any thread)

struct Gate {
  // Counts workers that reached the gate since the last reset, including those that have already
  // passed.
  long arrived = 0;
  // Unused passes. A release made before a worker arrives is kept here, so the order of the two
  // does not matter.
  long permits = 0;
};

std::mutex g_GateMutex;
// Shared by workers waiting for permits and tests waiting for arrivals, on all gates. Hence
// notify_all: waking one waiter could pick one whose condition is still false.
std::condition_variable g_GateChanged;
std::map<std::string, Gate> g_Gates;  // guarded by g_GateMutex
bool g_bAllGatesOpen = false;         // guarded by g_GateMutex

// Atomic because workers update these while a test reads them from another thread.
std::atomic<long> g_Connects(0);
std::atomic<long> g_Executes(0);
std::atomic<long> g_Answers(0);
std::atomic<long> g_WorkersStarted(0);
std::atomic<long> g_WorkersRunning(0);

// Bounds the wait, so a test that forgets to release a gate gets a failed statement and not a
// worker that hangs for good.
const std::chrono::seconds kGateGiveUp(60);

// True when the worker may pass; false when it gave up waiting.
bool PassGate(const std::string &name) {
  std::unique_lock<std::mutex> lock(g_GateMutex);
  Gate &gate = g_Gates[name];
  ++gate.arrived;
  // Wakes a test blocked in orb_testdriver_wait_arrived.
  g_GateChanged.notify_all();
  const bool passed = g_GateChanged.wait_for(lock, kGateGiveUp, [&] {
    // Looked up again on each check because a reset may clear the map while this worker sleeps,
    // which would leave the earlier reference dangling.
    Gate &g = g_Gates[name];
    return g_bAllGatesOpen || g.permits > 0;
  });
  if (!passed) return false;
  Gate &g = g_Gates[name];
  // The lock is still held since the check, so one permit lets exactly one worker through: with
  // two waiting and one permit, the other keeps waiting. An open-all uses up no permit.
  if (!g_bAllGatesOpen && g.permits > 0) --g.permits;
  return true;
}

// ---------------------------------------------------------------------------
// The language

const char kConnectFailed[] = "Connection to DB failed";
const char kLostText[] = "Lost connection to test server during query";
const int kLostCode = 2013;
const int kSyntaxCode = 1064;

std::string Trim(const std::string &text) {
  const char *blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Splits at unescaped separators, keeping escapes for the next level.
std::vector<std::string> SplitRaw(const std::string &text, char separator) {
  // Starts with one empty piece, so empty text gives one piece and "a,,b" gives three.
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Copies the backslash and its follower as a pair, so an escaped separator does not split. A
    // backslash at the very end is kept as an ordinary character.
    if (c == '\\' && i + 1 < text.size()) {
      pieces.back() += c;
      pieces.back() += text[++i];
    } else if (c == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

// Returns -1 for a character that is no hex digit, which Unescape uses to reject a malformed \x.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Must run once, after the last split; unescaping earlier would turn escaped separators into real
// ones.
std::string Unescape(const std::string &raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    c = raw[++i];
    switch (c) {
      case '0': out += '\0'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'x':
        // i stands on the 'x' here, so both digits must lie within the text. "\x41" gives 4 * 16 +
        // 1 = 65, the letter A; without two digits the result is a plain x and the text after it
        // is kept.
        if (i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
          out += static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
          i += 2;
        } else {
          out += 'x';
        }
        break;
      // An escaped separator or backslash ends up here and loses its backslash.
      default: out += c; break;
    }
  }
  return out;
}

struct Value {
  bool isNull = false;
  std::string bytes;
};

Value ParseValue(const std::string &raw) {
  Value v;
  // Compares the raw field, so \NULL is the way to write the text "NULL": it does not match here
  // and unescapes to those four letters.
  if (raw == "NULL") {
    v.isNull = true;
  } else {
    v.bytes = Unescape(raw);
  }
  return v;
}

struct Statement {
  enum Kind { kRows, kExec, kError, kDelay, kBlock, kRefuse, kLost, kSilentFail, kUnknown };
  Kind kind = kUnknown;
  std::string raw;  // the whole statement, for messages
  // kRows
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  // kExec, kError (code), kDelay (ms)
  long number = 0;
  // The insert id of an exec statement; number then holds its affected rows.
  long number2 = 0;
  // kError text, kBlock gate name
  std::string text;
  bool always = false;  // kLost

  bool GivesResult() const { return kind == kRows || kind == kExec; }
};

// Turns one trimmed statement into its parsed form. Whatever matches no keyword, or has an
// argument where none is allowed or lacks a needed one, stays kUnknown and fails as a syntax error
// when it is run, not here.
Statement ParseStatement(const std::string &raw) {
  Statement s;
  s.raw = raw;
  const size_t colon = raw.find(':');
  // Without a colon, find gives npos and substr returns the whole statement.
  const std::string keyword = raw.substr(0, colon);
  const std::string rest = colon == std::string::npos ? std::string() : raw.substr(colon + 1);
  const bool hasArgument = colon != std::string::npos;
  if (keyword == "rows" && hasArgument) {
    s.kind = Statement::kRows;
    // The first part holds the column names, the others one row each: "rows:id,name|1,Bob|2,NULL"
    // gives two columns and two rows, the last with a NULL name.
    std::vector<std::string> parts = SplitRaw(rest, '|');
    // Splitting an empty header would give one column with an empty name; this keeps it at no
    // columns.
    if (!parts[0].empty()) {
      for (const std::string &name : SplitRaw(parts[0], ',')) s.columns.push_back(Unescape(name));
    }
    for (size_t i = 1; i < parts.size(); ++i) {
      std::vector<Value> row;
      // A row's width comes from its own fields and is not matched against the header.
      for (const std::string &field : SplitRaw(parts[i], ',')) row.push_back(ParseValue(field));
      s.rows.push_back(std::move(row));
    }
  } else if (keyword == "exec" && hasArgument) {
    s.kind = Statement::kExec;
    std::vector<std::string> parts = SplitRaw(rest, ':');
    // "exec:3:17" means 3 affected rows and insert id 17. Text that is no number counts as 0.
    s.number = std::strtol(parts[0].c_str(), nullptr, 10);
    if (parts.size() > 1) s.number2 = std::strtol(parts[1].c_str(), nullptr, 10);
  } else if (keyword == "error" && hasArgument) {
    s.kind = Statement::kError;
    // Only the first colon separates, so the message may contain more: "error:1146:Table: x" gives
    // code 1146 and text "Table: x".
    const size_t second = rest.find(':');
    s.number = std::strtol(rest.substr(0, second).c_str(), nullptr, 10);
    s.text = second == std::string::npos ? std::string() : Unescape(rest.substr(second + 1));
  } else if (keyword == "delay" && hasArgument) {
    s.kind = Statement::kDelay;
    s.number = std::strtol(rest.c_str(), nullptr, 10);
  } else if (keyword == "block" && hasArgument) {
    s.kind = Statement::kBlock;
    s.text = Unescape(rest);
  } else if (keyword == "refuse" && !hasArgument) {
    s.kind = Statement::kRefuse;
  } else if (keyword == "lost" && (!hasArgument || rest == "always")) {
    // Accepts "lost" and "lost:always"; another argument leaves the statement unknown.
    s.kind = Statement::kLost;
    s.always = hasArgument;
  } else if (keyword == "silentfail" && !hasArgument) {
    s.kind = Statement::kSilentFail;
  }
  return s;
}

std::vector<Statement> ParseScript(const char *sql) {
  std::vector<Statement> statements;
  for (const std::string &piece : SplitRaw(sql != nullptr ? sql : "", ';')) {
    const std::string raw = Trim(piece);
    // Blank pieces are dropped, so a trailing semicolon adds no statement.
    if (!raw.empty()) statements.push_back(ParseStatement(raw));
  }
  return statements;
}

// Works on the text because the worker must know the answer before it connects, and so before a
// query object exists. Only the first non-blank statement counts.
bool StartsWithRefuse(const char *sql) {
  std::vector<std::string> pieces = SplitRaw(sql != nullptr ? sql : "", ';');
  for (const std::string &piece : pieces) {
    const std::string raw = Trim(piece);
    if (!raw.empty()) return raw == "refuse";
  }
  return false;
}

// ---------------------------------------------------------------------------
// Connection, query, result set, row (worker thread)

class CTestQuery;
class CTestResultSet;

class CTestRow : public CBaseQueryRow {
 public:
  // Aims the row at data it does not own. It must run before the other methods, as both pointers
  // start out null, and the data must outlive the row's use.
  void Point(const std::vector<std::string> *columns, const std::vector<Value> *values) {
    m_pColumns = columns;
    m_pValues = values;
  }

  unsigned int GetColumnsCount() override { return static_cast<unsigned int>(m_pValues->size()); }

  bool GetRawData(unsigned int column, void *buffer, unsigned int *inOutLength) override {
    const Value *v = NonNull(column);
    if (v == nullptr) return false;
    // On entry the length is the buffer's capacity, on return the bytes copied. A 10-byte value
    // read into 4 bytes gives 4, with no error and no terminator.
    const unsigned int n = std::min<unsigned int>(*inOutLength, static_cast<unsigned int>(v->bytes.size()));
    std::memcpy(buffer, v->bytes.data(), n);
    *inOutLength = n;
    return Ok();
  }

  bool GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) override {
    // Uses Column, not NonNull: here NULL is a success with a null pointer and length 0, while the
    // Read methods fail on it.
    const Value *v = Column(column);
    if (v == nullptr) return false;
    length = static_cast<unsigned int>(v->bytes.size());
    // Hands out the stored bytes themselves, so the caller must not write to them or keep the
    // pointer beyond the query.
    data = v->isNull ? nullptr : const_cast<char *>(v->bytes.c_str());
    return Ok();
  }

  bool GetColumnNameById(unsigned int column, const char *&name) override {
    if (column >= m_pColumns->size()) return Fail("No name for column %u", column);
    name = (*m_pColumns)[column].c_str();
    return Ok();
  }

  bool GetColumnIdByName(const char *name, unsigned int &column) override {
    for (size_t i = 0; i < m_pColumns->size(); ++i) {
      // The match is case-sensitive, and with duplicate names the first column wins.
      if ((*m_pColumns)[i] == name) {
        column = static_cast<unsigned int>(i);
        return Ok();
      }
    }
    return Fail("No column named '%s'", name);
  }

  bool ReadString(unsigned int column, const char *&text) override {
    const Value *v = NonNull(column);
    if (v == nullptr) return false;
    text = v->bytes.c_str();
    return Ok();
  }

  bool ReadFloat(unsigned int column, float &value) override {
    const Value *v = NonNull(column);
    if (v == nullptr) return false;
    // As in the other numeric reads, the longest numeric prefix counts: "12abc" reads as 12 and
    // "abc" as 0, both without an error.
    value = std::strtof(v->bytes.c_str(), nullptr);
    return Ok();
  }

  bool ReadDouble(unsigned int column, double &value) override {
    const Value *v = NonNull(column);
    if (v == nullptr) return false;
    value = std::strtod(v->bytes.c_str(), nullptr);
    return Ok();
  }

  bool ReadUnsignedInt(unsigned int column, uint32_t &value) override {
    const Value *v = NonNull(column);
    if (v == nullptr) return false;
    value = static_cast<uint32_t>(std::strtoul(v->bytes.c_str(), nullptr, 10));
    return Ok();
  }

  bool ReadSignedInt(unsigned int column, int32_t &value) override {
    const Value *v = NonNull(column);
    if (v == nullptr) return false;
    value = static_cast<int32_t>(std::strtol(v->bytes.c_str(), nullptr, 10));
    return Ok();
  }

  bool IsNull(unsigned int column, bool &isNull) override {
    const Value *v = Column(column);
    if (v == nullptr) return false;
    isNull = v->isNull;
    return Ok();
  }

 private:
  bool Ok() {
    // Removes the error of an earlier failed read, so it is not taken for one of this call.
    ClearLastError();
    return true;
  }
  bool Fail(const char *format, unsigned int column) {
    SetLastError(-1, format, column);
    return false;
  }
  bool Fail(const char *format, const char *name) {
    SetLastError(-1, format, name != nullptr ? name : "");
    return false;
  }
  const Value *Column(unsigned int column) {
    if (column >= m_pValues->size()) {
      Fail("Column %u out of range", column);
      return nullptr;
    }
    return &(*m_pValues)[column];
  }
  const Value *NonNull(unsigned int column) {
    // An out-of-range column has already recorded its error in Column; NULL records its own below.
    // Callers just return false on null.
    const Value *v = Column(column);
    if (v != nullptr && v->isNull) {
      Fail("Column %u is NULL", column);
      return nullptr;
    }
    return v;
  }

  const std::vector<std::string> *m_pColumns = nullptr;
  const std::vector<Value> *m_pValues = nullptr;
};

class CTestConnection : public CBaseDBConnection {
 public:
  explicit CTestConnection(bool refused) : m_bActive(!refused) {
    // Counts attempts, so a refused connection is included.
    ++g_Connects;
    if (refused) SetLastError(2003, "Test server refused the connection");
  }

  const char *GetHandleType() override { return "TestConnection"; }
  bool IsConnected() override { return m_bActive; }
  CBaseDBQuery *ExecuteQuery(const char *sql) override;

  void SetRun(int run) { m_iRun = run; }
  int GetRun() const { return m_iRun; }
  // The object stays alive for the code still using it; the worker sees IsConnected turn false and
  // deletes it later.
  void MarkLost() { m_bActive = false; }

 private:
  bool m_bActive;
  int m_iRun = 0;  // 0 first run of the request, 1 the run after a reconnect
};

class CTestResultSet : public CBaseResultSet {
 public:
  CTestResultSet(CTestQuery *query, const Statement *statement);

  const char *GetHandleType() override { return "TestResultSet"; }

  int NextRow() override {
    // The first row is current without a call. Adding 1 on the left also keeps the test right for
    // zero rows, where subtracting 1 from the count would wrap around.
    if (m_iCurrent + 1 >= RowCount()) return -1;
    ++m_iCurrent;
    ClearLastError();
    return 0;
  }
  bool HaveMoreRows() override { return m_iCurrent + 1 < RowCount(); }
  uint32_t GetRowCount() override { return static_cast<uint32_t>(RowCount()); }
  uint32_t GetAffectedRowsCount() override { return m_iAffected; }
  uint32_t GetLastInsertId() override { return m_iInsertId; }
  bool SetRowReadPos(unsigned int index) override {
    if (index >= RowCount()) {
      SetLastError(-1, "Row %u out of range", index);
      return false;
    }
    m_iCurrent = index;
    ClearLastError();
    return true;
  }
  CBaseQueryRow *GetCurrentRow() override {
    // True only for a result without rows, because both ways of moving keep the index in range.
    if (m_iCurrent >= RowCount()) {
      SetLastError(-1, "No current row");
      return nullptr;
    }
    // One row object serves the whole result set, so a row pointer obtained earlier now shows the
    // new position.
    m_Row.Point(&m_pStatement->columns, &m_pStatement->rows[m_iCurrent]);
    ClearLastError();
    return &m_Row;
  }
  CBaseDBConnection *GetBaseConnection() override;
  CBaseDBQuery *GetBaseQuery() override;

 private:
  size_t RowCount() const { return m_pStatement->kind == Statement::kRows ? m_pStatement->rows.size() : 0; }

  CTestQuery *m_pQuery;
  // Points into the query's statement list or at a static statement; that list must not change
  // after construction.
  const Statement *m_pStatement;
  size_t m_iCurrent = 0;
  uint32_t m_iAffected = 0;
  uint32_t m_iInsertId = 0;
  CTestRow m_Row;
};

class CTestQuery : public CBaseDBQuery {
 public:
  CTestQuery(CTestConnection *connection, const char *sql)
      : CBaseDBQuery(connection), m_pConnection(connection), m_QueryString(sql), m_Statements(ParseScript(sql)) {}

  const char *GetHandleType() override { return "TestQuery"; }
  // Counts statements left, not results: after the first result of "rows:a|1;delay:5" this is
  // true, yet NextResult returns -1.
  bool HaveMoreResults() override { return m_iNext < m_Statements.size(); }
  int NextResult() override {
    // Done before anything else runs, so the previous result set and its row are gone even if no
    // further result follows.
    DropCurrent();
    return Advance(false);
  }
  CBaseDBConnection *GetBaseConnection() override { return m_pConnection; }
  CBaseResultSet *GetCurrentResult() override {
    // After a silentfail the missing result must stay without an error, or the failure would no
    // longer be silent.
    if (m_pCurrent == nullptr && !m_bSilent) SetLastError(-1, "No current result set");
    return m_pCurrent;
  }
  const char *GetQueryString() override { return m_QueryString.c_str(); }

  // Runs statements up to the next result set: 0 with a result current,
  // negative when none is left, positive on failure (error recorded unless
  // silentfail).
  int Advance(bool first) {
    while (m_iNext < m_Statements.size()) {
      // Steps past the statement before running it, so one that fails is not run again by the next
      // NextResult.
      const Statement &s = m_Statements[m_iNext++];
      switch (s.kind) {
        case Statement::kRows:
        case Statement::kExec:
          m_pCurrent = new CTestResultSet(this, &s);
          ClearLastError();
          return 0;
        case Statement::kError:
          SetLastError(static_cast<int>(s.number), "%s", s.text.c_str());
          return 1;
        case Statement::kDelay:
          // Sleeps in the thread that runs the statement, which for a request is the worker.
          std::this_thread::sleep_for(std::chrono::milliseconds(s.number));
          break;
        case Statement::kBlock:
          if (!PassGate(s.text)) {
            SetLastError(1205, "block:%s timed out", s.text.c_str());
            return 1;
          }
          break;
        case Statement::kRefuse:
          // Handled by the worker before it connects.
          break;
        case Statement::kLost:
          // Plain "lost" fails in run 0 only. For "lost;rows:a|1" the first run ends with code
          // 2013, Serve reconnects, and run 1 skips the statement and returns the row.
          // "lost:always" fails in both runs.
          if (s.always || m_pConnection->GetRun() == 0) {
            m_pConnection->MarkLost();
            SetLastError(kLostCode, "%s", kLostText);
            return 1;
          }
          break;
        case Statement::kSilentFail:
          m_bSilent = true;
          return 1;
        case Statement::kUnknown:
          SetLastError(kSyntaxCode, "You have an error in your test SQL syntax near '%s'", s.raw.c_str());
          return 1;
      }
    }
    if (first && !m_bProducedResult) {
      // A text of control statements only: the server says OK.
      static const Statement kEmpty = [] {
        Statement e;
        e.kind = Statement::kExec;
        return e;
      }();
      m_pCurrent = new CTestResultSet(this, &kEmpty);
      ClearLastError();
      return 0;
    }
    return -1;
  }

  void NoteResult() { m_bProducedResult = true; }

 private:
  void DropCurrent() {
    delete m_pCurrent;
    // Without this, GetCurrentResult would hand out the deleted object once no further result is
    // found.
    m_pCurrent = nullptr;
  }

  CTestConnection *m_pConnection;
  std::string m_QueryString;
  std::vector<Statement> m_Statements;
  size_t m_iNext = 0;
  CTestResultSet *m_pCurrent = nullptr;  // a child handle; deleted with the query otherwise
  bool m_bProducedResult = false;
  bool m_bSilent = false;
};

CTestResultSet::CTestResultSet(CTestQuery *query, const Statement *statement)
    : CBaseResultSet(query), m_pQuery(query), m_pStatement(statement) {
  query->NoteResult();
  if (statement->kind == Statement::kExec) {
    // An exec reports the numbers from its text; a rows statement reports its row count as
    // affected and insert id 0.
    m_iAffected = static_cast<uint32_t>(statement->number);
    m_iInsertId = static_cast<uint32_t>(statement->number2);
  } else {
    m_iAffected = static_cast<uint32_t>(statement->rows.size());
  }
}

CBaseDBConnection *CTestResultSet::GetBaseConnection() { return m_pQuery->GetBaseConnection(); }

CBaseDBQuery *CTestResultSet::GetBaseQuery() { return m_pQuery; }

CBaseDBQuery *CTestConnection::ExecuteQuery(const char *sql) {
  // Counts runs, not requests: a text that loses its connection in the first run adds 2.
  ++g_Executes;
  CTestQuery *query = new CTestQuery(this, sql);
  // Runs only up to the first result; an error in a later statement surfaces in NextResult, not
  // here.
  const int outcome = query->Advance(true);
  if (outcome == 0 || !query->HasError()) {
    // A silent failure hands out a query without a current result set.
    ClearLastError();
    return query;
  }
  // The error lives in the query, so it is moved to the connection before the query is deleted.
  SetErrorFromNode(query);
  delete query;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Worker and tuple

class CTestWorker : public CDriverQueriesProcessingThread {
 public:
  explicit CTestWorker(const DBConnectionInfo_t *info) : CDriverQueriesProcessingThread(info) {}
  ~CTestWorker() override { delete m_pConnection; }

  // Decides which tuples share a worker, and with it one connection and one queue. The port is
  // left out, since CTestTuple sets it to 0 in every case.
  bool IsSameConnection(const DBConnectionInfo_t *info) override {
    return std::strcmp(m_ConnectionInfo.host, info->host) == 0 && std::strcmp(m_ConnectionInfo.user, info->user) == 0 &&
           std::strcmp(m_ConnectionInfo.password, info->password) == 0 &&
           std::strcmp(m_ConnectionInfo.database, info->database) == 0;
  }

  int ThreadProc() override {
    ++g_WorkersStarted;
    ++g_WorkersRunning;
    while (!m_bStopRequest) {
      while (CQueryRequestEx *request = GetNextQueryRequest(true)) {
        // A failed connection ends the batch; the outer loop then checks for a stop request before
        // trying again.
        if (!Serve(request)) break;
      }
      // Pauses between polls so that an idle worker does not use up a processor.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Comes before the running count drops, so a test that sees workers_running reach 0 knows the
    // connections are closed.
    DropConnection();
    --g_WorkersRunning;
    return 0;
  }

 private:
  void DropConnection() {
    delete m_pConnection;
    m_pConnection = nullptr;
  }

  // False when the connection could not be opened: the batch is over.
  bool Connect(bool refused) {
    // The refused flag matters only for a new connection; an open one is reused as it is. Serve
    // therefore drops it first when the text asks for a refusal.
    if (m_pConnection == nullptr) m_pConnection = new CTestConnection(refused);
    return m_pConnection->IsConnected();
  }

  void AnswerConnectFailure(CQueryRequestEx *request) {
    request->SetPreconnectionError(-3, kConnectFailed);
    request->PutSelfToBaseThread();
    ++g_Answers;
    // Requests still waiting get the same error without being run; they are not added to
    // g_Answers.
    FlushPendingQueries(-3, kConnectFailed);
    // Deletes the refused connection, so the next request makes a new attempt and does not inherit
    // the refusal.
    DropConnection();
  }

  // Answers one request and tells ThreadProc whether to go on with the batch. It makes at most two
  // runs: "lost:always" causes two executes but a single answer carrying code 2013.
  bool Serve(CQueryRequestEx *request) {
    // Read before the answer: the request is the server thread's afterwards.
    const std::string sql = request->GetQueryString();
    const bool refused = StartsWithRefuse(sql.c_str());
    if (refused) DropConnection();
    if (!Connect(refused)) {
      AnswerConnectFailure(request);
      return false;
    }
    for (int run = 0;; ++run) {
      // Tells the connection which run this is, so that a plain "lost" can let the second one
      // pass.
      m_pConnection->SetRun(run);
      CBaseDBQuery *query = m_pConnection->ExecuteQuery(sql.c_str());
      if (query != nullptr) {
        // The request must have what it needs from the query before it is handed over, because the
        // query remains the worker's and is deleted just below.
        SetQueryForRequest(request, query);
        request->PutSelfToBaseThread();
        ++g_Answers;
        delete query;
        // A connection lost in a later statement is noticed now.
        if (!m_pConnection->IsConnected()) DropConnection();
        return true;
      }
      // Limited to run 0, so a connection lost again is reported instead of being retried without
      // end. A statement error on a live connection is not retried.
      if (!m_pConnection->IsConnected() && run == 0) {
        // One new attempt on a fresh connection, as a real driver reconnects.
        DropConnection();
        if (!Connect(false)) {
          AnswerConnectFailure(request);
          return false;
        }
        continue;
      }
      int code = -1;
      const char *text = "Internal error";
      // This text belongs to the connection, so the connection may be dropped only after the
      // request has been given the error.
      if (m_pConnection->HasError()) text = m_pConnection->GetErrorText(&code);
      request->SetPreconnectionError(code, text);
      request->PutSelfToBaseThread();
      ++g_Answers;
      if (!m_pConnection->IsConnected()) DropConnection();
      return true;
    }
  }

  CTestConnection *m_pConnection = nullptr;  // worker thread only
};

class CTestTuple : public CBaseDBTuple {
 public:
  CTestTuple(CBaseDBDriver *driver, const char *host, const char *user, const char *database, const char *password)
      : CBaseDBTuple(driver, host, user, database, password) {
    Copy(m_ConnectionInfo.host, sizeof(m_ConnectionInfo.host), host);
    Copy(m_ConnectionInfo.user, sizeof(m_ConnectionInfo.user), user);
    Copy(m_ConnectionInfo.password, sizeof(m_ConnectionInfo.password), password);
    Copy(m_ConnectionInfo.database, sizeof(m_ConnectionInfo.database), database);
    m_ConnectionInfo.port = 0;
  }

  const char *GetHandleType() override { return "TestDBTuple"; }
  CDriverQueriesProcessingThread *GetQueriesProcessor() override { return m_pWorker; }
  void SetWorker(CTestWorker *worker) { m_pWorker = worker; }

 private:
  static void Copy(char *field, size_t size, const char *text) {
    std::strncpy(field, text != nullptr ? text : "", size - 1);
    // strncpy writes no terminator when the text fills the field, so the last byte is set by hand.
    // Longer text is cut to size - 1 characters, and null becomes empty.
    field[size - 1] = '\0';
  }

  // Not owned here: tuples with equal connection data hold the same worker.
  CTestWorker *m_pWorker = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------
// CTestDriver (server thread)

const char *CTestDriver::GetDriverName() { return "test"; }

CBaseDBTuple *CTestDriver::CreateTuple(const char *host, const char *user, const char *database, const char *password,
                                       void *) {
  // A host that starts with '!' makes creation fail with the rest as the message: "!no route"
  // gives "no route".
  if (host != nullptr && host[0] == '!') {
    SetLastError(-1, "%s", host + 1);
    return nullptr;
  }
  // Built before the search because its stored, possibly shortened, fields are what workers are
  // compared with and created from.
  CTestTuple *tuple = new CTestTuple(this, host, user, database, password);
  CTestWorker *chosen = nullptr;
  {
    // Held over both the search and the insertion, so the list cannot change in between and lead
    // to two workers for the same data.
    CXMutexLocker lock(&m_ProcessorsMutex);
    for (CDriverQueriesProcessingThread *worker : m_QueryProcessors) {
      if (worker->IsSameConnection(tuple->GetConnectionInfo())) {
        chosen = static_cast<CTestWorker *>(worker);
        break;
      }
    }
    if (chosen == nullptr) {
      chosen = new CTestWorker(tuple->GetConnectionInfo());
      chosen->Start();
      AddQueriesProcessor(chosen);
    }
  }
  tuple->SetWorker(chosen);
  ClearLastError();
  return tuple;
}

const char *CTestDriver::EscapeString(const char *text, unsigned int *outLength) {
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  // The worst case: every character gains a backslash, plus the terminator.
  const size_t needed = 2 * n + 1;
  // Set before the size check, so a caller whose text is too long learns how much room it would
  // need.
  if (outLength != nullptr) *outLength = static_cast<unsigned int>(needed);
  // Judged by the worst case, not the real result: 32767 characters need 65535 and pass, while
  // 32768 need 65537 and fail even if none has to be escaped.
  if (needed > 65536) {
    SetLastError(-1, "Result buffer is higher than 65536");
    return nullptr;
  }
  // The buffer belongs to the driver and is reused, so a returned pointer holds only until the
  // next call.
  m_EscapeBuffer.resize(needed);
  char *out = m_EscapeBuffer.data();
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    switch (c) {
      case '\0': *out++ = '\\'; *out++ = '0'; break;
      case '\n': *out++ = '\\'; *out++ = 'n'; break;
      case '\r': *out++ = '\\'; *out++ = 'r'; break;
      case '\x1a': *out++ = '\\'; *out++ = 'Z'; break;
      case '\\':
      case '\'':
      case '"': *out++ = '\\'; *out++ = c; break;
      default: *out++ = c; break;
    }
  }
  *out = '\0';
  // Replaces the estimate with the real length, without the terminator: "it's" becomes it\'s with
  // length 5.
  if (outLength != nullptr) *outLength = static_cast<unsigned int>(out - m_EscapeBuffer.data());
  ClearLastError();
  return m_EscapeBuffer.data();
}

// ---------------------------------------------------------------------------
// Control functions

extern "C" {

int orb_testdriver_wait_arrived(const char *gate, int count, int timeout_ms) {
  std::unique_lock<std::mutex> lock(g_GateMutex);
  const std::string name = gate != nullptr ? gate : "";
  // Arrivals add up and are not taken back when workers pass, so a second wait on the same gate
  // needs a higher count unless a reset lies between. The result is 1 when the count is reached
  // and 0 on timeout.
  return g_GateChanged.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return g_Gates[name].arrived >= count; })
             ? 1
             : 0;
}

void orb_testdriver_release(const char *gate, int permits) {
  std::lock_guard<std::mutex> lock(g_GateMutex);
  // Permits add to those left over, and a gate nobody has reached yet is created here. Null stands
  // for the gate with the empty name.
  g_Gates[gate != nullptr ? gate : ""].permits += permits;
  g_GateChanged.notify_all();
}

void orb_testdriver_open_all(void) {
  std::lock_guard<std::mutex> lock(g_GateMutex);
  // Stays in force until a reset, also for gates that are first reached later.
  g_bAllGatesOpen = true;
  g_GateChanged.notify_all();
}

void orb_testdriver_reset(void) {
  {
    std::lock_guard<std::mutex> lock(g_GateMutex);
    // A worker still waiting at a gate is not let through; it goes on waiting, but its arrival is
    // no longer counted.
    g_Gates.clear();
    g_bAllGatesOpen = false;
  }
  g_Connects = 0;
  g_Executes = 0;
  g_Answers = 0;
  // The running count is left alone because it tracks live workers; zeroing it would make it
  // negative once they end.
  g_WorkersStarted = 0;
}

long orb_testdriver_counter(const char *name) {
  // Null and unknown names give -1, so a misspelt counter cannot pass for one that stands at 0.
  if (name == nullptr) return -1;
  if (std::strcmp(name, "connects") == 0) return g_Connects;
  if (std::strcmp(name, "executes") == 0) return g_Executes;
  if (std::strcmp(name, "answers") == 0) return g_Answers;
  if (std::strcmp(name, "workers_started") == 0) return g_WorkersStarted;
  if (std::strcmp(name, "workers_running") == 0) return g_WorkersRunning;
  return -1;
}

}  // extern "C"
