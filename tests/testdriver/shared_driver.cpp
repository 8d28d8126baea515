#include "drivers_list.h"
#include "test_driver.h"

CTestDriver &SharedTestDriver() {
  // Never destroyed: the registry keeps the pointer for the process's life,
  // and a driver with workers left would refuse destruction at exit.
  static CTestDriver *driver = [] {
    CTestDriver *d = new CTestDriver();
    GetORBDriversList()->RegisterDriver(d);
    return d;
  }();
  return *driver;
}
