// The twenty natives of the script interface.
// Threads: server thread only, in the script's call.
#ifndef ORB_CORE_NATIVES_NATIVES_H_
#define ORB_CORE_NATIVES_NATIVES_H_

#include "core/host/host_abi.h"
#include "orb_export.h"

#define ORB_NATIVES_COUNT 20

// The native table registered at attach: twenty entries in the documented
// order and a terminating empty entry.
ORB_HIDDEN extern const AMX_NATIVE_INFO g_ORBPawnNatives[ORB_NATIVES_COUNT + 1];

#endif  // ORB_CORE_NATIVES_NATIVES_H_
