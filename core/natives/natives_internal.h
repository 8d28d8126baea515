// The natives themselves and the lookup steps they share. natives.cpp puts
// the natives into the table the host registers.
//
// Threads: server thread only, in the script's call. Nothing here locks:
// script numbers are resolved against the server thread's own objects
// (script_handles.h), not through the shared handle table.
#ifndef ORB_CORE_NATIVES_NATIVES_INTERNAL_H_
#define ORB_CORE_NATIVES_NATIVES_INTERNAL_H_

#include "core/host/host_abi.h"
#include "driver_interface.h"
#include "orb_export.h"

// Scripts declare natives themselves: a declaration with fewer arguments
// than the native reads would make it read past the call's parameters.
// True when params holds at least required arguments; otherwise reports
// "Native expects %d arguments, got %d." and gives false.
ORB_HIDDEN bool NativeHasParams(AMX *amx, const cell *params, int required);
// Script numbers are table ids + 1; in unsigned arithmetic 0 and negative
// numbers become ids past the end of the table.
inline unsigned int HandleIdOf(cell number) { return static_cast<ucell>(number) - 1u; }
// Number of arguments of the call.
inline int NativeParamCount(const cell *params) {
  return static_cast<int>(static_cast<ucell>(params[0]) / sizeof(cell));
}

// Tuple and threaded-query natives (tuple_natives.cpp).
ORB_HIDDEN cell ORB_MakeDbTuple(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_ThreadQuery(AMX *amx, cell *params);

// Escape natives (escape_natives.cpp).
ORB_HIDDEN cell ORB_EscapeString(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_EscapeStringFmt(AMX *amx, cell *params);

// Result-reading natives (result_natives.cpp).
ORB_HIDDEN cell ORB_GetAffectedRowsCount(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_GetColumnIdByName(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_GetColumnNameById(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_GetRowsCount(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_HaveMoreResults(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_NextResultSet(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_NextRow(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_NumColumns(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_ReadFloat(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_ReadInt(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_ReadString(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_GetQueryString(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_IsNull(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_GetLastInsertId(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_HaveMoreRows(AMX *amx, cell *params);
ORB_HIDDEN cell ORB_SetRowReadPos(AMX *amx, cell *params);

#endif  // ORB_CORE_NATIVES_NATIVES_INTERNAL_H_
