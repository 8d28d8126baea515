// The road of requests through real worker threads of the linked test
// driver: from submission to the handler, order per worker, errors as data,
// and many workers answering while the server thread pumps.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/host/frame_pump.h"
#include "core/natives/script_handles.h"
#include "core/pipeline/host_queue.h"
#include "pipeline_fixture.h"
#include "test_driver.h"

namespace pipetest {
namespace {

using RoadTest = PipelineTest;

// What a handler saw of its snapshot: every result set with its values
// ("NULL" for SQL NULL), affected rows and insert id.
struct SeenResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  uint32_t affected = 0;
  uint32_t insertId = 0;
  // Column and row order count: the same rows in another order are unequal.
  bool operator==(const SeenResult &o) const {
    return columns == o.columns && rows == o.rows && affected == o.affected && insertId == o.insertId;
  }
};

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ fails, so it has to stay in
// the namespace of SeenResult.
void PrintTo(const SeenResult &r, std::ostream *os) {
  *os << "{columns:";
  for (const std::string &c : r.columns) *os << " '" << c << "'";
  *os << " rows:";
  for (const auto &row : r.rows) {
    *os << " [";
    for (const std::string &v : row) *os << " '" << v << "'";
    *os << " ]";
  }
  *os << " affected " << r.affected << " insert id " << r.insertId << "}";
}

// Copies the snapshot into plain values that can be compared after the handler has returned. A
// null query gives an empty list. The walk moves the read positions of the query and its result
// sets and does not rewind them.
std::vector<SeenResult> ReadSnapshot(CBaseDBQuery *query) {
  std::vector<SeenResult> seen;
  if (query == nullptr) return seen;
  // The loop has no step of its own: NextResult at the end of the body moves the query on, and a
  // nonzero return ends the walk.
  for (CBaseResultSet *set = query->GetCurrentResult(); set != nullptr;) {
    SeenResult r;
    r.affected = set->GetAffectedRowsCount();
    r.insertId = set->GetLastInsertId();
    for (unsigned int i = 0; i < set->GetRowCount(); ++i) {
      set->SetRowReadPos(i);
      CBaseQueryRow *row = set->GetCurrentRow();
      std::vector<std::string> values;
      for (unsigned int c = 0; c < row->GetColumnsCount(); ++c) {
        // Names are taken once, while reading the first row, so a result set without rows ends up
        // with no columns, as the exec cases expect.
        if (i == 0) {
          const char *name = "";
          row->GetColumnNameById(c, name);
          r.columns.push_back(name);
        }
        unsigned int length = 0;
        void *data = nullptr;
        row->GetRawDataPtr(c, length, data);
        // Built from pointer and length, not as a C string, so bytes after an embedded zero
        // survive: the "bin" case expects all five bytes of a\0b\x7f\xff.
        values.push_back(data == nullptr ? "NULL" : std::string(static_cast<const char *>(data), length));
      }
      r.rows.push_back(values);
    }
    seen.push_back(r);
    if (query->NextResult() != 0) break;
    set = query->GetCurrentResult();
  }
  return seen;
}

TEST_F(RoadTest, OneRequestFromSubmissionToItsHandler) {
  CBaseDBTuple *tuple = TestTuple("road");
  CQueryRequestEx *request = Submit(tuple, "rows:id,name|1,alice|2,NULL", 9, {7, 8, 9});
  // Taken before pumping, as the start of the longest queue time the handler may report.
  const double created = request->GetCreationTime();
  std::vector<SeenResult> seen;
  host().onHandler = [&](const HandlerCall &call) {
    // The handler receives the lookup index plus one, so a queryHandle of 1 stands for index 0.
    CBaseHandle *object = ScriptHandlesLookup(static_cast<unsigned int>(call.queryHandle - 1));
    seen = ReadSnapshot(dynamic_cast<CBaseDBQuery *>(object));
  };
  // Must be an ASSERT: calls[0] below is valid only if a handler has run.
  ASSERT_TRUE(PumpUntilHandled(1));
  const HandlerCall &call = host().calls[0];
  EXPECT_EQ(call.forward, 9);
  EXPECT_EQ(call.success, 1);
  EXPECT_EQ(call.errorText, "");
  EXPECT_EQ(call.errorCode, 0);
  EXPECT_EQ(call.data, (std::vector<cell>{7, 8, 9}));
  EXPECT_EQ(call.dataSize, 3);
  // The queue time travels as a cell holding float bits. It has to lie between zero and the time
  // passed since creation, measured here after the handler ran.
  EXPECT_GE(CellAsFloat(call.queueTime), 0.0f);
  EXPECT_LE(CellAsFloat(call.queueTime), static_cast<float>(HQT_Time() - created));
  SeenResult expected;
  expected.columns = {"id", "name"};
  expected.rows = {{"1", "alice"}, {"2", "NULL"}};
  EXPECT_EQ(seen, std::vector<SeenResult>{expected});
  EXPECT_EQ(host().unregistered, std::vector<int>{9});
}

// The language of the test driver, as the snapshot keeps it (affected rows
// and insert id only for result sets without rows).
TEST_F(RoadTest, ScriptedServerDescribesResultSets) {
  struct Case {
    const char *sql;
    std::vector<SeenResult> results;
  };
  const Case cases[] = {
      {"rows:a,b|1,2|3,NULL", {{{"a", "b"}, {{"1", "2"}, {"3", "NULL"}}, 0, 0}}},
      {"rows:a|\\NULL|", {{{"a"}, {{"NULL"}, {""}}, 0, 0}}},
      {"rows:x\\,y|a\\|b\\;c\\\\", {{{"x,y"}, {{"a|b;c\\"}}, 0, 0}}},
      {"rows:bin|a\\0b\\x7F\\xff", {{{"bin"}, {{std::string("a\0b\x7f\xff", 5)}}, 0, 0}}},
      {"exec:3:17", {{{}, {}, 3, 17}}},
      {"  rows:a|1 ;\n exec:1 ; ", {{{"a"}, {{"1"}}, 0, 0}, {{}, {}, 1, 0}}},
      {"delay:1;block:open", {{{}, {}, 0, 0}}},
      {"", {{{}, {}, 0, 0}}},
  };
  CBaseDBTuple *tuple = TestTuple("language");
  // Released in advance, so that the "block:open" case does not hold the worker while this thread
  // waits for its answer.
  TestDriverControl::Linked().release("open", 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    // PumpUntilHandled counts all recorded calls, so without clearing, the second case would be
    // satisfied by the first one's answer.
    host().calls.clear();
    std::vector<SeenResult> seen;
    // Replaced in each round before Submit, because the previous lambda refers to a vector that no
    // longer exists.
    host().onHandler = [&](const HandlerCall &call) {
      seen = ReadSnapshot(dynamic_cast<CBaseDBQuery *>(
          ScriptHandlesLookup(static_cast<unsigned int>(call.queryHandle - 1))));
    };
    Submit(tuple, c.sql, 1);
    ASSERT_TRUE(PumpUntilHandled(1));
    EXPECT_EQ(host().calls[0].success, 1) << host().calls[0].errorText;
    EXPECT_EQ(seen, c.results);
  }
}

TEST_F(RoadTest, DatabaseFailuresReachTheHandlerAsData) {
  struct Case {
    const char *sql;
    cell success;
    cell code;
    const char *text;
  };
  // An unescaped semicolon ends a statement, so the first text stops at "You have an error", while
  // "\\;" keeps it going. An error after a good result set fails the whole request. A single
  // "lost" still ends in success; only "lost:always" reports 2013.
  const Case cases[] = {
      {"error:1064:You have an error; near ','", 0, 1064, "You have an error"},
      {"error:1064:near \\; here", 0, 1064, "near ; here"},
      {"rows:a|1;error:1146:Table 'x' doesn't exist", 0, 1146, "Table 'x' doesn't exist"},
      {"refuse", 0, -3, "Connection to DB failed"},
      {"silentfail", 0, -1, "Internal Error"},
      {"lost;rows:a|1", 1, 0, ""},
      {"lost:always", 0, 2013, "Lost connection to test server during query"},
      {"SELECT 1", 0, 1064, "You have an error in your test SQL syntax near 'SELECT 1'"},
  };
  CBaseDBTuple *tuple = TestTuple("failures");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sql);
    host().calls.clear();
    bool hasQuery = false;
    // Both flags start at the value a failed request must not leave behind, so a handler that
    // never set them cannot pass.
    bool hasResultSet = true;
    host().onHandler = [&](const HandlerCall &call) {
      CBaseDBQuery *q =
          dynamic_cast<CBaseDBQuery *>(ScriptHandlesLookup(static_cast<unsigned int>(call.queryHandle - 1)));
      hasQuery = q != nullptr;
      hasResultSet = q != nullptr && q->GetCurrentResult() != nullptr;
    };
    Submit(tuple, c.sql, 1);
    ASSERT_TRUE(PumpUntilHandled(1));
    const HandlerCall &call = host().calls[0];
    EXPECT_EQ(call.success, c.success);
    EXPECT_EQ(call.errorCode, c.code);
    EXPECT_EQ(call.errorText, c.text);
    EXPECT_TRUE(hasQuery) << "a failed request still gives a valid query handle";
    EXPECT_EQ(hasResultSet, c.success == 1);
  }
}

