/*
 * Implements the shared steps of a test that runs modules in the host emulator: load, install
 * handlers, collect errors, shut down. A handler installed here decodes its raw cells into a
 * HandlerCall, stores it for the test and then runs the test's own code.
 */
#include "emulated_server.h"

#include <gtest/gtest.h>

#include <utility>

namespace orbtest {

std::string ModulePath(const std::string &file) { return std::string(ORB_MODULES_DIR) + "/" + file; }

void LoadCoreAndPlugin(hostemu::Host &host, const std::string &pluginFile, hostemu::Module **core,
                       hostemu::Module **plugin) {
  std::string error;
  hostemu::Module *coreModule = host.LoadModule(ModulePath(kCoreModule), &error);
  // Stored before the assertion, so after a failed load the caller holds null, not an old pointer.
  if (core != nullptr) *core = coreModule;
  ASSERT_NE(coreModule, nullptr) << error;
  hostemu::Module *pluginModule = host.LoadModule(ModulePath(pluginFile), &error);
  if (plugin != nullptr) *plugin = pluginModule;
  ASSERT_NE(pluginModule, nullptr) << error;
}

hostemu::ScriptLayout LargeScriptLayout() {
  // 131072 global cells out of 524288 in total.
  hostemu::ScriptLayout layout;
  layout.global_cells = 1u << 17;
  layout.total_cells = 1u << 19;
  return layout;
}

void ShutDown(hostemu::Host &host) {
  host.UnloadScripts();
  host.Detach();
  // Checked last, so failures noted while unloading and detaching count too.
  EXPECT_EQ(host.Failures(), std::vector<std::string>{});
}

HandlerCall ReadHandlerCall(hostemu::Script &script, const std::vector<cell> &args) {
  HandlerCall call;
  // at() throws on a short argument list instead of reading past it.
  call.success = args.at(0);
  call.query = args.at(1);
  call.error = script.ReadString(args.at(2));
  call.code = args.at(3);
  call.dataSize = args.at(5);
  // A handler always gets an array, one cell when nothing was passed.
  call.data = script.ReadArray(args.at(4), call.dataSize > 0 ? call.dataSize : 1);
  call.queueTime = hostemu::CellToFloat(args.at(6));
  return call;
}

void AddRecordingHandler(hostemu::Script &script, const std::string &name,
                         std::function<void(const HandlerCall &)> body, std::vector<HandlerCall> *calls) {
  // The lambda keeps the bare calls pointer, so the vector must outlive the last call of this
  // public.
  script.AddPublic(name, [body = std::move(body), calls](hostemu::Script &s, const std::vector<cell> &args) -> cell {
    const HandlerCall call = ReadHandlerCall(s, args);
    if (calls != nullptr) calls->push_back(call);
    if (body) body(call);
    return 0;
  });
}

std::vector<std::string> TakeErrorTexts(hostemu::Script &script) {
  std::vector<std::string> texts;
  for (const hostemu::ScriptError &e : script.Errors()) texts.push_back(e.text);
  // Without this the next look would report the same errors again.
  script.ClearErrors();
  return texts;
}

std::vector<std::string> OneNativeError(const std::string &message) { return {"[ORB] " + message}; }

}  // namespace orbtest
