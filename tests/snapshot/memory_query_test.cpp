/*
 * Plays scripted driver queries into CMemoryQuery::CopyFrom and checks the in-memory snapshot that
 * comes out. A Script holds the text, result sets and faults the driver will show; CopyOf runs the
 * copy and hands back its success flag, the log of driver calls and the snapshot, which the tests
 * then walk by result set and row. Ownership is checked through differences in LiveHandles, so the
 * point where a test takes its first count decides what the difference means. Some tests call
 * CopyFrom directly, to repeat a copy, to make the heap fail halfway or to copy on several threads
 * at once.
 */
#include "core/snapshot/memory_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <random>
#include <thread>

#include "heap_fault.h"
#include "snapshot_fixture.h"

namespace {

using scripted::Fault;
using scripted::Result;
using scripted::Row;
using scripted::Script;
using scripted::Value;

// Thrown as a plain const char pointer rather than an exception object, so the heap test catches
// that type and compares the characters.
const char kAllocFailed[] = "CChunkedMemoryAllocator: Memory allocation failed";
const char kNoCurrentResult[] = "This query have no current resultset.";

// Reads a column as text and records a failure without stopping, because gtest's ASSERT macros
// cannot return from a function that has a result. A pointer still null afterwards becomes
// "<null>", so the caller's comparison fails readably instead of building a string from null. A
// value with a zero byte inside comes back cut at that byte.
std::string Text(CBaseQueryRow *row, unsigned int column) {
  const char *text = nullptr;
  EXPECT_TRUE(row->ReadString(column, text)) << row->GetErrorText(nullptr);
  return text != nullptr ? text : "<null>";
}

// A SELECT of two rows, then an UPDATE without rows, as one multi-statement
// query.
Script SelectThenUpdate() {
  Script script;
  script.text = "SELECT a, b FROM t; UPDATE t SET a = 1";
  Result select;
  select.columns = {"a", "b"};
  select.rows = {{"1", "x"}, {"2", "y"}};
  Result update;
  // Two different nonzero numbers, so that swapped counters or counters left at zero show up in
  // the tests.
  update.affectedRows = 3;
  update.lastInsertId = 17;
  script.results = {select, update};
  return script;
}

// ElementsAre matches the whole log, so one extra, missing or reordered driver call fails the
// test. For the SELECT, the second NextRow reports the end and no third GetCurrentRow follows. For
// the UPDATE, the null answer to GetCurrentRow is what makes the copy ask for the two counters.
TEST(MemoryQueryCopyTest, WalksTheDriverQueryInTheDocumentedOrderAndNothingElse) {
  CopiedQuery copied = CopyOf(SelectThenUpdate());
  ASSERT_TRUE(copied.ok);
  EXPECT_THAT(copied.log,
              ::testing::ElementsAre(
                  "GetQueryString", "GetCurrentResult", "GetCurrentRow",
                  // first row: count, every name, every value
                  "GetColumnsCount", "GetColumnNameById(0)", "GetColumnNameById(1)",
                  "GetRawDataPtr(0)", "GetRawDataPtr(1)", "NextRow", "GetCurrentRow",
                  // later rows: no names
                  "GetColumnsCount", "GetRawDataPtr(0)", "GetRawDataPtr(1)", "NextRow",
                  "NextResult", "GetCurrentResult", "GetCurrentRow",
                  // a result set without rows
                  "GetAffectedRowsCount", "GetLastInsertId", "NextResult", "GetQueryString"));
}

TEST(MemoryQueryCopyTest, StatementWithoutRowsKeepsAffectedRowsAndInsertId) {
  Script script;
  script.text = "UPDATE t SET a = 1";
  Result update;
  update.affectedRows = 3;
  update.lastInsertId = 17;
  script.results = {update};
  CopiedQuery copied = CopyOf(script);
  ASSERT_TRUE(copied.ok);

  CMemoryResultSet *rs = copied.Current();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->GetRowCount(), 0u);
  EXPECT_EQ(rs->GetColumnCount(), 0u);
  EXPECT_EQ(rs->GetAffectedRowsCount(), 3u);
  EXPECT_EQ(rs->GetLastInsertId(), 17u);

