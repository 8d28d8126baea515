// Which table objects a script number may reach.
//
// The handle table is shared with the workers: a freed id is reused at once,
// so a number a script kept can name an object that a worker is building or
// copying right now. The natives therefore never use an object just because
// the table holds it; they use only objects the server thread owns:
// - the tuples made by ORB_MakeDbTuple (deleted only at unload), and
// - the snapshot whose handler is running, with its result sets.
// Any other object found under a number is treated as if the slot were free.
// Only pointers are compared before an object is known to be one of these.
//
// Threads: server thread only; no lock of its own.
#ifndef ORB_CORE_NATIVES_SCRIPT_HANDLES_H_
#define ORB_CORE_NATIVES_SCRIPT_HANDLES_H_

#include "driver_interface.h"
#include "orb_export.h"

// A tuple handed to a script.
ORB_HIDDEN void ScriptHandlesAddTuple(CBaseDBTuple *tuple);
// Forgets every tuple; called right before FreeAllHandles deletes them.
ORB_HIDDEN void ScriptHandlesForgetAll();

// The object under table id, when a script may use it now; else null.
ORB_HIDDEN CBaseHandle *ScriptHandlesLookup(unsigned int id);

// The snapshot whose handler runs now, or null.
ORB_HIDDEN CBaseDBQuery *ScriptHandlesActiveQuery();

// Makes query readable by the natives for the lifetime of the scope (the
// handler call); restores the previous one after.
class ORB_HIDDEN CHandlerQueryScope {
 public:
  explicit CHandlerQueryScope(CBaseDBQuery *query);
  ~CHandlerQueryScope();

 private:
  CHandlerQueryScope(const CHandlerQueryScope &) = delete;
  CHandlerQueryScope &operator=(const CHandlerQueryScope &) = delete;
  CBaseDBQuery *m_pPrevious;
};

#endif  // ORB_CORE_NATIVES_SCRIPT_HANDLES_H_
