// End to end: the core and the MySQL 5 plug-in loaded by the host emulator,
// a script using the natives, the sandbox server answering.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "sandbox.h"

namespace mysqltest {
namespace {

// Uses the natives as a script would. Most tests make a tuple for the sandbox, submit SQL, pump
// until the handler has run, and check the results inside the handler through its query number.
// Script errors gather separately, so a test takes them straight after the call that should raise
// them; one left over would spoil the next comparison. To catch a statement in mid-run, an admin
// session holds a named server lock the statement asks for, and the lock's name doubles as the
// text searched for in the process list. The last test manages without the fixture and loads both
// libraries itself.
TEST_F(MySQL5ServerTest, ThePlugInDescribesItselfAndRegistersOnlyItsDriver) {
  const hostemu::ModuleRecord &m = plugin_->record();
  EXPECT_EQ(m.name, "MySQL5 for ORB");
  EXPECT_EQ(m.author, core_->record().author);
  EXPECT_FALSE(m.author.empty());
  EXPECT_EQ(m.version, "2.3.0.64");
  EXPECT_EQ(m.reload, 1);
  EXPECT_EQ(m.logtag, "ORB_MYSQL5");
  EXPECT_EQ(m.library, "orb_mysql5");
  EXPECT_EQ(m.libclass, "orb_mysql5");

  ASSERT_TRUE(plugin_->is_plugin());
  const hostemu::PluginRecord &p = plugin_->plugin_record();
  EXPECT_EQ(p.ifvers, "5:13");
  EXPECT_EQ(p.name, "MySQL5 for ORB");
  EXPECT_EQ(p.version, "2.3.0.64");
  EXPECT_EQ(p.author, m.author);
  EXPECT_EQ(p.url, "");
  EXPECT_EQ(p.logtag, "ORB_MYSQL5");
  // Only the length is compared, because the plug-in may have been compiled on another day than
  // this test. __DATE__ has 11 characters in any case, as a one-digit day is padded with a space.
  EXPECT_EQ(p.date.size(), std::strlen(__DATE__));  // "Mmm dd yyyy"
  EXPECT_EQ(p.loadable, PT_ANYTIME);
  EXPECT_EQ(p.unloadable, PT_ANYTIME);
  // It hooks nothing: every table it hands out is empty.
  const hostemu::PluginTables &tables = plugin_->tables();
  for (int i = 0; i < DLL_FUNCTION_SLOTS; ++i) {
    EXPECT_EQ(tables.dll.slots[i], nullptr) << i;
    EXPECT_EQ(tables.dll_post.slots[i], nullptr) << i;
  }
  for (int i = 0; i < ENGINE_FUNCTION_SLOTS; ++i) {
    EXPECT_EQ(tables.engine.slots[i], nullptr) << i;
    EXPECT_EQ(tables.engine_post.slots[i], nullptr) << i;
  }

  // Every native is the core's.
  for (const std::string &name : host().NativeNames()) EXPECT_EQ(name.rfind("ORB_", 0), 0u) << name;
  // Pins the size of the native set: adding or removing a native in the core means changing this
  // number too.
  EXPECT_EQ(host().NativeNames().size(), 20u);

  // The driver answers to its exact name only.
  EXPECT_GE(SandboxTuple(), 1);
  // The tuple made just before shows that the driver is registered, so this refusal comes from the
  // spelling of the name and not from a missing driver.
  EXPECT_EQ(Call("ORB_MakeDbTuple", {"MySQL5", "h", "u", "p", "d"}), 0);
  EXPECT_EQ(TakeErrors(), Error("DB Driver 'MySQL5' not found."));
}

TEST_F(MySQL5ServerTest, InsertIntoAnAutoIncrementTable) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  std::string table = UniqueName("e2e_ins");
  ASSERT_EQ(Run(tuple, "CREATE TABLE " + table + " (id INT AUTO_INCREMENT PRIMARY KEY, v TEXT)").success, 1);
  // The explicit id 6 moves the table's counter on, so the next generated id is 7, which cannot be
  // mistaken for a row count or for a fresh table's first id.
  Run(tuple, "INSERT INTO " + table + " (id, v) VALUES (6, 'seed')");

