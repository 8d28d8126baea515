// CQueryRequestEx: numbering, the handler call and its seven values, and the
// internal errors of the request, the worker base and the answer queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "core/host/frame_pump.h"
#include "core/natives/script_handles.h"
#include "core/pipeline/host_queue.h"
#include "core/snapshot/memory_query.h"
#include "handles.h"
#include "pipeline_fixture.h"
#include "xthread.h"

namespace pipetest {
namespace {

using RequestTest = PipelineTest;

// Uses malloc, as Submit does, so that the request can take over the block. If the request refuses
// it, the caller has to free it.
cell *CopyCells(std::initializer_list<cell> cells) {
  cell *block = static_cast<cell *>(std::malloc(cells.size() * sizeof(cell)));
  std::copy(cells.begin(), cells.end(), block);
  return block;
}

// Catches C strings only, the type the pipeline throws; an exception of another type passes
// through and fails the test. The fallback text differs from every expected message, so a missing
// throw shows up in the comparison.
std::string ThrownText(const std::function<void()> &action) {
  try {
    action();
  } catch (const char *message) {
    return message;
  }
  return "<nothing thrown>";
}

// The number is taken only after the tuple has been accepted. From 41 the first request gets 41,
// the refused one takes nothing, the second gets 42, and the counter ends at 43.
TEST_F(RequestTest, NumbersRequestsInOrderAndARefusedOneUsesNoNumber) {
  g_QueryCounter = 41;
  FakeTuple withoutWorker(&FakeDriver::Shared(), nullptr);
  std::unique_ptr<CQueryRequestEx> first(NewRequest(tuple_, "exec:1"));
  // The constructor throws, so the new expression frees the memory itself and there is no request
  // to delete.
  EXPECT_EQ(ThrownText([&] { NewRequest(&withoutWorker, "exec:2"); }),
            "CQueryRequestEx::CQueryRequestEx(): Tuple has NULL processing thread");
  std::unique_ptr<CQueryRequestEx> second(NewRequest(tuple_, "exec:3"));
  EXPECT_EQ(first->GetRequestNumber(), 41);
  EXPECT_EQ(second->GetRequestNumber(), 42);
  EXPECT_EQ(g_QueryCounter, 43);
  EXPECT_STREQ(second->GetQueryString(), "exec:3");
  // A request counts as failed, with a completion time of 0.0, until a result says otherwise.
  EXPECT_TRUE(second->IsFailed());
  EXPECT_EQ(second->GetCompletionTime(), 0.0);
  EXPECT_EQ(second->GetProcessingThread(), worker_);
}

// Each broken sequence raises its message and changes nothing.
TEST_F(RequestTest, BrokenSequencesRaiseAndChangeNothing) {
  // Each action runs on a new request and must raise exactly the given message.
  struct Case {
    const char *name;
    bool answered;  // the request carries a result before the action
    std::function<void(CQueryRequestEx *)> action;
    const char *message;
  };
  // Declared outside the loop, so the counter checked after it covers all the cases.
  FakeLiveQuery live(2);
  const Case cases[] = {
      {"second SetQuery", true,
       [](CQueryRequestEx *r) {
         // A refused query stays with the caller, so the unique_ptr has to delete it when SetQuery
         // throws.
         std::unique_ptr<CMemoryQuery> extra(new CMemoryQuery());
         r->SetQuery(extra.get());
       },
       "CQueryRequestEx::SetQuery(): Attempt to overwrite existing query"},
      {"error after a result", true, [](CQueryRequestEx *r) { r->SetPreconnectionError(-3, "x"); },
       "CQueryRequestEx::SetQuery(): Attempt to overwrite existing query"},
      {"copy after a result", true, [&](CQueryRequestEx *r) { worker_->SetQueryForRequest(r, &live); },
       "CQueryRequestEx::SetQuery(): Attempt to overwrite existing query"},
      {"second data block", false,
       [](CQueryRequestEx *r) {
         r->SetPrivateData(CopyCells({1}), 1);
         cell *second = CopyCells({2, 3});
         try {
           r->SetPrivateData(second, 2);
         } catch (...) {
           // The refused block still belongs to the caller. It is freed here, and the exception is
           // passed on for ThrownText to compare.
           std::free(second);
           throw;
         }
       },
       "CQueryRequestEx::SetPrivateData(): Overrideing old private data!"},
      {"answer without result", false, [](CQueryRequestEx *r) { g_HostQueriesProcessor.AddToAnswerQueue(r); },
       "CHostQueriesQueue::AddToAnswerQueue(): Trying to add query request with empty result to answer queue"},
      {"handler without result", false, [](CQueryRequestEx *r) { r->ExecAMXXHandler(); },
       "CQueryRequest: Atempt to execute AMXX Handler without actual query"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "exec:1"));
    if (c.answered) request->SetPreconnectionError(-1, "first");
    // Null in the cases that start without a result, so the later comparison also proves that the
    // action did not leave one behind.
    CBaseDBQuery *before = request->GetQueryResult();
    // Taken after the request and its first result exist. An equal count afterwards shows that the
    // refused action left no stray snapshot in the handle table.
    const unsigned int handlesBefore = CountHandles();
    EXPECT_EQ(ThrownText([&] { c.action(request.get()); }), c.message);
    EXPECT_EQ(request->GetQueryResult(), before);
    EXPECT_EQ(CountHandles(), handlesBefore);
    if (before != nullptr) {
      EXPECT_STREQ(before->GetErrorText(nullptr), "first");
    }
    // A refused answer must neither enter the queue nor alter the pending count.
    EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
    EXPECT_EQ(g_HostQueriesProcessor.GetCompletedRequest(), nullptr);
  }
  EXPECT_EQ(live.resultRequests, 0) << "a refused copy must not read the driver's query";
  // The data block kept is the first one.
  std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "exec:1"));
  request->SetPrivateData(CopyCells({5}), 1);
  // Refused even with a null block of size 0, because the check looks at the data already held.
  EXPECT_EQ(ThrownText([&] { request->SetPrivateData(nullptr, 0); }),
            "CQueryRequestEx::SetPrivateData(): Overrideing old private data!");
  EXPECT_EQ(request->GetPrivateData()[0], 5);
  EXPECT_EQ(request->GetPrivateDataSize(), 1u);
}

