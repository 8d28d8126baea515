// Script numbers must never reach an object that another thread is using.
// Worker threads keep building and destroying snapshots and driver objects
// (which take table slots, and reuse freed ones at once) while a handler
// probes every number of the table: only the tuples made by the script and
// the running handler's own snapshot may answer; everything else must read
// as a free slot. Run under ThreadSanitizer this also shows that no native
// touches a foreign object.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "natives_fixture.h"

namespace natives_test {
namespace {

class NativesStress : public NativesFixture {
 protected:
  // Past the end of a table that grew once: snapshots waiting for their
  // handlers can take more than the first 256 slots.
  static constexpr cell kProbeLimit = 1024;

  void SetUp() override {
    NativesFixture::SetUp();
    if (HasFatalFailure()) return;
    m_Source = GlobalString("x");
    m_Dest = Buffer(8);
  }

  // Probes every number with a query native and a tuple native. own is the
  // running handler's query; ownResultSets how many result sets it has.
  void ProbeAll(cell own, int ownResultSets) {
    int resultSetsSeen = 0, tuplesSeen = 0;
    for (cell n = 1; n <= kProbeLimit; ++n) {
      const bool isTuple = m_Tuples.count(n) != 0;
      const cell rows = Call("ORB_GetRowsCount", {n});
      const std::vector<std::string> queryErrors = TakeErrors();
      const cell escaped = Call("ORB_EscapeString", {n, m_Source, m_Dest, 7});
      const std::vector<std::string> tupleErrors = TakeErrors();
      if (n == own) {
        EXPECT_EQ(NoError(), queryErrors);
        EXPECT_EQ(Error("Invalid Tuple handle 'MemoryQuery'."), tupleErrors);
        EXPECT_EQ(0, escaped);
      } else if (isTuple) {
        ++tuplesSeen;
        EXPECT_EQ(Error("Invalid Query handle 'TestDBTuple'."), queryErrors) << n;
        EXPECT_EQ(NoError(), tupleErrors) << n;
        EXPECT_EQ(1, escaped) << n;
        EXPECT_EQ(0, rows);
      } else if (queryErrors == Error("Invalid Query handle 'MemoryResultSet'.")) {
        // One of the running snapshot's own result sets: reachable, but
        // neither a query nor a tuple.
        ++resultSetsSeen;
        EXPECT_EQ(Error("Invalid Tuple handle 'MemoryResultSet'."), tupleErrors) << n;
      } else {
        EXPECT_EQ(Error("Unexistent Query handle."), queryErrors) << n;
        EXPECT_EQ(Error("Unexistent Tuple handle."), tupleErrors) << n;
        EXPECT_EQ(0, rows);
        EXPECT_EQ(0, escaped);
      }
    }
    EXPECT_EQ(static_cast<int>(m_Tuples.size()), tuplesSeen);
    EXPECT_EQ(ownResultSets, resultSetsSeen);
  }

  std::set<cell> m_Tuples;
  cell m_Source = 0;
  cell m_Dest = 0;
};

TEST_F(NativesStress, HandlersReachOnlyTheirOwnSnapshotWhileWorkersBuildOthers) {
  constexpr int kBusyWorkers = 3;
  constexpr int kRequestsPerWorker = 20;

  // One tuple per worker: distinct descriptions give distinct workers.
  const cell probeTuple = MakeTuple("probe");
  m_Tuples.insert(probeTuple);
  std::vector<cell> busy;
  for (int i = 0; i < kBusyWorkers; ++i) {
    busy.push_back(MakeTuple("busy" + std::to_string(i)));
    m_Tuples.insert(busy.back());
  }
  ASSERT_EQ(NoError(), TakeErrors());

  // Handlers of the busy workers' requests probe too; the numbers they try
  // include those of every snapshot handled before (gone, or reused).
  int busyHandled = 0;
  auto busyHandler = [&](int resultSets) {
    return [&, resultSets](const HandlerCall &c) {
      EXPECT_EQ(1, c.success) << c.error;
      ProbeAll(c.query, resultSets);
      ++busyHandled;
    };
  };
  AddHandler("OnOne", busyHandler(1));
  AddHandler("OnTwo", busyHandler(2));

  // Each busy worker first stops at its start gate, then has a queue of
  // requests, and ends at its done gate.
  for (int i = 0; i < kBusyWorkers; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(1, Call("ORB_ThreadQuery", {busy[i], "OnOne", "block:start" + n + ";rows:a|1"}));
    for (int r = 0; r < kRequestsPerWorker; ++r) {
      ASSERT_EQ(1, Call("ORB_ThreadQuery",
                        {busy[i], "OnTwo", "rows:a,b|1,2|3," + std::to_string(r) + ";rows:c|" + n}));
    }
    ASSERT_EQ(1, Call("ORB_ThreadQuery", {busy[i], "OnOne", "block:done" + n + ";exec:1"}));
  }
  for (int i = 0; i < kBusyWorkers; ++i) {
    ASSERT_EQ(1, m_Control.wait_arrived(("start" + std::to_string(i)).c_str(), 1, 60000));
  }

  // The probing handler lets the workers go and probes until every one of
  // them has run its whole queue, so all of that work overlaps the probes.
  bool probed = false;
  int rounds = 0;
  AddHandler("OnProbe", [&](const HandlerCall &c) {
    ASSERT_EQ(1, c.success) << c.error;
    for (int i = 0; i < kBusyWorkers; ++i) m_Control.release(("start" + std::to_string(i)).c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      ProbeAll(c.query, 2);
      ++rounds;
      bool allDone = true;
      for (int i = 0; i < kBusyWorkers; ++i) {
        allDone = allDone && m_Control.wait_arrived(("done" + std::to_string(i)).c_str(), 1, 0) == 1;
      }
      if (allDone) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "workers did not finish";
      if (HasFailure()) break;
    }
    probed = true;
  });
  ASSERT_EQ(1, Call("ORB_ThreadQuery", {probeTuple, "OnProbe", "rows:p|1;rows:q|2"}));
  ASSERT_TRUE(PumpUntil([&] { return probed; }));
  EXPECT_GE(rounds, 1);
  EXPECT_GE(m_Control.counter("executes"), kBusyWorkers * (kRequestsPerWorker + 2) + 1);

  m_Control.open_all();
  const int total = kBusyWorkers * (kRequestsPerWorker + 2);
  ASSERT_TRUE(PumpUntil([&] { return busyHandled == total; }));
}

}  // namespace
}  // namespace natives_test
