// The MySQL 5 driver, tuple and worker thread: descriptions, shared workers,
// escaping, and requests served by real worker threads against the sandbox
// server (snapshots, errors, order, a KILLed connection, stop in flight).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mysql5_driver.h"
#include "mysql5_worker.h"
#include "sandbox.h"
#include "worker_harness.h"

namespace {

using mysqltest::AdminSession;
using mysqltest::Answer;
using mysqltest::ErrorCode;
using mysqltest::ErrorText;
using mysqltest::Settings;
using mysqltest::Succeeded;
using mysqltest::ValueOf;
using mysqltest::WorkerHarness;

// Counts the occupied slots of the global handle table. Tests take this number before and after a
// failing call: an equal count shows that a half-made object gave its slot back.
unsigned int LiveHandles() {
  unsigned int live = 0;
  for (unsigned int i = 0; i < g_HandleMgr.GetSlotCount(); ++i) {
    if (g_HandleMgr.GetHandleObject(i) != nullptr) ++live;
  }
  return live;
}

// ---------------------------------------------------------------------------
// Descriptions (no server needed)

TEST(MySQL5TupleTest, HostTextSplitsAtTheLastColon) {
  // Each row gives the raw text and the host and port expected from it. Without a colon the port
  // is 3306; with one, the rest is read as a number up to the first character that doesn't fit, so
  // " 12x" gives 12 and "x" gives 0. A number too large for an int ends at 2147483647.
  struct Case {
    const char *text;
    const char *host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:3307", "127.0.0.1", 3307},
      {"a:b:3307", "a:b", 3307},
      {"localhost", "localhost", 3306},
      {"localhost:", "localhost", 0},
      {"localhost:x", "localhost", 0},
      {"localhost: 12x", "localhost", 12},
      {"localhost:-5", "localhost", -5},
      {":3310", "", 3310},
      {"", "", 3306},
      {"h:99999999999", "h", 2147483647},
  };
  CMySQL5Driver driver;
  for (const Case &c : cases) {
    CMySQL5Tuple tuple(&driver, c.text, "u", "d", "p");
    EXPECT_STREQ(tuple.GetConnectionInfo()->host, c.host) << c.text;
    EXPECT_EQ(tuple.GetConnectionInfo()->port, c.port) << c.text;
    EXPECT_EQ(tuple.GetDBDriver(), &driver);
    // The tuple is built directly instead of through CreateTuple, so no worker is attached and the
    // test needs neither a thread nor a server.
    EXPECT_EQ(tuple.GetQueriesProcessor(), nullptr);
    EXPECT_STREQ(tuple.GetHandleType(), "MySQL5DBTuple");
  }
}

TEST(MySQL5TupleTest, TextsAreCutToTheirFields) {
  const std::string h70(70, 'h'), u64(64, 'u'), p64(64, 'p'), d300(300, 'd');
  CMySQL5Driver driver;
  // The constructor takes the database before the password, the reverse of the harness's Tuple().
  // The host text is 75 characters long, and port 1234 is still expected, so the split at the
  // colon has to come before the cut to 63 characters; cutting first would lose the port.
  CMySQL5Tuple tuple(&driver, (h70 + ":1234").c_str(), u64.c_str(), d300.c_str(), p64.c_str());
  const DBConnectionInfo_t *info = tuple.GetConnectionInfo();
  EXPECT_EQ(std::string(info->host), std::string(63, 'h'));
  EXPECT_EQ(std::string(info->user), std::string(63, 'u'));
  EXPECT_EQ(std::string(info->password), std::string(63, 'p'));
  EXPECT_EQ(std::string(info->database), std::string(255, 'd'));
  EXPECT_EQ(info->port, 1234);

  // Exactly at the limit nothing is lost.
  const std::string h63(63, 'x'), d255(255, 'y');
  CMySQL5Tuple exact(&driver, h63.c_str(), "user", d255.c_str(), "pw");
  EXPECT_EQ(std::string(exact.GetConnectionInfo()->host), h63);
  EXPECT_EQ(std::string(exact.GetConnectionInfo()->database), d255);
  EXPECT_STREQ(exact.GetConnectionInfo()->user, "user");
  EXPECT_STREQ(exact.GetConnectionInfo()->password, "pw");
}

TEST(MySQL5DriverTest, EscapesForStringLiterals) {
  // Both columns are C++ literals, so "it\\'s" stands for the five characters it\'s. In
  // "ctrl\x1az" the hex escape ends before z because z is no hex digit; a letter from a to f there
  // would become part of the number.
  struct Case {
    std::string text;
    std::string escaped;
  };
  const std::vector<Case> cases = {
      {"it's", "it\\'s"},
      {"", ""},
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed\rreturn", "line\\nfeed\\rreturn"},
      {"ctrl\x1az", "ctrl\\Zz"},
      {"'; DROP TABLE x; --", "\\'; DROP TABLE x; --"},
  };
  CMySQL5Driver driver;
  EXPECT_STREQ(driver.GetDriverName(), "mysql5");
  for (const Case &c : cases) {
    // Starts at a value that no row expects, so the empty text, whose escaped length is 0, also
    // proves that the driver writes the length.
    unsigned int length = 12345;
    const char *out = driver.EscapeString(c.text.c_str(), &length);
    ASSERT_NE(out, nullptr) << c.text;
    EXPECT_EQ(std::string(out), c.escaped);
    EXPECT_EQ(length, c.escaped.size()) << c.text;
    EXPECT_FALSE(driver.HasError());
  }
}

TEST(MySQL5DriverTest, EscapeRefusesTextsOver32767Characters) {
  CMySQL5Driver driver;
  // The limit is checked against the worst case, in which each character is doubled and a
  // terminator follows. 32767 characters need 2 * 32767 + 1 = 65535 and fit in 65536; 32768 need
  // 65537 and are refused, even when the text is only the letter a and nothing would be escaped.
  struct Case {
    size_t characters;
    char fill;
    bool accepted;
    unsigned int length;  // escaped length, or the needed size when refused
  };
  const Case cases[] = {
      {32767, 'a', true, 32767},
      {32767, '\'', true, 65534},
      {32768, 'a', false, 65537},
      {10, '\'', true, 20},  // a smaller text after a refusal gets a new buffer
      {40000, 'a', false, 80001},
      {32767, 'b', true, 32767},
  };
  for (const Case &c : cases) {
    std::string text(c.characters, c.fill);
    unsigned int length = 0;
    const char *out = driver.EscapeString(text.c_str(), &length);
    EXPECT_EQ(out != nullptr, c.accepted) << c.characters;
    EXPECT_EQ(length, c.length) << c.characters;
    if (c.accepted) {
      // Repeats the pointer check as a fatal one, because strlen on the next line must not be
      // given a null pointer.
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::strlen(out), c.length);
      // The fourth and sixth rows follow a refusal, so this also checks that an accepted text
      // clears the error left by the one before.
      EXPECT_FALSE(driver.HasError());
    } else {
      int code = 0;
      EXPECT_STREQ(driver.GetErrorText(&code), "Result buffer is higher than 65536");
      EXPECT_EQ(code, -1);
    }
  }
}