TEST_F(RequestTest, AnswerWithoutHostQueueIsRefused) {
  std::unique_ptr<CQueryRequestEx> request(new CQueryRequestEx(tuple_, "exec:1", nullptr));
  // Gives the request a result, so that the missing host queue is the only reason left for a
  // refusal.
  request->SetPreconnectionError(-1, "x");
  EXPECT_EQ(ThrownText([&] { request->PutSelfToBaseThread(); }),
            "CDriverQueriesProcessingThread::PutSelfToBaseThread(): no base thread is set");
}

// The first call uses up the snapshot, so the second finds no query and throws before it reaches
// the host.
TEST_F(RequestTest, SecondHandlerCallIsRefused) {
  std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "exec:1", 3));
  request->SetPreconnectionError(-1, "x");
  request->ExecAMXXHandler();
  EXPECT_EQ(host().calls.size(), 1u);
  EXPECT_EQ(ThrownText([&] { request->ExecAMXXHandler(); }),
            "CQueryRequest: Atempt to execute AMXX Handler without actual query");
  EXPECT_EQ(host().calls.size(), 1u);
}

// Sends four kinds of answer through queue, worker and pump, and compares all the values the
// script handler receives.
TEST_F(RequestTest, HandlerReceivesSuccessHandleErrorDataSizeAndQueueTime) {
  struct Case {
    const char *name;
    std::vector<cell> data;  // empty: no data given
    int code;                // 0: the copy succeeds
    const char *text;
    cell success;
  };
  const Case cases[] = {
      {"success without data", {}, 0, nullptr, 1},
      {"success with three cells", {10, -20, 30}, 0, nullptr, 1},
      {"connect failure", {}, -3, "Connection to DB failed", 0},
      {"server error with data", {4, 5}, 1064, "You have an error", 0},
  };
  // Raised before each use, giving 101 to 104, so a forward id left from an earlier case cannot
  // pass for the current one.
  int forward = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one SetUp, so the records of the previous case must go before the counts are
    // checked.
    host().calls.clear();
    host().unregistered.clear();
    CQueryRequestEx *request = NewRequest(tuple_, "SELECT 1", ++forward);
    if (!c.data.empty()) {
      cell *block = static_cast<cell *>(std::malloc(c.data.size() * sizeof(cell)));
      std::copy(c.data.begin(), c.data.end(), block);
      request->SetPrivateData(block, static_cast<unsigned int>(c.data.size()));
    }
    g_HostQueriesProcessor.AddToRequestQueue(request);
    AnswerNext(worker_, c.code, c.text);
    // Worked out before the pump deletes the request. The subtraction is done in double and then
    // narrowed, as an exact float comparison follows.
    const float queueTime = static_cast<float>(request->GetCompletionTime() - request->GetCreationTime());
    CBaseDBQuery *snapshot = request->GetQueryResult();
    // The id is kept because the snapshot itself is gone after the handler; the id can still be
    // looked up then.
    const unsigned int snapshotId = snapshot->GetHandleId();

    bool reachable = false;
    host().onHandler = [&](const HandlerCall &call) {
      // Undoes the offset of one that scripts see: handle id 0 reaches the handler as 1.
      reachable = ScriptHandlesLookup(static_cast<unsigned int>(call.queryHandle - 1)) == snapshot &&
                  ScriptHandlesActiveQuery() == snapshot;
    };
    ProcessCompletedRequests();
    // The hook refers to variables of this loop pass, so it must not outlive it.
    host().onHandler = nullptr;

    ASSERT_EQ(host().calls.size(), 1u);
    const HandlerCall &call = host().calls[0];
    EXPECT_EQ(call.forward, forward);
    EXPECT_EQ(call.success, c.success);
    EXPECT_EQ(call.queryHandle, static_cast<cell>(snapshotId + 1));
    EXPECT_EQ(call.errorText, c.text != nullptr ? c.text : "");
    EXPECT_EQ(call.errorCode, c.code);
    // Without data the handler still gets an array, holding a single 0, while the data size says
    // 0. A script therefore has to go by the size, not by the array.
    EXPECT_EQ(call.data, c.data.empty() ? std::vector<cell>{0} : c.data);
    EXPECT_EQ(call.dataSize, static_cast<cell>(c.data.size()));
    EXPECT_EQ(CellAsFloat(call.queueTime), queueTime);
    EXPECT_TRUE(reachable) << "the natives must reach the snapshot while its handler runs";
    // The snapshot ends with the handler, the request with the pump.
    EXPECT_EQ(ScriptHandlesActiveQuery(), nullptr);
    EXPECT_EQ(g_HandleMgr.GetHandleObject(snapshotId), nullptr);
    EXPECT_EQ(host().unregistered, std::vector<int>{forward});
    EXPECT_TRUE(host().preparedArrays.empty());
  }
}

