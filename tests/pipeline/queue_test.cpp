// The worker's request queue and the answer queue: order, flushing, the
// copy into a snapshot, pending accounting and the last-request mark.
#include <gtest/gtest.h>

#include <memory>

#include "core/host/frame_pump.h"
#include "core/host/module_state.h"
#include "core/pipeline/host_queue.h"
#include "pipeline_fixture.h"

namespace pipetest {
namespace {

using WorkerQueueTest = PipelineTest;
using AnswerQueueTest = PipelineTest;

// These requests skip AddToRequestQueue, so they are not counted as pending and the test keeps
// ownership through the unique_ptrs.
TEST_F(WorkerQueueTest, GivesRequestsOldestFirstAndNullWhenEmpty) {
  EXPECT_EQ(worker_->GetNextQueryRequest(true), nullptr);
  std::unique_ptr<CQueryRequestEx> r1(NewRequest(tuple_, "1")), r2(NewRequest(tuple_, "2")),
      r3(NewRequest(tuple_, "3"));
  r1->PutSelfToDriverRequestQueue();
  // Uses the worker's own entry point between two requests that queue themselves; both ways must
  // end in the same queue, in call order.
  worker_->QueueQueryRequest(r2.get());
  r3->PutSelfToDriverRequestQueue();
  EXPECT_EQ(worker_->GetNextQueryRequest(true), r1.get());
  // The argument differs from the neighbouring calls to show that the order does not depend on it.
  EXPECT_EQ(worker_->GetNextQueryRequest(false), r2.get());
  EXPECT_EQ(worker_->GetNextQueryRequest(true), r3.get());
  EXPECT_EQ(worker_->GetNextQueryRequest(true), nullptr);
}

// Follows two requests through a lost connection: the worker's queue empties, and both come back
// as failed answers with the same code and text.
TEST_F(WorkerQueueTest, FlushAnswersEveryQueuedRequestInOrderWithOneError) {
  worker_->FlushPendingQueries(-3, "Connection to DB failed");
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests()) << "an empty flush answers nothing";

  CQueryRequestEx *r1 = NewRequest(tuple_, "first");
  CQueryRequestEx *r2 = NewRequest(tuple_, "second");
  // Submitted through the host queue this time, so they count as pending until their answers are
  // taken.
  g_HostQueriesProcessor.AddToRequestQueue(r1);
  g_HostQueriesProcessor.AddToRequestQueue(r2);
  worker_->FlushPendingQueries(-3, "Connection to DB failed");
  EXPECT_EQ(worker_->QueuedCount(), 0u);

  for (CQueryRequestEx *expected : {r1, r2}) {
    // Taking an answer hands over the request, so the test has to delete it; the unique_ptr does
    // that even if an ASSERT leaves the loop early.
    std::unique_ptr<CQueryRequestEx> answered(g_HostQueriesProcessor.GetCompletedRequest());
    ASSERT_EQ(answered.get(), expected);
    EXPECT_TRUE(answered->IsFailed());
    EXPECT_NE(answered->GetCompletionTime(), 0.0);
    int code = 0;
    EXPECT_STREQ(answered->GetQueryResult()->GetErrorText(&code), "Connection to DB failed");
    EXPECT_EQ(code, -3);
    // The failed snapshot carries the SQL of its own request, "first" or "second", although one
    // flush answered both.
    EXPECT_STREQ(answered->GetQueryResult()->GetQueryString(), answered->GetQueryString());
  }
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
}

// A live query whose result set is missing, with or without a reason.
class NoResultQuery : public CBaseDBQuery {
 public:
  // The text goes through "%s" because SetLastError takes a format; a percent sign in it would
  // otherwise be read as a directive. A null text records no error at all.
  NoResultQuery(int code, const char *text) : CBaseDBQuery(nullptr) {
    if (text != nullptr) SetLastError(code, "%s", text);
  }
  const char *GetHandleType() override { return "NoResultQuery"; }
  bool HaveMoreResults() override { return false; }
  int NextResult() override { return -1; }
  CBaseDBConnection *GetBaseConnection() override { return nullptr; }
  CBaseResultSet *GetCurrentResult() override { return nullptr; }
  const char *GetQueryString() override { return "live"; }
};

// Covers both outcomes of the copy. A result set makes the request succeed; a missing one makes it
// fail with the driver's error, or with -1 and "Internal Error" if the driver gave none.
TEST_F(WorkerQueueTest, CopyIntoSnapshotSetsTheOutcome) {
  {
    std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "script text"));
    FakeLiveQuery live(3);
    worker_->SetQueryForRequest(request.get(), &live);
    EXPECT_FALSE(request->IsFailed());
    // Owned by the request, so it must not be deleted here and is gone when the request is.
    CBaseDBQuery *snapshot = request->GetQueryResult();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_FALSE(snapshot->HasError());
    ASSERT_NE(snapshot->GetCurrentResult(), nullptr);
    EXPECT_EQ(snapshot->GetCurrentResult()->GetRowCount(), 3u);
    EXPECT_EQ(snapshot->GetBaseConnection(), nullptr);
  }
  struct Case {
    const char *name;
    int liveCode;
    const char *liveText;  // null: the driver records no reason
    int code;
    const char *text;
  };
  const Case failures[] = {
      {"reason recorded by the driver", 1146, "Table 'x' doesn't exist", 1146, "Table 'x' doesn't exist"},
      {"no reason recorded", 0, nullptr, -1, "Internal Error"},
  };
  for (const Case &c : failures) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "script text"));
    NoResultQuery live(c.liveCode, c.liveText);
    // Does not throw when the result set is missing: the failure becomes the request's result, so
    // it can still be answered like any other.
    worker_->SetQueryForRequest(request.get(), &live);
    EXPECT_TRUE(request->IsFailed());
    ASSERT_NE(request->GetQueryResult(), nullptr);
    int code = 0;
    EXPECT_STREQ(request->GetQueryResult()->GetErrorText(&code), c.text);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(AnswerQueueTest, EmptyAnswerQueueGivesNull) {
  EXPECT_EQ(g_HostQueriesProcessor.GetCompletedRequest(), nullptr);
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
}