TEST(MySQL5DriverTest, EqualDescriptionsShareAWorkerAndEveryDifferenceGetsItsOwn) {
  WorkerHarness h;
  CBaseDBTuple *base = h.Tuple("db.example:3306", "user", "pw", "db");
  ASSERT_NE(base, nullptr);
  CDriverQueriesProcessingThread *worker = base->GetQueriesProcessor();
  ASSERT_NE(worker, nullptr);

  struct Case {
    const char *what;
    const char *host, *user, *password, *database;
    bool shared;
  };
  const Case cases[] = {
      {"same description", "db.example:3306", "user", "pw", "db", true},
      {"default port written out", "db.example", "user", "pw", "db", true},
      {"other port", "db.example:3307", "user", "pw", "db", false},
      {"user in other case", "db.example:3306", "User", "pw", "db", false},
      {"other password", "db.example:3306", "user", "pw2", "db", false},
      {"other database", "db.example:3306", "user", "pw", "db2", false},
      {"other host", "db2.example:3306", "user", "pw", "db", false},
  };
  // Starts at 1 for the worker of the base tuple and grows with each row that isn't shared. The
  // table has five of those, so the driver ends with six workers.
  unsigned int workers = 1;
  for (const Case &c : cases) {
    CBaseDBTuple *tuple = h.Tuple(c.host, c.user, c.password, c.database);
    ASSERT_NE(tuple, nullptr) << c.what;
    EXPECT_NE(tuple, base) << c.what;
    EXPECT_EQ(tuple->GetQueriesProcessor() == worker, c.shared) << c.what;
    if (!c.shared) ++workers;
    // The comparison above only looks at the base worker. The count also catches a row that
    // wrongly shares a worker made for an earlier row.
    EXPECT_EQ(h.driver().GetQueriesProcessorsCount(), workers) << c.what;
  }
  // A later tuple with a description seen before finds its worker again.
  CBaseDBTuple *again = h.Tuple("db.example:3307", "user", "pw", "db");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(h.driver().GetQueriesProcessorsCount(), workers);
}

