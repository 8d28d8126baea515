// The core's entry points towards the script platform and the plug-in
// loader, and its two identity records.
//
// Threads: every entry point is called by a host on the server thread.
#ifndef ORB_CORE_HOST_MODULE_H_
#define ORB_CORE_HOST_MODULE_H_

#include "core/host/host_abi.h"
#include "orb_export.h"

extern "C" {
ORB_EXPORT int AMXX_Query(int *interfaceVersion, amxx_module_info_s *moduleInfo);
ORB_EXPORT int AMXX_CheckGame(const char *game);
ORB_EXPORT int AMXX_Attach(PFN_REQ_FNPTR requestFunction);
ORB_EXPORT int AMXX_Detach();
ORB_EXPORT int AMXX_PluginsLoaded();
ORB_EXPORT void AMXX_PluginsUnloading();
ORB_EXPORT void AMXX_PluginsUnloaded();
ORB_EXPORT void GiveFnptrsToDll(enginefuncs_t *engine, globalvars_t *globals);
ORB_EXPORT int Meta_Query(const char *interfaceVersion, plugin_info_t **info, mutil_funcs_t *util);
ORB_EXPORT int Meta_Attach(int now, META_FUNCTIONS *tables, meta_globals_t *globals,
                           gamedll_funcs_t *gameDll);
ORB_EXPORT int Meta_Detach(int now, int reason);
}

// Handed to the plug-in loader by Meta_Query; its load and unload phases
// decide Meta_Attach and Meta_Detach.
ORB_HIDDEN extern plugin_info_t Plugin_info;

// Attach of the core: clock, natives, console variable. Throws the message
// text (const char *) when the clock or the variable cannot be had.
ORB_HIDDEN void OnAmxxAttach();

#endif  // ORB_CORE_HOST_MODULE_H_
