// ORB_MakeDbTuple and ORB_ThreadQuery: where a script starts database work.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/host/host_functions.h"
#include "core/natives/natives_internal.h"
#include "core/natives/script_handles.h"
#include "core/natives/script_memory.h"
#include "core/pipeline/host_queue.h"
#include "drivers_list.h"
#include "query_request.h"

namespace {

inline const char *ReadHostString(AMX *amx, cell addr) {
  const char *text = g_amxx.GetAmxString(amx, addr, 0, nullptr);
  return text != nullptr ? text : "";
}

// Releases a handler registration unless the request took it over.
class CForwardGuard {
 public:
  explicit CForwardGuard(int id) : m_iId(id) {}
  ~CForwardGuard() {
    if (m_iId > 0) g_amxx.UnregisterSPForward(m_iId);
  }
  void Release() { m_iId = 0; }

 private:
  int m_iId;
};

}  // namespace

cell ORB_MakeDbTuple(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 5)) return 0;
  // The host's string buffer is reused by the next read: copy each text
  // before reading the next one.
  const std::string driverName = ReadHostString(amx, params[1]);
  CBaseDBDriver *driver = g_ORBDriversList.GetDriver(driverName.c_str());
  if (driver == nullptr) {
    ReportNativeError(amx, "DB Driver '%s' not found.", driverName.c_str());
    return 0;
  }
  const std::string host = ReadHostString(amx, params[2]);
  const std::string user = ReadHostString(amx, params[3]);
  const std::string password = ReadHostString(amx, params[4]);
  const std::string database = ReadHostString(amx, params[5]);

  CBaseDBTuple *tuple =
      driver->CreateTuple(host.c_str(), user.c_str(), database.c_str(), password.c_str(), nullptr);
  if (tuple == nullptr) {
    ReportNativeError(amx, "%s", driver->GetErrorText(nullptr));
    return 0;
  }
  ScriptHandlesAddTuple(tuple);
  return static_cast<cell>(tuple->GetHandleId() + 1);
}

cell ORB_ThreadQuery(AMX *amx, cell *params) {
  if (!NativeHasParams(amx, params, 3)) return 0;
  // Only tuples handed out by ORB_MakeDbTuple and the running handler's
  // snapshot are reachable; anything else reads as a free slot.
  CBaseHandle *object = ScriptHandlesLookup(HandleIdOf(params[1]));
  if (object == nullptr) {
    ReportNativeError(amx, "Unexistent Tuple handle.");
    return 0;
  }
  CBaseDBTuple *tuple = dynamic_cast<CBaseDBTuple *>(object);
  if (tuple == nullptr) {
    ReportNativeError(amx, "Invalid Tuple handle '%s' (not tuple).", object->GetHandleType());
    return 0;
  }
  if (tuple->IsPrivateHandle()) {
    ReportNativeError(amx, "Invalid Tuple handle '%s' (private).", tuple->GetHandleType());
    return 0;
  }

  // Kept for the message: the host may reuse its string buffer meanwhile.
  static std::string s_HandlerName;  // server thread only; keeps its capacity
  s_HandlerName = ReadHostString(amx, params[2]);
  const char *handlerName = s_HandlerName.c_str();
  const int forwardId =
      g_amxx.RegisterSPForwardByName(amx, handlerName, FP_CELL, FP_CELL, FP_STRING, FP_CELL,
                                     FP_ARRAY, FP_CELL, FP_CELL, FP_DONE);
  if (forwardId <= 0) {
    ReportNativeError(amx, "Forward function not found: %s", handlerName);
    return 0;
  }
  CForwardGuard forward(forwardId);

  // Read cell by cell rather than through the host's string read, which
  // stops at 16383 characters: a query cut short must never run. The buffer
  // is reused between calls (server thread only).
  static std::string s_QueryText;
  if (!ScriptMemoryReadString(amx, params[3], s_QueryText)) {
    ReportNativeError(amx, "Query string runs past script memory.");
    return 0;
  }
  if (s_QueryText.empty()) {
    ReportNativeError(amx, "Empty QueryString Passed.");
    return 0;
  }

  // The host gives only the array's address, not its length: the size the
  // script claims is checked against the script's own memory, so the copy
  // never reads outside it. Both data arguments may be left out.
  const cell dataSize = NativeParamCount(params) >= 5 ? params[5] : 0;
  cell *data = nullptr;
  if (dataSize > 0) {
    const uint32_t count = static_cast<uint32_t>(dataSize);
    if (!ScriptMemoryHoldsCells(amx, params[4], count)) {
      ReportNativeError(amx, "Data array of %d cells exceeds script memory.", dataSize);
      return 0;
    }
    data = static_cast<cell *>(std::malloc(static_cast<size_t>(count) * sizeof(cell)));
    if (data == nullptr) {
      ReportNativeError(amx, "Not enough memory to copy %d data cells.", dataSize);
      return 0;
    }
    if (!ScriptMemoryCopyCells(amx, params[4], count, data)) {
      std::free(data);
      ReportNativeError(amx, "Data array of %d cells exceeds script memory.", dataSize);
      return 0;
    }
  }

  CQueryRequestEx *request;
  try {
    request = new CQueryRequestEx(tuple, s_QueryText.c_str(), &g_HostQueriesProcessor);
  } catch (...) {
    // Internal errors are not ours to handle; leave nothing behind but the
    // propagating error.
    std::free(data);
    throw;
  }
  request->SetAMXXHandler(forwardId);
  forward.Release();
  if (data != nullptr) request->SetPrivateData(data, static_cast<unsigned int>(dataSize));
  // The request has its own copy; don't keep a huge buffer for good.
  if (s_QueryText.capacity() > (1u << 16)) std::string().swap(s_QueryText);

  g_HostQueriesProcessor.AddToRequestQueue(request);
  return 1;
}