  HandlerCall call = Run(tuple, "INSERT INTO " + table + " (v) VALUES ('a'), ('b')",
                         [&](const HandlerCall &c) {
                           EXPECT_EQ(Call("ORB_GetAffectedRowsCount", {c.query}), 2);
                           // The two new rows get ids 7 and 8. MySQL reports the first id
                           // generated by a multi-row INSERT, hence 7.
                           EXPECT_EQ(Call("ORB_GetLastInsertId", {c.query}), 7);
                           EXPECT_EQ(Call("ORB_GetRowsCount", {c.query}), 0);
                           // Checked between the two calls because they differ: asking an INSERT
                           // for its row count gives a quiet 0, asking for its columns gives 0 and
                           // an error.
                           EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
                           EXPECT_EQ(Call("ORB_NumColumns", {c.query}), 0);
                           EXPECT_EQ(TakeErrors(), Error("Current resultset does not have rows"));
                           EXPECT_EQ(Call("ORB_NextRow", {c.query}), -1);
                           EXPECT_EQ(Call("ORB_HaveMoreResults", {c.query}), 0);
                         });
  EXPECT_EQ(call.success, 1);
  EXPECT_EQ(call.code, 0);
  EXPECT_EQ(call.error, "");
  // The seed row and the two inserted ones.
  EXPECT_EQ(Scalar(tuple, "SELECT COUNT(*) FROM " + table), "3");
  EXPECT_EQ(Run(tuple, "DROP TABLE " + table).success, 1);
  EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
}

TEST_F(MySQL5ServerTest, ResultSetsRowsAndValues) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);

  // A SELECT that matches nothing.
  Run(tuple, "SELECT 1 FROM DUAL WHERE 1 = 0", [&](const HandlerCall &c) {
    EXPECT_EQ(c.success, 1);
    EXPECT_EQ(Call("ORB_GetRowsCount", {c.query}), 0);
    EXPECT_EQ(Call("ORB_GetAffectedRowsCount", {c.query}), 0);
    EXPECT_EQ(Call("ORB_GetLastInsertId", {c.query}), 0);
  });

  // SELECT 1; SELECT 2, 3 as two result sets.
  Run(tuple, "SELECT 1 AS one; SELECT 2 AS two, 3 AS three", [&](const HandlerCall &c) {
    EXPECT_EQ(c.success, 1);
    EXPECT_EQ(Call("ORB_NumColumns", {c.query}), 1);
    EXPECT_EQ(Call("ORB_ReadInt", {c.query, 0}), 1);
    EXPECT_EQ(Call("ORB_HaveMoreResults", {c.query}), 1);
    // Here 0 means that the move succeeded and -1, as below, that no further set exists. The
    // column count and values that follow belong to the second set.
    EXPECT_EQ(Call("ORB_NextResultSet", {c.query}), 0);
    EXPECT_EQ(Call("ORB_NumColumns", {c.query}), 2);
    EXPECT_EQ(Call("ORB_ReadInt", {c.query, 0}), 2);
    EXPECT_EQ(Call("ORB_ReadInt", {c.query, 1}), 3);
    // Column ids count from zero, so the second column is 1.
    EXPECT_EQ(Call("ORB_GetColumnIdByName", {c.query, "three"}), 1);
    EXPECT_EQ(Call("ORB_HaveMoreResults", {c.query}), 0);
    EXPECT_EQ(Call("ORB_NextResultSet", {c.query}), -1);
  });

  // NULL against the empty string, and a float.
  Run(tuple, "SELECT NULL AS n, '' AS e, 2.5 AS f", [&](const HandlerCall &c) {
    EXPECT_EQ(Call("ORB_IsNull", {c.query, 0}), 1);
    EXPECT_EQ(Call("ORB_IsNull", {c.query, 1}), 0);
    // An empty string reads as empty text without an error. The NULL below gives the same empty
    // text, so only ORB_IsNull or the error tells the two apart.
    EXPECT_EQ(ReadString(c.query, 1), "");
    EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
    EXPECT_EQ(Call("ORB_ReadInt", {c.query, 0}), 0);
    EXPECT_EQ(TakeErrors(), Error("Current result set does not have column #0."));
    EXPECT_EQ(ReadString(c.query, 0), "");
    EXPECT_EQ(TakeErrors(), Error("Requested column (0) has NULL value."));
    // The native returns the float packed into a cell, which has to be unpacked first.
    EXPECT_FLOAT_EQ(hostemu::CellToFloat(Call("ORB_ReadFloat", {c.query, 2})), 2.5f);
  });

  // Three rows, walked and re-positioned.
  Run(tuple, "SELECT 'r0' AS v UNION ALL SELECT 'r1' UNION ALL SELECT 'r2'", [&](const HandlerCall &c) {
    EXPECT_EQ(Call("ORB_GetRowsCount", {c.query}), 3);
    // The first row is current before any ORB_NextRow. With three rows, i = 0 and i = 1 report
    // more rows and step on with 0; at i = 2 there are none left and the step gives -1.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ReadString(c.query, 0), "r" + std::to_string(i));
      EXPECT_EQ(Call("ORB_HaveMoreRows", {c.query}), i < 2 ? 1 : 0);
      EXPECT_EQ(Call("ORB_NextRow", {c.query}), i < 2 ? 0 : -1);
    }
    // Stepping past the end is an ordinary answer, so a script can end its loop on the -1 without
    // raising an error.
    EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
    // Valid positions are 0 to 2, so 3 is the first one refused. The native returns 0 for refused
    // and accepted positions alike, which is why the error list is checked after each.
    EXPECT_EQ(Call("ORB_SetRowReadPos", {c.query, 3}), 0);
    EXPECT_EQ(TakeErrors(), Error("Trying to set read pointer over last row"));
    EXPECT_EQ(Call("ORB_SetRowReadPos", {c.query, 0}), 0);
    EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
    EXPECT_EQ(ReadString(c.query, 0), "r0");
    EXPECT_EQ(Call("ORB_SetRowReadPos", {c.query, 2}), 0);
    EXPECT_EQ(ReadString(c.query, 0), "r2");
  });
  EXPECT_EQ(TakeErrors(), std::vector<std::string>{});
}

