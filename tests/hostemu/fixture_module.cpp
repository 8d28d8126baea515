// A tiny module for the emulator's own tests. Built several times: the
// well-behaved default, and variants that each break one rule of loading
// (FIXTURE_BAD_VERSION, FIXTURE_NO_ATTACH, FIXTURE_META_REFUSE,
// FIXTURE_THROW_ATTACH) or are no plug-in at all (FIXTURE_AMXX_ONLY).
//
// It logs every entry point it is called through, so tests can check the
// order in which the emulator calls them (fixture_events()).
#include <cstring>
#include <string>
#include <thread>

#include "core/host/host_abi.h"

// The hosts look entry points up by plain name: extern "C" keeps it unmangled, and default
// visibility exports it even when the build hides symbols.
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Event names in call order, joined by commas with no trailing one, so tests can compare the
// string as a whole.
std::string g_Events;
// Stays all null in the build without the plug-in half, which never receives the engine's table.
enginefuncs_t g_Engine;
// Set in Meta_Attach(), the same call that hands out the way to StartFrame(), so the hook cannot
// run before it is set.
meta_globals_t *g_MetaGlobals = nullptr;
PFN_ADD_NATIVES g_AddNatives = nullptr;
PFN_GET_AMXSTRING g_GetAmxString = nullptr;
int g_Frames = 0;
bool g_LeaveResultUnset = false;

// cvar_t holds plain char pointers, so name and value are writable arrays. They and the record are
// static because the engine goes on pointing to the record after the registration.
char g_VarName[] = "fx_var";
char g_VarValue[] = "7";
[[maybe_unused]] cvar_t g_Var = {g_VarName, g_VarValue, FCVAR_EXTDLL, 0.0f, nullptr};

void Log(const char *event) {
  if (!g_Events.empty()) g_Events += ',';
  g_Events += event;
}

const char *const kHostFunctions[] = {
    "AddNatives",       "GetAmxString",     "SetAmxString", "GetAmxAddr",     "FormatAmxString",
    "RegisterSPForwardByName", "ExecuteForward", "UnregisterSPForward", "PrepareCellArray",
    "RealToCell",       "LogError",         "GetLocalInfo", "BuildPathnameR",
};

cell FxFrames(AMX *, cell *) { return g_Frames; }

// params[0] holds the size of the arguments in bytes; the first argument is params[1].
cell FxLeaveResultUnset(AMX *, cell *params) {
  g_LeaveResultUnset = params[1] != 0;
  return 1;
}

// The module bug the emulator must catch: a host function used from a
// thread of the module's own.
cell FxReadOffThread(AMX *amx, cell *params) {
  // The argument is copied out first, and the join keeps the native from returning before the
  // thread has ended, so amx stays valid for it.
  cell addr = params[1];
  std::thread([amx, addr] { g_GetAmxString(amx, addr, 0, nullptr); }).join();
  return 1;
}

// Offered only after attach, when the host must refuse it; the native passes the host's answer on
// to the script.
const AMX_NATIVE_INFO g_LateNatives[] = {{"fx_late", FxFrames}, {nullptr, nullptr}};

cell FxAddNativesLate(AMX *, cell *) { return g_AddNatives(g_LateNatives); }

cell FxParamCount(AMX *, cell *params) { return params[0]; }

const AMX_NATIVE_INFO g_Natives[] = {
    {"fx_frames", FxFrames},
    {"fx_leave_result_unset", FxLeaveResultUnset},
    {"fx_read_off_thread", FxReadOffThread},
    {"fx_add_natives_late", FxAddNativesLate},
    {"fx_param_count", FxParamCount},
    {nullptr, nullptr},
};

// The frame is counted even when the result is left unset, so the count stays usable in that test.
void StartFrame() {
  ++g_Frames;
  if (!g_LeaveResultUnset) g_MetaGlobals->mres = MRES_IGNORED;
}

[[maybe_unused]] int GetEntityAPI2(DLL_FUNCTIONS *table, int *version) {
  Log("GetEntityAPI2");
  if (*version != INTERFACE_VERSION) {
    *version = INTERFACE_VERSION;
    return 0;
  }
  // Cleared first: a slot that is not null asks the host to call a hook there.
  std::memset(table, 0, sizeof(*table));
  table->slots[DLL_SLOT_START_FRAME] = &StartFrame;
  return 1;
}

[[maybe_unused]] int GetEngineFunctions(enginefuncs_t *table, int *version) {
  Log("GetEngineFunctions");
  if (*version != ENGINE_INTERFACE_VERSION) {
    *version = ENGINE_INTERFACE_VERSION;
    return 0;
  }
  std::memset(table, 0, sizeof(*table));
  return 1;
}

