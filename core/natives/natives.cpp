/*
 * Binds the script-visible native names to their functions and gives natives a shared argument
 * check. The table goes to AddNatives at attach without a count, so the null entry marks its end.
 */
#include "core/natives/natives.h"

#include "core/host/host_functions.h"
#include "core/natives/natives_internal.h"

// Call it before reading params: a native that uses params[4] asks for 4. Extra arguments are
// accepted, so 5 passes where 4 are required; with 3 the error is reported against the script and
// the caller must return without touching params.
bool NativeHasParams(AMX *amx, const cell *params, int required) {
  const int count = NativeParamCount(params);
  if (count >= required) return true;
  ReportNativeError(amx, "Native expects %d arguments, got %d.", required, count);
  return false;
}

// The order is part of the module's published interface; keep it.
const AMX_NATIVE_INFO g_ORBPawnNatives[ORB_NATIVES_COUNT + 1] = {
    {"ORB_GetAffectedRowsCount", ORB_GetAffectedRowsCount},
    {"ORB_GetColumnIdByName", ORB_GetColumnIdByName},
    {"ORB_GetColumnNameById", ORB_GetColumnNameById},
    {"ORB_GetRowsCount", ORB_GetRowsCount},
    {"ORB_HaveMoreResults", ORB_HaveMoreResults},
    {"ORB_MakeDbTuple", ORB_MakeDbTuple},
    {"ORB_NextResultSet", ORB_NextResultSet},
    {"ORB_NextRow", ORB_NextRow},
    {"ORB_NumColumns", ORB_NumColumns},
    {"ORB_ReadFloat", ORB_ReadFloat},
    {"ORB_ReadInt", ORB_ReadInt},
    {"ORB_ReadString", ORB_ReadString},
    {"ORB_ThreadQuery", ORB_ThreadQuery},
    {"ORB_GetQueryString", ORB_GetQueryString},
    {"ORB_EscapeString", ORB_EscapeString},
    {"ORB_IsNull", ORB_IsNull},
    {"ORB_GetLastInsertId", ORB_GetLastInsertId},
    {"ORB_HaveMoreRows", ORB_HaveMoreRows},
    {"ORB_SetRowReadPos", ORB_SetRowReadPos},
    {"ORB_EscapeStringFmt", ORB_EscapeStringFmt},
    {nullptr, nullptr},
};
