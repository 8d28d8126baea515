// The frame pump, the unload wait and the shutdown sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/host/frame_pump.h"
#include "core/host/module_state.h"
#include "core/natives/script_handles.h"
#include "core/pipeline/host_queue.h"
#include "drivers_list.h"
#include "log_text.h"
#include "handles.h"
#include "pipeline_fixture.h"
#include "test_driver.h"
#include "xthread.h"

namespace pipetest {
namespace {

using FramePumpTest = PipelineTest;
using WaitTest = PipelineTest;
using ShutdownTest = PipelineTest;

const char kWarning[] = "[ORB]: WARNING: Waiting for pending requests for over 2.5 seconds\n";

// The seconds of a done message at console level, or -1.
double DoneSeconds(const Alert &alert) {
  // A right text at the wrong level also gives -1, so one check of the result covers both.
  return alert.level == at_console ? pipetest::DoneSeconds(alert.text) : -1.0;
}

// The result must be set whether or not a pump is due, so both a frame just after a pump and one a
// second later are tried.
TEST_F(FramePumpTest, EveryFrameReportsIgnoredFirst) {
  for (double sincePump : {0.0, 1.0}) {
    // Moving the last pump time into the past stands in for waiting.
    g_PrevQueriesProcessTime = HQT_Time() - sincePump;
    host().metaGlobals.mres = MRES_UNSET;
    StartFrame();
    EXPECT_EQ(host().metaGlobals.mres, MRES_IGNORED) << "frame " << sincePump << " s after the last pump";
  }
}

TEST_F(FramePumpTest, PumpsWhenATenthOfASecondPassedAndThenHandlesEverything) {
  struct Case {
    double sincePump;
    bool pumps;
  };
  // 0.1001 lies just above the limit so that rounding in the subtraction cannot push it below;
  // 0.05 leaves room for a slow machine.
  const Case cases[] = {{0.0, false}, {0.05, false}, {0.1001, true}, {30.0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sincePump);
    host().calls.clear();
    // Three answers are ready before a single frame, so three calls show that one pump empties the
    // whole queue.
    for (int i = 0; i < 3; ++i) g_HostQueriesProcessor.AddToRequestQueue(NewRequest(tuple_, "x", 1 + i));
    for (int i = 0; i < 3; ++i) AnswerNext(worker_);
    const double last = HQT_Time() - c.sincePump;
    g_PrevQueriesProcessTime = last;
    StartFrame();
    EXPECT_EQ(host().calls.size(), c.pumps ? 3u : 0u);
    if (c.pumps) {
      EXPECT_GT(g_PrevQueriesProcessTime, last) << "the pump keeps its own reading";
    } else {
      EXPECT_EQ(g_PrevQueriesProcessTime, last);
    }
    // In the cases that do not pump, the answers are still queued; handling them here keeps them
    // out of the next case.
    ProcessCompletedRequests();
  }
}

TEST_F(FramePumpTest, FirstFrameAfterScriptsLoadedPumps) {
  // The scripts-loaded call sets the last pump time to 0, so a frame pumps only once the clock has
  // passed 0.1. Early in the process it may not have.
  while (HQT_Time() < 0.1) {
  }
  // Set to now, so that without the reset the frame below would not pump.
  g_PrevQueriesProcessTime = HQT_Time();
  OnPluginsLoaded();
  EXPECT_EQ(g_PrevQueriesProcessTime, 0.0);
  g_HostQueriesProcessor.AddToRequestQueue(NewRequest(tuple_, "x", 1));
  AnswerNext(worker_);
  StartFrame();
  EXPECT_EQ(host().calls.size(), 1u);
}

TEST_F(FramePumpTest, OnePumpAlsoHandlesWhatIsAnsweredWhileItRuns) {
  g_HostQueriesProcessor.AddToRequestQueue(NewRequest(tuple_, "first", 1));
  g_HostQueriesProcessor.AddToRequestQueue(NewRequest(tuple_, "second", 2));
  AnswerNext(worker_);
  // The worker answers the second request while the first handler runs.
  host().onHandler = [&](const HandlerCall &call) {
    // Only the first handler answers, because after the second request the worker has nothing left
    // in its queue.
    if (call.forward == 1) AnswerNext(worker_);
  };
  g_PrevQueriesProcessTime = HQT_Time() - 1.0;
  StartFrame();
  ASSERT_EQ(host().calls.size(), 2u);
  EXPECT_EQ(host().calls[0].forward, 1);
  EXPECT_EQ(host().calls[1].forward, 2);
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
}

TEST_F(WaitTest, NothingPendingPrintsTheDoneMessageAtOnce) {
  WaitForPendingRequests();
  ASSERT_EQ(host().alerts.size(), 1u);
  const double seconds = DoneSeconds(host().alerts[0]);
  EXPECT_GE(seconds, 0.0) << host().alerts[0].text;
  EXPECT_LT(seconds, 0.05) << "a wait with nothing pending must not sleep";
  EXPECT_FALSE(g_bIsWaitingForPengingRequests);
}

// One request is answered at once and the other after a delay, so the wait has to go round again.
// Each handler notes the flag as it runs, and the flag must be clear afterwards.
TEST_F(WaitTest, HandlesAnswersAsTheyArriveWithTheWaitingFlagSet) {
  CBaseDBTuple *tuple = TestTuple("wait-flag");
  Submit(tuple, "rows:a|1", 1);
  Submit(tuple, "delay:20;exec:1", 2);
  std::vector<bool> flags;
  host().onHandler = [&](const HandlerCall &) { flags.push_back(g_bIsWaitingForPengingRequests); };
  WaitForPendingRequests();
  EXPECT_EQ(flags, (std::vector<bool>{true, true}));
  EXPECT_FALSE(g_bIsWaitingForPengingRequests);
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
  ASSERT_EQ(host().alerts.size(), 1u);
  EXPECT_GE(DoneSeconds(host().alerts[0]), 0.0);
}

// Really waits about four seconds: the server answers that late.
TEST_F(WaitTest, LongWaitWarnsExactlyOnceThenReportsItsLength) {
  // 4000 ms is well past the 2.5 second limit, so a warning repeated on every round would show up
  // as extra alerts.
  Submit(TestTuple("slow"), "delay:4000;exec:1", 1);
  const double start = HQT_Time();
  WaitForPendingRequests();
  const double elapsed = HQT_Time() - start;
  EXPECT_EQ(host().calls.size(), 1u);
  ASSERT_EQ(host().alerts.size(), 2u);
  EXPECT_EQ(host().alerts[0].level, at_logged);
  EXPECT_EQ(host().alerts[0].text, kWarning);
  const double seconds = DoneSeconds(host().alerts[1]);
  EXPECT_GE(seconds, 4.0) << host().alerts[1].text;
  // The test's two clock readings enclose the wait, so the length it reports cannot be larger.
  EXPECT_LE(seconds, elapsed);
}

TEST_F(WaitTest, HandlerSubmittingDuringTheWaitProlongsIt) {
  CBaseDBTuple *tuple = TestTuple("prolong");
  Submit(tuple, "exec:1", 1);
  host().onHandler = [&](const HandlerCall &call) {
    // Request 1 submits 2 and 2 submits 3, which submits nothing, so the wait ends after three
    // calls.
    if (call.forward < 3) Submit(tuple, "delay:10;exec:2", call.forward + 1);
  };
  WaitForPendingRequests();
  ASSERT_EQ(host().calls.size(), 3u);
  EXPECT_EQ(host().calls[2].forward, 3);
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
  EXPECT_EQ(host().alerts.size(), 1u);
}

// Between the wait and the unload a script may still submit. Such requests
// must not reach a handler (the script is gone) and their snapshots must be
// freed exactly once.
TEST_F(ShutdownTest, RequestsAfterTheWaitAreDiscardedWithoutTheirHandlers) {
  // Nothing is pending yet, so this wait ends at once with its done message, and everything
  // submitted below comes too late for it.
  OnPluginsUnloading();
  ASSERT_EQ(host().alerts.size(), 1u);

  // One answered (in the answer queue), one still queued at its worker.
  CQueryRequestEx *answered = Submit(tuple_, "a", 11, {1, 2});
  AnswerNext(worker_);
  Submit(tuple_, "b", 12, {3});
  // Read now, because the shutdown frees the request along with its snapshot.
  const unsigned int snapshotId = answered->GetQueryResult()->GetHandleId();
  // And one on a real worker that is busy when the stop comes.
  CBaseDBTuple *tuple = TestTuple("late");
  Submit(tuple, "block:late;exec:1", 13);
  Submit(tuple, "exec:2", 14);
  ASSERT_TRUE(TestDriverControl::Linked().wait_arrived("late", 1, 20000));
  // The gate has to be open before the shutdown stops the worker. Whether request 13 finishes or
  // is cut short, its handler must not run and its registration must be released.
  TestDriverControl::Linked().release("late", 1);

  OnPluginsUnloaded();
  EXPECT_TRUE(host().calls.empty());
  std::vector<int> released = host().unregistered;
  // Requests from different workers are released in no fixed order, so the numbers are sorted
  // before comparing.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<int>{11, 12, 13, 14}));
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
  EXPECT_EQ(g_HandleMgr.GetHandleObject(snapshotId), nullptr);
  EXPECT_EQ(CountHandles(), 0u);
  EXPECT_EQ(SharedTestDriver().GetQueriesProcessorsCount(), 0u);
}

// A worker that ends by itself with requests still queued (they arrived
// after its last look at the queue) gives them to the shutdown as answers.
TEST_F(ShutdownTest, RequestsLeftInAStoppedWorkerAreAnsweredNotLost) {
  CQueryRequestEx *r1 = Submit(tuple_, "a", 0);
  CQueryRequestEx *r2 = Submit(tuple_, "b", 0);
  FakeDriver::Shared().StopAllQueryProcessors();
  worker_ = nullptr;
  EXPECT_TRUE(g_HostQueriesProcessor.HasPendingRequests());
  // Both come back in the order they were submitted, marked as failed and with an error in their
  // result. Taking one passes ownership to the test.
  for (CQueryRequestEx *expected : {r1, r2}) {
    std::unique_ptr<CQueryRequestEx> r(g_HostQueriesProcessor.GetCompletedRequest());
    ASSERT_EQ(r.get(), expected);
    EXPECT_TRUE(r->IsFailed());
    EXPECT_TRUE(r->GetQueryResult()->HasError());
  }
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests()) << "the count must return to zero";
}

TEST_F(ShutdownTest, DetachAfterTheUnloadFindsNothingLeft) {
  Submit(TestTuple("detach"), "rows:a|1", 1);
  ASSERT_TRUE(PumpUntilHandled(1));
  OnPluginsUnloading();
  OnPluginsUnloaded();
  EXPECT_EQ(SharedTestDriver().GetQueriesProcessorsCount(), 0u);
  EXPECT_EQ(CountHandles(), 0u);
  // Leaves only what the detach itself does. The calls are not cleared, so the count of 1 below
  // shows that no handler ran again.
  host().alerts.clear();
  host().unregistered.clear();

  OnAmxxDetach();
  ASSERT_EQ(host().alerts.size(), 1u);
  EXPECT_GE(DoneSeconds(host().alerts[0]), 0.0);
  EXPECT_EQ(host().calls.size(), 1u);
  EXPECT_TRUE(host().unregistered.empty());
}

// No unload comes first here, so the detach alone has to run the handler, stop the workers and
// free the handles.
TEST_F(ShutdownTest, DetachWaitsThenStopsAndFrees) {
  Submit(TestTuple("detach-direct"), "delay:20;exec:1", 1);
  OnAmxxDetach();
  EXPECT_EQ(host().calls.size(), 1u) << "the wait of the detach runs the handler";
  EXPECT_EQ(SharedTestDriver().GetQueriesProcessorsCount(), 0u);
  EXPECT_EQ(CountHandles(), 0u);
}

TEST_F(ShutdownTest, UnloadForgetsTheScriptsTuplesBeforeFreeingThem) {
  ScriptHandlesAddTuple(tuple_);
  const unsigned int id = tuple_->GetHandleId();
  ASSERT_EQ(ScriptHandlesLookup(id), tuple_);
  OnPluginsUnloaded();
  // A new object in the same slot is not a tuple any script was given.
  worker_ = FakeDriver::Shared().AddManualWorker();
  tuple_ = new FakeTuple(&FakeDriver::Shared(), worker_);
  // The test means something only if the new tuple has taken over the old id, so this is asserted
  // first.
  ASSERT_EQ(tuple_->GetHandleId(), id);
  // Finding the new tuple here would mean the old registration had survived the unload.
  EXPECT_EQ(ScriptHandlesLookup(id), nullptr);
}

}  // namespace
}  // namespace pipetest
