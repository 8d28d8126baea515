// CQueryRequestEx: one threaded query on its way from a script to the
// script's handler.
//
// Threads: a request is used by one thread at a time, handed over through
// locked queues: the server thread until PutSelfToDriverRequestQueue has
// appended it; the worker from the moment it takes it out of its queue until
// AddToAnswerQueue releases the answer lock; the server thread again from
// GetCompletedRequest on. g_QueryCounter is touched by the server thread only.
#ifndef ORB_INCLUDE_QUERY_REQUEST_H_
#define ORB_INCLUDE_QUERY_REQUEST_H_

#include <cstdint>
#include <string>

#include "driver_interface.h"
#include "orb_export.h"

class CHostQueriesQueue;
class CDriverQueriesProcessingThread;

class ORB_EXPORT CQueryRequestEx {
 public:
  // Server thread. Throws "CQueryRequestEx::CQueryRequestEx(): Tuple has NULL
  // processing thread" when the tuple has no worker.
  CQueryRequestEx(CBaseDBTuple *tuple, const char *query, CHostQueriesQueue *queue);
  // Server thread. Releases snapshot, data copy and forward.
  ~CQueryRequestEx();

  // Server thread: the handler's forward id; the request owns it from now on.
  ORB_HIDDEN void SetAMXXHandler(int forwardId);
  // Server thread: adopts a block of count cells allocated with malloc.
  ORB_HIDDEN void SetPrivateData(void *cells, unsigned int count);
  // Server thread: appends the request to its worker's queue.
  ORB_HIDDEN void PutSelfToDriverRequestQueue();

  const char *GetQueryString();
  // Worker: attaches the result, taking ownership; throws if one is attached.
  void SetQuery(CBaseDBQuery *query);
  ORB_HIDDEN CBaseDBQuery *GetQueryResult();
  // Worker: attaches an empty snapshot carrying code and text.
  void SetPreconnectionError(int code, const char *text);
  void SetFailed(bool failed);
  ORB_HIDDEN void SetCompletionTime();
  ORB_HIDDEN void SetIsLast(bool isLast);
  // Worker: hands the answered request to its host queue. The worker must
  // not touch the request afterwards.
  void PutSelfToBaseThread();

  // Server thread: runs the script handler, then destroys the snapshot.
  ORB_HIDDEN void ExecAMXXHandler();
  // Server thread: appends a dump record with the stage word to "orb.log".
  ORB_HIDDEN void DoDump(const char *stage);

  // Read access for the pipeline and its tests.
  ORB_HIDDEN int GetRequestNumber() const { return m_iRequestNumber; }
  ORB_HIDDEN bool IsFailed() const { return m_bFailed; }
  ORB_HIDDEN bool IsLast() const { return m_bIsLast; }
  ORB_HIDDEN double GetCreationTime() const { return m_fCreationTime; }
  ORB_HIDDEN double GetCompletionTime() const { return m_fCompletionTime; }
  ORB_HIDDEN int GetAMXXHandler() const { return m_iAMXXHandler; }
  ORB_HIDDEN const int32_t *GetPrivateData() const { return m_pPrivateData; }
  ORB_HIDDEN unsigned int GetPrivateDataSize() const { return m_iPrivateDataSize; }
  ORB_HIDDEN CDriverQueriesProcessingThread *GetProcessingThread() const { return m_pProcessingThread; }

 private:
  friend class CHostQueriesQueue;
  CQueryRequestEx(const CQueryRequestEx &) = delete;
  CQueryRequestEx &operator=(const CQueryRequestEx &) = delete;

  std::string m_QueryString;
  CBaseDBQuery *m_pQueryResult;  // owned
  int m_iAMXXHandler;            // owned forward id; 0 = none
  double m_fCreationTime;
  double m_fCompletionTime;  // 0 = not answered yet
  int32_t *m_pPrivateData;   // owned, malloc'd
  unsigned int m_iPrivateDataSize;
  bool m_bFailed;
  CHostQueriesQueue *m_pHostQueue;                       // not owned
  CDriverQueriesProcessingThread *m_pProcessingThread;  // not owned
  int m_iRequestNumber;
  bool m_bQueryDumped;
  bool m_bIsLast;
};

// Number of the next request built; never reset. Server thread only.
ORB_HIDDEN extern int g_QueryCounter;

#endif  // ORB_INCLUDE_QUERY_REQUEST_H_