TEST_F(MySQL5ServerTest, SyntaxErrorReachesTheHandlerAndTheConnectionStays) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  // The server gives each connection its own id, so finding the same id at the end proves that the
  // worker kept its connection and did not quietly open a new one.
  std::string id = Scalar(tuple, "SELECT CONNECTION_ID()");

  std::string queryText;
  HandlerCall call = Run(tuple, "SELEC 1", [&](const HandlerCall &c) {
    cell dest = Buffer(64);
    Call("ORB_GetQueryString", {c.query, dest, 63});
    queryText = Text(dest);
    EXPECT_EQ(Call("ORB_GetRowsCount", {c.query}), 0);
    // A failed query has no result set at all, so even the row count raises an error, unlike the
    // INSERT case above.
    EXPECT_EQ(TakeErrors(), Error("This query have no current resultset."));
  });
  EXPECT_EQ(call.success, 0);
  // A statement the server rejects gives -1; a connection that cannot be made gives -3 in the
  // fault tests.
  EXPECT_EQ(call.code, -1);
  EXPECT_NE(call.error.find("You have an error in your SQL syntax"), std::string::npos) << call.error;
  EXPECT_GE(call.query, 1);
  EXPECT_EQ(queryText, "SELEC 1");

  EXPECT_EQ(Scalar(tuple, "SELECT CONNECTION_ID()"), id);
}

TEST_F(MySQL5ServerTest, PrivateDataAndQueueTimeReachTheHandler) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  std::vector<HandlerCall> calls;
  ASSERT_TRUE(Submit(tuple, "SELECT 1", nullptr, &calls, {7, -8, 9}));
  ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(calls[0].success, 1);
  EXPECT_EQ(calls[0].dataSize, 3);
  // The negative value checks that cells keep their sign on the way to the handler.
  EXPECT_EQ(calls[0].data, (std::vector<cell>{7, -8, 9}));
  EXPECT_GT(calls[0].queueTime, 0.0f);
  EXPECT_LT(calls[0].queueTime, 60.0f);
}

TEST_F(MySQL5ServerTest, AThousandQueriesQueuedAtOnceAreEachHandledOnceInOrder) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  const int kQueries = 1000;
  std::vector<HandlerCall> calls;
  std::vector<std::string> values;
  for (int i = 0; i < kQueries; ++i) {
    // Each query selects its own index and also carries it as private data. Query 42 must
    // therefore arrive as entry 42 with data {42} and value "42", which checks order, data and
    // result separately.
    ASSERT_TRUE(Submit(tuple, "SELECT " + std::to_string(i),
                       [&](const HandlerCall &c) { values.push_back(ReadString(c.query, 0)); },
                       &calls, {i}));
  }
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= size_t(kQueries); }, 240));
  // One worker answers in order, so a duplicate would come before this.
  EXPECT_EQ(Scalar(tuple, "SELECT 'sentinel'"), "sentinel");
  // Has to hold before the loop below indexes the vector.
  ASSERT_EQ(calls.size(), size_t(kQueries));
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_EQ(calls[i].success, 1) << i << " " << calls[i].error;
    ASSERT_EQ(calls[i].data, std::vector<cell>{i});
    ASSERT_EQ(values[i], std::to_string(i));
  }
}

