#include "driverkit/plugin_binding.h"

#include <cstring>

#include "core/host/host_functions.h"
#include "orb_export.h"

namespace {

const DLL_FUNCTIONS kNoGameFunctions = {};
const NEW_DLL_FUNCTIONS kNoNewFunctions = {};
const enginefuncs_t kNoEngineFunctions = {};

plugin_info_t g_PluginInfo = {
    META_INTERFACE_VERSION, nullptr, ORB_VERSION_TEXT, __DATE__, ORB_AUTHOR, "", nullptr,
    PT_ANYTIME,             PT_ANYTIME,
};

// The getters hand out empty tables: a driver plug-in hooks nothing.
int GetEntityAPI2(DLL_FUNCTIONS *table, int *version) {
  if (table == nullptr || version == nullptr) return 0;
  if (*version != INTERFACE_VERSION) {
    *version = INTERFACE_VERSION;
    return 0;
  }
  std::memcpy(table, &kNoGameFunctions, sizeof(*table));
  return 1;
}

int GetNewDLLFunctions(NEW_DLL_FUNCTIONS *table, int *version) {
  if (table == nullptr || version == nullptr) return 0;
  if (*version != NEW_DLL_FUNCTIONS_VERSION) {
    *version = NEW_DLL_FUNCTIONS_VERSION;
    return 0;
  }
  std::memcpy(table, &kNoNewFunctions, sizeof(*table));
  return 1;
}

int GetEngineFunctions(enginefuncs_t *table, int *version) {
  if (table == nullptr || version == nullptr) return 0;
  if (*version != ENGINE_INTERFACE_VERSION) {
    *version = ENGINE_INTERFACE_VERSION;
    return 0;
  }
  std::memcpy(table, &kNoEngineFunctions, sizeof(*table));
  return 1;
}

bool IsForcedUnload(int reason) { return reason == PNL_CMD_FORCED || reason == PNL_PLG_FORCED; }

}  // namespace

extern "C" {

ORB_EXPORT int AMXX_Query(int *interfaceVersion, amxx_module_info_s *moduleInfo) {
  if (interfaceVersion == nullptr || moduleInfo == nullptr) return AMXX_PARAM;
  if (*interfaceVersion != AMXX_INTERFACE_VERSION) {
    *interfaceVersion = AMXX_INTERFACE_VERSION;
    return AMXX_IFVERS;
  }
  moduleInfo->name = g_DriverPluginRecord.name;
  moduleInfo->author = ORB_AUTHOR;
  moduleInfo->version = ORB_VERSION_TEXT;
  moduleInfo->reload = 1;
  moduleInfo->logtag = g_DriverPluginRecord.logtag;
  moduleInfo->library = g_DriverPluginRecord.library;
  moduleInfo->libclass = g_DriverPluginRecord.library;
  return AMXX_OK;
}

ORB_EXPORT int AMXX_CheckGame(const char *) { return 0; }

ORB_EXPORT int AMXX_Attach(PFN_REQ_FNPTR requestFunction) {
  if (!ResolveAmxxFunctions(requestFunction)) return AMXX_FUNC_NOT_PRESENT;
  if (g_DriverPluginRecord.onAttach != nullptr) g_DriverPluginRecord.onAttach();
  return AMXX_OK;
}

ORB_EXPORT int AMXX_Detach() { return AMXX_OK; }

ORB_EXPORT int AMXX_PluginsLoaded() { return AMXX_OK; }

ORB_EXPORT void AMXX_PluginsUnloading() {}

ORB_EXPORT void AMXX_PluginsUnloaded() {}

ORB_EXPORT void GiveFnptrsToDll(enginefuncs_t *engine, globalvars_t *) {
  if (engine != nullptr) std::memcpy(&g_engfuncs, engine, sizeof(g_engfuncs));
}

ORB_EXPORT int Meta_Query(const char *, plugin_info_t **info, mutil_funcs_t *) {
  if (info == nullptr) return 0;
  g_PluginInfo.name = g_DriverPluginRecord.name;
  g_PluginInfo.logtag = g_DriverPluginRecord.logtag;
  *info = &g_PluginInfo;
  return 1;
}

ORB_EXPORT int Meta_Attach(int now, META_FUNCTIONS *tables, meta_globals_t *globals,
                           gamedll_funcs_t *) {
  if (now > g_PluginInfo.loadable) return 0;
  if (tables == nullptr) return 0;
  gpMetaGlobals = globals;
  tables->pfnGetEntityAPI2 = GetEntityAPI2;
  tables->pfnGetEntityAPI2_Post = GetEntityAPI2;
  tables->pfnGetNewDLLFunctions = GetNewDLLFunctions;
  tables->pfnGetNewDLLFunctions_Post = GetNewDLLFunctions;
  tables->pfnGetEngineFunctions = GetEngineFunctions;
  tables->pfnGetEngineFunctions_Post = GetEngineFunctions;
  return 1;
}

ORB_EXPORT int Meta_Detach(int now, int reason) {
  if (now > g_PluginInfo.unloadable && !IsForcedUnload(reason)) return 0;
  return 1;
}

}  // extern "C"
