// Module-wide state of the core that several subsystems read.
//
// Threads: cv_orb_dumpqueries and pcv_orb_dumpqueries are touched by the
// server thread only. g_bIsWaitingForPengingRequests is written only by the
// unload wait (server thread) and read by workers when they answer: atomic.
#ifndef ORB_CORE_HOST_MODULE_STATE_H_
#define ORB_CORE_HOST_MODULE_STATE_H_

#include <atomic>

#include "core/host/host_abi.h"
#include "orb_export.h"

// The dump switch: name "orb_dumpqueries", default "0", flag 8.
ORB_HIDDEN extern cvar_t cv_orb_dumpqueries;
// The engine's live record, looked up once at attach; null before.
ORB_HIDDEN extern cvar_t *pcv_orb_dumpqueries;
// True only while the unload wait runs.
ORB_HIDDEN extern std::atomic<bool> g_bIsWaitingForPengingRequests;

#endif  // ORB_CORE_HOST_MODULE_STATE_H_
