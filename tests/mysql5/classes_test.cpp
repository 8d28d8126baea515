// The MySQL 5 connection, query, result set and row, driven directly on the
// test's thread (which plays the worker) against the sandbox server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mysql5_query.h"
#include "mysql5_worker.h"
#include "sandbox.h"

namespace {

using mysqltest::AdminSession;
using mysqltest::Settings;

// Host and database come from Settings(), so callers vary only the user, password and port.
// snprintf cuts a value too long for its field and still terminates it, so an oversized setting
// shows up as a failed connect, not an overrun.
DBConnectionInfo_t InfoFor(const std::string &user, const std::string &password, int port) {
  DBConnectionInfo_t info;
  // Zeroed first so that a field not set below holds zero instead of stack garbage.
  std::memset(&info, 0, sizeof(info));
  std::snprintf(info.host, sizeof(info.host), "%s", Settings().host.c_str());
  std::snprintf(info.user, sizeof(info.user), "%s", user.c_str());
  std::snprintf(info.password, sizeof(info.password), "%s", password.c_str());
  std::snprintf(info.database, sizeof(info.database), "%s", Settings().database.c_str());
  info.port = port;
  return info;
}

DBConnectionInfo_t SandboxInfo() {
  return InfoFor(Settings().user, Settings().password, Settings().port);
}

// Counts occupied slots, not the table's size: GetSlotCount() also covers empty slots, which hold
// a null object. Comparing two counts therefore shows a leaked handle even when the table has
// grown in between.
unsigned int LiveHandles() {
  unsigned int live = 0;
  for (unsigned int i = 0; i < g_HandleMgr.GetSlotCount(); ++i) {
    if (g_HandleMgr.GetHandleObject(i) != nullptr) ++live;
  }
  return live;
}

// Returns its own string, so the text can still be printed after later calls have changed or
// cleared the node's error. The number is wanted only by some tests, hence the optional code.
std::string Text(CErrorTreeNode *node, int *code = nullptr) { return node->GetErrorText(code); }

// Gives every test a fresh connection and checks for leaked handles around it. A test may leave
// the connection broken or a query open, because TearDown() destroys the connection before it
// counts.
class MySQL5ClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be taken before the connection is created, as the connection occupies a handle itself
    // and is gone again when TearDown() compares.
    handlesBefore_ = LiveHandles();
    DBConnectionInfo_t info = SandboxInfo();
    connection_.reset(new CMySQL5Connection(&info));
    ASSERT_TRUE(connection_->IsConnected()) << Text(connection_.get());
  }
  void TearDown() override {
    // Members are destroyed only after TearDown() returns, so without this explicit reset the
    // connection would still be counted. Queries held in a test body's locals are already gone
    // here.
    connection_.reset();
    // Queries, result sets and the connection all leave the handle table.
    EXPECT_EQ(LiveHandles(), handlesBefore_);
  }

  // Runs sql; the query must come back.
  std::unique_ptr<CMySQL5Query> Run(const std::string &sql) {
    CBaseDBQuery *query = connection_->ExecuteQuery(sql.c_str());
    // This check does not stop the test: on failure the caller receives an empty pointer and has
    // to assert on it before use.
    EXPECT_NE(query, nullptr) << sql << ": " << Text(connection_.get());
    return std::unique_ptr<CMySQL5Query>(static_cast<CMySQL5Query *>(query));
  }

  // The value of the current row's column as text ("<NULL>" for NULL).
  static std::string Value(CBaseResultSet *rs, unsigned int column) {
    // A row that exists but cannot be read as text gives "<NULL>" for any reason, a column index
    // out of range included. Use IsNull() where the difference matters.
    CBaseQueryRow *row = rs->GetCurrentRow();
    if (row == nullptr) return "<no row>";
    const char *text = nullptr;
    if (!row->ReadString(column, text)) return "<NULL>";
    return text;
  }

  // The server numbers each session, so an equal id before and after an error proves that the
  // session survived and was not silently replaced by a reconnect.
  std::string ConnectionId() {
    auto query = Run("SELECT CONNECTION_ID()");
    return Value(query->GetCurrentResult(), 0);
  }

  std::unique_ptr<CMySQL5Connection> connection_;
  unsigned int handlesBefore_ = 0;
};

