// The function-table getters a module hands to the plug-in loader, shared by
// the core and the driver plug-ins.
//
// Threads: the loader calls them on the server thread.
#ifndef ORB_CORE_HOST_META_TABLES_H_
#define ORB_CORE_HOST_META_TABLES_H_

#include <cstring>

#include "core/host/host_abi.h"

// A getter for a table the module leaves empty: a version other than the
// module's own is answered with the module's version and refused;
// otherwise the loader's table is cleared.
template <typename Table, int kVersion>
int GetEmptyMetaTable(Table *table, int *interfaceVersion) {
  if (table == nullptr || interfaceVersion == nullptr) return 0;
  if (*interfaceVersion != kVersion) {
    *interfaceVersion = kVersion;
    return 0;
  }
  std::memset(table, 0, sizeof(*table));
  return 1;
}

// Unload reasons that override the module's unload phase.
inline bool IsForcedUnload(int reason) { return reason == PNL_CMD_FORCED || reason == PNL_PLG_FORCED; }

#endif  // ORB_CORE_HOST_META_TABLES_H_
