// A server (the host emulator) with both real libraries loaded from the
// modules folder, the core and the MySQL 5 plug-in, one script whose
// handlers the tests write, and the sandbox's tuple.
//
// Threads: the fixture, the host and every native call belong to the test's
// thread, the server thread. Helper threads of a test may only use their own
// AdminSession.
#ifndef ORB_TESTS_MYSQL5_E2E_FIXTURE_H_
#define ORB_TESTS_MYSQL5_E2E_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emulated_server.h"
#include "hostemu/hostemu.h"
#include "sandbox.h"

namespace mysqltest {

using hostemu::Arg;
using orbtest::HandlerCall;

class MySQL5ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings();  // the sandbox, before anything is loaded
    host_ = std::make_unique<hostemu::Host>();
    ASSERT_NO_FATAL_FAILURE(
        orbtest::LoadCoreAndPlugin(*host_, "ORB_plugin_mysql5_amxx_i386.so", &core_, &plugin_));
    script_ = &host_->LoadScript("mysql5", orbtest::LargeScriptLayout());
    host_->PluginsLoaded();
  }

  void TearDown() override {
    if (host_ == nullptr) return;
    orbtest::ShutDown(*host_);
    host_.reset();
  }

  hostemu::Host &host() { return *host_; }
  hostemu::Script &script() { return *script_; }

  cell Call(const std::string &native, const std::vector<Arg> &args) {
    return host_->CallNative(*script_, native, args);
  }

  // Native errors reported since the last look (tag included).
  std::vector<std::string> TakeErrors() { return orbtest::TakeErrorTexts(*script_); }
  static std::vector<std::string> Error(const std::string &message) { return orbtest::OneNativeError(message); }

  cell SandboxTuple() { return Tuple(HostWithPort()); }
  cell Tuple(const std::string &hostText) {
    const SandboxSettings &s = Settings();
    return Call("ORB_MakeDbTuple", {"mysql5", hostText, s.user, s.password, s.database});
  }

  // A zero-filled global buffer and reading it back as text.
  cell Buffer(size_t cells) { return script_->AllocArray(std::vector<cell>(cells, 0), true); }
  std::string Text(cell address) { return script_->ReadString(address); }

  // ORB_ReadString of column `column` of the current row.
  std::string ReadString(cell query, int column) {
    cell mark = script_->hea();
    cell dest = script_->AllocHeap(512);
    script_->Write(dest, 0);
    Call("ORB_ReadString", {query, column, dest, 511});
    std::string text = Text(dest);
    script_->ReleaseHeap(mark);
    return text;
  }

  // A public function that records each call and runs body inside it.
  std::string AddHandler(std::function<void(const HandlerCall &)> body,
                         std::vector<HandlerCall> *calls) {
    const std::string name = "OnQuery" + std::to_string(++handlers_);
    orbtest::AddRecordingHandler(*script_, name, std::move(body), calls);
    return name;
  }

  // Queues sql with a handler running body; true when it was queued.
  bool Submit(cell tuple, const std::string &sql, std::function<void(const HandlerCall &)> body,
              std::vector<HandlerCall> *calls, std::vector<cell> data = {}) {
    std::string name = AddHandler(std::move(body), calls);
    cell size = static_cast<cell>(data.size());
    if (data.empty()) data.push_back(0);
    cell queued = Call("ORB_ThreadQuery", {tuple, name, sql, data, size});
    EXPECT_EQ(queued, 1) << ::testing::PrintToString(TakeErrors());
    return queued == 1;
  }

  // Frames until done holds; false after `seconds`.
  bool PumpUntil(const std::function<bool()> &done, double seconds = 60) {
    return host_->RunUntil(done, seconds, 1000.0);
  }

  // Runs sql through to its handler (body runs inside the handler) and
  // returns what the handler got.
  HandlerCall Run(cell tuple, const std::string &sql,
                  std::function<void(const HandlerCall &)> body = nullptr) {
    std::vector<HandlerCall> calls;
    if (!Submit(tuple, sql, std::move(body), &calls)) return HandlerCall();
    EXPECT_TRUE(PumpUntil([&] { return !calls.empty(); })) << "no handler call for " << sql;
    return calls.empty() ? HandlerCall() : calls.front();
  }

  // The first column of the first row as text, read inside the handler.
  std::string Scalar(cell tuple, const std::string &sql) {
    std::string value = "<failed>";
    HandlerCall call = Run(tuple, sql, [&](const HandlerCall &c) {
      if (c.success == 1) value = ReadString(c.query, 0);
    });
    EXPECT_EQ(call.success, 1) << sql << ": " << call.error;
    return value;
  }

  std::unique_ptr<hostemu::Host> host_;
  hostemu::Module *core_ = nullptr;
  hostemu::Module *plugin_ = nullptr;
  hostemu::Script *script_ = nullptr;
  int handlers_ = 0;
};

}  // namespace mysqltest

#endif  // ORB_TESTS_MYSQL5_E2E_FIXTURE_H_
