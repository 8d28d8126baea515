// The MySQL 5 worker thread and its connection.
//
// One CMySQL5QueriesProcessingThread per distinct connection description
// (host, user, password, database, port). It owns at most one
// CMySQL5Connection, opens it when a request arrives, runs the requests of
// its queue one after another on it and reopens it when the server drops it.
//
// Threads: the constructor, IsSameConnection and the destructor run on the
// server thread (the driver calls IsSameConnection under its
// m_ProcessorsMutex; the destructor only after the thread was joined).
// ThreadProc and everything about the connection run on the worker's own
// thread: a MYSQL handle never leaves it. m_pConnection is touched by the
// worker thread only while it runs, and by the destructor after the join.
#ifndef ORB_PLUGIN_MYSQL5_MYSQL5_WORKER_H_
#define ORB_PLUGIN_MYSQL5_MYSQL5_WORKER_H_

#include <mysql.h>

#include "orb_interface.h"

class CMySQL5Connection;

// Error numbers of the client library that mean the link to the server is
// gone (server gone away, lost during query, lost with a system error).
enum {
  ORB_MYSQL_SERVER_GONE = 2006,
  ORB_MYSQL_SERVER_LOST = 2013,
  ORB_MYSQL_SERVER_LOST_EXTENDED = 2055,
};

// Texts the worker answers requests with.
#define ORB_MYSQL5_CONNECT_FAILED_TEXT "Connection to DB failed"
#define ORB_MYSQL5_INTERNAL_ERROR_TEXT "Internal error"

// Writes the last error of the client library handle into node: cleared when
// the handle reports none, else its number and text (at most 511
// characters, stored verbatim). A null handle reports none.
void MySQL5RecordClientError(MYSQL *mysql, CErrorTreeNode *node);

class CMySQL5QueriesProcessingThread : public CDriverQueriesProcessingThread {
 public:
  // Copies info; connects only when the first request arrives.
  explicit CMySQL5QueriesProcessingThread(const DBConnectionInfo_t *info);
  // Server thread, after the join: closes the connection if one is left.
  ~CMySQL5QueriesProcessingThread() override;

  int ThreadProc() override;
  // Equal host, user, password, database and port (exact bytes).
  bool IsSameConnection(const DBConnectionInfo_t *info) override;

 private:
  // Executes one request on the connection, opening it when needed, and
  // answers it. False when the connection could not be opened; then this
  // request and every queued one were answered with -3.
  bool ServeRequest(CQueryRequestEx *request);
  void DropConnection();

  CMySQL5Connection *m_pConnection;  // owned; worker thread only while running
};

class CMySQL5Connection : public CBaseDBConnection {
 public:
  // Connects at once; IsConnected and the error node tell the outcome.
  explicit CMySQL5Connection(const DBConnectionInfo_t *info);
  // Deletes the queries still open, then closes the handle.
  ~CMySQL5Connection() override;

  const char *GetHandleType() override { return "MySQL5Connection"; }
  bool IsConnected() override { return m_bActive; }
  // The query positioned on its first result, or null with the reason in
  // this node. After 2006, 2013 or 2055 the handle is closed and
  // IsConnected is false.
  CBaseDBQuery *ExecuteQuery(const char *sql) override;

  // The client library handle; null after a lost connection.
  MYSQL *GetMySQL() { return m_pMySQL; }

 private:
  MYSQL *m_pMySQL;  // owned
  bool m_bActive;
};

#endif  // ORB_PLUGIN_MYSQL5_MYSQL5_WORKER_H_
