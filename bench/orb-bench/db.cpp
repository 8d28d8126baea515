/*
 * Finds the database server, wraps one client-library connection, and builds and removes the
 * tables and accounts that the cases read. The settings come first and are refused unless the host
 * is a loopback one; PrepareFixture then connects as root, clears what dead runs left, and sends
 * the whole setup as one multi-statement text. DropFixture opens a connection of its own and works
 * from the names recorded in the Fixture. Functions that can fail return false and put the reason
 * in the caller's error string.
 */
#include "db.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace orbbench {
namespace {

// Inside single quotes the shell treats every character literally except the quote itself, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool IsLoopback(const std::string &host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string ClientError(MYSQL *mysql) {
  return std::to_string(mysql_errno(mysql)) + " " + mysql_error(mysql);
}

// Runs that were killed leave their database and accounts behind; those of
// processes that no longer exist are dropped.
void DropLeftovers(RawConnection *root) {
  // The underscores in the LIKE pattern are escaped because a bare one matches any character.
  std::string error;
  if (mysql_query(root->get(),
                  "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA"
                  " WHERE SCHEMA_NAME LIKE 'orb\\_bench\\_%'") != 0) {
    return;
  }
  std::vector<std::string> stale;
  if (MYSQL_RES *res = mysql_store_result(root->get())) {
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::string name = row[0];
      // Skips the ten characters of "orb_bench_", so orb_bench_4321 gives 4321. A name without a
      // number there gives 0 and is left alone by the test below.
      long pid = std::strtol(name.c_str() + 10, nullptr, 10);
      // Signal 0 delivers nothing and only asks whether the process exists. Only ESRCH counts as
      // gone: a process of another user fails with EPERM but is still running, and its database
      // must stay.
      if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        stale.push_back(name);
      }
    }
    mysql_free_result(res);
  }
  for (const std::string &name : stale) {
    std::string sql = "DROP DATABASE IF EXISTS " + name + ";";
    // How many accounts the dead run had is not known here, so the numbers 1 to 64 are tried; IF
    // EXISTS lets the missing ones pass. A run with more accounts than that needs a higher limit.
    for (int i = 1; i <= 64; ++i) {
      sql += "DROP USER IF EXISTS '" + name + "_" + std::to_string(i) + "'@'127.0.0.1';";
    }
    root->Exec(sql, &error);
  }
}

}  // namespace

bool LoadDbSettings(const std::string &sandbox_script, DbSettings *out, std::string *error) {
  std::map<std::string, std::string> kv;
  static const char *const kKeys[] = {"ORB_DB_HOST",      "ORB_DB_PORT",         "ORB_DB_USER",
                                      "ORB_DB_PASSWORD",  "ORB_DB_NAME",         "ORB_DB_ROOT_USER",
                                      "ORB_DB_ROOT_PASSWORD"};
  // ORB_DB_PORT decides the source as a whole: when it is set the script is not run, and other
  // missing keys get the defaults below rather than the script's values.
  if (std::getenv("ORB_DB_PORT") != nullptr) {
    for (const char *k : kKeys) {
      if (const char *v = std::getenv(k)) kv[k] = v;
    }
  } else {
    std::string cmd = ShellQuote(sandbox_script) + " env 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      *error = "cannot run " + sandbox_script;
      return false;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      auto eq = s.find('=');
      // Splits at the first equals sign only, so a value may contain more of them. Lines without
      // one are ignored.
      if (eq != std::string::npos) kv[s.substr(0, eq)] = s.substr(eq + 1);
    }
    int rc = pclose(p);
    if (rc != 0 || kv.count("ORB_DB_PORT") == 0) {
      *error = "no database settings: set ORB_DB_* or start the throwaway server with \"" +
               sandbox_script + " start\"";
      return false;
    }
  }
  auto get = [&](const char *k, const std::string &def) {
    // The default applies only to a key that is absent; a key set to nothing stays empty.
    auto it = kv.find(k);
    return it != kv.end() ? it->second : def;
  };
  out->host = get("ORB_DB_HOST", "127.0.0.1");
  out->port = std::atoi(get("ORB_DB_PORT", "3306").c_str());
  out->user = get("ORB_DB_USER", "");
  out->password = get("ORB_DB_PASSWORD", "");
  out->database = get("ORB_DB_NAME", "");
  out->root_user = get("ORB_DB_ROOT_USER", "root");
  out->root_password = get("ORB_DB_ROOT_PASSWORD", "");
  if (!IsLoopback(out->host)) {
    *error = "refusing database host '" + out->host + "': the tool loads 127.0.0.1 only";
    return false;
  }
  // atoi gives 0 for text that is not a number, so such a port is refused here as well.
  if (out->port <= 0 || out->port > 65535) {
    *error = "bad ORB_DB_PORT";
    return false;
  }
  return true;
}

RawConnection::~RawConnection() {
  if (mysql_ != nullptr) mysql_close(mysql_);
}

bool RawConnection::Connect(const std::string &host, int port, const std::string &user,
                            const std::string &password, const std::string &database,
                            std::string *error) {
  // Connecting again replaces the old connection, so the object owns one handle at most.
  if (mysql_ != nullptr) mysql_close(mysql_);
  mysql_ = mysql_init(nullptr);
  if (mysql_ == nullptr) {
    *error = "mysql_init failed";
    return false;
  }
  // A null database name selects none, which the root connection needs because it logs in before
  // the run's database exists. The multi-statement flag is what lets Exec send several statements
  // in one text.
  if (mysql_real_connect(mysql_, host.c_str(), user.c_str(), password.c_str(),
                         database.empty() ? nullptr : database.c_str(), port, nullptr,
                         CLIENT_MULTI_STATEMENTS) == nullptr) {
    *error = "connect as " + user + ": " + ClientError(mysql_);
    // The handle is closed only after its error text was copied, since the message lives in the
    // handle.
    mysql_close(mysql_);
    mysql_ = nullptr;
    return false;
  }
  return true;
}

