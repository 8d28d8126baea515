/*
 * Finds or starts the MariaDB test server, hands out its settings and gives tests a root session
 * for watching and disturbing other connections. The first Settings() call reads the env file and
 * tries a real login; if either fails, it runs the sandbox script and tries both again. The result
 * is kept for the whole process, and the other helpers that need an address or a login go through
 * it, so any of them may start a server or throw. AdminSession wraps one client connection and
 * turns failures into exceptions, so its callers check no return codes.
 */
#include "sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mysqltest {
namespace {

std::string SandboxDir() {
  const char *dir = std::getenv("ORB_SANDBOX_DIR");
  // An empty variable counts as unset; used as it is, it would make the env path "/env".
  if (dir != nullptr && *dir != '\0') return dir;
  return std::string(ORB_REPO_DIR) + "/.sandbox";
}

std::string ScriptPath() { return std::string(ORB_REPO_DIR) + "/scripts/mariadb-sandbox"; }

// Takes KEY=VALUE lines literally, without trimming or unquoting. The split is at the first '=',
// so "A=b=c" gives A the value "b=c". Lines without '=' are skipped, and a repeated key keeps its
// last value.
bool ReadEnvFile(SandboxSettings *out) {
  std::ifstream in(SandboxDir() + "/env");
  if (!in) return false;
  std::map<std::string, std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The port alone decides whether the file is usable. Any other missing key just becomes an empty
  // string, because operator[] creates it.
  if (values["ORB_DB_PORT"].empty()) return false;
  out->host = values["ORB_DB_HOST"];
  out->port = std::atoi(values["ORB_DB_PORT"].c_str());
  out->user = values["ORB_DB_USER"];
  out->password = values["ORB_DB_PASSWORD"];
  out->database = values["ORB_DB_NAME"];
  out->socket = values["ORB_DB_SOCKET"];
  out->rootUser = values["ORB_DB_ROOT_USER"];
  out->rootPassword = values["ORB_DB_ROOT_PASSWORD"];
  out->script = ScriptPath();
  return true;
}

// Requires a login, the database and a working statement, since an open port alone does not show
// that the tests can run.
bool Answers(const SandboxSettings &s) {
  MYSQL *mysql = mysql_init(nullptr);
  if (mysql == nullptr) return false;
  unsigned int timeout = 5;
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  bool ok = mysql_real_connect(mysql, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                               s.database.c_str(), static_cast<unsigned int>(s.port), nullptr,
                               0) != nullptr &&
            mysql_query(mysql, "SELECT 1") == 0;
  if (ok) {
    MYSQL_RES *res = mysql_store_result(mysql);
    if (res != nullptr) mysql_free_result(res);
  }
  // Needed after a failed connect too, as it also frees the handle from mysql_init.
  mysql_close(mysql);
  return ok;
}

SandboxSettings g_Settings;
// Threads that arrive during the first load wait for it. If LoadSettings throws, the flag stays
// unset and the next Settings() call tries again.
std::once_flag g_SettingsOnce;

void LoadSettings() {
  SandboxSettings s;
  // The env file can outlive its server, so the settings are kept only after a login with them has
  // worked.
  if (ReadEnvFile(&s) && Answers(s)) {
    g_Settings = s;
    return;
  }
  // Developers may run the suite without starting the sandbox; CI starts it
  // before the suite. "start" is idempotent and takes a lock, so test
  // processes starting at the same time share one server.
  if (!SandboxCommand("start") || !ReadEnvFile(&s) || !Answers(s)) {
    throw std::runtime_error(
        "the MariaDB sandbox is not running and could not be started; run '" + ScriptPath() +
        " start' (see its --help) and look at " + SandboxDir() + "/error.log");
  }
  g_Settings = s;
}

}  // namespace

const SandboxSettings &Settings() {
  std::call_once(g_SettingsOnce, LoadSettings);
  return g_Settings;
}

std::string HostWithPort() { return Settings().host + ":" + std::to_string(Settings().port); }