  // Asking for a row where there is none returns null and also records an error, so the error is
  // read right after the call.
  EXPECT_EQ(rs->GetCurrentRow(), nullptr);
  int code = 0;
  EXPECT_EQ(ErrorText(rs, &code), "Current resultset does not have rows");
  EXPECT_EQ(code, -1);

  // The preset values prove that a failed lookup leaves its output argument alone.
  const char *name = "untouched";
  EXPECT_FALSE(rs->GetColumnNameById(0, name));
  EXPECT_EQ(ErrorText(rs), "Tyring to get column name on empty resultset.");
  EXPECT_STREQ(name, "untouched");
  unsigned int column = 99;
  EXPECT_FALSE(rs->GetColumnIdByName("a", column));
  EXPECT_EQ(ErrorText(rs), "Tyring to get column id on empty resultset.");
  EXPECT_EQ(column, 99u);

  // Running off the end with NextRow is a normal answer, -1 with no error, while SetRowReadPos
  // treats a position outside the rows as an error. With zero rows even position 0 is outside.
  EXPECT_EQ(rs->NextRow(), -1);
  EXPECT_FALSE(rs->HasError());
  EXPECT_FALSE(rs->HaveMoreRows());
  EXPECT_FALSE(rs->SetRowReadPos(0));
  EXPECT_EQ(ErrorText(rs), "Trying to set read pointer over last row");
}

// The counters belong to statements without rows. The script gives the driver 5 and 9 here, yet
// the snapshot reports 0 for both, and the log shows that the driver was not even asked.
TEST(MemoryQueryCopyTest, ResultWithRowsIgnoresTheDriversCounters) {
  Script script = OneResult({"a"}, {{"1"}, {"2"}});
  script.results[0].affectedRows = 5;
  script.results[0].lastInsertId = 9;
  CopiedQuery copied = CopyOf(script);
  ASSERT_TRUE(copied.ok);
  CMemoryResultSet *rs = copied.Current();
  EXPECT_EQ(rs->GetRowCount(), 2u);
  EXPECT_EQ(rs->GetColumnCount(), 1u);
  EXPECT_EQ(rs->GetAffectedRowsCount(), 0u);
  EXPECT_EQ(rs->GetLastInsertId(), 0u);
  EXPECT_THAT(copied.log, ::testing::Not(::testing::Contains("GetAffectedRowsCount")));
  EXPECT_THAT(copied.log, ::testing::Not(::testing::Contains("GetLastInsertId")));
}

// NextResult answers 0 when it moved and -1 at the end, which is not an error. The query's own
// position and the GetNextResultSet chain must lead to the same second set.
TEST(MemoryQueryCopyTest, ResultSetsAreVisitedInTheDriversOrder) {
  CopiedQuery copied = CopyOf(SelectThenUpdate());
  ASSERT_TRUE(copied.ok);
  CMemoryQuery *q = copied.snapshot.get();

  CMemoryResultSet *first = copied.Current();
  EXPECT_EQ(first->GetRowCount(), 2u);
  EXPECT_TRUE(q->HaveMoreResults());
  EXPECT_EQ(q->NextResult(), 0);
  CMemoryResultSet *second = copied.Current();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->GetNextResultSet(), second);
  EXPECT_EQ(second->GetAffectedRowsCount(), 3u);
  EXPECT_FALSE(q->HaveMoreResults());
  EXPECT_EQ(q->NextResult(), -1);
  EXPECT_FALSE(q->HasError());
  EXPECT_EQ(copied.Current(), second);  // stays on the last
}