TEST(MySQL5ConnectionTest, RefusedConnectKeepsTheLibraryReasonInTheConnection) {
  struct Case {
    const char *what;
    DBConnectionInfo_t info;
    std::vector<int> codes;  // what the library may say
    const char *words;
  };
  const std::vector<Case> cases = {
      {"wrong password", InfoFor(Settings().user, "not-the-password", Settings().port), {1045},
       "Access denied"},
      {"unknown user", InfoFor("nobody_here", "x", Settings().port), {1045}, "Access denied"},
      {"nothing listening",
       InfoFor(Settings().user, Settings().password, mysqltest::FreeLoopbackPort()),
       {2002, 2003},
       "connect"},
  };
  // Taken by value because the vector is const, while the constructor is handed a pointer to a
  // modifiable info.
  for (Case c : cases) {
    CMySQL5Connection connection(&c.info);
    // A failed connect still leaves a usable object: the constructor does not throw, and the
    // reason is read from the connection's own error afterwards.
    EXPECT_FALSE(connection.IsConnected()) << c.what;
    int code = 0;
    std::string text = Text(&connection, &code);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), code), c.codes.end())
        << c.what << ": " << code << " " << text;
    EXPECT_NE(text.find(c.words), std::string::npos) << c.what << ": " << text;
    // An inactive connection refuses to execute: an internal error.
    try {
      // The refusal is a thrown string literal, unlike a server error, which comes back as a null
      // query. The line after it is reached only if nothing was thrown.
      connection.ExecuteQuery("SELECT 1");
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const char *message) {
      EXPECT_STREQ(message,
                   "CMySQL5Connection::ExecuteQuery(): Trying to execure query on inactive "
                   "connection");
    }
  }
}

TEST_F(MySQL5ClassesTest, InsertGivesOneResultSetWithoutRowsCarryingAffectedRowsAndInsertId) {
  std::string table = mysqltest::UniqueName("ins");
  // A temporary table belongs to its session, so it is visible to the later statements on this
  // connection and vanishes with it. The returned query is a temporary, destroyed before the next
  // statement runs.
  Run("CREATE TEMPORARY TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v INT)");
  // The explicit id 41 moves the counter, so the next generated id is 42.
  Run("INSERT INTO " + table + " (id, v) VALUES (41, 0)");

  struct Case {
    std::string sql;
    uint32_t affected;
    uint32_t insertId;  // the first id the statement generated
  };
  // The cases build on each other and must keep this order. The second insert generates 43, 44 and
  // 45 and reports the first. The update then matches v = 2, 3 and 4, three rows, and leaves no v
  // above 100 for the delete.
  std::vector<Case> cases = {
      {"INSERT INTO " + table + " (v) VALUES (1)", 1, 42},
      {"INSERT INTO " + table + " (v) VALUES (2), (3), (4)", 3, 43},
      {"UPDATE " + table + " SET v = v + 1 WHERE v >= 2", 3, 0},
      {"DELETE FROM " + table + " WHERE v > 100", 0, 0},
  };
  for (const Case &c : cases) {
    auto query = Run(c.sql);
    ASSERT_NE(query, nullptr);
    CBaseResultSet *rs = query->GetCurrentResult();
    ASSERT_NE(rs, nullptr) << c.sql;
    EXPECT_EQ(rs->GetAffectedRowsCount(), c.affected) << c.sql;
    EXPECT_EQ(rs->GetLastInsertId(), c.insertId) << c.sql;
    EXPECT_EQ(rs->GetRowCount(), 0u) << c.sql;
    EXPECT_EQ(rs->GetCurrentRow(), nullptr) << c.sql;
    EXPECT_EQ(Text(rs), "Current resultset does not have rows") << c.sql;
    // -1 means the end, not a failure. The error left by GetCurrentRow() above must be gone by the
    // time HasError() is asked.
    EXPECT_EQ(rs->NextRow(), -1) << c.sql;
    EXPECT_FALSE(rs->HasError()) << c.sql;
    EXPECT_FALSE(query->HaveMoreResults());
    EXPECT_EQ(query->NextResult(), -1);
  }
}

