// The MySQL 5 plug-in's binding to the hosts: its one driver and the records
// the shared entry points hand out. At attach it enters the driver into the
// core's registry; it registers nothing else.
//
// Threads: the driver is constructed when the library is loaded and
// destroyed when it is unloaded; attach runs on the server thread.
#include <mysql.h>

#include "driverkit/plugin_binding.h"
#include "mysql5_driver.h"

namespace {

// Releases what the client library's initialisation took when the plug-in
// is unloaded (the core has stopped every worker by then). Without it each
// unload leaks that state, since a statically linked client library goes
// with the plug-in. Declared before the driver so it is destroyed after it;
// mysql_library_end does nothing when the library was never initialised.
struct ClientLibraryEnd {
  ~ClientLibraryEnd() { mysql_library_end(); }
} g_ClientLibraryEnd;

CMySQL5Driver g_MySQL5Driver;

void AttachMySQL5Driver() {
  // Here, on the server thread and before any worker exists; CreateTuple
  // makes sure of it again for drivers that were never attached.
  MySQL5InitClientLibrary();
  GetORBDriversList()->RegisterDriver(&g_MySQL5Driver);
}

}  // namespace

const DriverPluginRecord_t g_DriverPluginRecord = {
    "MySQL5 for ORB",
    "ORB_MYSQL5",
    "orb_mysql5",
    AttachMySQL5Driver,
};