TEST(MemoryQueryCopyTest, ReadPositionMovesOnlyWithinTheRows) {
  CopiedQuery copied = CopyOf(OneResult({"n"}, {{"r0"}, {"r1"}, {"r2"}}));
  ASSERT_TRUE(copied.ok);
  CMemoryResultSet *rs = copied.Current();

  // The first row is current before any NextRow.
  CBaseQueryRow *row = rs->GetCurrentRow();
  // The same pointer is used for the rest of the walk, so the test has to stop here if it is null.
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(Text(row, 0), "r0");
  EXPECT_TRUE(rs->HaveMoreRows());
  EXPECT_EQ(rs->NextRow(), 0);
  EXPECT_EQ(rs->GetCurrentRow(), row);  // the same accessor, re-pointed
  EXPECT_EQ(Text(row, 0), "r1");
  EXPECT_TRUE(rs->HaveMoreRows());
  EXPECT_EQ(rs->NextRow(), 0);
  EXPECT_EQ(Text(row, 0), "r2");
  EXPECT_FALSE(rs->HaveMoreRows());
  EXPECT_EQ(rs->NextRow(), -1);
  EXPECT_FALSE(rs->HasError());
  EXPECT_EQ(Text(rs->GetCurrentRow(), 0), "r2");  // the last row stays current

  // Unlike NextRow, SetRowReadPos can go backwards, from the last row straight to the first.
  EXPECT_TRUE(rs->SetRowReadPos(0));
  EXPECT_EQ(Text(rs->GetCurrentRow(), 0), "r0");
  EXPECT_TRUE(rs->SetRowReadPos(2));
  EXPECT_EQ(Text(rs->GetCurrentRow(), 0), "r2");
  // With three rows, 3 is the first invalid position. 0xFFFFFFFF would pass as -1 in a signed
  // comparison and would wrap to 0 if one were added before the check.
  for (unsigned int bad : {3u, 4u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(rs->SetRowReadPos(bad));
    int code = 0;
    EXPECT_EQ(ErrorText(rs, &code), "Trying to set read pointer over last row");
    EXPECT_EQ(code, -1);
    EXPECT_EQ(Text(rs->GetCurrentRow(), 0), "r2");  // position unchanged
  }
  EXPECT_FALSE(rs->HasError());  // GetCurrentRow cleared it
}

TEST(MemoryQueryCopyTest, ColumnNamesAreLookedUpExactlyAndFirstMatchWins) {
  CopiedQuery copied = CopyOf(OneResult({"id", "Name", "id"}, {{"1", "a", "2"}}));
  ASSERT_TRUE(copied.ok);
  CMemoryResultSet *rs = copied.Current();

  struct Lookup {
    const char *name;
    bool found;
    unsigned int column;
  };
  // "id" stands in columns 0 and 2 and must resolve to 0. The misses cover a difference in case, a
  // mere prefix, a trailing space and the empty name.
  for (const Lookup &l : {Lookup{"id", true, 0}, Lookup{"Name", true, 1},
                          Lookup{"name", false, 0}, Lookup{"i", false, 0},
                          Lookup{"id ", false, 0}, Lookup{"", false, 0}}) {
    SCOPED_TRACE(l.name);
    // 77 is no valid column here, so it shows whether the lookup wrote its output.
    unsigned int column = 77;
    EXPECT_EQ(rs->GetColumnIdByName(l.name, column), l.found);
    if (l.found) {
      EXPECT_EQ(column, l.column);
      EXPECT_FALSE(rs->HasError());
    } else {
      EXPECT_EQ(column, 77u);
      EXPECT_EQ(ErrorText(rs), "Column with provided name not found.");
    }
  }

  // Lookup by number still reaches the second "id" at column 2, which lookup by name never
  // returns.
  const char *names[] = {"id", "Name", "id"};
  for (unsigned int i = 0; i < 3; ++i) {
    const char *name = nullptr;
    ASSERT_TRUE(rs->GetColumnNameById(i, name));
    EXPECT_STREQ(name, names[i]);
  }
  const char *name = "untouched";
  EXPECT_FALSE(rs->GetColumnNameById(3, name));
  EXPECT_EQ(ErrorText(rs), "GetColumnNameById(): Column id (3) >= column count (3)");
  EXPECT_STREQ(name, "untouched");
}

// How each kind of value is stored: NULL apart from the empty string, bytes
// with zeros inside at their full length, and always followed by a zero
// byte, whatever byte the driver left after the value.
TEST(MemoryQueryCopyTest, ValuesKeepTheirBytesNullAndEmptyApart) {
  struct Case {
    const char *name;
    Value value;
    bool null;
    std::string bytes;
  };
  // The zero at offset 123 makes the two ways of reading differ: the raw read must give all 70000
  // bytes, the text read stops after 123.
  std::string big(70000, 'q');  // larger than any data node
  big[123] = '\0';
  const Case cases[] = {
      {"NULL", Value::Null(), true, ""},
      {"empty", Value(""), false, ""},
      {"text", Value("hello"), false, "hello"},
      {"zeros inside", Value(std::string("a\0b\0c", 5)), false, std::string("a\0b\0c", 5)},
      {"high bytes", Value(std::string("\xff\x80\x01", 3)), false, std::string("\xff\x80\x01", 3)},
      {"driver leaves no terminator", Value("abc").FollowedBy('X'), false, "abc"},
      {"empty without terminator", Value("").FollowedBy('Y'), false, ""},
      {"oversized", Value(big), false, big},
  };
  // All cases share one row, one column each, and the row is copied twice. The copy reads names
  // with the first row but not with later ones, so the second row checks that values land
  // correctly on that path too.
  Row row;
  std::vector<std::string> columns;
  for (const Case &c : cases) {
    row.push_back(c.value);
    columns.push_back(c.name);
  }
  CopiedQuery copied = CopyOf(OneResult(columns, {row, row}));
  ASSERT_TRUE(copied.ok);
  CMemoryResultSet *rs = copied.Current();
  for (int pass = 0; pass < 2; ++pass) {
    CBaseQueryRow *r = rs->GetCurrentRow();
    for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
      const Case &c = cases[i];
      SCOPED_TRACE(c.name);
      unsigned int length = 12345;
      // A junk pointer that is not null, so a NULL column passes only if the reader really stores
      // null. It is never dereferenced, because a non-null case overwrites it first.
      void *data = reinterpret_cast<void *>(1);
      ASSERT_TRUE(r->GetRawDataPtr(i, length, data));
      // Starts as the opposite of the expected answer, so an output that was never written fails
      // the check.
      bool isNull = !c.null;
      ASSERT_TRUE(r->IsNull(i, isNull));
      EXPECT_EQ(isNull, c.null);
      if (c.null) {
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(length, 0u);
        continue;
      }
      ASSERT_NE(data, nullptr);
      ASSERT_EQ(length, c.bytes.size());
      EXPECT_EQ(std::string(static_cast<const char *>(data), length), c.bytes);
      // Reading one byte past the length is within the rules, because the copy adds its own zero
      // byte there. The 'X' and 'Y' cases would show a byte taken over from the driver.
      EXPECT_EQ(static_cast<const char *>(data)[length], '\0');
      EXPECT_EQ(Text(r, i), std::string(c.bytes.c_str()));  // text ends at the first zero
    }
    rs->NextRow();
  }
}

