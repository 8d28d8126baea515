// The natives a handler uses to read its query's snapshot. They work on the
// abstract query / result set / row interfaces, so they would read a
// driver's live objects the same way.
#include <cstdint>

#include "core/host/host_functions.h"
#include "core/natives/natives_internal.h"
#include "core/natives/script_handles.h"
#include "core/natives/script_memory.h"

namespace {

// Sends the error last recorded on the node through the host's error report. In CErrorTreeNode the
// text is empty when no error is set, so the call that failed must have recorded one for the
// script to see a reason.
inline void ReportLastError(AMX *amx, CErrorTreeNode *node) {
  // The text is the whole message, never a format.
  ReportNativeError(amx, "%s", node->GetErrorText(nullptr));
}

// Lookup steps: each reports its own failure and gives null.

CBaseDBQuery *_ORB_GetQuery(AMX *amx, unsigned int id) {
  CBaseHandle *object = ScriptHandlesLookup(id);
  if (object == nullptr) {
    ReportNativeError(amx, "Unexistent Query handle.");
    return nullptr;
  }
  // The lookup can also return a tuple or a result set; the cast gives null for these. The message
  // therefore takes the type name from object, since query may be null in that branch.
  CBaseDBQuery *query = dynamic_cast<CBaseDBQuery *>(object);
  if (query == nullptr || query->IsPrivateHandle()) {
    ReportNativeError(amx, "Invalid Query handle '%s'.", object->GetHandleType());
    return nullptr;
  }
  return query;
}

// Builds on _ORB_GetQuery: scripts pass the query's number, and the result set is the one the
// query currently stands on. When there is none, the reason is read from the query, because no
// result set exists to ask.
CBaseResultSet *_ORB_GetResultSet(AMX *amx, unsigned int id) {
  CBaseDBQuery *query = _ORB_GetQuery(amx, id);
  if (query == nullptr) return nullptr;
  CBaseResultSet *result = query->GetCurrentResult();
  if (result == nullptr) ReportLastError(amx, query);
  return result;
}

// Last link of the chain query, result set, row. Each step returns null at once if the one before
// failed, so one bad call gives one report. A missing row is explained by the result set's error.
CBaseQueryRow *_ORB_GetQueryRow(AMX *amx, unsigned int id) {
  CBaseResultSet *result = _ORB_GetResultSet(amx, id);
  if (result == nullptr) return nullptr;
  CBaseQueryRow *row = result->GetCurrentRow();
  if (row == nullptr) ReportLastError(amx, result);
  return row;
}

// Prints the column as the script passed it: -1 shows as #-1, although the row was asked for
// 4294967295 after the unsigned cast.
void ReportMissingColumn(AMX *amx, cell column) {
  ReportNativeError(amx, "Current result set does not have column #%d.", column);
}

}  // namespace

// --- Result set navigation and counts --------------------------------------

cell ORB_NextRow(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  CBaseResultSet *result = _ORB_GetResultSet(amx, HandleIdOf(params[1]));
  if (result == nullptr) return 0;
  // Three outcomes share one int: above zero is a failure, reported and flattened to 1, while zero
  // and negative values go to the script unchanged.
  const int r = result->NextRow();
  if (r > 0) {
    ReportLastError(amx, result);
    return 1;
  }
  return r;
}

cell ORB_HaveMoreRows(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  CBaseResultSet *result = _ORB_GetResultSet(amx, HandleIdOf(params[1]));
  if (result == nullptr) return 0;
  return result->HaveMoreRows() ? 1 : 0;
}

cell ORB_SetRowReadPos(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 2)) return 0;
  CBaseResultSet *result = _ORB_GetResultSet(amx, HandleIdOf(params[1]));
  if (result == nullptr) return 0;
  // The result is 0 whether or not the move worked, so a script learns of a failure only from the
  // reported error. The cast makes a negative position a huge unsigned one, which the result set
  // has to refuse.
  if (!result->SetRowReadPos(static_cast<ucell>(params[2]))) ReportLastError(amx, result);
  return 0;
}

cell ORB_GetRowsCount(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  CBaseResultSet *result = _ORB_GetResultSet(amx, HandleIdOf(params[1]));
  if (result == nullptr) return 0;
  return static_cast<cell>(result->GetRowCount());
}

cell ORB_GetAffectedRowsCount(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  CBaseResultSet *result = _ORB_GetResultSet(amx, HandleIdOf(params[1]));
  if (result == nullptr) return 0;
  return static_cast<cell>(result->GetAffectedRowsCount());
}

cell ORB_GetLastInsertId(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  CBaseResultSet *result = _ORB_GetResultSet(amx, HandleIdOf(params[1]));
  if (result == nullptr) return 0;
  return static_cast<cell>(result->GetLastInsertId());
}

// --- Query -------------------------------------------------------------------