TEST_F(RoadTest, ConnectFailureAnswersTheQueueBehindItThenReconnects) {
  CBaseDBTuple *tuple = TestTuple("refusing");
  TestDriverControl control = TestDriverControl::Linked();
  Submit(tuple, "block:hold;exec:1", 1);
  // Once the worker has arrived in the block, its first connection is already counted, and
  // requests 2 to 4 are sure to queue up behind it.
  ASSERT_TRUE(control.wait_arrived("hold", 1, 20000));
  const long connects = control.counter("connects");
  Submit(tuple, "refuse", 2);
  Submit(tuple, "exec:3", 3);
  Submit(tuple, "exec:4", 4);
  control.release("hold", 1);
  ASSERT_TRUE(PumpUntilHandled(4));
  // Submitted only after the first four answers; sooner, it could be failed together with the
  // queue behind the refused connect.
  Submit(tuple, "exec:5", 5);
  ASSERT_TRUE(PumpUntilHandled(5));
  // Pairs of success and error code. Requests 3 and 4 are harmless themselves, yet share the -3 of
  // request 2 without a connect attempt of their own.
  const std::vector<std::pair<cell, cell>> expected = {{1, 0}, {0, -3}, {0, -3}, {0, -3}, {1, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(host().calls[i].forward, static_cast<int>(i + 1));
    EXPECT_EQ(host().calls[i].success, expected[i].first);
    EXPECT_EQ(host().calls[i].errorCode, expected[i].second);
  }
  EXPECT_EQ(control.counter("connects"), connects + 2) << "one refused attempt, one new connection";
}

TEST_F(RoadTest, RequestsOfOneWorkerComeBackInSubmissionOrder) {
  // Two tuples with one description share one worker.
  CBaseDBTuple *a = TestTuple("shared");
  CBaseDBTuple *b = TestTuple("shared");
  // The order is promised per worker, so the test means something only if both tuples share one.
  ASSERT_EQ(a->GetQueriesProcessor(), b->GetQueriesProcessor());
  const int count = 200;
  // Odd numbers go through a, even ones through b, and every seventh returns rows: 14 goes through
  // b with rows. The number travels as data, to be compared with the position of the answer.
  for (int i = 0; i < count; ++i) Submit(i % 2 ? a : b, i % 7 ? "exec:1" : "rows:a|1|2", 1, {i});
  ASSERT_TRUE(PumpUntilHandled(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(host().calls[i].data, std::vector<cell>{i}) << i;
}

TEST_F(RoadTest, WorkersAnswerInTheirOwnOrder) {
  CBaseDBTuple *slow = TestTuple("slow-worker");
  CBaseDBTuple *fast = TestTuple("fast-worker");
  ASSERT_NE(slow->GetQueriesProcessor(), fast->GetQueriesProcessor());
  TestDriverControl control = TestDriverControl::Linked();
  // Submitted first but held until the release below, so the answer of the other worker has to
  // overtake it.
  Submit(slow, "block:slow;exec:1", 1);
  Submit(fast, "exec:2", 2);
  ASSERT_TRUE(PumpUntilHandled(1));
  EXPECT_EQ(host().calls[0].forward, 2);
  EXPECT_TRUE(g_HostQueriesProcessor.HasPendingRequests());
  control.release("slow", 1);
  // The count includes the call already handled, so this waits for one more.
  ASSERT_TRUE(PumpUntilHandled(2));
  EXPECT_EQ(host().calls[1].forward, 1);
}

// Clean under ThreadSanitizer: workers build snapshots and answer while the
// server thread pumps and handlers read snapshots.
TEST_F(RoadTest, ManyWorkersAnswerWhileTheServerPumps) {
  const int workers = 6;
  const int perWorker = 150;
  std::vector<CBaseDBTuple *> tuples;
  // Each name differs, which gives each tuple a worker of its own, as in the test above.
  for (int w = 0; w < workers; ++w) tuples.push_back(TestTuple(("stress-" + std::to_string(w)).c_str()));
  std::map<cell, cell> lastSeen;  // worker -> last sequence number handled
  bool inOrder = true;
  size_t rowsRead = 0;
  host().onHandler = [&](const HandlerCall &call) {
    auto it = lastSeen.find(call.data[0]);
    // Numbers must strictly rise per worker, so a request answered twice fails as well as one out
    // of order.
    if (it != lastSeen.end() && it->second >= call.data[1]) inOrder = false;
    lastSeen[call.data[0]] = call.data[1];
    // Adds the number of result sets, not of rows: two per request, one from "rows" and one from
    // "exec", thus 2 * 6 * 150 = 1800 in the end.
    rowsRead += ReadSnapshot(dynamic_cast<CBaseDBQuery *>(
                                 ScriptHandlesLookup(static_cast<unsigned int>(call.queryHandle - 1))))
                    .size();
  };
  for (int i = 0; i < perWorker; ++i) {
    for (int w = 0; w < workers; ++w) Submit(tuples[w], "rows:a,b|1,2|3,4;exec:1", 1, {w, i});
    // Pumping in every tenth round lets handlers run while requests are still being submitted and
    // workers are busy.
    if (i % 10 == 0) ProcessCompletedRequests();
  }
  // The total of 900 includes the answers already handled inside the loop.
  ASSERT_TRUE(PumpUntilHandled(workers * perWorker));
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(rowsRead, static_cast<size_t>(2 * workers * perWorker));
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
}

}  // namespace
}  // namespace pipetest
