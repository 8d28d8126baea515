// Script handles: every object a script can name, and every object that
// belongs to one, is registered in the one global handle table g_HandleMgr.
// The number a script sees is the slot index + 1, so 0 never names an object.
//
// Threads: objects are created and destroyed on the server thread and on
// worker threads, so every slot operation of CHandleMgr takes
// m_HandlesMutex, for the slot operation alone. Parent/child lists are not
// guarded: a parent and its children are used by one thread at a time.
#ifndef ORB_INCLUDE_HANDLES_H_
#define ORB_INCLUDE_HANDLES_H_

#include <functional>
#include <list>
#include <queue>
#include <vector>

#include "orb_export.h"
#include "xthread.h"

class CHandleMgr;

// Bit 0 of the handle flag word: an object that exists only as part of
// another object. The natives refuse private objects.
#define ORB_HANDLE_FLAG_PRIVATE 1u

class ORB_EXPORT CBaseHandle {
 public:
  // Registers the object (lowest free slot) and links it to its parent.
  explicit CBaseHandle(CBaseHandle *parent);
  // Deletes the children (newest first), unlinks from the parent, frees the
  // slot.
  virtual ~CBaseHandle();

  // The slot index (not the script number).
  unsigned int GetHandleId();
  // Constant text naming the concrete class, used in the natives' messages.
  virtual const char *GetHandleType() = 0;

  unsigned int GetHandleFlags() const { return m_iHandleFlags; }
  bool IsPrivateHandle() const { return (m_iHandleFlags & ORB_HANDLE_FLAG_PRIVATE) != 0; }
  // Only the memory snapshot marks its result sets private.
  void MarkPrivateHandle() { m_iHandleFlags |= ORB_HANDLE_FLAG_PRIVATE; }
  CBaseHandle *GetParentHandle() const { return m_pParentHandle; }
  // Whether child is one of this object's children (compares pointers only).
  bool IsChildHandle(const CBaseHandle *child) const {
    for (const CBaseHandle *c : m_ChildHandles) {
      if (c == child) return true;
    }
    return false;
  }
  // The child registered under table id, or null. Only for the thread that
  // owns this object and its children.
  CBaseHandle *FindChildHandle(unsigned int id) const {
    for (CBaseHandle *c : m_ChildHandles) {
      if (c->m_iHandleId == id) return c;
    }
    return nullptr;
  }

 protected:
  void AddChildHandle(CBaseHandle *child);
  virtual void RemoveChildHandle(CBaseHandle *child);
  void FreeChildHandles();

  CHandleMgr *m_pHandleMgr;
  std::list<CBaseHandle *> m_ChildHandles;  // newest first
  CBaseHandle *m_pParentHandle;
  unsigned int m_iHandleId;
  unsigned int m_iHandleFlags;

 private:
  friend class CHandleMgr;
  CBaseHandle(const CBaseHandle &) = delete;
  CBaseHandle &operator=(const CBaseHandle &) = delete;
};

class ORB_EXPORT CHandleMgr {
 public:
  CHandleMgr();
  // Releases the slot array and the mutex; deletes no object.
  ORB_HIDDEN ~CHandleMgr();

  // Lowest free slot, growing the table when none is free. Caller holds
  // m_HandlesMutex.
  ORB_HIDDEN unsigned int GetFreeHandle();
  // Appends 256 free slots. Caller holds m_HandlesMutex.
  ORB_HIDDEN void GrowStorage();
  ORB_HIDDEN void RegisterHandle(CBaseHandle *object);
  ORB_HIDDEN void RemoveHandle(unsigned int id);

  // The object in slot id, or null when free or past the end. Does not keep
  // the object alive.
  CBaseHandle *GetHandleObject(unsigned int id);
  // Deletes every object in the table. Only when no worker thread exists.
  void FreeAllHandles();

  // Current number of slots (free or not).
  ORB_HIDDEN unsigned int GetSlotCount();

 private:
  std::vector<CBaseHandle *> m_Handles;  // guarded by m_HandlesMutex
  CXMutex m_HandlesMutex;
  // Indexes of the free slots, lowest on top (guarded by m_HandlesMutex).
  // The same answer as a scan from index 0, without the scan: thousands of
  // snapshots may wait for the next pump while workers register more.
  std::priority_queue<unsigned int, std::vector<unsigned int>, std::greater<unsigned int>> m_FreeIds;
};

ORB_HIDDEN extern CHandleMgr g_HandleMgr;

#endif  // ORB_INCLUDE_HANDLES_H_