cell ORB_HaveMoreResults(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  // Asks the query directly rather than through _ORB_GetResultSet, so having no current result set
  // is not reported as an error here.
  CBaseDBQuery *query = _ORB_GetQuery(amx, HandleIdOf(params[1]));
  if (query == nullptr) return 0;
  return query->HaveMoreResults() ? 1 : 0;
}

cell ORB_NextResultSet(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  CBaseDBQuery *query = _ORB_GetQuery(amx, HandleIdOf(params[1]));
  if (query == nullptr) return 0;
  // Moves the query itself, which changes the result set and row that later calls with the same
  // number reach. The codes are treated as in ORB_NextRow, but the error text comes from the
  // query.
  const int r = query->NextResult();
  if (r > 0) {
    ReportLastError(amx, query);
    return 1;
  }
  return r;
}

cell ORB_GetQueryString(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 3)) return 0;
  CBaseDBQuery *query = _ORB_GetQuery(amx, HandleIdOf(params[1]));
  if (query == nullptr) return 0;
  // The write is clamped to the script's memory: with 10 cells left from the target and a maxlen
  // of 32, at most 9 characters and the closing 0 cell are written.
  ScriptMemorySetString(amx, params[2], query->GetQueryString(), params[3]);
  return 0;
}

// --- Current row -------------------------------------------------------------

cell ORB_NumColumns(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 1)) return 0;
  CBaseQueryRow *row = _ORB_GetQueryRow(amx, HandleIdOf(params[1]));
  if (row == nullptr) return 0;
  return static_cast<cell>(row->GetColumnsCount());
}

cell ORB_GetColumnIdByName(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 2)) return 0;
  CBaseQueryRow *row = _ORB_GetQueryRow(amx, HandleIdOf(params[1]));
  if (row == nullptr) return 0;
  // The text lies in the host's string buffer, which the next string read reuses, so it is looked
  // up before anything else is read. A null from the host is searched as an empty name.
  const char *name = g_amxx.GetAmxString(amx, params[2], 0, nullptr);
  unsigned int column = 0;
  if (!row->GetColumnIdByName(name != nullptr ? name : "", column)) {
    ReportLastError(amx, row);
    // An unknown name gives -1, which differs from the 0 returned when the handle or row lookup
    // fails.
    return -1;
  }
  return static_cast<cell>(column);
}

cell ORB_GetColumnNameById(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 4)) return 0;
  CBaseQueryRow *row = _ORB_GetQueryRow(amx, HandleIdOf(params[1]));
  if (row == nullptr) return 0;
  const char *name = nullptr;
  // On failure the script's buffer is left untouched and -1 is returned; 0 means the name was
  // passed on for writing.
  if (!row->GetColumnNameById(static_cast<ucell>(params[2]), name)) {
    ReportLastError(amx, row);
    return -1;
  }
  ScriptMemorySetString(amx, params[3], name != nullptr ? name : "", params[4]);
  return 0;
}

cell ORB_ReadString(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 4)) return 0;
  CBaseQueryRow *row = _ORB_GetQueryRow(amx, HandleIdOf(params[1]));
  if (row == nullptr) return 0;
  const char *text = nullptr;
  if (!row->ReadString(static_cast<ucell>(params[2]), text)) {
    ReportLastError(amx, row);
    return 0;
  }
  // A null text is written as an empty string, so the script's buffer does not keep old content
  // after a successful read.
  ScriptMemorySetString(amx, params[3], text != nullptr ? text : "", params[4]);
  return 0;
}

cell ORB_ReadFloat(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 2)) return 0;
  CBaseQueryRow *row = _ORB_GetQueryRow(amx, HandleIdOf(params[1]));
  if (row == nullptr) return 0;
  float value = 0.0f;
  if (!row->ReadFloat(static_cast<ucell>(params[2]), value)) {
    ReportMissingColumn(amx, params[2]);
    return 0;
  }
  // RealToCell hands the value over as a script float; a plain cast to cell would turn 1.5 into 1.
  return g_amxx.RealToCell(value);
}

cell ORB_ReadInt(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 2)) return 0;
  CBaseQueryRow *row = _ORB_GetQueryRow(amx, HandleIdOf(params[1]));
  if (row == nullptr) return 0;
  int32_t value = 0;
  if (!row->ReadSignedInt(static_cast<ucell>(params[2]), value)) {
    ReportMissingColumn(amx, params[2]);
    return 0;
  }
  return value;
}

cell ORB_IsNull(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 2)) return 0;
  CBaseQueryRow *row = _ORB_GetQueryRow(amx, HandleIdOf(params[1]));
  if (row == nullptr) return 0;
  bool isNull = false;
  if (!row->IsNull(static_cast<ucell>(params[2]), isNull)) {
    ReportMissingColumn(amx, params[2]);
    // A missing column gives the same 0 as a column that is not null; only the reported error
    // tells them apart.
    return 0;
  }
  return isNull ? 1 : 0;
}
