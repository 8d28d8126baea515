#include "mysql5_worker.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "mysql5_query.h"

namespace {

// What the worker waits between two looks at an empty queue.
const long kIdlePauseNanoseconds = 20L * 1000L * 1000L;

// The longest client library message kept.
const size_t kMaxClientErrorText = 511;

void IdlePause() {
  timespec pause = {0, kIdlePauseNanoseconds};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

bool IsLostConnectionError(unsigned int code) {
  return code == ORB_MYSQL_SERVER_GONE || code == ORB_MYSQL_SERVER_LOST ||
         code == ORB_MYSQL_SERVER_LOST_EXTENDED;
}

}  // namespace

void MySQL5RecordClientError(MYSQL *mysql, CErrorTreeNode *node) {
  unsigned int code = mysql != nullptr ? mysql_errno(mysql) : 0;
  if (code == 0) {
    node->ClearLastError();
    return;
  }
  char text[kMaxClientErrorText + 1];
  std::snprintf(text, sizeof(text), "%s", mysql_error(mysql));
  node->SetLastError(static_cast<int>(code), "%s", text);
}

// ---------------------------------------------------------------------------
// CMySQL5QueriesProcessingThread

CMySQL5QueriesProcessingThread::CMySQL5QueriesProcessingThread(const DBConnectionInfo_t *info)
    : CDriverQueriesProcessingThread(info), m_pConnection(nullptr) {}

CMySQL5QueriesProcessingThread::~CMySQL5QueriesProcessingThread() { DropConnection(); }

bool CMySQL5QueriesProcessingThread::IsSameConnection(const DBConnectionInfo_t *info) {
  // The port belongs to the description: two servers on one host must not
  // share a connection.
  return std::strcmp(m_ConnectionInfo.host, info->host) == 0 &&
         std::strcmp(m_ConnectionInfo.user, info->user) == 0 &&
         std::strcmp(m_ConnectionInfo.password, info->password) == 0 &&
         std::strcmp(m_ConnectionInfo.database, info->database) == 0 &&
         m_ConnectionInfo.port == info->port;
}

void CMySQL5QueriesProcessingThread::DropConnection() {
  delete m_pConnection;
  m_pConnection = nullptr;
}

int CMySQL5QueriesProcessingThread::ThreadProc() {
  mysql_thread_init();
  while (!m_bStopRequest) {
    CQueryRequestEx *request = GetNextQueryRequest(true);
    while (request != nullptr) {
      if (!ServeRequest(request)) break;
      request = GetNextQueryRequest(true);
    }
    IdlePause();
  }
  DropConnection();
  mysql_thread_end();
  return 0;
}

bool CMySQL5QueriesProcessingThread::ServeRequest(CQueryRequestEx *request) {
  // A request whose execution itself makes the server drop the connection
  // must not be run again and again: one new attempt on a fresh connection.
  bool reconnected = false;
  for (;;) {
    if (m_pConnection == nullptr) {
      m_pConnection = new CMySQL5Connection(&m_ConnectionInfo);
      if (!m_pConnection->IsConnected()) {
        request->SetPreconnectionError(ORB_ERROR_CONNECT_FAILED, ORB_MYSQL5_CONNECT_FAILED_TEXT);
        request->PutSelfToBaseThread();
        FlushPendingQueries(ORB_ERROR_CONNECT_FAILED, ORB_MYSQL5_CONNECT_FAILED_TEXT);
        DropConnection();
        return false;
      }
    }

    CBaseDBQuery *query = m_pConnection->ExecuteQuery(request->GetQueryString());
    if (query != nullptr) {
      SetQueryForRequest(request, query);
      request->PutSelfToBaseThread();
      delete query;
      return true;
    }

    if (!m_pConnection->IsConnected() && !reconnected) {
      DropConnection();
      reconnected = true;
      continue;
    }

    const char *text = m_pConnection->HasError() ? m_pConnection->GetErrorText(nullptr)
                                                  : ORB_MYSQL5_INTERNAL_ERROR_TEXT;
    request->SetPreconnectionError(ORB_ERROR_FAILURE, text);
    request->PutSelfToBaseThread();
    // Lost a second time: the next request starts on a fresh connection.
    if (!m_pConnection->IsConnected()) DropConnection();
    return true;
  }
}

// ---------------------------------------------------------------------------
// CMySQL5Connection

CMySQL5Connection::CMySQL5Connection(const DBConnectionInfo_t *info)
    : m_pMySQL(nullptr), m_bActive(false) {
  m_pMySQL = mysql_init(nullptr);
  if (m_pMySQL == nullptr) {
    // There is no handle to ask for the reason.
    SetLastError(ORB_ERROR_FAILURE, "Not enough memory for a MySQL connection handle");
    return;
  }
  // No socket path and no options: the library's defaults hold, automatic
  // reconnection (which would lose session state silently) among them.
  if (mysql_real_connect(m_pMySQL, info->host, info->user, info->password, info->database,
                         static_cast<unsigned int>(info->port), nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    MySQL5RecordClientError(m_pMySQL, this);
    return;
  }
  m_bActive = true;
  ClearLastError();
}

CMySQL5Connection::~CMySQL5Connection() {
  // The queries read from the handle while they go, so they go first.
  FreeChildHandles();
  if (m_pMySQL != nullptr) mysql_close(m_pMySQL);
}

CBaseDBQuery *CMySQL5Connection::ExecuteQuery(const char *sql) {
  if (!m_bActive) throw "CMySQL5Connection::ExecuteQuery(): Trying to execure query on inactive connection";
  if (mysql_query(m_pMySQL, sql) != 0) {
    MySQL5RecordClientError(m_pMySQL, this);
    int code = 0;
    GetErrorText(&code);
    if (IsLostConnectionError(static_cast<unsigned int>(code))) {
      mysql_close(m_pMySQL);
      m_pMySQL = nullptr;
      m_bActive = false;
    }
    return nullptr;
  }
  CMySQL5Query *query = new CMySQL5Query(this, sql);
  if (!query->LoadFirstResult()) {
    SetErrorFromNode(query);
    delete query;
    return nullptr;
  }
  ClearLastError();
  return query;
}
