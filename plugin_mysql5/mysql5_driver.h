// The MySQL 5 driver "mysql5" and its tuple.
//
// The driver turns a connection description into a CMySQL5Tuple and gives
// every distinct description (host, user, password, database, port) one
// worker thread that its tuples share, and so one database connection. It
// also escapes text for MySQL string literals.
//
// Threads: everything here runs on the server thread. m_ProcessorsMutex (of
// the base) guards m_QueryProcessors; CreateTuple holds it across the search
// of the list, the start of a new worker and the append. The escape buffer
// has no lock: only the server thread uses it.
#ifndef ORB_PLUGIN_MYSQL5_MYSQL5_DRIVER_H_
#define ORB_PLUGIN_MYSQL5_MYSQL5_DRIVER_H_

#include "orb_interface.h"

class CMySQL5QueriesProcessingThread;

// Longest escaped text EscapeString produces, terminator included.
#define ORB_MYSQL5_ESCAPE_LIMIT 65536u

class CMySQL5Driver : public CBaseDBDriver {
 public:
  CMySQL5Driver();
  ~CMySQL5Driver() noexcept(false) override;

  // Escaped text in the plug-in's escape buffer, valid until the next call;
  // null with "Result buffer is higher than 65536" for more than 32767
  // characters.
  const char *EscapeString(const char *text, unsigned int *outLength) override;
  const char *GetDriverName() override;
  // A tuple served by the worker of its description (a new, started one when
  // none exists yet), or null with the reason in this node.
  CBaseDBTuple *CreateTuple(const char *host, const char *user, const char *database,
                            const char *password, void *reserved) override;
};

class CMySQL5Tuple : public CBaseDBTuple {
 public:
  // Fills the connection record: host split at its last ':' into host and
  // port (3306 when there is no ':'), every text cut to its field.
  CMySQL5Tuple(CBaseDBDriver *driver, const char *host, const char *user, const char *database,
               const char *password);
  ~CMySQL5Tuple() override;

  const char *GetHandleType() override { return "MySQL5DBTuple"; }
  CDriverQueriesProcessingThread *GetQueriesProcessor() override;

  void SetQueriesProcessor(CMySQL5QueriesProcessingThread *worker) { m_pProcessingThread = worker; }

 private:
  CMySQL5QueriesProcessingThread *m_pProcessingThread;  // not owned (the driver's list owns it)
};

// Initialises the client library once per process, on the calling (server)
// thread, so that no two workers run its process-wide set-up at the same
// time. False when the library refused.
bool MySQL5InitClientLibrary();

#endif  // ORB_PLUGIN_MYSQL5_MYSQL5_DRIVER_H_