TEST_F(MySQL5ClassesTest, ResultSetsWithoutRowsReportZeroCounts) {
  // A SELECT that matches nothing and a statement without any result set.
  for (const char *sql : {"SELECT 1 FROM DUAL WHERE 1 = 0", "SET @orb_unused = 5", "DO 1"}) {
    auto query = Run(sql);
    ASSERT_NE(query, nullptr);
    CBaseResultSet *rs = query->GetCurrentResult();
    ASSERT_NE(rs, nullptr) << sql;
    EXPECT_EQ(rs->GetRowCount(), 0u) << sql;
    EXPECT_EQ(rs->GetAffectedRowsCount(), 0u) << sql;
    EXPECT_EQ(rs->GetLastInsertId(), 0u) << sql;
    // With no rows at all there is no row accessor, whereas a set that has been read past its last
    // row still returns one.
    EXPECT_EQ(rs->GetCurrentRow(), nullptr) << sql;
    EXPECT_FALSE(rs->HaveMoreRows()) << sql;
    // Valid positions run from 0 to the row count minus one, so an empty set refuses even 0.
    EXPECT_FALSE(rs->SetRowReadPos(0)) << sql;
  }
}

TEST_F(MySQL5ClassesTest, MultiStatementTextGivesOneResultSetPerStatement) {
  auto query = Run("SELECT 1; SELECT 2, 3");
  ASSERT_NE(query, nullptr);
  CBaseResultSet *first = query->GetCurrentResult();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->GetCurrentRow(), nullptr);
  EXPECT_EQ(first->GetCurrentRow()->GetColumnsCount(), 1u);
  EXPECT_EQ(Value(first, 0), "1");
  EXPECT_TRUE(query->HaveMoreResults());

  // NextResult() returns 0 when it moved to another result, -1 when there is none left and 1 when
  // the next statement failed. Moving on releases the previous set, so first must not be used from
  // here on.
  EXPECT_EQ(query->NextResult(), 0);
  CBaseResultSet *second = query->GetCurrentResult();
  ASSERT_NE(second, nullptr);
  ASSERT_NE(second->GetCurrentRow(), nullptr);
  EXPECT_EQ(second->GetCurrentRow()->GetColumnsCount(), 2u);
  EXPECT_EQ(Value(second, 0), "2");
  EXPECT_EQ(Value(second, 1), "3");
  EXPECT_EQ(second->GetBaseQuery(), query.get());
  EXPECT_EQ(second->GetBaseConnection(), connection_.get());
  EXPECT_FALSE(query->HaveMoreResults());

  EXPECT_EQ(query->NextResult(), -1);
  // Checked before GetCurrentResult(), since running off the end is no error but asking for the
  // missing result set is.
  EXPECT_FALSE(query->HasError());
  EXPECT_EQ(query->GetCurrentResult(), nullptr);
  EXPECT_EQ(Text(query.get()), "This query have no current resultset.");
}

TEST_F(MySQL5ClassesTest, ErrorOfALaterStatementComesFromNextResultWithTheServerNumber) {
  std::string id = ConnectionId();
  auto query = Run("SELECT 1; SELECT * FROM orb_no_such_table; SELECT 3");
  ASSERT_NE(query, nullptr);
  // Run() succeeded because only the first statement's outcome is known at that point. The server
  // stops at the failing statement, so SELECT 3 is never executed.
  EXPECT_EQ(query->NextResult(), 1);
  int code = 0;
  std::string text = Text(query.get(), &code);
  EXPECT_EQ(code, 1146) << text;
  EXPECT_NE(text.find("orb_no_such_table"), std::string::npos) << text;
  // Released before ConnectionId() sends another statement over the same connection.
  query.reset();
  // The connection is still in step with the server, and still the same.
  EXPECT_EQ(ConnectionId(), id);
}

TEST_F(MySQL5ClassesTest, UnreadResultsOfAQueryAreDiscardedWithIt) {
  // A copy that stops early leaves results the server already sent; the
  // next statement must not fail with "Commands out of sync".
  Run("SELECT 1; SELECT 2; SELECT 3").reset();
  auto next = Run("SELECT 4");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(Value(next->GetCurrentResult(), 0), "4");
}

