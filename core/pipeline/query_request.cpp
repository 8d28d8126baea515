#include "query_request.h"

#include <cstdlib>
#include <memory>

#include "core/host/host_functions.h"
#include "core/host/module_state.h"
#include "core/natives/script_handles.h"
#include "core/pipeline/host_queue.h"
#include "core/snapshot/memory_query.h"
#include "processing_thread.h"
#include "xthread.h"

int g_QueryCounter = 0;

namespace {

// The worker is looked up first so that a refused request neither copies
// its text nor uses up a number.
CDriverQueriesProcessingThread *RequireProcessingThread(CBaseDBTuple *tuple) {
  CDriverQueriesProcessingThread *worker = tuple != nullptr ? tuple->GetQueriesProcessor() : nullptr;
  if (worker == nullptr) throw "CQueryRequestEx::CQueryRequestEx(): Tuple has NULL processing thread";
  return worker;
}

}  // namespace

CQueryRequestEx::CQueryRequestEx(CBaseDBTuple *tuple, const char *query, CHostQueriesQueue *queue)
    : m_pQueryResult(nullptr),
      m_iAMXXHandler(0),
      m_fCreationTime(HQT_Time()),
      m_fCompletionTime(0.0),
      m_pPrivateData(nullptr),
      m_iPrivateDataSize(0),
      m_bFailed(true),
      m_pHostQueue(queue),
      m_pProcessingThread(RequireProcessingThread(tuple)),
      m_iRequestNumber(0),
      m_bQueryDumped(false),
      m_bIsLast(false) {
  if (query != nullptr) m_QueryString = query;
  m_iRequestNumber = g_QueryCounter++;
}

CQueryRequestEx::~CQueryRequestEx() {
  delete m_pQueryResult;
  m_pQueryResult = nullptr;
  std::free(m_pPrivateData);
  m_pPrivateData = nullptr;
  if (m_iAMXXHandler != 0 && g_amxx.UnregisterSPForward != nullptr) g_amxx.UnregisterSPForward(m_iAMXXHandler);
}

void CQueryRequestEx::SetAMXXHandler(int forwardId) { m_iAMXXHandler = forwardId; }

void CQueryRequestEx::SetPrivateData(void *cells, unsigned int count) {
  if (m_pPrivateData != nullptr) throw "CQueryRequestEx::SetPrivateData(): Overrideing old private data!";
  m_pPrivateData = static_cast<int32_t *>(cells);
  m_iPrivateDataSize = cells != nullptr ? count : 0;
}

void CQueryRequestEx::PutSelfToDriverRequestQueue() { m_pProcessingThread->QueueQueryRequest(this); }

const char *CQueryRequestEx::GetQueryString() { return m_QueryString.c_str(); }

void CQueryRequestEx::SetQuery(CBaseDBQuery *query) {
  if (m_pQueryResult != nullptr) throw "CQueryRequestEx::SetQuery(): Attempt to overwrite existing query";
  m_pQueryResult = query;
}

CBaseDBQuery *CQueryRequestEx::GetQueryResult() { return m_pQueryResult; }

void CQueryRequestEx::SetPreconnectionError(int code, const char *text) {
  // Refused before the snapshot exists, so a second result does not leak it.
  if (m_pQueryResult != nullptr) throw "CQueryRequestEx::SetQuery(): Attempt to overwrite existing query";
  CMemoryQuery *snapshot = new CMemoryQuery();
  snapshot->SetQueryString(m_QueryString.c_str());
  snapshot->SetLastError(code, "%s", text != nullptr ? text : "");
  SetQuery(snapshot);
}

void CQueryRequestEx::SetFailed(bool failed) { m_bFailed = failed; }

void CQueryRequestEx::SetCompletionTime() { m_fCompletionTime = HQT_Time(); }

void CQueryRequestEx::SetIsLast(bool isLast) { m_bIsLast = isLast && g_bIsWaitingForPengingRequests.load(); }

void CQueryRequestEx::PutSelfToBaseThread() {
  if (m_pHostQueue == nullptr) throw "CDriverQueriesProcessingThread::PutSelfToBaseThread(): no base thread is set";
  m_pHostQueue->AddToAnswerQueue(this);
}

void CQueryRequestEx::ExecAMXXHandler() {
  if (m_pQueryResult == nullptr) throw "CQueryRequest: Atempt to execute AMXX Handler without actual query";

  // The snapshot dies with this call whatever the handler does.
  std::unique_ptr<CBaseDBQuery> snapshot(m_pQueryResult);
  m_pQueryResult = nullptr;

  // A request without a handler has nobody to tell; no host array slot may
  // be taken either, as only a forward call gives it back.
  if (m_iAMXXHandler == 0) return;

  const float queueTime = static_cast<float>(m_fCompletionTime - m_fCreationTime);
  const cell queueTimeCell = g_amxx.RealToCell(queueTime);

  cell noData = 0;
  const cell dataArray = m_iPrivateDataSize != 0 ? g_amxx.PrepareCellArray(m_pPrivateData, m_iPrivateDataSize)
                                                 : g_amxx.PrepareCellArray(&noData, 1);

  // Copied: natives the handler calls may record new errors on the snapshot
  // and so move the node's text.
  std::string errorText;
  int errorCode = 0;
  if (snapshot->HasError()) errorText = snapshot->GetErrorText(&errorCode);

  // The natives reach the snapshot (and its result sets) only while its own
  // handler runs.
  CHandlerQueryScope scope(snapshot.get());
  g_amxx.ExecuteForward(m_iAMXXHandler, static_cast<cell>(m_bFailed ? 0 : 1),
                        static_cast<cell>(snapshot->GetHandleId() + 1), errorText.c_str(),
                        static_cast<cell>(errorCode), dataArray, static_cast<cell>(m_iPrivateDataSize),
                        queueTimeCell);
}