// A script whose copy must fail, with the error text and code the snapshot should report
// afterwards. The name labels the case and also becomes part of the test's name.
struct FailureCase {
  const char *name;
  Script script;
  std::string text;
  int code;
};

// gtest finds this function by argument type and uses it to print the parameter; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class MemoryQueryFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Every failure is carried into the snapshot unchanged, and the snapshot
// then holds no result set at all.
TEST_P(MemoryQueryFailureTest, CopyFailsWithTheReasonAndKeepsNoResult) {
  const FailureCase &c = GetParam();
  // Taken before the copy, so the later difference of one counts the snapshot query itself and
  // would also reveal a result set left over from the abandoned copy.
  const unsigned int before = LiveHandles();
  CopiedQuery copied = CopyOf(c.script);
  EXPECT_FALSE(copied.ok);
  int code = 12345;
  EXPECT_EQ(ErrorText(copied.snapshot.get(), &code), c.text);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(copied.snapshot->GetFirstResultSet(), nullptr);
  EXPECT_EQ(LiveHandles(), before + 1);  // the snapshot query alone

  // These calls come after the copy's own error has been read, because GetCurrentResult on an
  // empty snapshot replaces that error with its own.
  CMemoryQuery *q = copied.snapshot.get();
  EXPECT_EQ(q->GetCurrentResult(), nullptr);
  EXPECT_EQ(ErrorText(q), kNoCurrentResult);
  EXPECT_FALSE(q->HaveMoreResults());
  EXPECT_EQ(q->NextResult(), -1);
}

