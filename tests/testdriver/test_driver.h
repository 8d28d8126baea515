// The "test" driver: a driver whose database server is played by the SQL
// text itself, so that the whole road of a request (natives, pipeline,
// snapshot, handler) can be driven without a database.
//
// Built twice from the same source:
// - orb_testdriver: a real driver plug-in (modules folder, file
//   orb_testdriver_amxx_i386.so), linked against the core library, with its
//   own module and plug-in entry points; it registers the driver "test" when
//   it attaches. Load it with the emulator after the core.
// - orb_testdriver_static: the same classes for tests that link the core
//   archive; such a test registers SharedTestDriver() itself.
//
// The language
// ------------
// A text is a list of statements separated by ';'. Blanks and line breaks
// around a statement are ignored, and so are empty statements. Inside
// statements a backslash escapes the next character: "\;" "\|" "\," "\\"
// give the character itself, "\0" a zero byte, "\n" a line feed, "\t" a tab,
// "\xHH" the byte with hexadecimal value HH; a backslash before any other
// character gives that character.
//
//   rows:<header>|<row>|<row>...
//       A result set. <header> is the column names separated by ',' (an
//       empty header means no columns). Each <row> is values separated by
//       ','; a value written exactly NULL (unescaped) is SQL NULL, "\NULL" is
//       the text NULL, an empty value is the empty text. A row may have a
//       column count of its own (the core's copy refuses such a result set,
//       which makes a failed copy with an error). Affected rows = number of
//       rows, insert id 0 (the copy keeps both only for sets without rows).
//       Example: rows:id,name|1,alice|2,NULL
//   exec:<affected>[:<insert id>]
//       A result set without rows or columns, as a data-changing statement
//       gives. Example: exec:3:17
//   error:<code>:<text>
//       The statement fails with that error number and message. As the
//       first statement the query fails to execute and the worker answers
//       the request with exactly this code and text; after a result set it
//       is found while the core copies the result (NextResult fails).
//   delay:<ms>
//       The server thinks for ms milliseconds before going on.
//   block:<name>
//       The server waits at gate <name> until a test lets it pass (see the
//       control functions below); after 60 s it gives up with error 1205
//       "block:<name> timed out", so that a broken test ends instead of
//       hanging.
//   refuse
//       Only as the first statement: the worker drops its connection and its
//       new connection attempt is refused, so this request and every request
//       queued behind it are answered with -3 "Connection to DB failed". The
//       next request connects again.
//   lost, lost:always
//       The connection is lost here (error 2013 "Lost connection to test
//       server during query"). The worker reconnects and runs the same
//       request once more; "lost" is lost on the first run only, so the
//       second run goes on past it; "lost:always" is lost on both, and the
//       request is answered with 2013.
//   silentfail
//       The statement fails without recording any error (a driver that
//       forgets to say why).
//   Anything else fails as a syntax error, code 1064.
//
// Statements that give no result set (delay, block, a passed lost) run when
// execution reaches them: those before the first result set when the query
// executes, later ones when the core moves on to the next result set. A text
// without any result statement gives one empty result set.
//
// Workers: one per distinct host/user/password/database (as the MySQL
// driver), polling their queue every millisecond. A host beginning with '!'
// makes CreateTuple fail with the rest of the host as the driver's error text
// (code -1). EscapeString puts a backslash before NUL, LF, CR, '\\', '\'',
// '"' and Control-Z (NUL becomes "\0"), and refuses texts whose escaped
// length could exceed 65535 with "Result buffer is higher than 65536".
//
// Threads: the driver (CreateTuple, EscapeString) on the server thread; the
// connection and its queries on their worker; the control functions on any
// thread (one internal mutex guards the gates).
#ifndef ORB_TESTS_TESTDRIVER_TEST_DRIVER_H_
#define ORB_TESTS_TESTDRIVER_TEST_DRIVER_H_

#include <string>
#include <vector>

#include "driver_interface.h"

// ---------------------------------------------------------------------------
// Control functions, exported by the plug-in under these C names (resolve
// them with dlsym on the loaded plug-in, e.g. hostemu's Module::Symbol).

extern "C" {
// Waits until gate `gate` was reached `count` times in all (since the last
// reset); 1 when it was, 0 after timeout_ms.
__attribute__((visibility("default"))) int orb_testdriver_wait_arrived(const char *gate, int count,
                                                                       int timeout_ms);
// Lets `permits` more passages through gate `gate` (before or after they
// arrive).
__attribute__((visibility("default"))) void orb_testdriver_release(const char *gate, int permits);
// Opens every gate for good (until the next reset): a test's clean-up.
__attribute__((visibility("default"))) void orb_testdriver_open_all(void);
// Forgets every gate and zeroes the counters. No worker may wait at a gate.
__attribute__((visibility("default"))) void orb_testdriver_reset(void);
// A counter: "connects" (connection attempts), "executes" (ExecuteQuery
// calls), "answers" (requests answered one by one, after the answer was
// handed over; those answered by a flush behind a refused connection are not
// counted), "workers_started", "workers_running". -1 for an unknown name.
__attribute__((visibility("default"))) long orb_testdriver_counter(const char *name);
}

// The control functions as pointers, resolved from the plug-in or taken from
// the linked copy.
struct TestDriverControl {
  int (*wait_arrived)(const char *, int, int) = nullptr;
  void (*release)(const char *, int) = nullptr;
  void (*open_all)() = nullptr;
  void (*reset)() = nullptr;
  long (*counter)(const char *) = nullptr;

  // symbol(name) returns the address of an exported name, or null.
  template <typename Lookup>
  bool Resolve(Lookup &&symbol) {
    wait_arrived = reinterpret_cast<int (*)(const char *, int, int)>(symbol("orb_testdriver_wait_arrived"));
    release = reinterpret_cast<void (*)(const char *, int)>(symbol("orb_testdriver_release"));
    open_all = reinterpret_cast<void (*)()>(symbol("orb_testdriver_open_all"));
    reset = reinterpret_cast<void (*)()>(symbol("orb_testdriver_reset"));
    counter = reinterpret_cast<long (*)(const char *)>(symbol("orb_testdriver_counter"));
    return wait_arrived && release && open_all && reset && counter;
  }
  // The copy linked into this program (orb_testdriver_static).
  static TestDriverControl Linked() {
    TestDriverControl c;
    c.wait_arrived = &orb_testdriver_wait_arrived;
    c.release = &orb_testdriver_release;
    c.open_all = &orb_testdriver_open_all;
    c.reset = &orb_testdriver_reset;
    c.counter = &orb_testdriver_counter;
    return c;
  }
};

// ---------------------------------------------------------------------------
// The driver.

class CTestDriver : public CBaseDBDriver {
 public:
  const char *EscapeString(const char *text, unsigned int *outLength) override;
  const char *GetDriverName() override;  // "test"
  CBaseDBTuple *CreateTuple(const char *host, const char *user, const char *database, const char *password,
                            void *reserved) override;

 private:
  std::vector<char> m_EscapeBuffer;  // server thread only
};

// For tests linking the core archive: one driver for the whole process,
// registered in the core's registry on first use (the registry cannot forget
// a driver, so it must outlive every test).
CTestDriver &SharedTestDriver();

#endif  // ORB_TESTS_TESTDRIVER_TEST_DRIVER_H_