[[maybe_unused]] plugin_info_t g_PluginInfo = {META_INTERFACE_VERSION, "Fixture", "1.0", "Jan  1 2000", "tests", "",
                              "FX", PT_ANYTIME, PT_ANYTIME};

}  // namespace

FIXTURE_EXPORT const char *fixture_events() { return g_Events.c_str(); }

FIXTURE_EXPORT int AMXX_Query(int *version, amxx_module_info_s *info) {
  // A load starts here: forget what an earlier load of a copy that stayed
  // mapped may have left.
  g_Events.clear();
  g_Frames = 0;
  g_LeaveResultUnset = false;
  Log("AMXX_Query");
  // Checked after logging, so a call with bad arguments still shows among the events.
  if (version == nullptr || info == nullptr) return AMXX_PARAM;
#ifdef FIXTURE_BAD_VERSION
  *version = 5;
  // The version written back is what the host reports, so the load error can say "interface
  // version 5".
  return AMXX_IFVERS;
#endif
  if (*version != AMXX_INTERFACE_VERSION) {
    *version = AMXX_INTERFACE_VERSION;
    return AMXX_IFVERS;
  }
  *info = {"Fixture", "tests", "1.0", 1, "FX", "fixture", "fixture"};
  return AMXX_OK;
}

FIXTURE_EXPORT int AMXX_CheckGame(const char *game) {
  Log("AMXX_CheckGame");
  return std::strcmp(game, "refused-game") == 0 ? 1 : 0;
}

#ifndef FIXTURE_NO_ATTACH
// All names are requested before anything is registered, so a refusal leaves nothing to undo.
FIXTURE_EXPORT int AMXX_Attach(PFN_REQ_FNPTR request) {
  Log("AMXX_Attach");
  for (const char *name : kHostFunctions)
    if (request(name) == nullptr) return AMXX_FUNC_NOT_PRESENT;
  g_AddNatives = reinterpret_cast<PFN_ADD_NATIVES>(request("AddNatives"));
  g_GetAmxString = reinterpret_cast<PFN_GET_AMXSTRING>(request("GetAmxString"));
  g_AddNatives(g_Natives);
  // The slot is null when no engine table was received; the module then attaches without its
  // variable.
  auto reg = reinterpret_cast<PFN_CVAR_REGISTER>(g_Engine.slots[ENGINE_SLOT_CVAR_REGISTER]);
  if (reg != nullptr) reg(&g_Var);
#ifdef FIXTURE_THROW_ATTACH
  // Thrown after the natives and the variable are registered, so the host has both to take back.
  // The exception is a plain string, not a std::exception.
  throw "fixture: attach failed";
#endif
  return AMXX_OK;
}
#endif

FIXTURE_EXPORT int AMXX_Detach() {
  Log("AMXX_Detach");
  return 0;
}

FIXTURE_EXPORT int AMXX_PluginsLoaded() {
  Log("AMXX_PluginsLoaded");
  return 0;
}

FIXTURE_EXPORT void AMXX_PluginsUnloading() { Log("AMXX_PluginsUnloading"); }

FIXTURE_EXPORT void AMXX_PluginsUnloaded() { Log("AMXX_PluginsUnloaded"); }

#ifndef FIXTURE_AMXX_ONLY
FIXTURE_EXPORT void GiveFnptrsToDll(enginefuncs_t *engine, globalvars_t *) {
  Log("GiveFnptrsToDll");
  // A copy is kept, so later calls do not depend on the host's table staying in place.
  std::memcpy(&g_Engine, engine, sizeof(g_Engine));
}

FIXTURE_EXPORT int Meta_Query(const char *, plugin_info_t **info, mutil_funcs_t *) {
  Log("Meta_Query");
  *info = &g_PluginInfo;
  return 1;
}

FIXTURE_EXPORT int Meta_Attach(int now, META_FUNCTIONS *tables, meta_globals_t *globals,
                               gamedll_funcs_t *) {
  Log("Meta_Attach");
#ifdef FIXTURE_META_REFUSE
  return 0;
#endif
  // Later phases have higher numbers: PT_ANYPAUSE is above the PT_ANYTIME stated in the record and
  // is refused.
  if (now > g_PluginInfo.loadable) return 0;
  g_MetaGlobals = globals;
  // Only getters are handed over here. The host calls them afterwards, which is why their events
  // follow Meta_Attach.
  tables->pfnGetEntityAPI2 = &GetEntityAPI2;
  tables->pfnGetEngineFunctions = &GetEngineFunctions;
  return 1;
}

FIXTURE_EXPORT int Meta_Detach(int, int) {
  Log("Meta_Detach");
  return 1;
}
#endif
