#include "core/host/frame_pump.h"

#include <time.h>

#include <memory>

#include "core/host/host_functions.h"
#include "core/host/module_state.h"
#include "core/natives/script_handles.h"
#include "core/pipeline/dump_log.h"
#include "core/pipeline/host_queue.h"
#include "drivers_list.h"
#include "handles.h"
#include "query_request.h"
#include "xthread.h"

double g_PrevQueriesProcessTime = 0.0;

namespace {

const double kPumpInterval = 0.1;
const double kWaitWarningAfter = 2.5;

void SleepPollInterval() {
  timespec interval;
  interval.tv_sec = 0;
  interval.tv_nsec = 100 * 1000 * 1000;
  while (nanosleep(&interval, &interval) != 0) {
  }
}

// Requests answered after the last wait (their scripts submitted them between
// the wait and the unload) still hold snapshots, which are script handles:
// freeing the handles first would leave them pointing at freed objects and
// destroy them twice. Their scripts are gone, so their handlers are not run;
// destroying the request releases snapshot, data copy and forward. Called
// after the workers were joined, so nothing more can arrive.
void DiscardAnsweredRequests() {
  while (CQueryRequestEx *request = g_HostQueriesProcessor.GetCompletedRequest()) delete request;
}

void ShutdownWorkersAndHandles() {
  g_ORBDriversList.ShutdownQueryProcessors();
  DiscardAnsweredRequests();
  ScriptHandlesForgetAll();
  g_HandleMgr.FreeAllHandles();
}

}  // namespace

void StartFrame() {
  SetMetaResult(MRES_IGNORED);
  const double now = HQT_Time();
  if (now - g_PrevQueriesProcessTime < kPumpInterval) return;
  g_PrevQueriesProcessTime = now;
  ProcessCompletedRequests();
}

void ProcessCompletedRequests() {
  // No limit per pump: what arrives while handlers run is handled now too.
  while (CQueryRequestEx *taken = g_HostQueriesProcessor.GetCompletedRequest()) {
    std::unique_ptr<CQueryRequestEx> request(taken);
    if (IsQueryDumpNeeded()) request->DoDump("Finised");
    request->ExecAMXXHandler();
  }
}

void WaitForPendingRequests() {
  const double start = HQT_Time();
  g_bIsWaitingForPengingRequests = true;
  bool warned = false;
  // No bound: a request still in flight holds a forward and data of a script
  // that is about to go, and its worker cannot be stopped before it answers.
  while (g_HostQueriesProcessor.HasPendingRequests()) {
    ProcessCompletedRequests();
    SleepPollInterval();
    if (!warned && HQT_Time() - start > kWaitWarningAfter) {
      EngineAlertMessage(at_logged, "[ORB]: WARNING: Waiting for pending requests for over 2.5 seconds\n");
      warned = true;
    }
  }
  EngineAlertMessage(at_console, "[ORB]: All requests are done; waiting time: %f\n", HQT_Time() - start);
  g_bIsWaitingForPengingRequests = false;
}

void OnPluginsLoaded() { g_PrevQueriesProcessTime = 0.0; }

void OnPluginsUnloading() { WaitForPendingRequests(); }

void OnPluginsUnloaded() { ShutdownWorkersAndHandles(); }

void OnAmxxDetach() {
  WaitForPendingRequests();
  ShutdownWorkersAndHandles();
}