TEST_F(MySQL5ClassesTest, SyntaxErrorKeepsTheConnection) {
  std::string id = ConnectionId();
  // Called directly because Run() would report the expected null as a test failure.
  EXPECT_EQ(connection_->ExecuteQuery("SELEC 1"), nullptr);
  int code = 0;
  std::string text = Text(connection_.get(), &code);
  EXPECT_EQ(code, 1064);
  EXPECT_NE(text.find("You have an error in your SQL syntax"), std::string::npos) << text;
  EXPECT_TRUE(connection_->IsConnected());
  EXPECT_EQ(ConnectionId(), id);
  // The successful ConnectionId() query has cleared error 1064, which is why the error was read
  // before it.
  EXPECT_FALSE(connection_->HasError());
}

TEST_F(MySQL5ClassesTest, ThreeRowsNavigation) {
  auto query = Run("SELECT 10 AS n UNION ALL SELECT 20 UNION ALL SELECT 30");
  ASSERT_NE(query, nullptr);
  CBaseResultSet *rs = query->GetCurrentResult();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->GetRowCount(), 3u);

  const char *expected[] = {"10", "20", "30"};
  // HaveMoreRows() tells whether a row follows the current one, not whether the current one is
  // valid: on row 30 it is false though the value is readable. NextRow() there returns -1 and
  // still steps past the end.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Value(rs, 0), expected[i]) << i;
    EXPECT_EQ(rs->HaveMoreRows(), i < 2) << i;
    EXPECT_EQ(rs->NextRow(), i < 2 ? 0 : -1) << i;
  }
  EXPECT_FALSE(rs->HasError());
  // Past the last row the accessor is still handed out, with no columns.
  CBaseQueryRow *row = rs->GetCurrentRow();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetColumnsCount(), 0u);
  const char *text = nullptr;
  EXPECT_FALSE(row->ReadString(0, text));
  EXPECT_EQ(Text(row), "Requested column id (0) is higher that columns count (0)");

  // Position 3 equals the row count and is the first one refused.
  EXPECT_FALSE(rs->SetRowReadPos(3));
  EXPECT_EQ(Text(rs), "Searching rowId > maxRows");
  // Moving back works even from past the end, so the rows can be read again in any order.
  EXPECT_TRUE(rs->SetRowReadPos(0));
  EXPECT_EQ(Value(rs, 0), "10");
  EXPECT_TRUE(rs->HaveMoreRows());
  EXPECT_TRUE(rs->SetRowReadPos(2));
  EXPECT_EQ(Value(rs, 0), "30");
  EXPECT_FALSE(rs->HaveMoreRows());
  EXPECT_TRUE(rs->SetRowReadPos(1));
  EXPECT_EQ(rs->NextRow(), 0);
  EXPECT_EQ(Value(rs, 0), "30");
}

TEST_F(MySQL5ClassesTest, NullEmptyAndBinaryValues) {
  auto query = Run("SELECT NULL AS a, '' AS b, X'61006200' AS c, 'x' AS d");
  ASSERT_NE(query, nullptr);
  CBaseQueryRow *row = query->GetCurrentResult()->GetCurrentRow();
  ASSERT_NE(row, nullptr);

  // Both outputs start with values that differ from the expected ones, so the checks below prove
  // that the call wrote them.
  unsigned int length = 99;
  void *data = &length;
  // For NULL this call succeeds with a null pointer and length 0, while ReadString(), the number
  // readers and GetRawData() return false.
  ASSERT_TRUE(row->GetRawDataPtr(0, length, data));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data, nullptr);
  bool isNull = false;
  ASSERT_TRUE(row->IsNull(0, isNull));
  EXPECT_TRUE(isNull);
  const char *text = nullptr;
  EXPECT_FALSE(row->ReadString(0, text));
  EXPECT_EQ(Text(row), "Requested column (0) has NULL value.");
  int32_t i = 0;
  EXPECT_FALSE(row->ReadSignedInt(0, i));
  float f = 0;
  EXPECT_FALSE(row->ReadFloat(0, f));
  char buffer[8];
  unsigned int size = sizeof(buffer);
  EXPECT_FALSE(row->GetRawData(0, buffer, &size));

  ASSERT_TRUE(row->IsNull(1, isNull));
  EXPECT_FALSE(isNull);
  ASSERT_TRUE(row->ReadString(1, text));
  EXPECT_STREQ(text, "");
  ASSERT_TRUE(row->ReadSignedInt(1, i));
  EXPECT_EQ(i, 0);
  // An empty string also has length 0, but its pointer is not null. The pointer, not the length,
  // separates it from NULL.
  ASSERT_TRUE(row->GetRawDataPtr(1, length, data));
  EXPECT_EQ(length, 0u);
  EXPECT_NE(data, nullptr);

  // Zero bytes inside a value keep its length, and a terminator follows.
  ASSERT_TRUE(row->GetRawDataPtr(2, length, data));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::memcmp(data, "a\0b\0", 4), 0);
  EXPECT_EQ(static_cast<const char *>(data)[4], '\0');
  // size goes in as the buffer's capacity and comes back as the number of bytes copied, so it has
  // to be set again before each call.
  size = sizeof(buffer);
  ASSERT_TRUE(row->GetRawData(2, buffer, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(buffer, "a\0b\0", 4), 0);
  // The text ends at the first zero byte, so of the four bytes only "a" is seen. Binary values
  // need the raw calls with their length.
  ASSERT_TRUE(row->ReadString(2, text));
  EXPECT_STREQ(text, "a");
}

