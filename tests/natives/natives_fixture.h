// A server with the core module and the "test" driver plug-in loaded from the
// modules folder, one script, and helpers to call natives and to run a query
// through to its handler.
#ifndef ORB_TESTS_NATIVES_NATIVES_FIXTURE_H_
#define ORB_TESTS_NATIVES_NATIVES_FIXTURE_H_

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_server.h"
#include "hostemu/hostemu.h"
#include "test_driver.h"

namespace natives_test {

using hostemu::Arg;
using orbtest::HandlerCall;

class NativesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Host = std::make_unique<hostemu::Host>();
    ASSERT_NO_FATAL_FAILURE(orbtest::LoadCoreAndPlugin(*m_Host, "orb_testdriver_amxx_i386.so", nullptr, &m_Driver));
    ASSERT_TRUE(m_Control.Resolve([this](const char *name) { return m_Driver->Symbol(name); }));
    m_Control.reset();
    m_Script = &m_Host->LoadScript("natives", orbtest::LargeScriptLayout());
    m_Host->PluginsLoaded();
  }

  void TearDown() override {
    if (m_Host == nullptr) return;
    if (m_Control.open_all != nullptr) m_Control.open_all();
    orbtest::ShutDown(*m_Host);
    m_Host.reset();
  }

  hostemu::Script &script() { return *m_Script; }
  hostemu::Host &host() { return *m_Host; }

  cell Call(const std::string &native, const std::vector<Arg> &args) {
    return m_Host->CallNative(*m_Script, native, args);
  }

  // Native errors reported since the last call, tag and all; all of them
  // must carry the native error code.
  std::vector<std::string> TakeErrors() {
    for (const hostemu::ScriptError &e : m_Script->Errors()) EXPECT_EQ(AMX_ERR_NATIVE, e.code) << e.text;
    return orbtest::TakeErrorTexts(*m_Script);
  }
  // The one error a refused call must have reported.
  static std::vector<std::string> Error(const std::string &message) { return orbtest::OneNativeError(message); }
  static std::vector<std::string> NoError() { return {}; }

  cell MakeTuple(const std::string &database = "db", const std::string &hostName = "localhost") {
    return Call("ORB_MakeDbTuple", {"test", hostName, "user", "pass", database});
  }

  // A zero-filled global buffer of cells.
  cell Buffer(size_t cells) { return m_Script->AllocArray(std::vector<cell>(cells, 0), true); }
  cell GlobalString(const std::string &text) { return m_Script->AllocString(text, true); }

  // Installs a public function that records each call and runs body in it.
  void AddHandler(const std::string &name, std::function<void(const HandlerCall &)> body,
                  std::vector<HandlerCall> *calls = nullptr) {
    orbtest::AddRecordingHandler(*m_Script, name, std::move(body), calls);
  }

  // Frames until done holds; false after 60 s (a hung pipeline fails the
  // test instead of hanging it).
  bool PumpUntil(const std::function<bool()> &done) { return m_Host->RunUntil(done, 60.0, 1000.0); }

  // Queues sql on tuple with a fresh handler running body, pumps until the
  // handler ran, and returns what it was called with.
  HandlerCall RunQuery(cell tuple, const std::string &sql, std::function<void(const HandlerCall &)> body,
                       std::vector<Arg> data = {}) {
    const std::string name = "OnQuery" + std::to_string(++m_iHandlers);
    std::vector<HandlerCall> calls;
    AddHandler(name, std::move(body), &calls);
    std::vector<Arg> args = {tuple, name, sql};
    for (Arg &a : data) args.push_back(std::move(a));
    EXPECT_EQ(1, Call("ORB_ThreadQuery", args)) << ::testing::PrintToString(TakeErrors());
    EXPECT_TRUE(PumpUntil([&] { return !calls.empty(); })) << "handler of '" << sql << "' never ran";
    m_Script->RemovePublic(name);
    EXPECT_EQ(1u, calls.size());
    return calls.empty() ? HandlerCall() : calls.front();
  }

  std::unique_ptr<hostemu::Host> m_Host;
  hostemu::Module *m_Driver = nullptr;
  hostemu::Script *m_Script = nullptr;
  TestDriverControl m_Control;
  int m_iHandlers = 0;
};

}  // namespace natives_test

#endif  // ORB_TESTS_NATIVES_NATIVES_FIXTURE_H_
