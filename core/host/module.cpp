/*
 * Connects the core to its two hosts. On the Metamod side, GiveFnptrsToDll copies the engine
 * table, Meta_Query hands out Plugin_info, and Meta_Attach supplies the getters through which
 * StartFrame gets hooked. On the AMX Mod X side, AMXX_Attach resolves the host functions before
 * OnAmxxAttach uses them, and the later callbacks forward to the frame pump's shutdown sequence.
 * The engine table has to be in place before AMXX_Attach, because attaching registers a console
 * variable through it.
 */
#include "core/host/module.h"

#include <cstring>

#include "core/host/frame_pump.h"
#include "core/host/host_functions.h"
#include "core/host/meta_tables.h"
#include "core/host/module_state.h"
#include "core/natives/natives.h"
#include "xthread.h"

namespace {

const amxx_module_info_s g_ModuleInfo = {
    "Querion Interface", ORB_AUTHOR, ORB_VERSION_TEXT, 1, "ORB", "orb", "orb",
};

// The loader's getters. Only the game-library table carries an entry, the
// per-frame hook; every other table is handed out empty.
int GetEntityAPI2(DLL_FUNCTIONS *table, int *interfaceVersion) {
  // Must come first: it also clears the whole table and would wipe the hook if it ran after the
  // slot is set.
  if (GetEmptyMetaTable<DLL_FUNCTIONS, INTERFACE_VERSION>(table, interfaceVersion) == 0) return 0;
  table->slots[DLL_SLOT_START_FRAME] = &StartFrame;
  return 1;
}

}  // namespace

plugin_info_t Plugin_info = {
    META_INTERFACE_VERSION, "Querion Interface", ORB_VERSION_TEXT, __DATE__, ORB_AUTHOR, "", "ORB",
    PT_ANYTIME, PT_ANYTIME,
};

void OnAmxxAttach() {
  if (!InitTimers()) throw "ORB: failed to initialize timers";
  g_amxx.AddNatives(g_ORBPawnNatives);
  EngineCVarRegister(&cv_orb_dumpqueries);
  // Looked up after registering, since the name has to be known to the engine. A null result also
  // covers an engine table that was not yet copied, where both calls do nothing.
  pcv_orb_dumpqueries = EngineCVarGetPointer("orb_dumpqueries");
  if (pcv_orb_dumpqueries == nullptr) throw "ORB: failed to register cvar 'orb_dumpqueries'";
}

extern "C" {

int AMXX_Query(int *interfaceVersion, amxx_module_info_s *moduleInfo) {
  if (interfaceVersion == nullptr || moduleInfo == nullptr) return AMXX_PARAM;
  // The module's own version is written back, so the host can tell which one was expected.
  if (*interfaceVersion != AMXX_INTERFACE_VERSION) {
    *interfaceVersion = AMXX_INTERFACE_VERSION;
    return AMXX_IFVERS;
  }
  *moduleInfo = g_ModuleInfo;
  return AMXX_OK;
}

int AMXX_CheckGame(const char *) { return 0; }

int AMXX_Attach(PFN_REQ_FNPTR requestFunction) {
  if (!ResolveAmxxFunctions(requestFunction)) return AMXX_FUNC_NOT_PRESENT;
  OnAmxxAttach();
  return AMXX_OK;
}

int AMXX_Detach() {
  OnAmxxDetach();
  return AMXX_OK;
}

int AMXX_PluginsLoaded() {
  OnPluginsLoaded();
  return AMXX_OK;
}

void AMXX_PluginsUnloading() { OnPluginsUnloading(); }

void AMXX_PluginsUnloaded() { OnPluginsUnloaded(); }

void GiveFnptrsToDll(enginefuncs_t *engine, globalvars_t *) {
  // Copied by value, so later calls do not depend on the caller's table staying alive.
  if (engine != nullptr) std::memcpy(&g_engfuncs, engine, sizeof(g_engfuncs));
}

int Meta_Query(const char *, plugin_info_t **info, mutil_funcs_t *) {
  if (info == nullptr) return 0;
  *info = &Plugin_info;
  return 1;
}

int Meta_Attach(int now, META_FUNCTIONS *tables, meta_globals_t *globals, gamedll_funcs_t *) {
  // Phases compare by number: loadable is PT_ANYTIME (3), so 0 to 3 attach and PT_ANYPAUSE (4) is
  // refused.
  if (now > Plugin_info.loadable) return 0;
  if (tables == nullptr) return 0;
  tables->pfnGetEntityAPI = nullptr;
  tables->pfnGetEntityAPI_Post = nullptr;
  tables->pfnGetEntityAPI2 = &GetEntityAPI2;
  tables->pfnGetEntityAPI2_Post = &GetEmptyMetaTable<DLL_FUNCTIONS, INTERFACE_VERSION>;
  tables->pfnGetNewDLLFunctions = &GetEmptyMetaTable<NEW_DLL_FUNCTIONS, NEW_DLL_FUNCTIONS_VERSION>;
  tables->pfnGetNewDLLFunctions_Post = &GetEmptyMetaTable<NEW_DLL_FUNCTIONS, NEW_DLL_FUNCTIONS_VERSION>;
  tables->pfnGetEngineFunctions = &GetEmptyMetaTable<enginefuncs_t, ENGINE_INTERFACE_VERSION>;
  tables->pfnGetEngineFunctions_Post = &GetEmptyMetaTable<enginefuncs_t, ENGINE_INTERFACE_VERSION>;
  gpMetaGlobals = globals;
  return 1;
}

int Meta_Detach(int now, int reason) {
  // At phase 4, PNL_COMMAND is refused, while PNL_CMD_FORCED gets past the limit.
  if (now > Plugin_info.unloadable && !IsForcedUnload(reason)) return 0;
  // The loader's globals end with the attachment; no hook runs after this.
  gpMetaGlobals = nullptr;
  return 1;
}

}  // extern "C"
