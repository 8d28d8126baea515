#include "core/natives/script_handles.h"

#include <unordered_map>

namespace {

// Server thread only. Tuples by table id: a tuple keeps its id until
// FreeAllHandles deletes it, which forgets them all first.
std::unordered_map<unsigned int, CBaseHandle *> g_ScriptTuples;
CBaseDBQuery *g_pActiveQuery = nullptr;

}  // namespace

void ScriptHandlesAddTuple(CBaseDBTuple *tuple) { g_ScriptTuples[tuple->GetHandleId()] = tuple; }

void ScriptHandlesForgetAll() {
  g_ScriptTuples.clear();
  g_pActiveQuery = nullptr;
}

CBaseHandle *ScriptHandlesLookup(unsigned int id) {
  // Only the server thread's own objects are asked for their ids, and they
  // keep them while they live, so the table itself (and its lock, which
  // every worker takes for every object it makes) is not consulted: any id
  // that is not one of them reads as a free slot.
  auto tuple = g_ScriptTuples.find(id);
  if (tuple != g_ScriptTuples.end()) return tuple->second;
  if (g_pActiveQuery == nullptr) return nullptr;
  CBaseHandle *active = g_pActiveQuery;
  if (active->GetHandleId() == id) return active;
  return active->FindChildHandle(id);
}

CBaseDBQuery *ScriptHandlesActiveQuery() { return g_pActiveQuery; }

CHandlerQueryScope::CHandlerQueryScope(CBaseDBQuery *query) : m_pPrevious(g_pActiveQuery) {
  g_pActiveQuery = query;
}

CHandlerQueryScope::~CHandlerQueryScope() { g_pActiveQuery = m_pPrevious; }