TEST_F(MySQL5ClassesTest, ValueConversions) {
  auto query = Run(
      "SELECT '12abc' AS c0, 'abc' AS c1, '-1' AS c2, '2.75' AS c3, ' 42' AS c4, "
      "'4294967295' AS c5, '-7' AS c6, 1.5e3 AS c7");
  ASSERT_NE(query, nullptr);
  CBaseQueryRow *row = query->GetCurrentResult()->GetCurrentRow();
  ASSERT_NE(row, nullptr);
  ASSERT_EQ(row->GetColumnsCount(), 8u);

  struct Case {
    unsigned int column;
    int32_t asSigned;
    uint32_t asUnsigned;
    double asDouble;
  };
  // Numbers are taken from the leading part of the text: "12abc" gives 12, "abc" gives 0 and
  // "2.75" read as an integer gives 2. Integers keep their low 32 bits, so 4294967295 reads as -1
  // when signed, and -7 reads as 4294967296 - 7 = 4294967289 when unsigned.
  const Case cases[] = {
      {0, 12, 12u, 12.0},  {1, 0, 0u, 0.0},
      {2, -1, 4294967295u, -1.0},  {3, 2, 2u, 2.75},
      {4, 42, 42u, 42.0},  {5, -1, 4294967295u, 4294967295.0},
      {6, -7, 4294967289u, -7.0},  {7, 1500, 1500u, 1500.0},
  };
  for (const Case &c : cases) {
    int32_t s = 99;
    uint32_t u = 99;
    double d = 99;
    float f = 99;
    ASSERT_TRUE(row->ReadSignedInt(c.column, s)) << c.column;
    ASSERT_TRUE(row->ReadUnsignedInt(c.column, u)) << c.column;
    ASSERT_TRUE(row->ReadDouble(c.column, d)) << c.column;
    ASSERT_TRUE(row->ReadFloat(c.column, f)) << c.column;
    EXPECT_EQ(s, c.asSigned) << c.column;
    EXPECT_EQ(u, c.asUnsigned) << c.column;
    EXPECT_DOUBLE_EQ(d, c.asDouble) << c.column;
    // The expected value is narrowed too, because a float cannot hold 4294967295 and rounds it to
    // 4294967296.
    EXPECT_FLOAT_EQ(f, static_cast<float>(c.asDouble)) << c.column;
  }
}