TEST_F(MySQL5ServerTest, EscapingThroughTheTuple) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  // Escaping can at most double a text, so the longest accepted one needs up to 2 * 32767 = 65534
  // characters, which fits.
  cell dest = Buffer(70000);

  // Returns 1 for success, not a length. The formatting variant below returns the length written:
  // it\'s-5 has 7 characters.
  EXPECT_EQ(Call("ORB_EscapeString", {tuple, "it's", dest, 64}), 1);
  EXPECT_EQ(Text(dest), "it\\'s");
  EXPECT_EQ(Call("ORB_EscapeStringFmt", {tuple, dest, 64, "%s-%d", "it's", std::vector<cell>{5}}), 7);
  EXPECT_EQ(Text(dest), "it\\'s-5");
  EXPECT_EQ(TakeErrors(), std::vector<std::string>{});

  // The escaped text goes into a statement and comes back as it was.
  const std::string tricky = "it's \"quoted\" \\ back";
  // The text holds a single quote, double quotes and a backslash. The server's parser takes the
  // escapes off again, so an unchanged result shows that each was escaped exactly once.
  ASSERT_EQ(Call("ORB_EscapeString", {tuple, tricky, dest, 256}), 1);
  EXPECT_EQ(Scalar(tuple, "SELECT '" + Text(dest) + "'"), tricky);

  // 32767 characters are the most it takes.
  EXPECT_EQ(Call("ORB_EscapeString", {tuple, std::string(32767, 'a'), dest, 69999}), 1);
  EXPECT_EQ(Text(dest).size(), 32767u);
  // Clears the text of the previous call. Otherwise a failing call that leaves the buffer alone
  // would still show 32767 characters below.
  script().Write(dest, 0);
  EXPECT_EQ(Call("ORB_EscapeString", {tuple, std::string(32768, 'a'), dest, 69999}), 0);
  EXPECT_EQ(TakeErrors(), Error("Driver 'mysql5' is failed to escape provided string."));
  EXPECT_EQ(Text(dest), "");
}

TEST_F(MySQL5ServerTest, AConnectionKilledDuringAQueryIsTransparent) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  AdminSession admin;
  std::string lock = UniqueName("e2e_lock");
  // Named locks belong to a session, so while this one holds the lock the worker's GET_LOCK has to
  // wait.
  admin.Query("SELECT GET_LOCK('" + lock + "', 10)");

  std::vector<HandlerCall> calls;
  std::string value;
  ASSERT_TRUE(Submit(tuple, "SELECT GET_LOCK('" + lock + "', 20), '" + lock + "'",
                     [&](const HandlerCall &c) { value = ReadString(c.query, 0); }, &calls));
  // The server thread keeps pumping while the admin session watches the
  // statement: killed on its first run, let go on its second.
  unsigned long first = 0, second = 0;
  // For example, session 12 runs the statement and is killed. It may stay listed for a few more
  // rounds, so its id is skipped. When session 13 shows the same statement, the query has been
  // sent again, and the lock is released once to let it finish.
  ASSERT_TRUE(PumpUntil([&] {
    for (unsigned long id : admin.SessionsRunning(lock)) {
      if (first == 0) {
        first = id;
        // A plain KILL ends the whole connection, not just the statement, so the worker sees a
        // lost connection.
        admin.Exec("KILL " + std::to_string(id));
      } else if (id != first && second == 0) {
        second = id;
        admin.Query("SELECT RELEASE_LOCK('" + lock + "')");
      }
    }
    return !calls.empty();
  }));
  ASSERT_EQ(calls.size(), 1u);
  // Proves that the statement really ran on a second connection; success alone would not show it.
  EXPECT_NE(second, 0u);
  EXPECT_EQ(calls[0].success, 1) << calls[0].error;
  // GET_LOCK gives 1 when it gets the lock and 0 when its wait runs out, so this result came from
  // the release.
  EXPECT_EQ(value, "1");
}