// A worker of another driver that claims every description.
class ForeignWorker : public CDriverQueriesProcessingThread {
 public:
  ForeignWorker() : CDriverQueriesProcessingThread(nullptr) {}
  int ThreadProc() override { return 0; }
  bool IsSameConnection(const DBConnectionInfo_t *) override { return true; }
};

TEST(MySQL5DriverTest, AForeignWorkerInTheListIsAnInternalError) {
  WorkerHarness h;
  // Counted after the harness is built, so that handles taken by the harness itself don't show up
  // as a difference at the end.
  unsigned int handles = LiveHandles();
  h.driver().AddForeignProcessor(new ForeignWorker());
  try {
    h.driver().CreateTuple("h", "u", "d", "p", nullptr);
    // A non-fatal failure, so the checks of the lock and the handles below still run when
    // CreateTuple returns normally.
    ADD_FAILURE() << "no exception";
  } catch (const char *message) {
    EXPECT_STREQ(message, "CMySQL5Driver::CreateTuple(): Non-mysql5 query processor in list");
  }
  // The lock was released (the harness stops the workers under it) and the
  // half-made tuple is gone.
  EXPECT_FALSE(h.driver().ProcessorsLocked());
  EXPECT_EQ(LiveHandles(), handles);
}

// Makes every thread created from now on ask for a stack no system gives.
class UnstartableThreads {
 public:
  UnstartableThreads() {
    // The current default has to be saved before it is replaced, since the destructor restores it
    // from here. The call also initializes saved_, which is why there is no pthread_attr_init for
    // it and why the destructor destroys it.
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // All of the address space but 64 KiB, on 32-bit builds as on 64-bit.
    pthread_attr_setstacksize(&huge, ~size_t(0xFFFF));
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~UnstartableThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(MySQL5DriverTest, AWorkerThatCannotStartRefusesTheTuple) {
  WorkerHarness h;
  unsigned int handles = LiveHandles();
  {
    UnstartableThreads refuse;
    // The system must really refuse here, or this test proves nothing.
    pthread_t probe;
    // The null attribute pointer makes the probe use the changed default. If it starts anyway, it
    // is joined and the test is skipped; leaving the block still runs the destructor, so later
    // tests get normal threads.
    int rc = pthread_create(&probe, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
    if (rc == 0) {
      pthread_join(probe, nullptr);
      GTEST_SKIP() << "this system starts threads with any stack size";
    }
    // CreateTuple takes the database before the password, while h.Tuple takes them the other way
    // round. The "u", "d", "p" here and the "u", "p", "d" further down therefore describe the same
    // connection.
    CBaseDBTuple *tuple = h.driver().CreateTuple("127.0.0.1:3306", "u", "d", "p", nullptr);
    EXPECT_EQ(tuple, nullptr);
    EXPECT_STREQ(h.driver().GetErrorText(nullptr), "Failed to start the query processing thread");
  }
  // No dead worker was kept, no tuple is left behind.
  EXPECT_EQ(h.driver().GetQueriesProcessorsCount(), 0u);
  EXPECT_EQ(LiveHandles(), handles);
  // The same description works once threads can start again.
  CBaseDBTuple *tuple = h.Tuple("127.0.0.1:3306", "u", "p", "d");
  ASSERT_NE(tuple, nullptr);
  EXPECT_NE(tuple->GetQueriesProcessor(), nullptr);
  // The text of the failed start must not survive the later success.
  EXPECT_FALSE(h.driver().HasError());
}

// ---------------------------------------------------------------------------
// Requests served by worker threads

TEST(MySQL5WorkerTest, SelectAndInsertComeBackAsSnapshots) {
  WorkerHarness h;
  CBaseDBTuple *tuple = h.SandboxTuple();
  ASSERT_NE(tuple, nullptr);
  std::string table = mysqltest::UniqueName("wk_ins");

  Answer create = h.One(tuple, "CREATE TABLE " + table +
                                   " (id INT AUTO_INCREMENT PRIMARY KEY, v VARBINARY(16))");
  ASSERT_TRUE(Succeeded(create)) << ErrorText(create);

  // The first value has zero bytes at both ends, so it comes back whole only if the snapshot keeps
  // lengths instead of relying on a terminator.
  Answer insert = h.One(tuple, "INSERT INTO " + table + " (v) VALUES (X'00FF00'), ('x')");
  ASSERT_TRUE(Succeeded(insert)) << ErrorText(insert);
  CBaseResultSet *rs = insert->GetQueryResult()->GetCurrentResult();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->GetAffectedRowsCount(), 2u);
  // For an INSERT of several rows MySQL reports the first generated id, so two rows in a new table
  // give 1 and not 2.
  EXPECT_EQ(rs->GetLastInsertId(), 1u);
  // A statement without rows still has a result set, which carries the counts, but it has no
  // current row to read.
  EXPECT_EQ(rs->GetRowCount(), 0u);
  EXPECT_EQ(rs->GetCurrentRow(), nullptr);

  Answer select = h.One(tuple, "SELECT v, id FROM " + table + " ORDER BY id");
  ASSERT_TRUE(Succeeded(select)) << ErrorText(select);
  EXPECT_STREQ(select->GetQueryResult()->GetQueryString(),
               ("SELECT v, id FROM " + table + " ORDER BY id").c_str());
  rs = select->GetQueryResult()->GetCurrentResult();
  ASSERT_NE(rs, nullptr);
  EXPECT_EQ(rs->GetRowCount(), 2u);
  // A new result set already stands on its first row, so NextRow is not called before the first
  // read.
  CBaseQueryRow *row = rs->GetCurrentRow();
  ASSERT_NE(row, nullptr);
  unsigned int length = 0;
  void *data = nullptr;
  ASSERT_TRUE(row->GetRawDataPtr(0, length, data));
  ASSERT_EQ(length, 3u);
  EXPECT_EQ(std::memcmp(data, "\0\xff\0", 3), 0);
  const char *name = nullptr;
  ASSERT_TRUE(row->GetColumnNameById(1, name));
  EXPECT_STREQ(name, "id");
  // Here 0 means that the move worked. ValueOf then reads the row the result set now stands on,
  // which is the second one.
  EXPECT_EQ(rs->NextRow(), 0);
  EXPECT_EQ(ValueOf(select, 0), "x");

  Answer drop = h.One(tuple, "DROP TABLE " + table);
  EXPECT_TRUE(Succeeded(drop)) << ErrorText(drop);
}

TEST(MySQL5WorkerTest, SqlErrorsAreAnsweredAndTheConnectionStays) {
  WorkerHarness h;
  CBaseDBTuple *tuple = h.SandboxTuple();
  ASSERT_NE(tuple, nullptr);
  // MySQL gives each connection its own id. Reading it before and after the errors shows whether
  // the worker reconnected in between.
  Answer id = h.One(tuple, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(Succeeded(id));

  Answer syntax = h.One(tuple, "SELEC 1");
  ASSERT_NE(syntax, nullptr);
  EXPECT_TRUE(syntax->IsFailed());
  // An error in the first statement is reported as -1 with the server's text, unlike the error in
  // a later statement below.
  EXPECT_EQ(ErrorCode(syntax), -1);
  EXPECT_NE(ErrorText(syntax).find("You have an error in your SQL syntax"), std::string::npos)
      << ErrorText(syntax);
  // The error copy has the text and no result set.
  EXPECT_STREQ(syntax->GetQueryResult()->GetQueryString(), "SELEC 1");
  EXPECT_EQ(syntax->GetQueryResult()->GetCurrentResult(), nullptr);

  // An error in a later statement keeps the server's number.
  Answer later = h.One(tuple, "SELECT 1; SELECT * FROM orb_no_such_table");
  ASSERT_NE(later, nullptr);
  // The whole request counts as failed, although its first statement, SELECT 1, was valid.
  EXPECT_TRUE(later->IsFailed());
  EXPECT_EQ(ErrorCode(later), 1146);
  EXPECT_NE(ErrorText(later).find("orb_no_such_table"), std::string::npos) << ErrorText(later);

  Answer again = h.One(tuple, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(Succeeded(again));
  EXPECT_EQ(ValueOf(again), ValueOf(id));
}

TEST(MySQL5WorkerTest, RefusedConnectAnswersEveryQueuedRequestWithMinus3) {
  WorkerHarness h;
  const mysqltest::SandboxSettings &s = Settings();
  struct Case {
    const char *what;
    std::string host, user, password;
  };
  const std::vector<Case> cases = {
      {"wrong password", mysqltest::HostWithPort(), s.user, "wrong"},
      {"nothing listening", "127.0.0.1:" + std::to_string(mysqltest::FreeLoopbackPort()), s.user,
       s.password},
  };
  for (const Case &c : cases) {
    CBaseDBTuple *tuple = h.Tuple(c.host, c.user, c.password, s.database);
    ASSERT_NE(tuple, nullptr);
    std::vector<CQueryRequestEx *> submitted;
    // Three requests are queued before any answer is collected, so the failed connect must answer
    // the ones still waiting and not just the one that triggered it.
    for (int i = 0; i < 3; ++i) submitted.push_back(h.Submit(tuple, "SELECT " + std::to_string(i)));
    std::vector<Answer> answers = h.Collect(3);
    ASSERT_EQ(answers.size(), 3u) << c.what;
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].get(), submitted[i]) << c.what << " " << i;
      EXPECT_TRUE(answers[i]->IsFailed());
      // The code -3 stands for a connection that could not be opened, and so differs from the -1
      // of a statement that failed on an open one.
      EXPECT_EQ(ErrorCode(answers[i]), -3) << c.what;
      EXPECT_EQ(ErrorText(answers[i]), "Connection to DB failed") << c.what;
    }
    EXPECT_FALSE(h.queue().HasPendingRequests());
  }
}

TEST(MySQL5WorkerTest, TwoTuplesOfOneDescriptionRunInSubmissionOrderOnOneConnection) {
  WorkerHarness h;
  CBaseDBTuple *a = h.SandboxTuple();
  CBaseDBTuple *b = h.SandboxTuple();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a, b);
  ASSERT_EQ(a->GetQueriesProcessor(), b->GetQueriesProcessor());

