// The pipeline as a server runs it: the core module and the "test" driver
// plug-in loaded by the host emulator from the modules folder, a script that
// calls the natives, frames pumped by the emulator.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "emulated_server.h"
#include "hostemu/hostemu.h"
#include "log_text.h"
#include "test_driver.h"

namespace {

using hostemu::Arg;

// What the handler received, plus the row count; rows stays -1 when the query failed and the count
// was not asked for.
struct Call : orbtest::HandlerCall {
  cell rows = -1;  // ORB_GetRowsCount inside the handler
};

// Runs the module inside an emulated host with one script, whose only public function, OnQuery,
// records each call in calls_. Tests submit with Query() and then either pump frames or unload to
// make the handlers run.
class EmulatedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<hostemu::Host>();
    ASSERT_NO_FATAL_FAILURE(orbtest::LoadCoreAndPlugin(*host_, "orb_testdriver_amxx_i386.so", nullptr, &driver_));
    // The driver is a plug-in loaded by the emulator, so its test controls are looked up by symbol
    // in that very module.
    ASSERT_TRUE(control_.Resolve([this](const char *name) { return driver_->Symbol(name); }));
    control_.reset();
    script_ = &host_->LoadScript("pipeline");
    script_->AddPublic("OnQuery", [this](hostemu::Script &s, const std::vector<cell> &args) -> cell {
      Call c;
      static_cast<orbtest::HandlerCall &>(c) = orbtest::ReadHandlerCall(s, args);
      // Has to be asked here: the query number stops being valid once the handler returns.
      if (c.success) c.rows = host_->CallNative(s, "ORB_GetRowsCount", {c.query});
      calls_.push_back(c);
      // Runs after the call has been recorded; a test can use it to submit from within a handler.
      if (onHandler_) onHandler_(c);
      return 0;
    });
    host_->PluginsLoaded();
    tuple_ = host_->CallNative(*script_, "ORB_MakeDbTuple", {"test", "localhost", "user", "pass", "db"});
    ASSERT_GT(tuple_, 0);
  }

  void TearDown() override {
    if (!host_) return;
    // A request still held at a gate would keep the detach waiting, so all gates are opened first.
    // The pointer is null if SetUp stopped before resolving the controls.
    if (control_.open_all != nullptr) control_.open_all();
    host_->Detach();
    EXPECT_EQ(host_->Failures(), std::vector<std::string>{});
    // Checked after the detach, which handles or discards what was outstanding, and before the
    // host is destroyed.
    EXPECT_EQ(host_->LiveForwardCount(), 0u) << "a handler registration outlived its request";
    host_.reset();
  }

  // With no data the script still passes an array, one cell holding 0, together with size 0. That
  // is why a handler can see data {0} and dataSize 0.
  cell Query(const std::string &sql, std::vector<cell> data = {}) {
    const cell size = static_cast<cell>(data.size());
    return host_->CallNative(*script_, "ORB_ThreadQuery",
                             {tuple_, "OnQuery", sql, Arg(data.empty() ? std::vector<cell>{0} : data), size});
  }
  bool PumpUntilCalls(size_t n) {
    return host_->RunUntil([&] { return calls_.size() >= n; }, 30.0, 1000.0);
  }
  // DoneSeconds() gives -1 for a malformed message, so a wrong format fails here even though its
  // beginning matched.
  std::vector<std::string> DoneMessages() {
    std::vector<std::string> done;
    for (const hostemu::AlertRecord &a : host_->Alerts()) {
      if (a.text.rfind("[ORB]: All requests are done; waiting time: ", 0) == 0) {
        EXPECT_EQ(a.level, 1);
        EXPECT_GE(pipetest::DoneSeconds(a.text), 0.0) << a.text;
        done.push_back(a.text);
      }
    }
    return done;
  }

  std::unique_ptr<hostemu::Host> host_;
  hostemu::Module *driver_ = nullptr;
  hostemu::Script *script_ = nullptr;
  TestDriverControl control_;
  cell tuple_ = 0;
  std::vector<Call> calls_;
  std::function<void(const Call &)> onHandler_;
};

