// The registry of drivers by exact, case-sensitive name.
//
// Threads: server thread only (plug-in attach, natives, lifecycle); no lock.
#ifndef ORB_INCLUDE_DRIVERS_LIST_H_
#define ORB_INCLUDE_DRIVERS_LIST_H_

#include <list>

#include "driver_interface.h"
#include "orb_export.h"

struct DriversListNode_t {
  const char *driverName;  // not owned; the driver keeps it alive
  CBaseDBDriver *driver;   // not owned
};

class ORB_EXPORT CDriversList {
 public:
  // Appends (GetDriverName(), driver); duplicates are not checked.
  void RegisterDriver(CBaseDBDriver *driver);
  // First driver registered under exactly this name, or null.
  CBaseDBDriver *GetDriver(const char *name);
  // StopAllQueryProcessors of every driver, in registration order.
  ORB_HIDDEN void ShutdownQueryProcessors();

 private:
  std::list<DriversListNode_t> m_Drivers;
};

ORB_HIDDEN extern CDriversList g_ORBDriversList;

ORB_EXPORT CDriversList *GetORBDriversList();

#endif  // ORB_INCLUDE_DRIVERS_LIST_H_
