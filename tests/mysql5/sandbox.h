// Access to the throwaway MariaDB server of scripts/mariadb-sandbox for the
// MySQL 5 tests: its settings, an administrator session over the client
// library (for set-up, the process list and KILL), and the script's fault
// commands (stop, kill, start the server again).
//
// Threads: Settings() may be called from any thread once it returned on one;
// an AdminSession belongs to the thread that made it.
#ifndef ORB_TESTS_MYSQL5_SANDBOX_H_
#define ORB_TESTS_MYSQL5_SANDBOX_H_

#include <mysql.h>

#include <functional>
#include <string>
#include <vector>

namespace mysqltest {

struct SandboxSettings {
  std::string host;  // 127.0.0.1
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string socket;
  std::string rootUser;
  std::string rootPassword;
  std::string script;  // path of scripts/mariadb-sandbox
};

// The sandbox's settings. When no sandbox exists yet, or its server does not
// answer, runs "scripts/mariadb-sandbox start" once (it is idempotent and
// serialised). Throws std::runtime_error with advice when that fails.
const SandboxSettings &Settings();

// "127.0.0.1:<port>", the host text a tuple takes.
std::string HostWithPort();

// Runs "scripts/mariadb-sandbox <command>"; true on exit status 0.
bool SandboxCommand(const std::string &command);

// True when the test user gets an answer from the server now.
bool ServerAnswers();

// Makes sure the server runs (start-server, or start), for fault tests'
// tear-down. Throws std::runtime_error when it cannot.
void EnsureServerRunning();

// Waits for `done`, checking every millisecond; false after `seconds`.
bool WaitFor(const std::function<bool()> &done, double seconds);

using Rows = std::vector<std::vector<std::string>>;

// A root session over TCP. Throws std::runtime_error when it cannot connect
// or a statement fails.
class AdminSession {
 public:
  AdminSession();
  ~AdminSession();
  AdminSession(const AdminSession &) = delete;
  AdminSession &operator=(const AdminSession &) = delete;

  void Exec(const std::string &sql);
  // Every row of the first result, NULL as "NULL".
  Rows Query(const std::string &sql);
  // Connection ids of other sessions whose current statement contains
  // `marker`.
  std::vector<unsigned long> SessionsRunning(const std::string &marker);
  // Connection ids of the test user's sessions.
  std::vector<unsigned long> UserSessions();
  // Waits until a session runs a statement containing `marker`; its id, or 0
  // after `seconds`.
  unsigned long WaitForStatement(const std::string &marker, double seconds);

 private:
  MYSQL *m_pMySQL;
};

// A loopback port that nothing listens on right now (bound and released).
int FreeLoopbackPort();

// A text unique within this process and run, for markers and table names.
std::string UniqueName(const std::string &prefix);

}  // namespace mysqltest

#endif  // ORB_TESTS_MYSQL5_SANDBOX_H_