// Nine different digits, so a misplaced value is recognisable, and enough rows for a fault to
// strike after some of them have been copied.
Script ThreeByThree() {
  return OneResult({"a", "b", "c"}, {{"1", "2", "3"}, {"4", "5", "6"}, {"7", "8", "9"}});
}

// Works on its own copy of the script and adds one fault: the call's name as it appears in the
// log, which occurrence of it fails counting from 1, then the error text and code.
Script WithFault(Script script, Fault fault) {
  script.faults.push_back(fault);
  return script;
}

std::vector<FailureCase> FailureCases() {
  std::vector<FailureCase> cases;
  cases.push_back({"no first result", WithFault(ThreeByThree(), {"GetCurrentResult", 1, "gone", 2013}),
                   "gone", 2013});
  // The second GetCurrentResult comes after the SELECT has been copied completely, so this failure
  // has to throw away a finished result set.
  cases.push_back({"no second result",
                   WithFault(SelectThenUpdate(), {"GetCurrentResult", 2, "second lost", 2006}),
                   "second lost", 2006});
  cases.push_back({"next result fails",
                   WithFault(SelectThenUpdate(), {"NextResult", 1, "Commands out of sync", 2014}),
                   "Commands out of sync", 2014});
  // The second NextRow is the move from row two to row three, so two rows are already stored when
  // it fails.
  cases.push_back({"next row fails", WithFault(ThreeByThree(), {"NextRow", 2, "fetch failed", 2013}),
                   "fetch failed", 2013});
  cases.push_back({"column name fails",
                   WithFault(ThreeByThree(), {"GetColumnNameById(1)", 1, "no name", -1}), "no name",
                   -1});
  // Each value is fetched once per row, so the third GetRawDataPtr(2) belongs to the last column
  // of the third row, the last value of all.
  cases.push_back({"value fails on the third row",
                   WithFault(ThreeByThree(), {"GetRawDataPtr(2)", 3, "bad value", 1105}),
                   "bad value", 1105});
  // The copy still returns false, but with no text to carry over the snapshot reports an empty
  // message and code 0, not the -1 given in the fault.
  cases.push_back({"driver failure without text",
                   WithFault(ThreeByThree(), {"GetCurrentResult", 1, "", -1}), "", 0});

  // The second row gets a fourth value while the first keeps three. The expected "first = 3" shows
  // that the reference count comes from the first row, although the result now lists four column
  // names.
  Script wider = ThreeByThree();
  wider.results[0].columns.push_back("d");
  wider.results[0].rows[1].push_back("extra");
  cases.push_back({"second row has another column count", wider,
                   "CMemoryResultSet::CopyFrom(): Internal error: base query returned row with "
                   "different count of columns: first = 3; cur = 4",
                   -1});

  // A row with no columns is refused, whereas no row at all is the ordinary outcome of an UPDATE.
  cases.push_back({"first row without columns", OneResult({}, {{}, {}}),
                   "CMemoryResultSet::CopyFrom(): Internal error: base query returned row with 0 "
                   "columns",
                   -1});

  // The SELECT copies without trouble; then the second set's rows hold two values and one, giving
  // "first = 2; cur = 1". The good first set must not survive either.
  Script secondBad = SelectThenUpdate();
  secondBad.results[1].columns = {"x", "y"};
  secondBad.results[1].rows = {{"1", "2"}, {"3"}};
  cases.push_back({"second result set has a short row", secondBad,
                   "CMemoryResultSet::CopyFrom(): Internal error: base query returned row with "
                   "different count of columns: first = 2; cur = 1",
                   -1});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, MemoryQueryFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase> &info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so "no first result" becomes "no_first_result". Two case names
                           // must not become equal through this replacement.
                           std::string name = info.param.name;
                           for (char &ch : name) {
                             // isalnum is undefined for negative values, which a plain char may
                             // hold, hence the cast.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(MemoryQueryCopyTest, NullRowAfterAMoveEndsTheCopy) {
  Script script = ThreeByThree();
  script.faults.push_back({"GetCurrentRow", 2, ""});  // no row after the first NextRow
  CopiedQuery copied = CopyOf(script);
  ASSERT_TRUE(copied.ok);
  EXPECT_EQ(copied.Current()->GetRowCount(), 1u);
  // The missing row ends this result set, not the whole copy: the walk still goes on to NextResult
  // and to the closing GetQueryString.
  EXPECT_EQ(copied.log.back(), "GetQueryString");
  EXPECT_THAT(copied.log, ::testing::Contains("NextResult"));
}

TEST(MemoryQueryCopyTest, ResultSetsArePrivateChildrenWithoutConnection) {
  CopiedQuery copied = CopyOf(SelectThenUpdate());
  ASSERT_TRUE(copied.ok);
  CMemoryQuery *q = copied.snapshot.get();
  EXPECT_STREQ(q->GetHandleType(), "MemoryQuery");
  EXPECT_FALSE(q->IsPrivateHandle());
  EXPECT_EQ(q->GetParentHandle(), nullptr);
  EXPECT_EQ(q->GetBaseConnection(), nullptr);
  // The handle table must lead from the id back to this very object.
  EXPECT_EQ(g_HandleMgr.GetHandleObject(q->GetHandleId()), q);

  int sets = 0;
  for (CMemoryResultSet *rs = q->GetFirstResultSet(); rs != nullptr; rs = rs->GetNextResultSet()) {
    ++sets;
    EXPECT_STREQ(rs->GetHandleType(), "MemoryResultSet");
    EXPECT_TRUE(rs->IsPrivateHandle());
    EXPECT_EQ(rs->GetHandleFlags(), ORB_HANDLE_FLAG_PRIVATE);
    EXPECT_EQ(rs->GetParentHandle(), q);
    EXPECT_TRUE(q->IsChildHandle(rs));
    EXPECT_EQ(rs->GetBaseQuery(), q);
    EXPECT_EQ(rs->GetBaseConnection(), nullptr);
    EXPECT_EQ(g_HandleMgr.GetHandleObject(rs->GetHandleId()), rs);
  }
  EXPECT_EQ(sets, 2);

  // Destroying the query takes its result sets along.
  const unsigned int before = LiveHandles();
  // The count falls by three: the query and its two result sets, which nobody frees separately.
  copied.snapshot.reset();
  EXPECT_EQ(LiveHandles(), before - 3);
}

TEST(MemoryQueryCopyTest, QueryTextIsTheDriversFinalAnswer) {
  Script script = ThreeByThree();
  script.text = "SELECT 1";
  // The driver changes its answer between the two GetQueryString calls of a copy. The later text
  // must win, over the first answer as well as over the text set by hand.
  script.laterText = "SELECT 1 /* as executed */";
  CMemoryQuery q;
  q.SetQueryString("request text");
  EXPECT_STREQ(q.GetQueryString(), "request text");
  scripted::Query source(script);
  ASSERT_TRUE(q.CopyFrom(&source));
  EXPECT_STREQ(q.GetQueryString(), "SELECT 1 /* as executed */");

  // A null text is taken as the empty string, so GetQueryString still returns a usable pointer.
  q.SetQueryString(nullptr);
  EXPECT_STREQ(q.GetQueryString(), "");
}

// The request's error paths build a snapshot that has text and no result.
TEST(MemoryQueryCopyTest, SnapshotWithoutResultsAnswersPlainly) {
  CMemoryQuery q;
  q.SetQueryString("SELECT broken");
  EXPECT_STREQ(q.GetQueryString(), "SELECT broken");
  EXPECT_EQ(q.GetCurrentResult(), nullptr);
  int code = 0;
  EXPECT_EQ(ErrorText(&q, &code), kNoCurrentResult);
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(q.HaveMoreResults());
  EXPECT_EQ(q.NextResult(), -1);
  EXPECT_FALSE(q.HasError());
  q.FreeAllResults();  // nothing to free
}

TEST(MemoryQueryCopyTest, CopyingAgainReplacesTheEarlierCopy) {
  CMemoryQuery q;
  // Counted after q exists, so the differences below leave q itself out.
  const unsigned int before = LiveHandles();
  {
    scripted::Query first(SelectThenUpdate());
    ASSERT_TRUE(q.CopyFrom(&first));
  }
  // The first driver query has gone with its scope, so these two are the snapshot's own result
  // sets. Without that scope the driver's handles would be counted as well.
  EXPECT_EQ(LiveHandles(), before + 2);

  scripted::Query second(OneResult({"z"}, {{"only"}}));
  ASSERT_TRUE(q.CopyFrom(&second));
  // The two earlier result sets are gone: what is left is the new result
  // set and the driver query `second` with its own result set.
  EXPECT_EQ(LiveHandles(), before + 3);
  CMemoryResultSet *rs = static_cast<CMemoryResultSet *>(q.GetCurrentResult());
  EXPECT_EQ(rs->GetNextResultSet(), nullptr);
  EXPECT_FALSE(q.HaveMoreResults());
  EXPECT_EQ(Text(rs->GetCurrentRow(), 0), "only");
}

// Heap exhaustion while copying (a node, or the rows index once all records
// exist) throws the allocator's message out of CopyFrom. The snapshot can
// still be destroyed without leaks, or copied into again.
TEST(MemoryQueryCopyTest, HeapFailureThrowsTheAllocatorMessage) {
  // Names the driver call during which the failure is armed, and which occurrence of it. With
  // three rows, the third NextRow reports the end, so the next block requested is the rows index.
  struct Case {
    const char *name;
    const char *call;
    int occurrence;
  };
  for (const Case &c : {Case{"first record node", "GetCurrentRow", 1},
                        Case{"rows index", "NextRow", 3}}) {
    SCOPED_TRACE(c.name);
    Script script = ThreeByThree();
    std::string call = c.call;
    const int occurrence = c.occurrence;
    // Arming inside a driver call places the failure between two steps of CopyFrom. The standard
    // strings and containers use the ordinary operator new and so do not use it up.
    script.onCall = [call, occurrence](const std::string &made, int n) {
      if (made == call && n == occurrence) heap_fault::FailNextNothrowAllocation();
    };
    const unsigned int before = LiveHandles();
    // Each case starts with a fresh query, created after the count, so a leak from the failed copy
    // would show in the final comparison.
    std::unique_ptr<CMemoryQuery> q(new CMemoryQuery());
    {
      scripted::Query source(script);
      const char *thrown = nullptr;
      try {
        q->CopyFrom(&source);
      } catch (const char *message) {
        thrown = message;
      }
      ASSERT_NE(thrown, nullptr);
      EXPECT_STREQ(thrown, kAllocFailed);
      EXPECT_FALSE(heap_fault::Armed());  // the failure hit the copy
    }

    // This script has no onCall hook, so the second copy into the same query runs undisturbed and
    // must succeed.
    scripted::Query again(OneResult({"v"}, {{"after"}}));
    ASSERT_TRUE(q->CopyFrom(&again));
    EXPECT_EQ(Text(q->GetCurrentResult()->GetCurrentRow(), 0), "after");
    q.reset();
    EXPECT_EQ(LiveHandles(), before + 2);  // only `again` and its result set
  }
}

// Thousands of rows over many allocator nodes, oversized values among them:
// every value is where the rows index says, read in sequence and at random.
TEST(MemoryQueryCopyTest, LargeResultReadsBackExactly) {
  // The fixed seed makes the data and the random reads below the same on each run.
  std::mt19937 rnd(7);
  const unsigned int kRows = 4000, kColumns = 5;
  Result result;
  for (unsigned int c = 0; c < kColumns; ++c) result.columns.push_back("c" + std::to_string(c));
  for (unsigned int r = 0; r < kRows; ++r) {
    Row row;
    for (unsigned int c = 0; c < kColumns; ++c) {
      // About one value in ten is NULL. The rest are random bytes of length 0 to 199, and about
      // one in 500 of those grows to between 70000 and 70999 bytes.
      if (rnd() % 10 == 0) {
        row.push_back(Value::Null());
        continue;
      }
      size_t length = rnd() % 200;
      if (rnd() % 500 == 0) length = 70000 + rnd() % 1000;
      std::string bytes(length, '\0');
      for (char &b : bytes) b = static_cast<char>(rnd());
      row.push_back(Value(bytes));
    }
    result.rows.push_back(row);
  }
  Script script;
  script.results = {result};
  CopiedQuery copied = CopyOf(script);
  ASSERT_TRUE(copied.ok);
  CMemoryResultSet *rs = copied.Current();
  ASSERT_EQ(rs->GetRowCount(), kRows);

  // Compares the current row with row r of the source data. An ASSERT in here leaves just the
  // lambda, so the loops around it carry on with the next row.
  auto check = [&](unsigned int r) {
    CBaseQueryRow *row = rs->GetCurrentRow();
    ASSERT_NE(row, nullptr);
    for (unsigned int c = 0; c < kColumns; ++c) {
      const Value &expected = result.rows[r][c];
      unsigned int length = 0;
      void *data = nullptr;
      ASSERT_TRUE(row->GetRawDataPtr(c, length, data));
      if (expected.null) {
        ASSERT_EQ(data, nullptr) << r << "," << c;
        continue;
      }
      ASSERT_EQ(std::string(static_cast<const char *>(data), length), expected.bytes)
          << r << "," << c;
    }
  };
  for (unsigned int r = 0; r < kRows; ++r) {
    check(r);
    // The last row is not followed by a move, which leaves the failing NextRow to be checked once
    // after the loop.
    if (r + 1 < kRows) {
      ASSERT_EQ(rs->NextRow(), 0);
    }
  }
  EXPECT_EQ(rs->NextRow(), -1);
  for (int i = 0; i < 2000; ++i) {
    unsigned int r = rnd() % kRows;
    ASSERT_TRUE(rs->SetRowReadPos(r));
    check(r);
  }
}

// Snapshots are built on worker threads and read by another thread after
// the hand-over. Several built at once must not share anything but the
// handle table, which locks itself.
TEST(MemoryQueryCopyTest, SnapshotsBuiltOnWorkersAtOnceAreIndependent) {
  const int kWorkers = 4;
  std::mutex mutex;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::vector<CMemoryQuery *> built(kWorkers, nullptr);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is captured by value because the loop variable changes while the threads start; the rest
    // is shared by reference and outlives them thanks to the join.
    workers.emplace_back([&, w] {
      Result result;
      result.columns = {"w", "i"};
      for (int i = 0; i < 500; ++i) {
        result.rows.push_back({std::to_string(w), std::to_string(i) + "." + std::to_string(w)});
      }
      Script script;
      script.results = {result};
      {
        std::unique_lock<std::mutex> lock(mutex);
        // One condition variable serves both directions, so each side uses notify_all and waits on
        // its own predicate. The scripts are built before this point, so it is the copying that
        // overlaps.
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      CMemoryQuery *q = new CMemoryQuery();
      scripted::Query *source = new scripted::Query(script);
      q->CopyFrom(source);
      // The driver query is deleted before the hand-over, so the snapshot has to hold its own copy
      // of the data.
      delete source;
      // Each worker writes its own slot of a vector that was sized beforehand, so the slots need
      // no lock.
      built[w] = q;  // published by the join below
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return ready == kWorkers; });
    go = true;
    cv.notify_all();
  }
  for (std::thread &t : workers) t.join();

  for (int w = 0; w < kWorkers; ++w) {
    CMemoryQuery *q = built[w];
    ASSERT_NE(q, nullptr);
    CBaseResultSet *rs = q->GetCurrentResult();
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->GetRowCount(), 500u);
    for (int i = 0; i < 500; ++i) {
      // The values name their maker: row 499 of worker 3 holds "3" and "499.3", so data mixed up
      // between two snapshots would be noticed.
      ASSERT_TRUE(rs->SetRowReadPos(i));
      CBaseQueryRow *row = rs->GetCurrentRow();
      int32_t who = -1;
      double value = 0;
      ASSERT_TRUE(row->ReadSignedInt(0, who));
      ASSERT_TRUE(row->ReadDouble(1, value));
      EXPECT_EQ(who, w);
      EXPECT_DOUBLE_EQ(value, std::stod(std::to_string(i) + "." + std::to_string(w)));
    }
    delete q;
  }
}

}  // namespace
