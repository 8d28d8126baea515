/*
 * Stands in for the game host, a database driver and its worker, so the tests can drive the
 * request pipeline on one thread. HostDoubles::Install must run first: it sets g_pDoubles, which
 * the free host functions dereference without a check, and fills the host tables with them. A
 * request then goes from Submit or NewRequest to a worker's queue, is answered by AnswerNext or a
 * real worker, and reaches DoubleExecuteForward when the pump runs. What the host functions
 * receive is recorded in the shared HostDoubles object, where the tests read it. TearDown performs
 * the host's unload and checks that no request, worker or handle remains.
 */
#include "pipeline_fixture.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/host/frame_pump.h"
#include "core/host/host_functions.h"
#include "core/host/module_state.h"
#include "core/natives/script_handles.h"
#include "core/pipeline/host_queue.h"
#include "drivers_list.h"
#include "handles.h"
#include "test_driver.h"

namespace pipetest {

namespace {

// Null until the first Install; points at the object whose Install ran last.
HostDoubles *g_pDoubles = nullptr;

// Reads the variable arguments in the order the request passes them: success, query handle, error
// text, error code, array slot, data size, queue time. A changed order or type in that call must
// be changed here too, since the compiler cannot check it.
cell DoubleExecuteForward(int id, ...) {
  HostDoubles &h = *g_pDoubles;
  h.NoteThread("ExecuteForward");
  HandlerCall call;
  call.forward = id;
  va_list ap;
  va_start(ap, id);
  call.success = va_arg(ap, cell);
  call.queryHandle = va_arg(ap, cell);
  const char *text = va_arg(ap, const char *);
  // Copied into a std::string, so the record stays readable after the caller's text is gone.
  call.errorText = text != nullptr ? text : "";
  call.errorCode = va_arg(ap, cell);
  const cell array = va_arg(ap, cell);
  call.dataSize = va_arg(ap, cell);
  call.queueTime = va_arg(ap, cell);
  va_end(ap);
  // The slot is an index returned by DoublePrepareCellArray. It must be resolved before the clear
  // below; a slot out of range leaves data empty.
  if (array >= 0 && static_cast<size_t>(array) < h.preparedArrays.size()) call.data = h.preparedArrays[array];
  // The host clears its array slots after every forward call.
  h.preparedArrays.clear();
  h.calls.push_back(call);
  // The call is already in the list here, so a hook that looks at calls.size() counts its own
  // call.
  if (h.onHandler) h.onHandler(h.calls.back());
  return 0;
}

// Copies the cells, so the caller may free its block at once. The result is the index in
// preparedArrays: the first array after a forward call gets 0, the next one 1.
cell DoublePrepareCellArray(cell *ptr, unsigned int size) {
  HostDoubles &h = *g_pDoubles;
  h.NoteThread("PrepareCellArray");
  h.preparedArrays.emplace_back(ptr, ptr + size);
  return static_cast<cell>(h.preparedArrays.size() - 1);
}

// Moves the bits and does not convert the value: 1.0 becomes 1065353216 (0x3F800000), not 1.
// CellAsFloat reverses it.
cell DoubleRealToCell(REAL value) {
  cell bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

void DoubleUnregisterSPForward(int id) {
  g_pDoubles->NoteThread("UnregisterSPForward");
  g_pDoubles->unregistered.push_back(id);
}

const char *DoubleGetLocalInfo(const char *key, const char *def) {
  HostDoubles &h = *g_pDoubles;
  h.NoteThread("GetLocalInfo");
  // Other keys act as unset and give back the caller's default pointer itself.
  if (std::strcmp(key, "amxx_logs") != 0) return def;
  // The first default sticks: a later call with another default still gets the stored one, until
  // Install empties logsDirectory.
  if (h.logsDirectory.empty()) h.logsDirectory = def;
  // The returned pointer refers to this separate copy, so a test may change logsDirectory without
  // disturbing a pointer already handed out. The next lookup of this key overwrites it.
  h.localInfoStore = h.logsDirectory;
  return h.localInfoStore.c_str();
}

char *DoubleBuildPathnameR(char *buffer, size_t maxlen, const char *format, ...) {
  HostDoubles &h = *g_pDoubles;
  h.NoteThread("BuildPathnameR");
  // Kept so that a test can check which buffer size the caller announced.
  h.lastPathMaxLength = maxlen;
  char formatted[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(formatted, sizeof(formatted), format, ap);
  va_end(ap);
  // Joins both parts with one slash and cuts the result to maxlen, terminator included:
  // "logs/a.log" becomes "/nonexistent-game-dir/logs/a.log" with the directory set by Install.
  std::snprintf(buffer, maxlen, "%s/%s", h.gameDirectory.c_str(), formatted);
  return buffer;
}

void DoubleAlertMessage(int level, const char *format, ...) {
  HostDoubles &h = *g_pDoubles;
  h.NoteThread("AlertMessage");
  char text[4096];
  va_list ap;
  va_start(ap, format);
  // Formatted at once, because the arguments are valid only during this call; text beyond 4095
  // characters is cut.
  std::vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  h.alerts.push_back({level, text});
}

// A result set of n one-column rows for FakeLiveQuery.
class FakeRow : public CBaseQueryRow {
 public:
  std::string value;
  unsigned int GetColumnsCount() override { return 1; }
  bool GetRawData(unsigned int, void *, unsigned int *) override { return false; }
  // The one reader here that delivers data; the typed and raw-copy readers return false. The
  // pointer leads into value and holds until the result set moves to another row. The length
  // leaves out the terminator, so "v0" gives 2.
  bool GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) override {
    if (column != 0) return false;
    length = static_cast<unsigned int>(value.size());
    data = const_cast<char *>(value.c_str());
    return true;
  }
  bool GetColumnNameById(unsigned int column, const char *&name) override {
    name = "v";
    return column == 0;
  }
  bool GetColumnIdByName(const char *, unsigned int &) override { return false; }
  bool ReadString(unsigned int, const char *&) override { return false; }
  bool ReadFloat(unsigned int, float &) override { return false; }
  bool ReadDouble(unsigned int, double &) override { return false; }
  bool ReadUnsignedInt(unsigned int, uint32_t &) override { return false; }
  bool ReadSignedInt(unsigned int, int32_t &) override { return false; }
  bool IsNull(unsigned int, bool &) override { return false; }
};

class FakeResultSet : public CBaseResultSet {
 public:
  // The first row is current from the start, without a call to NextRow. With 0 rows the text "v0"
  // is still prepared, but GetCurrentRow refuses to give it out.
  FakeResultSet(CBaseDBQuery *query, unsigned int rows) : CBaseResultSet(query), m_iRows(rows), m_pQuery(query) {
    Point();
  }
  const char *GetHandleType() override { return "FakeResultSet"; }
  int NextRow() override {
    // Stays on the last row when there is no next one. With 3 rows the index goes 0, 1, 2; the
    // next call sees 2 + 1 >= 3 and returns -1.
    if (m_iCurrent + 1 >= m_iRows) return -1;
    ++m_iCurrent;
    Point();
    return 0;
  }
  bool HaveMoreRows() override { return m_iCurrent + 1 < m_iRows; }
  uint32_t GetRowCount() override { return m_iRows; }
  uint32_t GetAffectedRowsCount() override { return 7; }
  uint32_t GetLastInsertId() override { return 9; }
  bool SetRowReadPos(unsigned int) override { return false; }
  CBaseQueryRow *GetCurrentRow() override {
    // Can hold only for an empty set, since NextRow does not move past the last row.
    if (m_iCurrent >= m_iRows) {
      SetLastError(-1, "no row");
      return nullptr;
    }
    return &m_Row;
  }
  CBaseDBConnection *GetBaseConnection() override { return nullptr; }
  CBaseDBQuery *GetBaseQuery() override { return m_pQuery; }

 private:
  void Point() { m_Row.value = "v" + std::to_string(m_iCurrent); }
  unsigned int m_iRows;
  unsigned int m_iCurrent = 0;
  CBaseDBQuery *m_pQuery;
  FakeRow m_Row;
};

}  // namespace

float CellAsFloat(cell value) {
  float f;
  std::memcpy(&f, &value, sizeof(f));
  return f;
}

// Walks the slots and counts the occupied ones, because a slot whose object was freed still exists
// and yields null.
unsigned int CountHandles() {
  unsigned int n = 0;
  for (unsigned int i = 0; i < g_HandleMgr.GetSlotCount(); ++i) {
    if (g_HandleMgr.GetHandleObject(i) != nullptr) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------

HostDoubles &HostDoubles::Get() {
  static HostDoubles doubles;
  return doubles;
}

// Compares with the thread that ran Install. A foreign call is only recorded here; the failure is
// reported in PipelineTest::TearDown.
void HostDoubles::NoteThread(const char *function) {
  if (std::this_thread::get_id() != serverThread) offThreadCalls.push_back(function);
}

// The object lives for the whole process, so records of the previous test have to be cleared here.
// Must run on the thread that will pump the answers, as that thread becomes serverThread.
void HostDoubles::Install() {
  g_pDoubles = this;
  serverThread = std::this_thread::get_id();
  calls.clear();
  unregistered.clear();
  alerts.clear();
  offThreadCalls.clear();
  onHandler = nullptr;
  logsDirectory.clear();
  gameDirectory = "/nonexistent-game-dir";
  lastPathMaxLength = 0;
  preparedArrays.clear();

  // Entries not assigned below stay null, so no pointer of an earlier setup survives.
  std::memset(&g_amxx, 0, sizeof(g_amxx));
  g_amxx.ExecuteForward = DoubleExecuteForward;
  g_amxx.PrepareCellArray = DoublePrepareCellArray;
  g_amxx.RealToCell = DoubleRealToCell;
  g_amxx.UnregisterSPForward = DoubleUnregisterSPForward;
  g_amxx.GetLocalInfo = DoubleGetLocalInfo;
  g_amxx.BuildPathnameR = DoubleBuildPathnameR;

  std::memset(&g_engfuncs, 0, sizeof(g_engfuncs));
  g_engfuncs.slots[ENGINE_SLOT_ALERT_MESSAGE] = reinterpret_cast<ENGINE_GENERIC_FN>(&DoubleAlertMessage);

  metaGlobals = meta_globals_t{};
  gpMetaGlobals = &metaGlobals;

  static char name[] = "orb_dumpqueries";
  dumpVariable.name = name;
  dumpVariable.flags = FCVAR_EXTDLL;
  SetDumpMode("0");
  pcv_orb_dumpqueries = &dumpVariable;
}

void HostDoubles::SetDumpMode(const char *value) {
  // The value is copied into the object's own buffer, so the caller's string may be temporary. At
  // most 63 characters are kept.
  std::snprintf(dumpValue, sizeof(dumpValue), "%s", value);
  dumpVariable.string = dumpValue;
}

// ---------------------------------------------------------------------------

ManualWorker::ManualWorker() : CDriverQueriesProcessingThread(nullptr) {}

// Takes the queue's lock like any other user of the queue, so the count is consistent even if
// another thread adds a request.
size_t ManualWorker::QueuedCount() {
  m_QueueLock.Lock();
  const size_t n = m_RequestQueue.size();
  m_QueueLock.Unlock();
  return n;
}

FakeTuple::FakeTuple(CBaseDBDriver *driver, CDriverQueriesProcessingThread *worker)
    : CBaseDBTuple(driver, "", "", "", ""), m_pWorker(worker) {}

FakeDriver &FakeDriver::Shared() {
  // Created once and not deleted, so the pointer held by the registry stays valid, and the base
  // destructor, which throws while workers exist, does not run at exit.
  static FakeDriver *driver = [] {
    FakeDriver *d = new FakeDriver();
    GetORBDriversList()->RegisterDriver(d);
    return d;
  }();
  return *driver;
}

ManualWorker *FakeDriver::AddManualWorker() {
  ManualWorker *worker = new ManualWorker();
  // AddQueriesProcessor is called with this mutex held. The driver owns the worker afterwards and
  // deletes it when its workers are stopped, so the test must not delete it.
  m_ProcessorsMutex.Lock();
  AddQueriesProcessor(worker);
  m_ProcessorsMutex.Unlock();
  return worker;
}

FakeLiveQuery::FakeLiveQuery(unsigned int rows) : CBaseDBQuery(nullptr), m_pResult(new FakeResultSet(this, rows)) {}

FakeLiveQuery::~FakeLiveQuery() {}

CBaseResultSet *FakeLiveQuery::GetCurrentResult() {
  // Counted so that a test can prove a refused copy did not touch the driver's query.
  ++resultRequests;
  return m_pResult;
}

// ---------------------------------------------------------------------------

void PipelineTest::SetUp() {
  // Comes first, so that whatever the following steps call in the host already reaches the
  // doubles.
  host().Install();
  g_bIsWaitingForPengingRequests = false;
  g_PrevQueriesProcessTime = 0.0;
  TestDriverControl::Linked().reset();
  // A fatal failure here ends SetUp and skips the test body, but TearDown still runs, with worker_
  // and tuple_ still null.
  ASSERT_FALSE(g_HostQueriesProcessor.HasPendingRequests()) << "a previous test left requests behind";
  // A new worker for each test, because the unload in TearDown deleted the previous one.
  worker_ = FakeDriver::Shared().AddManualWorker();
  tuple_ = new FakeTuple(&FakeDriver::Shared(), worker_);
}

void PipelineTest::TearDown() {
  // The hook usually captures locals of the test body by reference; they are gone by now, so it
  // must not run during the unload.
  host().onHandler = nullptr;
  g_bIsWaitingForPengingRequests = false;
  // A test that failed half-way may have left a worker at a gate.
  TestDriverControl::Linked().open_all();
  // What the host's unload does: every worker stopped and joined, what they
  // answered discarded, every handle freed.
  OnPluginsUnloaded();
  EXPECT_FALSE(g_HostQueriesProcessor.HasPendingRequests());
  EXPECT_EQ(FakeDriver::Shared().GetQueriesProcessorsCount(), 0u);
  for (unsigned int i = 0; i < g_HandleMgr.GetSlotCount(); ++i) {
    EXPECT_EQ(g_HandleMgr.GetHandleObject(i), nullptr) << "handle " << i << " left after the unload";
  }
  // The streamed text is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(host().offThreadCalls.empty()) << "host function called off the server thread: "
                                             << host().offThreadCalls.front();
}

// Builds the request without queueing it, so the caller owns it until AddToRequestQueue takes it.
// Throws a message if the tuple has no worker.
CQueryRequestEx *PipelineTest::NewRequest(CBaseDBTuple *tuple, const char *sql, int forward) {
  CQueryRequestEx *request = new CQueryRequestEx(tuple, sql, &g_HostQueriesProcessor);
  request->SetAMXXHandler(forward);
  return request;
}

CBaseDBTuple *PipelineTest::TestTuple(const char *host) {
  return SharedTestDriver().CreateTuple(host, "user", "db", "password", nullptr);
}

CQueryRequestEx *PipelineTest::Submit(CBaseDBTuple *tuple, const char *sql, int forward, std::vector<cell> data) {
  CQueryRequestEx *request = NewRequest(tuple, sql, forward);
  if (!data.empty()) {
    // Allocated with malloc, and owned by the request once SetPrivateData has accepted it. Without
    // data the call is left out and the request keeps a size of 0.
    cell *block = static_cast<cell *>(std::malloc(data.size() * sizeof(cell)));
    std::copy(data.begin(), data.end(), block);
    request->SetPrivateData(block, static_cast<unsigned int>(data.size()));
  }
  g_HostQueriesProcessor.AddToRequestQueue(request);
  // The pump deletes the request after handling it, so the pointer must not be used after that.
  return request;
}

// Plays the driver's side: takes the oldest request, gives it a result and passes it to the answer
// queue. Returns null if nothing was queued.
CQueryRequestEx *PipelineTest::AnswerNext(ManualWorker *worker, int code, const char *text) {
  CQueryRequestEx *request = worker->GetNextQueryRequest(true);
  if (request == nullptr) return nullptr;
  if (code == 0) {
    // May live on the stack, because SetQueryForRequest copies it into a snapshot held by the
    // request.
    FakeLiveQuery live(1);
    worker->SetQueryForRequest(request, &live);
  } else {
    request->SetPreconnectionError(code, text);
  }
  // Must follow the result, as the answer queue refuses a request without one. The returned
  // pointer is good until the next pump.
  request->PutSelfToBaseThread();
  return request;
}

// Counts all handler calls recorded since the list was last cleared, not just those made during
// this wait. A request with forward 0 records no call, so waiting for one would run into the time
// limit. One pump can handle several answers, so more than count may have run on return.
bool PipelineTest::PumpUntilHandled(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (host().calls.size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ProcessCompletedRequests();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace pipetest