bool RawConnection::Exec(const std::string &sql, std::string *error) {
  if (mysql_query(mysql_, sql.c_str()) != 0) {
    *error = ClientError(mysql_) + " in: " + sql.substr(0, 200);
    return false;
  }
  // Each statement's result has to be taken before the connection accepts another command.
  // mysql_next_result gives 0 when another result follows, -1 after the last one and a positive
  // number when a later statement failed; statements before the failing one have already taken
  // effect.
  for (;;) {
    MYSQL_RES *res = mysql_store_result(mysql_);
    if (res != nullptr) mysql_free_result(res);
    int next = mysql_next_result(mysql_);
    if (next < 0) break;
    if (next > 0) {
      *error = ClientError(mysql_) + " in: " + sql.substr(0, 200);
      return false;
    }
  }
  return true;
}

// For a single statement: further results are not fetched. No row and a NULL value both come back
// as an empty string with true.
bool RawConnection::QueryValue(const std::string &sql, std::string *value, std::string *error) {
  if (mysql_query(mysql_, sql.c_str()) != 0) {
    *error = ClientError(mysql_);
    return false;
  }
  MYSQL_RES *res = mysql_store_result(mysql_);
  value->clear();
  if (res != nullptr) {
    MYSQL_ROW row = mysql_fetch_row(res);
    if (row != nullptr && row[0] != nullptr) *value = row[0];
    mysql_free_result(res);
  }
  return true;
}

bool PrepareFixture(const DbSettings &settings, int small_rows, int big_rows, int users,
                    Fixture *fixture, std::string *error) {
  RawConnection root;
  if (!root.Connect(settings.host, settings.port, settings.root_user, settings.root_password, "",
                    error)) {
    return false;
  }
  const std::string tag = "orb_bench_" + std::to_string(getpid());
  fixture->database = tag;
  fixture->small_rows = small_rows;
  fixture->big_rows = big_rows;
  // The sandbox's passwords are letters and digits only, so this one needs
  // no quoting in SQL.
  fixture->password = settings.password.empty() ? std::string("orbbench") : settings.password;
  // The password is pasted between quotes in the CREATE USER text below, so anything but letters
  // and digits is turned away before any SQL is built.
  for (char c : fixture->password) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      *error = "the account password must be letters and digits";
      return false;
    }
  }
  if (!root.QueryValue("SELECT VERSION()", &fixture->server_version, error)) return false;
  DropLeftovers(&root);

  const std::string db = fixture->database;
  // The rows come from MariaDB's sequence tables: seq_1_to_N yields 1 to N, so the server fills
  // the tables itself and the content is the same in every run. Row 200 of the small table, for
  // example, gets k = 200 * 7 % 1000 = 400, name player_200 and score 25.
  std::string sql =
      "DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db + "; USE " + db + ";"
      "CREATE TABLE " + fixture->small_table +
      " (id INT PRIMARY KEY, k INT NOT NULL, name VARCHAR(32) NOT NULL, score DOUBLE NOT NULL)"
      " ENGINE=InnoDB;"
      "INSERT INTO " + fixture->small_table +
      " SELECT seq, seq * 7 % 1000, CONCAT('player_', seq), seq / 8 FROM seq_1_to_" +
      std::to_string(small_rows) + ";"
      "CREATE TABLE " + fixture->big_table +
      " (id INT PRIMARY KEY, a INT NOT NULL, b INT NOT NULL, c INT NOT NULL,"
      " name VARCHAR(32) NOT NULL, tag VARCHAR(16) NOT NULL, x DOUBLE NOT NULL,"
      " y DOUBLE NOT NULL) ENGINE=InnoDB;"
      "INSERT INTO " + fixture->big_table +
      " SELECT seq, seq % 97, seq * 3, seq * 1000 % 1000003, CONCAT('name_', seq),"
      " CONCAT('tag', seq % 13), seq / 4, seq % 1000 / 8 FROM seq_1_to_" +
      std::to_string(big_rows) + ";";
  fixture->users.clear();
  for (int i = 1; i <= users; ++i) {
    std::string u = tag + "_" + std::to_string(i);
    fixture->users.push_back(u);
    // OR REPLACE renews an account of the same name that an earlier process with this id may have
    // left, so the password is the current one.
    sql += "CREATE OR REPLACE USER '" + u + "'@'127.0.0.1' IDENTIFIED BY '" + fixture->password +
           "';";
    sql += "GRANT SELECT ON " + db + ".* TO '" + u + "'@'127.0.0.1';";
  }
  // Warm the buffer pool so that the first timed run reads what the later
  // ones read.
  sql += "SELECT COUNT(*), SUM(LENGTH(name)) FROM " + fixture->small_table + ";";
  sql += "SELECT COUNT(*), SUM(LENGTH(name)) FROM " + fixture->big_table + ";";
  return root.Exec(sql, error);
}

void DropFixture(const DbSettings &settings, const Fixture &fixture) {
  RawConnection root;
  std::string error;
  if (!root.Connect(settings.host, settings.port, settings.root_user, settings.root_password, "",
                    &error)) {
    return;
  }
  std::string sql = "DROP DATABASE IF EXISTS " + fixture.database + ";";
  // IF EXISTS matters here because Exec stops at the first failing statement, and one missing
  // account would otherwise keep the rest from being dropped.
  for (const std::string &u : fixture.users) sql += "DROP USER IF EXISTS '" + u + "'@'127.0.0.1';";
  root.Exec(sql, &error);
}

}  // namespace orbbench
