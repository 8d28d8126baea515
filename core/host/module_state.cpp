/*
 * Defines the dump switch, with its texts in writable arrays because cvar_t takes non-const
 * pointers, and the wait flag.
 */
#include "core/host/module_state.h"

namespace {
char g_DumpQueriesName[] = "orb_dumpqueries";
char g_DumpQueriesDefault[] = "0";
}  // namespace

cvar_t cv_orb_dumpqueries = {g_DumpQueriesName, g_DumpQueriesDefault, FCVAR_EXTDLL, 0.0f, nullptr};
cvar_t *pcv_orb_dumpqueries = nullptr;
std::atomic<bool> g_bIsWaitingForPengingRequests(false);
