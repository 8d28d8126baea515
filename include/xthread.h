// Platform wrappers of the query pipeline: an abstract thread (CXThread), a
// plain lock (CXMutex) and the clock (HQT_Time).
//
// Threads: Start, Join, Stop and the destructor of a CXThread are called by
// one controlling thread (the server thread, or a driver under its own lock);
// its flags are not protected against concurrent callers. CXMutex and HQT_Time
// are safe on any thread.
#ifndef ORB_INCLUDE_XTHREAD_H_
#define ORB_INCLUDE_XTHREAD_H_

#include <pthread.h>

#include "orb_export.h"

class ORB_EXPORT CXMutex {
 public:
  CXMutex();
  ~CXMutex();
  void Lock();
  // True when the mutex was free and is now held; never blocks.
  bool TryLock();
  void Unlock();

 private:
  CXMutex(const CXMutex &) = delete;
  CXMutex &operator=(const CXMutex &) = delete;
  pthread_mutex_t m_Mutex;
};

// Holds a CXMutex for one scope.
class CXMutexLocker {
 public:
  explicit CXMutexLocker(CXMutex *mutex) : m_pMutex(mutex) { m_pMutex->Lock(); }
  ~CXMutexLocker() { m_pMutex->Unlock(); }

 private:
  CXMutexLocker(const CXMutexLocker &) = delete;
  CXMutexLocker &operator=(const CXMutexLocker &) = delete;
  CXMutex *m_pMutex;
};

ORB_HIDDEN void *__CXThread_Startup(void *object);

// A thread whose body a subclass supplies. It runs its body at most once.
// No virtual destructor here: CDriverQueriesProcessingThread adds one.
class ORB_EXPORT CXThread {
 public:
  CXThread();
  ~CXThread();

  // Creates the thread running ThreadProc; false if already started or if
  // the system refused.
  bool Start();
  // Cancels a running, unreleased thread without waiting. Never used on a
  // worker in normal operation: workers end by their stop request.
  bool Stop();
  // Waits for ThreadProc and returns its result; 0 if never started.
  int Join();

  virtual int ThreadProc() = 0;

 protected:
  int m_iExitCode;
  bool m_bStarted;
  pthread_t m_hThread;
  bool m_bHandleReleased;

 private:
  friend void *__CXThread_Startup(void *object);
  CXThread(const CXThread &) = delete;
  CXThread &operator=(const CXThread &) = delete;
};

// Seconds since the first call in the process (the first call returns 0).
// Read from a steady clock, so changes of the time of day do not move it.
ORB_EXPORT double HQT_Time();

// Prepares the clock; called at module attach. Always true on Linux.
ORB_HIDDEN bool InitTimers();

#endif  // ORB_INCLUDE_XTHREAD_H_
