// CHostQueriesQueue: the meeting point between the server thread and the
// workers. It keeps the queue of answered requests and the count of requests
// in flight; requests waiting for execution live in their worker's queue.
//
// Threads: any number of workers call AddToAnswerQueue at once; the server
// thread calls the rest. m_AnswerLock guards m_AnswerQueue and
// m_iPendingRequests and is held only for a few constant-time steps. Lock
// order: a worker's m_QueueLock before m_AnswerLock; AddToRequestQueue
// releases m_AnswerLock before it takes the worker's lock.
#ifndef ORB_CORE_PIPELINE_HOST_QUEUE_H_
#define ORB_CORE_PIPELINE_HOST_QUEUE_H_

#include <deque>

#include "orb_export.h"
#include "query_request.h"
#include "xthread.h"

class ORB_HIDDEN CHostQueriesQueue {
 public:
  CHostQueriesQueue();
  // Requests still in the queue are not destroyed.
  ~CHostQueriesQueue();

  // Server thread: counts the request, dumps it ("Queued"), appends it to
  // its worker's queue.
  void AddToRequestQueue(CQueryRequestEx *request);
  // Worker: stamps, appends and uncounts an answered request. Throws
  // "CHostQueriesQueue::AddToAnswerQueue(): Trying to add query request with
  // empty result to answer queue" when it has no result.
  void AddToAnswerQueue(CQueryRequestEx *request);
  // Server thread: oldest answered request, or null.
  CQueryRequestEx *GetCompletedRequest();
  // True while any request is counted or any answered request waits.
  bool HasPendingRequests();

 private:
  std::deque<CQueryRequestEx *> m_AnswerQueue;  // guarded by m_AnswerLock
  CXMutex m_AnswerLock;
  int m_iPendingRequests;  // guarded by m_AnswerLock
};

ORB_HIDDEN extern CHostQueriesQueue g_HostQueriesProcessor;

#endif  // ORB_CORE_PIPELINE_HOST_QUEUE_H_