  const int kRequests = 40;
  std::vector<CQueryRequestEx *> submitted;
  for (int i = 0; i < kRequests; ++i) {
    // Even numbers go through one tuple and odd ones through the other. Each query returns its own
    // number and the connection id, so the answers show both the order and the connection used.
    submitted.push_back(
        h.Submit(i % 2 == 0 ? a : b, "SELECT " + std::to_string(i) + ", CONNECTION_ID()"));
  }
  std::vector<Answer> answers = h.Collect(kRequests);
  ASSERT_EQ(answers.size(), size_t(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(answers[i].get(), submitted[i]);
    ASSERT_TRUE(Succeeded(answers[i])) << ErrorText(answers[i]);
    EXPECT_EQ(ValueOf(answers[i], 0), std::to_string(i));
    EXPECT_EQ(ValueOf(answers[i], 1), ValueOf(answers[0], 1));
  }
}

TEST(MySQL5WorkerTest, TuplesDifferingOnlyInPortConnectEachToTheirOwnPort) {
  WorkerHarness h;
  const mysqltest::SandboxSettings &s = Settings();
  CBaseDBTuple *live = h.SandboxTuple();
  CBaseDBTuple *dead =
      h.Tuple("127.0.0.1:" + std::to_string(mysqltest::FreeLoopbackPort()), s.user, s.password,
              s.database);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(dead, nullptr);
  EXPECT_NE(live->GetQueriesProcessor(), dead->GetQueriesProcessor());

  // Submitted in this order, so with a shared worker the dead port's
  // request would take the live one down with it (or vice versa).
  CQueryRequestEx *toDead = h.Submit(dead, "SELECT 1");
  CQueryRequestEx *toLive = h.Submit(live, "SELECT 2");
  std::vector<Answer> answers = h.Collect(2);
  ASSERT_EQ(answers.size(), 2u);
  // Two workers finish independently, so the answers may arrive in either order and are matched by
  // address instead of position.
  for (const Answer &a : answers) {
    if (a.get() == toLive) {
      EXPECT_TRUE(Succeeded(a)) << ErrorText(a);
      EXPECT_EQ(ValueOf(a), "2");
    } else {
      EXPECT_EQ(a.get(), toDead);
      EXPECT_EQ(ErrorCode(a), -3);
    }
  }
}

TEST(MySQL5WorkerTest, AThousandQueuedRequestsAreEachAnsweredOnceInOrder) {
  WorkerHarness h;
  CBaseDBTuple *tuple = h.SandboxTuple();
  ASSERT_NE(tuple, nullptr);
  const int kRequests = 1000;
  std::vector<CQueryRequestEx *> submitted;
  for (int i = 0; i < kRequests; ++i) submitted.push_back(h.Submit(tuple, "SELECT " + std::to_string(i)));
  std::vector<Answer> answers = h.Collect(kRequests, 240);
  ASSERT_EQ(answers.size(), size_t(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    // The checks in this loop are fatal because one lost or doubled answer would shift the rest
    // and report up to a thousand failures for a single cause.
    ASSERT_EQ(answers[i].get(), submitted[i]) << i;
    ASSERT_TRUE(Succeeded(answers[i])) << i << " " << ErrorText(answers[i]);
    ASSERT_EQ(ValueOf(answers[i]), std::to_string(i));
  }
  EXPECT_FALSE(h.queue().HasPendingRequests());
  // Nothing may be left after the thousandth answer; a request answered twice would show up here.
  EXPECT_EQ(h.queue().GetCompletedRequest(), nullptr);
}

// The worker's statement waits for a named lock that the test holds, so the
// test knows it is running and decides when it may end.
class LockedStatement {
 public:
  LockedStatement() : name_(mysqltest::UniqueName("orb_lock")) {
    admin_.Query("SELECT GET_LOCK('" + name_ + "', 10)");
  }
  std::string Sql() const { return "SELECT GET_LOCK('" + name_ + "', 20) AS got, '" + name_ + "'"; }
  // Id of a session (other than `notId`: a KILLed one may linger in the
  // process list a moment) waiting for the lock, 0 after 30 s.
  unsigned long WaitingSession(unsigned long notId = 0) {
    unsigned long found = 0;
    mysqltest::WaitFor(
        [&] {
          for (unsigned long id : admin_.SessionsRunning(name_)) {
            if (id != notId) found = id;
          }
          return found != 0;
        },
        30);
    return found;
  }
  void Kill(unsigned long id) { admin_.Exec("KILL " + std::to_string(id)); }
  // MySQL lets only the session that holds a named lock release it, so this has to run on the same
  // admin session as the constructor's GET_LOCK.
  void Release() { admin_.Query("SELECT RELEASE_LOCK('" + name_ + "')"); }
  AdminSession &admin() { return admin_; }

 private:
  AdminSession admin_;
  std::string name_;
};

TEST(MySQL5WorkerTest, AConnectionKilledDuringAQueryIsReopenedAndTheQueryRunAgainOnce) {
  WorkerHarness h;
  CBaseDBTuple *tuple = h.SandboxTuple();
  ASSERT_NE(tuple, nullptr);

  // Killed once: the second attempt on a new connection answers.
  {
    LockedStatement locked;
    h.Submit(tuple, locked.Sql());
    unsigned long first = locked.WaitingSession();
    ASSERT_NE(first, 0u);
    locked.Kill(first);
    unsigned long second = locked.WaitingSession(first);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, first);
    // Released only after the second session was seen waiting. With an earlier release the
    // repeated statement could get the lock at once and end before WaitingSession saw it.
    locked.Release();
    std::vector<Answer> answers = h.Collect(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(Succeeded(answers[0])) << ErrorText(answers[0]);
    EXPECT_EQ(ValueOf(answers[0]), "1");
  }

  // Killed on both attempts: one answer with the loss, no third attempt.
  {
    // Uses a lock name of its own, because the worker's session still holds the first lock, which
    // its repeated statement obtained.
    LockedStatement locked;
    h.Submit(tuple, locked.Sql());
    unsigned long first = locked.WaitingSession();
    ASSERT_NE(first, 0u);
    locked.Kill(first);
    unsigned long second = locked.WaitingSession(first);
    ASSERT_NE(second, 0u);
    locked.Kill(second);
    std::vector<Answer> answers = h.Collect(1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0]->IsFailed());
    EXPECT_EQ(ErrorCode(answers[0]), -1);
    EXPECT_NE(ErrorText(answers[0]).find("Lost connection"), std::string::npos)
        << ErrorText(answers[0]);
    // The next request is served on a fresh connection; nobody ran the
    // killed statement a third time.
    Answer next = h.One(tuple, "SELECT 'after'");
    EXPECT_TRUE(Succeeded(next)) << ErrorText(next);
    EXPECT_EQ(ValueOf(next), "after");
    // Polled instead of checked once, since a killed session can stay in the process list for a
    // moment.
    EXPECT_TRUE(mysqltest::WaitFor(
        [&] { return locked.admin().SessionsRunning("GET_LOCK").empty(); }, 10));
    EXPECT_EQ(h.queue().GetCompletedRequest(), nullptr);
  }
}

TEST(MySQL5WorkerTest, AStopDuringAQueryLetsTheWorkerAnswerItFirst) {
  WorkerHarness h;
  CBaseDBTuple *tuple = h.SandboxTuple();
  ASSERT_NE(tuple, nullptr);
  LockedStatement locked;
  CQueryRequestEx *request = h.Submit(tuple, locked.Sql());
  CQueryRequestEx *behind = h.Submit(tuple, "SELECT 'behind'");
  // Makes sure the first statement is already running on the server; otherwise the stop could
  // arrive before the worker had picked it up.
  ASSERT_NE(locked.WaitingSession(), 0u);

  // The stop needs a thread of its own. It waits for the worker, the worker waits for the named
  // lock, and this thread is the one that releases it, so a direct call would block until GET_LOCK
  // gave up.
  std::thread stopper([&] { h.driver().StopAllQueryProcessors(); });
  // The stop holds the driver's lock until the worker has ended.
  ASSERT_TRUE(mysqltest::WaitFor([&] { return h.driver().ProcessorsLocked(); }, 30));
  // Comes after the driver's lock was seen taken, so the stop has certainly begun while the
  // statement is still waiting.
  locked.Release();
  stopper.join();

  EXPECT_EQ(h.driver().GetQueriesProcessorsCount(), 0u);
  std::vector<Answer> answers = h.Collect(2, 5);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].get(), request);
  EXPECT_TRUE(Succeeded(answers[0])) << ErrorText(answers[0]);
  // Only the identity is checked, not success, because the result depends on whether the worker
  // reached this request before it ended.
  EXPECT_EQ(answers[1].get(), behind);
  // Whether the worker still served it or the stop flushed it, it was
  // answered exactly once.
  EXPECT_FALSE(h.queue().HasPendingRequests());
  // The worker closed its connection as it ended.
  EXPECT_TRUE(
      mysqltest::WaitFor([&] { return locked.admin().UserSessions().empty(); }, 10));
}

}  // namespace
