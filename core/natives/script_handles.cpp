#include "core/natives/script_handles.h"

#include <unordered_set>

namespace {

// Server thread only.
std::unordered_set<CBaseHandle *> g_ScriptTuples;
CBaseDBQuery *g_pActiveQuery = nullptr;

}  // namespace

void ScriptHandlesAddTuple(CBaseDBTuple *tuple) { g_ScriptTuples.insert(tuple); }

void ScriptHandlesForgetAll() {
  g_ScriptTuples.clear();
  g_pActiveQuery = nullptr;
}

CBaseHandle *ScriptHandlesLookup(unsigned int id) {
  CBaseHandle *object = g_HandleMgr.GetHandleObject(id);
  if (object == nullptr) return nullptr;
  // Identity checks only: object must not be dereferenced until it is known
  // to be the server thread's own.
  if (g_ScriptTuples.count(object) != 0) return object;
  if (g_pActiveQuery != nullptr) {
    CBaseHandle *active = g_pActiveQuery;
    if (object == active || active->IsChildHandle(object)) return object;
  }
  return nullptr;
}

CBaseDBQuery *ScriptHandlesActiveQuery() { return g_pActiveQuery; }

CHandlerQueryScope::CHandlerQueryScope(CBaseDBQuery *query) : m_pPrevious(g_pActiveQuery) {
  g_pActiveQuery = query;
}

CHandlerQueryScope::~CHandlerQueryScope() { g_pActiveQuery = m_pPrevious; }
