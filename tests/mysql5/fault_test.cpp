// Server faults seen end to end: the sandbox server stopped, restarted or
// killed under a script's queries. These cases run one at a time (CTest
// resource lock "mariadb") and leave the server running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "sandbox.h"

namespace mysqltest {
namespace {

class MySQL5FaultTest : public MySQL5ServerTest {
 protected:
  void TearDown() override {
    MySQL5ServerTest::TearDown();
    EnsureServerRunning();
  }
};

TEST_F(MySQL5FaultTest, ServerDownAnswersTheQueuedQueriesWithMinus3AndRecovers) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  ASSERT_EQ(Scalar(tuple, "SELECT 1"), "1");  // the worker holds a connection now

  ASSERT_TRUE(SandboxCommand("stop-server"));
  std::vector<HandlerCall> calls;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Submit(tuple, "SELECT " + std::to_string(i), nullptr, &calls));
  ASSERT_TRUE(PumpUntil([&] { return calls.size() >= 3; }));
  ASSERT_EQ(calls.size(), 3u);
  for (const HandlerCall &c : calls) {
    EXPECT_EQ(c.success, 0);
    EXPECT_EQ(c.code, -3);
    EXPECT_EQ(c.error, "Connection to DB failed");
    EXPECT_GE(c.query, 1);
  }

  ASSERT_TRUE(SandboxCommand("start-server"));
  EXPECT_EQ(Scalar(tuple, "SELECT 4"), "4");
}

TEST_F(MySQL5FaultTest, ServerRestartedBetweenTwoQueriesReconnectsTransparently) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  std::string before = Scalar(tuple, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(SandboxCommand("restart"));
  HandlerCall call = Run(tuple, "SELECT 'after restart'", [&](const HandlerCall &c) {
    EXPECT_EQ(ReadString(c.query, 0), "after restart");
  });
  EXPECT_EQ(call.success, 1) << call.error;
  EXPECT_EQ(call.code, 0);
  EXPECT_NE(Scalar(tuple, "SELECT CONNECTION_ID()"), before);
}

TEST_F(MySQL5FaultTest, ServerKilledDuringAQueryAnswersItOnce) {
  cell tuple = SandboxTuple();
  ASSERT_GE(tuple, 1);
  std::string lock = UniqueName("fault_lock");
  std::vector<HandlerCall> calls;
  // The admin session holds the lock until the server dies with it.
  AdminSession admin;
  admin.Query("SELECT GET_LOCK('" + lock + "', 10)");
  ASSERT_TRUE(Submit(tuple, "SELECT GET_LOCK('" + lock + "', 20), '" + lock + "'", nullptr, &calls));
  ASSERT_NE(admin.WaitForStatement(lock, 30), 0u);
  ASSERT_TRUE(SandboxCommand("kill-server"));
  ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].success, 0);
  // Lost during the query, and the one new attempt could not connect.
  EXPECT_EQ(calls[0].code, -3);
  EXPECT_EQ(calls[0].error, "Connection to DB failed");

  ASSERT_TRUE(SandboxCommand("start-server"));
  EXPECT_EQ(Scalar(tuple, "SELECT 'back'"), "back");
  EXPECT_EQ(calls.size(), 1u);  // answered once, not again later
}

}  // namespace
}  // namespace mysqltest
