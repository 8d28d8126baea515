// Pieces shared by the tests that run the built modules in the host
// emulator as a server runs them: where the modules are, loading the core
// with one plug-in, what a query handler is called with, and the native
// errors a script collected.
//
// Threads: everything here belongs to the thread that runs the host (the
// test's thread); the helpers report through GoogleTest on that thread.
#ifndef ORB_TESTS_SUPPORT_EMULATED_SERVER_H_
#define ORB_TESTS_SUPPORT_EMULATED_SERVER_H_

#include <functional>
#include <string>
#include <vector>

#include "hostemu/hostemu.h"

namespace orbtest {

// The core module's file in the modules folder.
inline constexpr const char *kCoreModule = "ORB_amxx_i386.so";

// The twenty natives the core registers, and nothing else.
inline constexpr const char *kCoreNatives[] = {
    "ORB_GetAffectedRowsCount", "ORB_GetColumnIdByName", "ORB_GetColumnNameById",
    "ORB_GetRowsCount",         "ORB_HaveMoreResults",   "ORB_MakeDbTuple",
    "ORB_NextResultSet",        "ORB_NextRow",           "ORB_NumColumns",
    "ORB_ReadFloat",            "ORB_ReadInt",           "ORB_ReadString",
    "ORB_ThreadQuery",          "ORB_GetQueryString",    "ORB_EscapeString",
    "ORB_IsNull",               "ORB_GetLastInsertId",   "ORB_HaveMoreRows",
    "ORB_SetRowReadPos",        "ORB_EscapeStringFmt",
};

// file in the folder where the build puts the modules.
std::string ModulePath(const std::string &file);

// Loads the core and then the plug-in pluginFile from the modules folder, in
// the order a server loads them; either out-pointer may be null. A fatal
// failure carrying the loader's reason when one does not load, so call it
// under ASSERT_NO_FATAL_FAILURE.
void LoadCoreAndPlugin(hostemu::Host &host, const std::string &pluginFile, hostemu::Module **core,
                       hostemu::Module **plugin);

// A script with room for large results and long query texts.
hostemu::ScriptLayout LargeScriptLayout();

// Unloads the scripts and detaches the modules, as a server shuts down, and
// expects that the host saw no broken rule on the way.
void ShutDown(hostemu::Host &host);

// What a query handler was called with.
struct HandlerCall {
  cell success = -1;
  cell query = 0;
  std::string error;
  cell code = 0;
  std::vector<cell> data;  // the whole array the handler received
  cell dataSize = 0;
  float queueTime = 0;
};

// The arguments of a handler call (failstate, query, error, errnum, data,
// datasize, queuetime) read out of the script.
HandlerCall ReadHandlerCall(hostemu::Script &script, const std::vector<cell> &args);

// Installs the public name, which appends each call to *calls (unless calls
// is null) and then runs body inside the handler (unless it is empty).
void AddRecordingHandler(hostemu::Script &script, const std::string &name,
                         std::function<void(const HandlerCall &)> body, std::vector<HandlerCall> *calls);

// The texts of the errors reported against script since the last look; they
// are forgotten afterwards.
std::vector<std::string> TakeErrorTexts(hostemu::Script &script);

// What TakeErrorTexts gives after one native error reporting message: the
// core's log tag and the message.
std::vector<std::string> OneNativeError(const std::string &message);

}  // namespace orbtest

#endif  // ORB_TESTS_SUPPORT_EMULATED_SERVER_H_
