// A module linked against the core by its soname, as a driver plug-in is,
// and kept where the loader cannot find the core by path: it loads only by
// binding to the copy of the core the host has loaded already.
#include "core/host/host_abi.h"
#include "drivers_list.h"

#define BOUND_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
CDriversList *g_Registry = nullptr;
}

BOUND_EXPORT CDriversList *bound_registry() { return g_Registry; }

BOUND_EXPORT int AMXX_Query(int *version, amxx_module_info_s *info) {
  if (*version != AMXX_INTERFACE_VERSION) return AMXX_IFVERS;
  *info = {"Bound", "tests", "1", 0, "BD", "bound", "bound"};
  return AMXX_OK;
}

BOUND_EXPORT int AMXX_Attach(PFN_REQ_FNPTR) {
  g_Registry = GetORBDriversList();
  return AMXX_OK;
}
