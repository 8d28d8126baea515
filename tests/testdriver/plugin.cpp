// The test driver as a plug-in of its own: loaded beside the core, it
// registers the driver "test" when it attaches.
#include "driverkit/plugin_binding.h"
#include "drivers_list.h"
#include "test_driver.h"

namespace {

// Lives as long as the library, as a real driver does; the core never
// deletes it.
CTestDriver g_TestDriver;

void RegisterTestDriver() { GetORBDriversList()->RegisterDriver(&g_TestDriver); }

}  // namespace

const DriverPluginRecord_t g_DriverPluginRecord = {"Test Driver for ORB", "ORB_TEST", "orb_test",
                                                   &RegisterTestDriver};
