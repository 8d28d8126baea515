// The host functions the core (and each driver plug-in, with its own copy)
// resolves at attach, and typed access to the engine slots it uses.
//
// Threads: resolved and copied on the server thread at load/attach, before
// any worker exists; read-only afterwards. Only the server thread calls host
// functions.
#ifndef ORB_CORE_HOST_HOST_FUNCTIONS_H_
#define ORB_CORE_HOST_HOST_FUNCTIONS_H_

#include "core/host/host_abi.h"
#include "orb_export.h"

// AMX Mod X functions, by their request names.
struct CAmxxFunctions {
  PFN_ADD_NATIVES AddNatives;
  PFN_GET_AMXSTRING GetAmxString;
  PFN_SET_AMXSTRING SetAmxString;
  PFN_GET_AMXADDR GetAmxAddr;
  PFN_FORMAT_AMXSTRING FormatAmxString;
  PFN_REGISTER_SPFORWARD_BYNAME RegisterSPForwardByName;
  PFN_EXECUTE_FORWARD ExecuteForward;
  PFN_UNREGISTER_SPFORWARD UnregisterSPForward;
  PFN_PREPARE_CELLARRAY PrepareCellArray;
  PFN_REAL_TO_CELL RealToCell;
  PFN_LOG_ERROR LogError;
  PFN_GET_LOCALINFO GetLocalInfo;
  PFN_BUILD_PATHNAME_R BuildPathnameR;
};

ORB_HIDDEN extern CAmxxFunctions g_amxx;
// Copy of the engine table given to GiveFnptrsToDll.
ORB_HIDDEN extern enginefuncs_t g_engfuncs;
// Metamod's globals given to Meta_Attach; hooks write their result there.
ORB_HIDDEN extern meta_globals_t *gpMetaGlobals;

// Resolves every function of CAmxxFunctions through the host's request
// function. False when one is missing; then g_amxx is left as it was.
ORB_HIDDEN bool ResolveAmxxFunctions(PFN_REQ_FNPTR request);

// Writes the Metamod result of the current hook (no-op before Meta_Attach).
ORB_HIDDEN void SetMetaResult(META_RES result);

// Engine slots, typed. Calling one before GiveFnptrsToDll is a no-op
// (returning null / 0).
ORB_HIDDEN void EngineCVarRegister(cvar_t *variable);
ORB_HIDDEN cvar_t *EngineCVarGetPointer(const char *name);
ORB_HIDDEN float EngineCVarGetFloat(const char *name);
ORB_HIDDEN void EngineAlertMessage(int level, const char *format, ...) ORB_PRINTF_FORMAT(2, 3);

// Reports a native error (code 10) against the script: the message is
// formatted first (at most 3071 characters), then passed to LogError as the
// argument of "[%s] %s" with the log tag, never as a format.
ORB_HIDDEN void ReportNativeError(AMX *amx, const char *format, ...) ORB_PRINTF_FORMAT(2, 3);

#endif  // ORB_CORE_HOST_HOST_FUNCTIONS_H_
