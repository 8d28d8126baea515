// Helpers shared by the snapshot tests: copy a scripted driver query into a
// memory snapshot and throw the driver objects away before anything is read,
// so every read proves the snapshot stands on its own.
#ifndef ORB_TESTS_SNAPSHOT_SNAPSHOT_FIXTURE_H_
#define ORB_TESTS_SNAPSHOT_SNAPSHOT_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "core/snapshot/memory_query.h"
#include "handles.h"
#include "scripted_driver.h"

struct CopiedQuery {
  std::unique_ptr<CMemoryQuery> snapshot;
  bool ok = false;
  std::vector<std::string> log;  // the calls the copy made on the driver's objects

  CMemoryResultSet *Current() {
    return static_cast<CMemoryResultSet *>(snapshot->GetCurrentResult());
  }
};

inline CopiedQuery CopyOf(const scripted::Script &script) {
  CopiedQuery copied;
  copied.snapshot.reset(new CMemoryQuery());
  scripted::Query *source = new scripted::Query(script);
  copied.ok = copied.snapshot->CopyFrom(source);
  copied.log = source->Log();
  delete source;
  return copied;
}

inline scripted::Script OneResult(std::vector<std::string> columns,
                                  std::vector<scripted::Row> rows) {
  scripted::Script script;
  scripted::Result result;
  result.columns = std::move(columns);
  result.rows = std::move(rows);
  script.results.push_back(std::move(result));
  return script;
}

// Objects currently registered in the handle table.
inline unsigned int LiveHandles() {
  unsigned int live = 0;
  for (unsigned int i = 0; i < g_HandleMgr.GetSlotCount(); ++i) {
    if (g_HandleMgr.GetHandleObject(i) != nullptr) ++live;
  }
  return live;
}

inline std::string ErrorText(CErrorTreeNode *node, int *code = nullptr) {
  return node->GetErrorText(code);
}

#endif  // ORB_TESTS_SNAPSHOT_SNAPSHOT_FIXTURE_H_
