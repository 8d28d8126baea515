#include "core/pipeline/host_queue.h"

#include "core/host/module_state.h"
#include "core/pipeline/dump_log.h"

CHostQueriesQueue g_HostQueriesProcessor;

CHostQueriesQueue::CHostQueriesQueue() : m_iPendingRequests(0) {}

CHostQueriesQueue::~CHostQueriesQueue() {}

void CHostQueriesQueue::AddToRequestQueue(CQueryRequestEx *request) {
  {
    // Counted before the worker can see it: its answer can never take the
    // count below zero, and a wait starting now sees the request.
    CXMutexLocker lock(&m_AnswerLock);
    ++m_iPendingRequests;
  }
  // Written before the hand-over, so the worker never touches the request
  // while its record is being written.
  if (IsQueryDumpNeeded()) request->DoDump("Queued");
  request->PutSelfToDriverRequestQueue();
}

void CHostQueriesQueue::AddToAnswerQueue(CQueryRequestEx *request) {
  if (request->GetQueryResult() == nullptr) {
    throw "CHostQueriesQueue::AddToAnswerQueue(): Trying to add query request with empty result to answer queue";
  }
  CXMutexLocker lock(&m_AnswerLock);
  // Stamped inside the section that publishes the request, so the server
  // thread always sees the stamps.
  request->SetCompletionTime();
  m_AnswerQueue.push_back(request);
  const int before = m_iPendingRequests--;
  request->SetIsLast(before == 1);
}

CQueryRequestEx *CHostQueriesQueue::GetCompletedRequest() {
  CXMutexLocker lock(&m_AnswerLock);
  if (m_AnswerQueue.empty()) return nullptr;
  CQueryRequestEx *request = m_AnswerQueue.front();
  m_AnswerQueue.pop_front();
  return request;
}

bool CHostQueriesQueue::HasPendingRequests() {
  CXMutexLocker lock(&m_AnswerLock);
  return m_iPendingRequests != 0 || !m_AnswerQueue.empty();
}