TEST_F(MySQL5ServerTest, UnloadWaitsForQueriesInFlight) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  std::string lock = UniqueName("e2e_unload");
  AdminSession admin;
  admin.Query("SELECT GET_LOCK('" + lock + "', 10)");

  std::vector<HandlerCall> calls;
  ASSERT_TRUE(Submit(tuple, "SELECT GET_LOCK('" + lock + "', 20), '" + lock + "'", nullptr, &calls));
  // These two wait behind the blocked first statement, so the unload finds both a running query
  // and queued ones.
  ASSERT_TRUE(Submit(tuple, "SELECT 2", nullptr, &calls));
  ASSERT_TRUE(Submit(tuple, "SELECT 3", nullptr, &calls));

  // Another thread lets the first statement finish once the unload has
  // begun and the statement is running.
  std::atomic<bool> unloading{false};
  std::thread releaser([&] {
    AdminSession own;
    WaitFor([&] { return unloading.load() && !own.SessionsRunning(lock).empty(); }, 60);
    // Only the session that took a lock can release it, so this goes through admin, while the
    // polling uses the thread's own session. The main thread does not touch admin again until
    // after the join.
    admin.Query("SELECT RELEASE_LOCK('" + lock + "')");
  });
  unloading = true;
  // Nothing is pumped after this call, so all three handlers must have run by the time it returns.
  host().UnloadScripts();
  releaser.join();

  ASSERT_EQ(calls.size(), 3u);
  for (const HandlerCall &c : calls) EXPECT_EQ(c.success, 1) << c.error;
  // The worker is gone with its connection.
  EXPECT_TRUE(WaitFor([&] { return admin.UserSessions().empty(); }, 10));
}

TEST_F(MySQL5ServerTest, DumpLogTracesARealQuery) {
  std::filesystem::create_directories(host().game_dir() + "/logs");
  host().SetLocalInfo("amxx_logs", "logs");
  ASSERT_TRUE(host().SetCVar("orb_dumpqueries", "1"));
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  // The line break inside the statement checks that the log keeps the text as it was written.
  const std::string sql = "SELECT 'dumped' AS line1,\n  2 AS line2";
  EXPECT_EQ(Run(tuple, sql).success, 1);
  ASSERT_TRUE(host().SetCVar("orb_dumpqueries", "0"));

  std::ifstream in(host().game_dir() + "/logs/orb.log");
  ASSERT_TRUE(in.good());
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string log = buffer.str();
  size_t queued = log.find(": Queued: Request #");
  size_t finished = log.find(": Finised: Request #");
  ASSERT_NE(queued, std::string::npos) << log;
  ASSERT_NE(finished, std::string::npos) << log;
  EXPECT_LT(queued, finished);
  // Comes from the first record, written while the query was still waiting.
  EXPECT_NE(log.find("\tCompletion Time: [Not completed]\n"), std::string::npos) << log;
  // The text is written once, with the first record.
  const std::string record = "\tQuery SQL:\n\n" + sql + "\n";
  size_t text = log.find(record);
  ASSERT_NE(text, std::string::npos) << log;
  EXPECT_LT(text, finished);
  // The search starts behind the whole first record, so only a second copy of the statement could
  // be found.
  EXPECT_EQ(log.find(sql, text + record.size()), std::string::npos) << log;
}

// Without its attach the plug-in registers nothing.
TEST(MySQL5PlugInTest, LoadedButNotAttachedItRegistersNoDriver) {
  Settings();
  hostemu::Host host;
  std::string error;
  ASSERT_NE(host.LoadModule(std::string(ORB_MODULES_DIR) + "/ORB_amxx_i386.so", &error), nullptr)
      << error;
  // Opened with dlopen and not through the host, so the library is in memory but the host never
  // attaches it. RTLD_NOW makes an unresolved symbol fail here and not at some later call.
  void *plugin = dlopen((std::string(ORB_MODULES_DIR) + "/ORB_plugin_mysql5_amxx_i386.so").c_str(),
                        RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  hostemu::Script &script = host.LoadScript("bare");
  host.PluginsLoaded();
  // The name is spelled correctly this time, so the refusal means that no such driver was
  // registered.
  EXPECT_EQ(host.CallNative(script, "ORB_MakeDbTuple", {"mysql5", "h", "u", "p", "d"}), 0);
  ASSERT_EQ(script.Errors().size(), 1u);
  EXPECT_EQ(script.Errors()[0].text, "[ORB] DB Driver 'mysql5' not found.");
  host.UnloadScripts();
  host.Detach();
  // Closed last, once the scripts are unloaded and the host has detached.
  dlclose(plugin);
}

}  // namespace
}  // namespace mysqltest
