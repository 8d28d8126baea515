/*
 * Keeps the process-wide list of database drivers, finds one by exact name for ORB_MakeDbTuple,
 * and stops the workers of all of them at shutdown.
 */
#include "drivers_list.h"

#include <cstring>

CDriversList g_ORBDriversList;

CDriversList *GetORBDriversList() { return &g_ORBDriversList; }

void CDriversList::RegisterDriver(CBaseDBDriver *driver) {
  DriversListNode_t node;
  node.driverName = driver->GetDriverName();
  node.driver = driver;
  m_Drivers.push_back(node);
}

CBaseDBDriver *CDriversList::GetDriver(const char *name) {
  if (name == nullptr) return nullptr;
  for (const DriversListNode_t &node : m_Drivers) {
    // Case matters, and of two drivers with equal names the first registered wins.
    if (node.driverName != nullptr && std::strcmp(node.driverName, name) == 0) return node.driver;
  }
  return nullptr;
}

void CDriversList::ShutdownQueryProcessors() {
  for (const DriversListNode_t &node : m_Drivers) node.driver->StopAllQueryProcessors();
}