bool SandboxCommand(const std::string &command) {
  // The quotes allow spaces in the path. The output is dropped, so the exit status is all a caller
  // learns.
  std::string line = "'" + ScriptPath() + "' " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

bool ServerAnswers() { return Answers(Settings()); }

// Tries the lighter command first. An exit status of 0 is not enough: each attempt must also pass
// a login with the settings loaded at the start, so the server has to come back on the same port
// with the same accounts.
void EnsureServerRunning() {
  if (ServerAnswers()) return;
  if (SandboxCommand("start-server") && ServerAnswers()) return;
  if (SandboxCommand("start") && ServerAnswers()) return;
  throw std::runtime_error("the MariaDB sandbox server could not be started again");
}

bool WaitFor(const std::function<bool()> &done, double seconds) {
  // The steady clock ignores changes to the system time. Counting in microseconds keeps fractions:
  // 0.5 seconds becomes 500000.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
  // The condition is tested before the deadline, so it runs at least once even with 0 seconds. A
  // slow condition can overrun the limit, as it is not interrupted.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free loopback port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

std::string UniqueName(const std::string &prefix) {
  // The process id separates test processes that share a server, and the atomic counter separates
  // calls and threads within one: "e2e_ins_4711_1", then "e2e_ins_4711_2".
  static std::atomic<int> counter{0};
  return prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// ---------------------------------------------------------------------------
// AdminSession

AdminSession::AdminSession() : m_pMySQL(mysql_init(nullptr)) {
  const SandboxSettings &s = Settings();
  if (m_pMySQL == nullptr) throw std::runtime_error("mysql_init failed");
  if (mysql_real_connect(m_pMySQL, s.host.c_str(), s.rootUser.c_str(), s.rootPassword.c_str(),
                         s.database.c_str(), static_cast<unsigned int>(s.port), nullptr,
                         0) == nullptr) {
    // Copied before mysql_close, which frees the handle that holds the message. The closing has to
    // happen here, because the destructor does not run when a constructor throws.
    std::string error = mysql_error(m_pMySQL);
    mysql_close(m_pMySQL);
    m_pMySQL = nullptr;
    throw std::runtime_error("admin session: " + error);
  }
}

AdminSession::~AdminSession() {
  if (m_pMySQL != nullptr) mysql_close(m_pMySQL);
}

void AdminSession::Exec(const std::string &sql) {
  if (mysql_query(m_pMySQL, sql.c_str()) != 0) {
    throw std::runtime_error("admin statement '" + sql + "': " + mysql_error(m_pMySQL));
  }
  // A result nobody wants must still be fetched, or the next statement on this connection fails as
  // out of sync. For statements without rows, such as KILL, this is null.
  MYSQL_RES *res = mysql_store_result(m_pMySQL);
  if (res != nullptr) mysql_free_result(res);
}

Rows AdminSession::Query(const std::string &sql) {
  if (mysql_query(m_pMySQL, sql.c_str()) != 0) {
    throw std::runtime_error("admin query '" + sql + "': " + mysql_error(m_pMySQL));
  }
  Rows rows;
  MYSQL_RES *res = mysql_store_result(m_pMySQL);
  if (res == nullptr) return rows;
  unsigned int columns = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths are valid for the current row only, so they are fetched again each time. They
    // also keep values with zero bytes whole.
    unsigned long *lengths = mysql_fetch_lengths(res);
    std::vector<std::string> values;
    for (unsigned int i = 0; i < columns; ++i) {
      values.push_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "NULL");
    }
    rows.push_back(values);
  }
  mysql_free_result(res);
  return rows;
}

// Leaves out its own connection, because this query contains the marker itself and would otherwise
// find itself every time.
std::vector<unsigned long> AdminSession::SessionsRunning(const std::string &marker) {
  // The marker is ours (letters, digits, '_'), so it needs no escaping.
  Rows rows = Query(
      "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE "
      "'%" + marker + "%'");
  std::vector<unsigned long> ids;
  for (const auto &row : rows) ids.push_back(std::stoul(row[0]));
  return ids;
}

std::vector<unsigned long> AdminSession::UserSessions() {
  Rows rows = Query("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" +
                    Settings().user + "' ORDER BY ID");
  std::vector<unsigned long> ids;
  for (const auto &row : rows) ids.push_back(std::stoul(row[0]));
  return ids;
}

unsigned long AdminSession::WaitForStatement(const std::string &marker, double seconds) {
  // Stays 0 when the wait runs out, and no server connection has that id. If several sessions
  // match, the first one listed is taken.
  unsigned long id = 0;
  WaitFor(
      [&] {
        std::vector<unsigned long> ids = SessionsRunning(marker);
        if (ids.empty()) return false;
        id = ids.front();
        return true;
      },
      seconds);
  return id;
}

}  // namespace mysqltest
