#include "driver_interface.h"

#include <cstring>

#include "processing_thread.h"

// ---------------------------------------------------------------------------
// CBaseDBDriver

CBaseDBDriver::CBaseDBDriver() {}

CBaseDBDriver::~CBaseDBDriver() noexcept(false) {
  // A driver that still owns workers would leave running threads serving
  // through a dead object; refuse and keep them (the caller may still stop
  // them).
  if (!m_QueryProcessors.empty()) throw "ORB: CBaseDBDriver: deleting driver with existing query processors";
}

void CBaseDBDriver::AddQueriesProcessor(CDriverQueriesProcessingThread *worker) {
  m_QueryProcessors.push_back(worker);
}

void CBaseDBDriver::StopAllQueryProcessors() {
  CXMutexLocker lock(&m_ProcessorsMutex);
  // Every worker hears the stop request before the first join, so they wind
  // down in parallel instead of one after another.
  for (CDriverQueriesProcessingThread *worker : m_QueryProcessors) worker->SetStopRequest();
  while (!m_QueryProcessors.empty()) {
    CDriverQueriesProcessingThread *worker = m_QueryProcessors.front();
    m_QueryProcessors.pop_front();
    worker->Join();
    // A request queued after the worker's last look at its queue would stay
    // there for ever: never answered (so the pending count never returns to
    // zero and the next wait never ends) and never freed. The thread has
    // ended, so the queue is ours to flush; the answers land in the answer
    // queue, where the shutdown code discards them.
    worker->FlushPendingQueries(ORB_ERROR_FAILURE, "Query processor stopped before the request ran");
    delete worker;
  }
}

unsigned int CBaseDBDriver::GetQueriesProcessorsCount() {
  CXMutexLocker lock(&m_ProcessorsMutex);
  return static_cast<unsigned int>(m_QueryProcessors.size());
}

// ---------------------------------------------------------------------------
// CBaseDBTuple

CBaseDBTuple::CBaseDBTuple(CBaseDBDriver *driver, const char *, const char *, const char *,
                           const char *)
    : CBaseHandle(nullptr), m_pDBDriver(driver) {
  // The derived tuple fills the record; zeroed so that a field it leaves out
  // is an empty text, not stack garbage.
  std::memset(&m_ConnectionInfo, 0, sizeof(m_ConnectionInfo));
}

const char *CBaseDBTuple::GetHandleType() { return "BaseDBTuple"; }

const DBConnectionInfo_t *CBaseDBTuple::GetConnectionInfo() { return &m_ConnectionInfo; }

CBaseDBDriver *CBaseDBTuple::GetDBDriver() { return m_pDBDriver; }

// ---------------------------------------------------------------------------
// CBaseDBConnection, CBaseDBQuery, CBaseResultSet

CBaseDBConnection::CBaseDBConnection() : CBaseHandle(nullptr) {}

CBaseDBConnection::~CBaseDBConnection() {}

CBaseDBQuery::CBaseDBQuery(CBaseDBConnection *connection) : CBaseHandle(connection) {}

CBaseDBQuery::~CBaseDBQuery() {}

CBaseResultSet::CBaseResultSet(CBaseDBQuery *query) : CBaseHandle(query) {}

CBaseResultSet::~CBaseResultSet() {}
