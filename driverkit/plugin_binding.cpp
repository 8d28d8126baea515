/*
 * Serves two loaders from one g_DriverPluginRecord: the AMXX_ functions identify and attach the
 * module, the Meta_ functions do the same for its plug-in side. Host access arrives in steps:
 * GiveFnptrsToDll copies the engine table, Meta_Attach keeps the loader's globals, and AMXX_Attach
 * resolves the module functions before it runs the record's onAttach.
 */
#include "driverkit/plugin_binding.h"

#include <cstring>

#include "core/host/host_functions.h"
#include "core/host/meta_tables.h"
#include "orb_export.h"

namespace {

// Name and log tag stay null until Meta_Query copies them from the record, which another object
// defines.
plugin_info_t g_PluginInfo = {
    META_INTERFACE_VERSION, nullptr, ORB_VERSION_TEXT, __DATE__, ORB_AUTHOR, "", nullptr,
    PT_ANYTIME,             PT_ANYTIME,
};

}  // namespace

extern "C" {

ORB_EXPORT int AMXX_Query(int *interfaceVersion, amxx_module_info_s *moduleInfo) {
  if (interfaceVersion == nullptr || moduleInfo == nullptr) return AMXX_PARAM;
  // On a mismatch the caller gets this module's version back and moduleInfo stays untouched.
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
  // A failed resolution returns before onAttach, so the driver is not registered.
  if (!ResolveAmxxFunctions(requestFunction)) return AMXX_FUNC_NOT_PRESENT;
  if (g_DriverPluginRecord.onAttach != nullptr) g_DriverPluginRecord.onAttach();
  return AMXX_OK;
}

ORB_EXPORT int AMXX_Detach() { return AMXX_OK; }

ORB_EXPORT int AMXX_PluginsLoaded() { return AMXX_OK; }

ORB_EXPORT void AMXX_PluginsUnloading() {}

ORB_EXPORT void AMXX_PluginsUnloaded() {}

ORB_EXPORT void GiveFnptrsToDll(enginefuncs_t *engine, globalvars_t *) {
  // Copied by value; a null table leaves g_engfuncs as it was.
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
  // Phases compare as ordered numbers: PT_STARTUP (1) passes the limit PT_ANYTIME (3), PT_ANYPAUSE
  // (4) is refused. A refusal leaves gpMetaGlobals unchanged.
  if (now > g_PluginInfo.loadable) return 0;
  if (tables == nullptr) return 0;
  gpMetaGlobals = globals;
  // Every table a driver plug-in hands out is empty: it hooks nothing.
  tables->pfnGetEntityAPI2 = &GetEmptyMetaTable<DLL_FUNCTIONS, INTERFACE_VERSION>;
  tables->pfnGetEntityAPI2_Post = &GetEmptyMetaTable<DLL_FUNCTIONS, INTERFACE_VERSION>;
  tables->pfnGetNewDLLFunctions = &GetEmptyMetaTable<NEW_DLL_FUNCTIONS, NEW_DLL_FUNCTIONS_VERSION>;
  tables->pfnGetNewDLLFunctions_Post = &GetEmptyMetaTable<NEW_DLL_FUNCTIONS, NEW_DLL_FUNCTIONS_VERSION>;
  tables->pfnGetEngineFunctions = &GetEmptyMetaTable<enginefuncs_t, ENGINE_INTERFACE_VERSION>;
  tables->pfnGetEngineFunctions_Post = &GetEmptyMetaTable<enginefuncs_t, ENGINE_INTERFACE_VERSION>;
  return 1;
}

ORB_EXPORT int Meta_Detach(int now, int reason) {
  // A forced unload goes through in any phase; a refused one keeps gpMetaGlobals, since the
  // plug-in stays attached.
  if (now > g_PluginInfo.unloadable && !IsForcedUnload(reason)) return 0;
  // The loader's globals end with the attachment.
  gpMetaGlobals = nullptr;
  return 1;
}

}  // extern "C"