// The time handed to the handler is completion minus creation; waiting in the answer queue for the
// next pump does not add to it.
TEST_F(RequestTest, QueueTimeEndsWhenTheWorkerAnswers) {
  CQueryRequestEx *request = NewRequest(tuple_, "exec:1", 7);
  g_HostQueriesProcessor.AddToRequestQueue(request);
  AnswerNext(worker_);
  // Both times are copied now, as the request does not survive the pump.
  const double created = request->GetCreationTime();
  const double completed = request->GetCompletionTime();
  EXPECT_GE(completed, created);
  // Let the clock run on well past the answer before the handler runs.
  while (HQT_Time() < completed + 0.05) {
  }
  ProcessCompletedRequests();
  ASSERT_EQ(host().calls.size(), 1u);
  EXPECT_EQ(CellAsFloat(host().calls[0].queueTime), static_cast<float>(completed - created));
  // The loop above lets at least 0.05 s pass after the answer, so a time measured at the handler
  // call could not be below this limit.
  EXPECT_LT(CellAsFloat(host().calls[0].queueTime), 0.05f);
}

// Forward 0 means no handler: the pump prepares no array, calls nothing and releases no forward,
// yet still frees the snapshot.
TEST_F(RequestTest, RequestWithoutHandlerCallsNoHostFunction) {
  CQueryRequestEx *request = NewRequest(tuple_, "exec:1", 0);
  g_HostQueriesProcessor.AddToRequestQueue(request);
  AnswerNext(worker_);
  const unsigned int snapshotId = request->GetQueryResult()->GetHandleId();
  ProcessCompletedRequests();
  EXPECT_TRUE(host().calls.empty());
  EXPECT_TRUE(host().preparedArrays.empty()) << "an array slot only a forward call would give back";
  EXPECT_TRUE(host().unregistered.empty());
  EXPECT_EQ(g_HandleMgr.GetHandleObject(snapshotId), nullptr);
}

// A failed connection still yields a query object, so the handler has something to refer to. It
// carries the error and the request's SQL, but no result set.
TEST_F(RequestTest, ConnectErrorGivesAnEmptyFailedSnapshot) {
  std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "SELECT 2"));
  request->SetPreconnectionError(-3, "Connection to DB failed");
  CBaseDBQuery *snapshot = request->GetQueryResult();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->GetParentHandle(), nullptr);
  int code = 0;
  EXPECT_STREQ(snapshot->GetErrorText(&code), "Connection to DB failed");
  EXPECT_EQ(code, -3);
  EXPECT_STREQ(snapshot->GetQueryString(), "SELECT 2");
  EXPECT_EQ(snapshot->GetCurrentResult(), nullptr);
  EXPECT_TRUE(request->IsFailed());
  // The error text is data, never a format.
  std::unique_ptr<CQueryRequestEx> percent(NewRequest(tuple_, "SELECT 3"));
  // As a format, "%s", "%n" and "%d" would read arguments that were not passed, and "%n" would
  // even write through one. The text must come back unchanged.
  percent->SetPreconnectionError(1064, "near '%s%n%d'");
  EXPECT_STREQ(percent->GetQueryResult()->GetErrorText(nullptr), "near '%s%n%d'");
}

// The request is not queued and its handler does not run, so its destructor alone has to release
// the snapshot and the forward.
TEST_F(RequestTest, DestroyingAnUnhandledRequestReleasesSnapshotDataAndForward) {
  CQueryRequestEx *request = NewRequest(tuple_, "exec:1", 55);
  request->SetPrivateData(CopyCells({1, 2, 3}), 3);
  request->SetPreconnectionError(-1, "x");
  const unsigned int snapshotId = request->GetQueryResult()->GetHandleId();
  // Also ends the snapshot, which is why its id was read beforehand.
  delete request;
  EXPECT_EQ(g_HandleMgr.GetHandleObject(snapshotId), nullptr);
  EXPECT_EQ(host().unregistered, std::vector<int>{55});
  EXPECT_TRUE(host().calls.empty());
}

}  // namespace
}  // namespace pipetest