TEST_F(MySQL5ClassesTest, ColumnAccessorsCheckTheIndexAndTheName) {
  auto query = Run("SELECT '12345' AS Value, 2 AS other, 3 AS Value");
  ASSERT_NE(query, nullptr);
  CBaseQueryRow *row = query->GetCurrentResult()->GetCurrentRow();
  ASSERT_NE(row, nullptr);

  char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  // Room for three of the five characters: the value is cut to "123", the call still succeeds and
  // no terminator is written, so the fourth '#' stays.
  unsigned int size = 3;
  ASSERT_TRUE(row->GetRawData(0, buffer, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(buffer, 4), "123#");

  const char *name = nullptr;
  ASSERT_TRUE(row->GetColumnNameById(1, name));
  EXPECT_STREQ(name, "other");
  unsigned int column = 77;
  ASSERT_TRUE(row->GetColumnIdByName("Value", column));
  EXPECT_EQ(column, 0u);  // the first of two equal names
  column = 77;
  // Names are compared with case, and a failed lookup leaves the output as it was, here 77.
  EXPECT_FALSE(row->GetColumnIdByName("value", column));
  EXPECT_EQ(column, 77u);
  EXPECT_EQ(Text(row), "Column with provided name not found.");

  // Every column operation refuses the index equal to the count.
  const char *text = nullptr;
  unsigned int length = 0;
  void *data = nullptr;
  bool isNull = false;
  int32_t i = 0;
  uint32_t u = 0;
  float f = 0;
  double d = 0;
  const std::vector<std::pair<const char *, std::function<bool()>>> operations = {
      {"GetRawData", [&] { size = 8; return row->GetRawData(3, buffer, &size); }},
      {"GetRawDataPtr", [&] { return row->GetRawDataPtr(3, length, data); }},
      {"GetColumnNameById", [&] { return row->GetColumnNameById(3, name); }},
      {"ReadString", [&] { return row->ReadString(3, text); }},
      {"ReadFloat", [&] { return row->ReadFloat(3, f); }},
      {"ReadDouble", [&] { return row->ReadDouble(3, d); }},
      {"ReadUnsignedInt", [&] { return row->ReadUnsignedInt(3, u); }},
      {"ReadSignedInt", [&] { return row->ReadSignedInt(3, i); }},
      {"IsNull", [&] { return row->IsNull(3, isNull); }},
  };
  for (const auto &op : operations) {
    // Without this, an error left by an earlier call could pass for the one this operation has to
    // set.
    row->ClearLastError();
    EXPECT_FALSE(op.second()) << op.first;
    EXPECT_EQ(Text(row), "Requested column id (3) is higher that columns count (3)") << op.first;
    // A good call clears the error again.
    ASSERT_TRUE(row->ReadString(2, text));
    EXPECT_FALSE(row->HasError()) << op.first;
  }
}

TEST_F(MySQL5ClassesTest, LostConnectionIsNoticedAndTheHandleClosed) {
  std::string id = ConnectionId();
  {
    // The kill comes from a second session, so the tested connection learns of it only when it
    // sends its next statement.
    AdminSession admin;
    admin.Exec("KILL " + id);
  }
  EXPECT_EQ(connection_->ExecuteQuery("SELECT 1"), nullptr);
  int code = 0;
  std::string text = Text(connection_.get(), &code);
  // Which client error appears depends on when the loss is noticed, while sending or while waiting
  // for the reply, so each of the three is accepted.
  EXPECT_TRUE(code == 2006 || code == 2013 || code == 2055) << code << " " << text;
  EXPECT_FALSE(connection_->IsConnected());
  EXPECT_EQ(connection_->GetMySQL(), nullptr);
}

TEST_F(MySQL5ClassesTest, QueriesAndResultSetsAreChildHandles) {
  unsigned int before = LiveHandles();
  // Kept as a raw pointer on purpose: nothing in the test deletes the query, so destroying the
  // connection has to.
  CBaseDBQuery *query = connection_->ExecuteQuery("SELECT 1; SELECT 2");
  ASSERT_NE(query, nullptr);
  CBaseResultSet *rs = query->GetCurrentResult();
  EXPECT_TRUE(connection_->IsChildHandle(query));
  EXPECT_TRUE(query->IsChildHandle(rs));
  // Two handles are the query and its current result set; the second statement's result has no
  // handle until NextResult() reaches it.
  EXPECT_EQ(LiveHandles(), before + 2);
  EXPECT_EQ(query->NextResult(), 0);
  // The previous result set went before the next one came.
  EXPECT_EQ(LiveHandles(), before + 2);
  // A query left open goes with its connection (checked in TearDown).
}

}  // namespace
