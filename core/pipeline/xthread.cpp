/*
 * Wraps pthread mutexes and threads and supplies the monotonic clock that stamps requests. A
 * CXThread runs its ThreadProc through __CXThread_Startup, and two flags steer its life:
 * m_bStarted admits one start, and m_bHandleReleased records that the pthread handle was joined or
 * detached, which may happen only once per thread. HQT_Time counts seconds from its first call in
 * the process.
 */
#include "xthread.h"

#include <ctime>
#include <mutex>

// ---------------------------------------------------------------------------
// CXMutex

CXMutex::CXMutex() { pthread_mutex_init(&m_Mutex, nullptr); }

CXMutex::~CXMutex() { pthread_mutex_destroy(&m_Mutex); }

void CXMutex::Lock() { pthread_mutex_lock(&m_Mutex); }

bool CXMutex::TryLock() { return pthread_mutex_trylock(&m_Mutex) == 0; }

void CXMutex::Unlock() { pthread_mutex_unlock(&m_Mutex); }

// ---------------------------------------------------------------------------
// CXThread

void *__CXThread_Startup(void *object) {
  CXThread *thread = static_cast<CXThread *>(object);
  int result = thread->ThreadProc();
  // The code is stored here and also returned through pthread, where Join picks it up.
  thread->m_iExitCode = result;
  return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

CXThread::CXThread() : m_iExitCode(0), m_bStarted(false), m_hThread(), m_bHandleReleased(true) {}

CXThread::~CXThread() {
  // A joined thread has m_bHandleReleased set, so neither step below touches its handle again.
  if (m_bStarted && !m_bHandleReleased) {
    if (pthread_cancel(m_hThread) == 0) m_bStarted = false;
  }
  if (!m_bHandleReleased) {
    m_bHandleReleased = true;
    pthread_detach(m_hThread);
  }
}

bool CXThread::Start() {
  if (m_bStarted) return false;
  // Both flags are set before pthread_create because the new thread may run before that call
  // returns; a failed create rolls them back. Join leaves m_bStarted set, so a joined object
  // refuses another start.
  m_bStarted = true;
  m_bHandleReleased = false;
  if (pthread_create(&m_hThread, nullptr, __CXThread_Startup, this) != 0) {
    m_bStarted = false;
    m_bHandleReleased = true;
    return false;
  }
  return true;
}

int CXThread::Join() {
  if (!m_bStarted) return 0;
  if (!m_bHandleReleased) {
    m_bHandleReleased = true;
    void *result = nullptr;
    // A cancelled thread yields PTHREAD_CANCELED, which is no exit code, so m_iExitCode keeps its
    // earlier value.
    if (pthread_join(m_hThread, &result) == 0 && result != PTHREAD_CANCELED) {
      m_iExitCode = static_cast<int>(reinterpret_cast<intptr_t>(result));
    }
  }
  return m_iExitCode;
}

bool CXThread::Stop() {
  if (!m_bStarted || m_bHandleReleased) return false;
  if (pthread_cancel(m_hThread) != 0) return false;
  m_bStarted = false;
  return true;
}

// ---------------------------------------------------------------------------
// Clock

namespace {

double SteadyNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Summed in long double and rounded to double once: 5 s and 250000000 ns give 5.25.
  long double seconds = static_cast<long double>(ts.tv_sec) + static_cast<long double>(ts.tv_nsec) * 1e-9L;
  return static_cast<double>(seconds);
}

std::once_flag g_ClockBaseOnce;
double g_ClockBase = 0.0;

}  // namespace

double HQT_Time() {
  // The first caller takes the base (exactly once, whatever the thread);
  // every later reading is one clock call and a subtraction, no lock.
  bool first = false;
  std::call_once(g_ClockBaseOnce, [&first] {
    g_ClockBase = SteadyNow();
    first = true;
  });
  if (first) return 0.0;
  return SteadyNow() - g_ClockBase;
}

bool InitTimers() { return true; }
