// CDriverQueriesProcessingThread: base of every driver's worker thread. One
// worker per distinct set of connection parameters of a driver; it owns one
// database connection and serves, in order, the requests of every tuple that
// uses those parameters.
//
// Threads: the server thread appends requests, sets the stop flag, joins and
// destroys; the worker's own thread takes requests, builds snapshots and
// answers. m_QueueLock guards m_RequestQueue. Lock order: m_QueueLock before
// the answer lock of the host queue and before the handle table's lock.
// m_bStopRequest is atomic (written by the server thread, read by the worker).
//
// Worker loop contract (each driver's ThreadProc): while no stop request,
// take requests with GetNextQueryRequest(true) until null; answer every one
// exactly once with PutSelfToBaseThread (after SetQueryForRequest or
// SetPreconnectionError); when the connection cannot be opened, answer the
// current request and FlushPendingQueries the rest; then pause briefly.
#ifndef ORB_INCLUDE_PROCESSING_THREAD_H_
#define ORB_INCLUDE_PROCESSING_THREAD_H_

#include <atomic>
#include <deque>

#include "driver_interface.h"
#include "orb_export.h"
#include "query_request.h"
#include "xthread.h"

class ORB_EXPORT CDriverQueriesProcessingThread : public CXThread {
 public:
  explicit CDriverQueriesProcessingThread(const DBConnectionInfo_t *info);
  // Server thread, after the worker was stopped and joined with an empty
  // queue; requests still queued are neither answered nor destroyed.
  virtual ~CDriverQueriesProcessingThread();

  // True when this worker serves the connection described by info.
  virtual bool IsSameConnection(const DBConnectionInfo_t *info) = 0;

  // Server thread: appends under m_QueueLock.
  void QueueQueryRequest(CQueryRequestEx *request);
  // Worker: oldest request or null, never waits; takes m_QueueLock only when
  // lock is true.
  CQueryRequestEx *GetNextQueryRequest(bool lock);
  // Worker: attaches a memory snapshot of the live query to the request.
  // Neither answers the request nor destroys the live query.
  void SetQueryForRequest(CQueryRequestEx *request, CBaseDBQuery *query);
  // Worker: answers every queued request with the same error, in order.
  void FlushPendingQueries(int code, const char *text);
  // Server thread: asks the loop to end; neither wakes nor waits.
  void SetStopRequest();

 protected:
  friend class CQueryRequestEx;

  std::deque<CQueryRequestEx *> m_RequestQueue;  // guarded by m_QueueLock; not owned
  CXMutex m_QueueLock;
  std::atomic<bool> m_bStopRequest;
  DBConnectionInfo_t m_ConnectionInfo;
};

#endif  // ORB_INCLUDE_PROCESSING_THREAD_H_
