// The request dump log "orb.log", switched by "orb_dumpqueries".
// CQueryRequestEx::DoDump writes the records. Server thread only.
#ifndef ORB_CORE_PIPELINE_DUMP_LOG_H_
#define ORB_CORE_PIPELINE_DUMP_LOG_H_

#include "orb_export.h"

// Mode from the variable's current string: 0 none, 2 only during the unload
// wait, any other value every record.
ORB_HIDDEN bool IsQueryDumpNeeded();

#endif  // ORB_CORE_PIPELINE_DUMP_LOG_H_