// Pending covers the whole way from submission through the worker's queue and the answer queue. It
// ends just before the handler of the last request starts, not after it returns.
TEST_F(AnswerQueueTest, PendingFromSubmissionUntilTheLastHandlerStarts) {
  CQueryRequestEx *r1 = NewRequest(tuple_, "1", 1);
  CQueryRequestEx *r2 = NewRequest(tuple_, "2", 2);
  g_HostQueriesProcessor.AddToRequestQueue(r1);
  EXPECT_TRUE(g_HostQueriesProcessor.HasPendingRequests()) << "counted before the worker saw it";
  EXPECT_EQ(worker_->QueuedCount(), 1u);
  g_HostQueriesProcessor.AddToRequestQueue(r2);
  AnswerNext(worker_);
  AnswerNext(worker_);
  EXPECT_TRUE(g_HostQueriesProcessor.HasPendingRequests()) << "answered but not handled";

  std::vector<bool> pendingInHandler;
  host().onHandler = [&](const HandlerCall &) {
    pendingInHandler.push_back(g_HostQueriesProcessor.HasPendingRequests());
  };
  ProcessCompletedRequests();
  // One pump handles both answers. While the first handler runs the second request is still
  // counted, giving true; the second has already been taken off the count when its own handler
  // runs, giving false.
  EXPECT_EQ(pendingInHandler, (std::vector<bool>{true, false}));
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
}

// The mark depends on the wait flag and on what is still outstanding. During the wait the first
// answer leaves one request open and gets false, the second leaves none and gets true; outside the
// wait both get false.
TEST_F(AnswerQueueTest, LastMarkOnlyForTheLastAnswerDuringTheWait) {
  struct Case {
    bool waiting;
    std::vector<bool> marks;
  };
  for (const Case &c : {Case{false, {false, false}}, Case{true, {false, true}}}) {
    SCOPED_TRACE(c.waiting ? "during the wait" : "outside the wait");
    // Has to be set before the requests are answered, since the mark is already read before the
    // pump runs.
    g_bIsWaitingForPengingRequests = c.waiting;
    CQueryRequestEx *r1 = NewRequest(tuple_, "1");
    CQueryRequestEx *r2 = NewRequest(tuple_, "2");
    g_HostQueriesProcessor.AddToRequestQueue(r1);
    g_HostQueriesProcessor.AddToRequestQueue(r2);
    std::vector<bool> marks;
    // Read straight from the returned request, because the pump below deletes it.
    marks.push_back(AnswerNext(worker_)->IsLast());
    marks.push_back(AnswerNext(worker_)->IsLast());
    EXPECT_EQ(marks, c.marks);
    g_bIsWaitingForPengingRequests = false;
    // Takes and deletes both answers, so the next case starts with nothing pending; otherwise its
    // count, and with it the mark, would be off.
    ProcessCompletedRequests();
  }
}

}  // namespace
}  // namespace pipetest