TEST_F(EmulatedServerTest, OneRequestTravelsFromTheNativeToItsHandler) {
  // Two columns, a and b, and three rows; the two data cells must come back unchanged with size 2.
  ASSERT_EQ(Query("rows:a,b|1,x|2,NULL|3,", {5, 6}), 1);
  ASSERT_TRUE(PumpUntilCalls(1));
  const Call &c = calls_[0];
  EXPECT_EQ(c.success, 1);
  EXPECT_GT(c.query, 0);
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.data, (std::vector<cell>{5, 6}));
  EXPECT_EQ(c.dataSize, 2);
  EXPECT_GE(c.queueTime, 0.0f);
  EXPECT_EQ(c.rows, 3);
  EXPECT_TRUE(script_->Errors().empty());
  // The snapshot ended with its handler.
  EXPECT_EQ(host_->CallNative(*script_, "ORB_GetRowsCount", {c.query}), 0);
  // Using the expired query number gives 0 and logs a script error; the check before the call
  // proves the error is new.
  EXPECT_FALSE(script_->Errors().empty());
}

TEST_F(EmulatedServerTest, FailureReachesTheHandlerAsData) {
  // The driver splits this into code 1146 and the message. The handler gets a query number above 0
  // even for a failure.
  ASSERT_EQ(Query("error:1146:Table 'db.t' doesn't exist"), 1);
  ASSERT_TRUE(PumpUntilCalls(1));
  EXPECT_EQ(calls_[0].success, 0);
  EXPECT_GT(calls_[0].query, 0);
  EXPECT_EQ(calls_[0].error, "Table 'db.t' doesn't exist");
  EXPECT_EQ(calls_[0].code, 1146);
  EXPECT_EQ(calls_[0].data, std::vector<cell>{0});
  EXPECT_EQ(calls_[0].dataSize, 0);
}

TEST_F(EmulatedServerTest, UnloadWaitsForEveryOutstandingRequest) {
  // No frame runs between the submission and the unload, so only the wait
  // can run these handlers.
  ASSERT_EQ(Query("block:unload;rows:a|1"), 1);
  ASSERT_EQ(Query("exec:1"), 1);
  // The first request is now known to have reached the driver, so the release cannot come too
  // early.
  ASSERT_TRUE(control_.wait_arrived("unload", 1, 20000));
  control_.release("unload", 1);
  // Leaves only the alerts of the unload to be counted.
  host_->ClearAlerts();
  host_->UnloadScripts();
  EXPECT_EQ(calls_.size(), 2u) << "the unload wait runs every outstanding handler";
  EXPECT_EQ(DoneMessages().size(), 1u);
  EXPECT_EQ(control_.counter("workers_running"), 0) << "workers are stopped after the unload";
  host_->Detach();
  // The alerts were not cleared in between, so this is the unload's message plus the detach's.
  EXPECT_EQ(DoneMessages().size(), 2u) << "the detach waits (for nothing) again";
}

TEST_F(EmulatedServerTest, HandlerQueryingDuringTheUnloadKeepsTheWaitGoing) {
  onHandler_ = [this](const Call &c) {
    // Only the first request carries no data. The one submitted here has size 1, so its handler
    // submits nothing and the wait can end.
    if (c.dataSize == 0) {
      EXPECT_EQ(Query("delay:30;exec:2", {2}), 1);
    }
  };
  ASSERT_EQ(Query("exec:1"), 1);
  host_->UnloadScripts();
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].data, std::vector<cell>{2});
}

TEST_F(EmulatedServerTest, DumpRecordsGoToTheHostsLogFolder) {
  ASSERT_TRUE(host_->SetCVar("orb_dumpqueries", "1"));
  host_->SetLocalInfo("amxx_logs", "mylogs");
  const std::string dir = host_->game_dir() + "/mylogs";
  // The folder has to exist beforehand; the module drops a record whose directory is missing.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(Query("exec:7"), 1);
  ASSERT_TRUE(PumpUntilCalls(1));
  std::ifstream in(dir + "/orb.log");
  std::stringstream log;
  log << in.rdbuf();
  std::string text = pipetest::NormalizeDumpLog(log.str());
  // The request number is the core's own count; blank it too.
  for (size_t at = text.find("Request #"); at != std::string::npos; at = text.find("Request #", at + 1)) {
    // "Request #" is 9 characters long and the number after it 8. The next search starts past this
    // match, so it finds the following record.
    text.replace(at + 9, 8, "<N>");
  }
  EXPECT_EQ(text,
            " ======== <T>: Queued: Request #<N>  ========\n"
            "\tCompletion Time: [Not completed]\n\tServer in waiting mode: NO\n\tLast request: NO\n"
            "\tQuery SQL:\n\nexec:7\n\n\n"
            " ======== <T>: Finised: Request #<N>  ========\n"
            "\tCompletion Time: <C>\n\tServer in waiting mode: NO\n\tLast request: NO\n\n\n");
}

}  // namespace
