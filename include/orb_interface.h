// Everything the core library exports to driver plug-ins.
#ifndef ORB_INCLUDE_ORB_INTERFACE_H_
#define ORB_INCLUDE_ORB_INTERFACE_H_

#include "driver_interface.h"
#include "drivers_list.h"
#include "error_node.h"
#include "handles.h"
#include "orb_export.h"
#include "processing_thread.h"
#include "query_request.h"
#include "xthread.h"

#endif  // ORB_INCLUDE_ORB_INTERFACE_H_
