// The database side of the load tool: where the server is, a thin owner of
// one client-library connection, and the tables and accounts every case
// reads from.
//
// Threads: a RawConnection belongs to the thread that connected it (the
// client library does not share a handle between threads). The tool's parent
// process uses these only before it forks a case and after the last case has
// ended; each case process makes connections of its own.
#ifndef ORB_BENCH_DB_H_
#define ORB_BENCH_DB_H_

#include <mysql.h>

#include <string>
#include <vector>

namespace orbbench {

// Where the server is and who may log in (the throwaway server's settings).
struct DbSettings {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user, password, database;
  std::string root_user, root_password;
};

// Settings from the environment (ORB_DB_HOST, ORB_DB_PORT, ORB_DB_USER,
// ORB_DB_PASSWORD, ORB_DB_NAME, ORB_DB_ROOT_USER, ORB_DB_ROOT_PASSWORD) when
// ORB_DB_PORT is set there, else from the output of "<sandbox_script> env".
// Only 127.0.0.1, localhost and ::1 are accepted as hosts: the tool loads no
// other machine.
bool LoadDbSettings(const std::string &sandbox_script, DbSettings *out, std::string *error);

// One client-library connection over TCP, opened with the same client flag
// the driver uses (several statements per text).
class RawConnection {
 public:
  RawConnection() = default;
  ~RawConnection();
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  bool Connect(const std::string &host, int port, const std::string &user,
               const std::string &password, const std::string &database, std::string *error);
  MYSQL *get() { return mysql_; }
  // Runs the text and discards every result it gives. False with the
  // server's message on the first failing statement.
  bool Exec(const std::string &sql, std::string *error);
  // First column of the first row of a one-value query ("" when none).
  bool QueryValue(const std::string &sql, std::string *value, std::string *error);

 private:
  MYSQL *mysql_ = nullptr;
};

// The tables and accounts of the run, in a database of their own so that
// nothing the test suite keeps in the sandbox's database is touched. Names
// carry the tool's process id: several runs (a smoke run in one build folder
// and a full one in another) may share one server.
struct Fixture {
  std::string database;  // orb_bench_<pid>
  std::string small_table = "small_rows";  // id INT PK, k INT, name VARCHAR(32), score DOUBLE
  std::string big_table = "big_rows";      // 8 columns: 4 INT, 2 VARCHAR, 2 DOUBLE
  int small_rows = 0;
  int big_rows = 0;
  // Distinct accounts orb_bench_<pid>_<n> (one per parallel description),
  // all with `password` and SELECT on `database`.
  std::vector<std::string> users;
  std::string password;
  std::string server_version;
};

// Creates (anew) the database, both tables and the accounts with the root
// account of `settings`.
bool PrepareFixture(const DbSettings &settings, int small_rows, int big_rows, int users,
                    Fixture *fixture, std::string *error);
// Drops what PrepareFixture made; errors are ignored.
void DropFixture(const DbSettings &settings, const Fixture &fixture);

}  // namespace orbbench

#endif  // ORB_BENCH_DB_H_
