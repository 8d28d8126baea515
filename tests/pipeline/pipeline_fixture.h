// Doubles of the host functions and small in-test drivers for the tests that
// link the core archive directly.
//
// Threads: the host doubles must be called on the thread that installed them
// (the test's "server thread"); a call from any other thread is recorded in
// HostDoubles::offThreadCalls, which every test checks at tear-down. The
// manual worker never runs a thread: the test plays the worker itself.
#ifndef ORB_TESTS_PIPELINE_PIPELINE_FIXTURE_H_
#define ORB_TESTS_PIPELINE_PIPELINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host/host_abi.h"
#include "driver_interface.h"
#include "processing_thread.h"
#include "query_request.h"

namespace pipetest {

// One call of a script handler, as ExecuteForward received it.
struct HandlerCall {
  int forward = 0;
  cell success = 0;
  cell queryHandle = 0;
  std::string errorText;
  cell errorCode = 0;
  std::vector<cell> data;  // the prepared array
  cell dataSize = 0;
  cell queueTime = 0;  // float bits
};

struct Alert {
  int level;
  std::string text;
};

class HostDoubles {
 public:
  static HostDoubles &Get();

  // Points g_amxx, the engine's alert slot, the plug-in globals and the dump
  // variable at the doubles, and forgets everything recorded.
  void Install();
  void SetDumpMode(const char *value);

  std::vector<HandlerCall> calls;
  std::vector<int> unregistered;  // forward ids released, in order
  std::vector<Alert> alerts;
  std::vector<std::string> offThreadCalls;
  // Runs inside the handler call, after the call was recorded.
  std::function<void(const HandlerCall &)> onHandler;
  // "amxx_logs"; empty: unset (the default is used and stored).
  std::string logsDirectory;
  std::string gameDirectory;
  size_t lastPathMaxLength = 0;
  int preparedArraysInUse = 0;
  meta_globals_t metaGlobals{};

  std::thread::id serverThread;
  std::vector<std::vector<cell>> preparedArrays;
  char dumpValue[64] = "0";
  cvar_t dumpVariable{};
  std::string localInfoStore;

  void NoteThread(const char *function);
};

// A worker that never runs: the test takes and answers its requests.
class ManualWorker : public CDriverQueriesProcessingThread {
 public:
  ManualWorker();
  int ThreadProc() override { return 0; }
  bool IsSameConnection(const DBConnectionInfo_t *) override { return false; }
  size_t QueuedCount();
};

// A tuple served by a given worker (or by none).
class FakeTuple : public CBaseDBTuple {
 public:
  FakeTuple(CBaseDBDriver *driver, CDriverQueriesProcessingThread *worker);
  const char *GetHandleType() override { return "FakeTuple"; }
  CDriverQueriesProcessingThread *GetQueriesProcessor() override { return m_pWorker; }

 private:
  CDriverQueriesProcessingThread *m_pWorker;
};

// A driver "fake" registered once for the process; its workers are manual.
class FakeDriver : public CBaseDBDriver {
 public:
  static FakeDriver &Shared();
  const char *EscapeString(const char *, unsigned int *) override { return nullptr; }
  const char *GetDriverName() override { return "fake"; }
  CBaseDBTuple *CreateTuple(const char *, const char *, const char *, const char *, void *) override {
    return nullptr;
  }
  // A new manual worker owned by the driver, and a tuple served by it.
  ManualWorker *AddManualWorker();
};

// A live driver query with one result set of `rows` one-column rows ("v0",
// "v1", ...); counts how often the copy asked it for its result set.
class FakeLiveQuery : public CBaseDBQuery {
 public:
  explicit FakeLiveQuery(unsigned int rows);
  ~FakeLiveQuery() override;
  const char *GetHandleType() override { return "FakeLiveQuery"; }
  bool HaveMoreResults() override { return false; }
  int NextResult() override { return -1; }
  CBaseDBConnection *GetBaseConnection() override { return nullptr; }
  CBaseResultSet *GetCurrentResult() override;
  const char *GetQueryString() override { return "live text"; }

  int resultRequests = 0;

 private:
  CBaseResultSet *m_pResult;
};

// Installs the doubles, resets the module state; at the end shuts the
// pipeline down as the host's unload would and checks that nothing is left.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  HostDoubles &host() { return HostDoubles::Get(); }
  // A request on `tuple` with forward id `forward` (0: none).
  CQueryRequestEx *NewRequest(CBaseDBTuple *tuple, const char *sql, int forward = 0);
  // Answers the oldest request of a manual worker as a driver would.
  CQueryRequestEx *AnswerNext(ManualWorker *worker, int code = 0, const char *text = nullptr);
  // Runs ProcessCompletedRequests until `count` handlers ran (each pump
  // yields in between), false after 20 s.
  bool PumpUntilHandled(size_t count);
  // A tuple of the linked test driver (a real worker thread per host).
  CBaseDBTuple *TestTuple(const char *host);
  // Builds and submits a request; data cells are copied as the native does.
  CQueryRequestEx *Submit(CBaseDBTuple *tuple, const char *sql, int forward, std::vector<cell> data = {});
  // A tuple and worker of the fake driver.
  ManualWorker *worker_ = nullptr;
  FakeTuple *tuple_ = nullptr;
};

float CellAsFloat(cell value);
// Objects in the handle table now.
unsigned int CountHandles();

}  // namespace pipetest

#endif  // ORB_TESTS_PIPELINE_PIPELINE_FIXTURE_H_
