// What makes a driver plug-in a module: the AMX Mod X and Metamod entry
// points, the two identity records, and the call that registers the driver
// when the plug-in attaches. A plug-in links the `orb_driverkit` objects and
// defines g_DriverPluginRecord; it hooks nothing and registers no natives.
//
// The objects also carry the plug-in's own copy of the resolved host
// functions (core/host/host_functions.cpp, hidden symbols), so a plug-in never
// reaches into the core's copy. Do not link them into an executable that also
// links the core archive: both define the same entry points.
//
// Threads: every entry point runs on the server thread.
#ifndef ORB_DRIVERKIT_PLUGIN_BINDING_H_
#define ORB_DRIVERKIT_PLUGIN_BINDING_H_

#include "core/host/host_abi.h"

struct DriverPluginRecord_t {
  const char *name;     // module and Metamod name, e.g. "MySQL5 for ORB"
  const char *logtag;   // e.g. "ORB_MYSQL5"
  const char *library;  // library name and class, e.g. "orb_mysql5"
  // Called by AMXX_Attach once every host function was resolved: registers
  // the plug-in's driver with the core.
  void (*onAttach)();
};

// Defined by each plug-in.
extern const DriverPluginRecord_t g_DriverPluginRecord;

#endif  // ORB_DRIVERKIT_PLUGIN_BINDING_H_
