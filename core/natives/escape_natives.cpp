// ORB_EscapeString and ORB_EscapeStringFmt: text escaped for a tuple's SQL
// dialect, for scripts that build query text themselves.
#include <cstring>
#include <string>

#include "core/host/host_functions.h"
#include "core/natives/escape_cut.h"
#include "core/natives/natives_internal.h"
#include "core/natives/script_handles.h"
#include "core/natives/script_memory.h"

namespace {

// The host formats into a buffer of this many bytes; a text that fills it
// (all but the terminator) may have been cut.
const int kHostFormatBufferSize = 4096;

CBaseDBTuple *_ORB_GetTuple(AMX *amx, cell number) {
  CBaseHandle *object = ScriptHandlesLookup(HandleIdOf(number));
  if (object == nullptr) {
    ReportNativeError(amx, "Unexistent Tuple handle.");
    return nullptr;
  }
  CBaseDBTuple *tuple = dynamic_cast<CBaseDBTuple *>(object);
  if (tuple == nullptr || tuple->IsPrivateHandle()) {
    ReportNativeError(amx, "Invalid Tuple handle '%s'.", object->GetHandleType());
    return nullptr;
  }
  return tuple;
}

// Escapes source with the tuple's driver and writes the result into dest,
// cut so that no escape sequence is split. False (reported) when the
// driver refuses.
bool EscapeInto(AMX *amx, CBaseDBTuple *tuple, const char *source, cell dest, cell maxlen,
                unsigned int &escapedLength) {
  CBaseDBDriver *driver = tuple->GetDBDriver();
  escapedLength = 0;
  const char *escaped = driver->EscapeString(source, &escapedLength);
  if (escaped == nullptr) {
    ReportNativeError(amx, "Driver '%s' is failed to escape provided string.",
                      driver->GetDriverName());
    return false;
  }
  const cell limit = ScriptMemoryClampMaxlen(amx, dest, maxlen);
  if (limit >= 0) {
    // The host would cut at limit characters; a cut right after an escaping
    // backslash would leave it to escape the script's closing quote.
    const size_t keep = EscapedCutLength(escaped, static_cast<size_t>(limit));
    g_amxx.SetAmxString(amx, dest, escaped, static_cast<int>(keep));
  }
  return true;
}

}  // namespace

cell ORB_EscapeString(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 4)) return 0;
  CBaseDBTuple *tuple = _ORB_GetTuple(amx, params[1]);
  if (tuple == nullptr) return 0;
  // Read whole: the host's string read stops at 16383 characters, and an
  // escaped prefix would pass for the whole value.
  static std::string s_Source;  // server thread only; keeps its capacity
  if (!ScriptMemoryReadString(amx, params[2], s_Source)) {
    ReportNativeError(amx, "Source string runs past script memory.");
    return 0;
  }
  unsigned int length = 0;
  if (!EscapeInto(amx, tuple, s_Source.c_str(), params[3], params[4], length)) return 0;
  return 1;
}

cell ORB_EscapeStringFmt(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 4)) return 0;
  CBaseDBTuple *tuple = _ORB_GetTuple(amx, params[1]);
  if (tuple == nullptr) return 0;
  int formattedLength = 0;
  const char *formatted = g_amxx.FormatAmxString(amx, params, 4, &formattedLength);
  if (formatted == nullptr) formatted = "";
  // The host's buffer holds 4095 characters; a text that long may be the
  // head of a longer one, and escaping it would hide the cut.
  if (formattedLength >= kHostFormatBufferSize - 1 ||
      std::strlen(formatted) >= static_cast<size_t>(kHostFormatBufferSize - 1)) {
    ReportNativeError(amx, "Formatted text reaches the limit of %d characters.",
                      kHostFormatBufferSize - 1);
    return 0;
  }
  unsigned int length = 0;
  if (!EscapeInto(amx, tuple, formatted, params[2], params[3], length)) return 0;
  return static_cast<cell>(length);
}
