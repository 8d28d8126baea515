#include "processing_thread.h"

#include <cstring>

#include "core/snapshot/memory_query.h"

CDriverQueriesProcessingThread::CDriverQueriesProcessingThread(const DBConnectionInfo_t *info)
    : m_bStopRequest(false) {
  if (info != nullptr) {
    m_ConnectionInfo = *info;
  } else {
    std::memset(&m_ConnectionInfo, 0, sizeof(m_ConnectionInfo));
  }
}

CDriverQueriesProcessingThread::~CDriverQueriesProcessingThread() {}

void CDriverQueriesProcessingThread::QueueQueryRequest(CQueryRequestEx *request) {
  CXMutexLocker lock(&m_QueueLock);
  m_RequestQueue.push_back(request);
}

CQueryRequestEx *CDriverQueriesProcessingThread::GetNextQueryRequest(bool lock) {
  if (lock) m_QueueLock.Lock();
  CQueryRequestEx *request = nullptr;
  if (!m_RequestQueue.empty()) {
    request = m_RequestQueue.front();
    m_RequestQueue.pop_front();
  }
  if (lock) m_QueueLock.Unlock();
  return request;
}

void CDriverQueriesProcessingThread::SetQueryForRequest(CQueryRequestEx *request, CBaseDBQuery *query) {
  // Refuse before building anything, so a second result neither replaces the
  // first nor leaks the new snapshot.
  if (request->GetQueryResult() != nullptr) throw "CQueryRequestEx::SetQuery(): Attempt to overwrite existing query";
  CMemoryQuery *snapshot = new CMemoryQuery();
  // The request's text; the copy then takes the text the driver reports for
  // its query, which is the same text for the drivers we have.
  snapshot->SetQueryString(request->GetQueryString());
  // Attached before the copy: the request owns the snapshot even if the copy
  // throws half-way.
  request->SetQuery(snapshot);
  if (snapshot->CopyFrom(query)) {
    request->SetFailed(false);
  } else if (!snapshot->HasError()) {
    snapshot->SetLastError(ORB_ERROR_FAILURE, "Internal Error");
  }
}

void CDriverQueriesProcessingThread::FlushPendingQueries(int code, const char *text) {
  // Held across the whole flush; PutSelfToBaseThread takes the answer lock
  // inside it (queue lock before answer lock).
  CXMutexLocker lock(&m_QueueLock);
  while (CQueryRequestEx *request = GetNextQueryRequest(false)) {
    request->SetPreconnectionError(code, text);
    request->PutSelfToBaseThread();
  }
}

void CDriverQueriesProcessingThread::SetStopRequest() { m_bStopRequest = true; }
