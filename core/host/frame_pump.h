// The frame pump and the shutdown sequence: answered requests reach their
// script handlers only through here.
//
// Threads: everything here runs on the server thread. Handlers run only
// inside ProcessCompletedRequests and inside the wait. No lock is held while
// a handler runs or while the wait sleeps. g_PrevQueriesProcessTime is
// touched by the server thread only.
#ifndef ORB_CORE_HOST_FRAME_PUMP_H_
#define ORB_CORE_HOST_FRAME_PUMP_H_

#include "orb_export.h"

// HQT_Time of the last pump.
ORB_HIDDEN extern double g_PrevQueriesProcessTime;

// Metamod's per-frame hook: result ignored, then a pump when 0.1 s or more
// passed since the last one.
ORB_HIDDEN void StartFrame();
// Hands every answered request to its handler; no limit per pump.
ORB_HIDDEN void ProcessCompletedRequests();
// Blocks until no request is in flight or waiting for its handler.
ORB_HIDDEN void WaitForPendingRequests();

ORB_HIDDEN void OnPluginsLoaded();
ORB_HIDDEN void OnPluginsUnloading();
ORB_HIDDEN void OnPluginsUnloaded();
ORB_HIDDEN void OnAmxxDetach();

#endif  // ORB_CORE_HOST_FRAME_PUMP_H_
