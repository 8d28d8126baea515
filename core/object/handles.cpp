#include "handles.h"

CHandleMgr g_HandleMgr;

namespace {
const unsigned int kHandleStorageStep = 256;
}  // namespace

// ---------------------------------------------------------------------------
// CHandleMgr

CHandleMgr::CHandleMgr() { GrowStorage(); }

CHandleMgr::~CHandleMgr() {}

unsigned int CHandleMgr::GetFreeHandle() {
  // Lowest first, so freed ids come back at once and stay small and dense.
  if (m_FreeIds.empty()) GrowStorage();
  return m_FreeIds.top();
}

void CHandleMgr::GrowStorage() {
  const unsigned int count = static_cast<unsigned int>(m_Handles.size());
  m_Handles.resize(count + kHandleStorageStep, nullptr);
  for (unsigned int i = count; i < count + kHandleStorageStep; ++i) m_FreeIds.push(i);
}

void CHandleMgr::RegisterHandle(CBaseHandle *object) {
  CXMutexLocker lock(&m_HandlesMutex);
  unsigned int index = GetFreeHandle();
  m_FreeIds.pop();
  object->m_iHandleId = index;
  m_Handles[index] = object;
}

void CHandleMgr::RemoveHandle(unsigned int id) {
  CXMutexLocker lock(&m_HandlesMutex);
  if (m_Handles[id] == nullptr) return;
  m_Handles[id] = nullptr;
  m_FreeIds.push(id);
}

CBaseHandle *CHandleMgr::GetHandleObject(unsigned int id) {
  CXMutexLocker lock(&m_HandlesMutex);
  return id < m_Handles.size() ? m_Handles[id] : nullptr;
}

unsigned int CHandleMgr::GetSlotCount() {
  CXMutexLocker lock(&m_HandlesMutex);
  return static_cast<unsigned int>(m_Handles.size());
}

void CHandleMgr::FreeAllHandles() {
  // The lock is not held across a deletion: each destructor takes it to free
  // its own slot (and its children's). The count is read again every round.
  for (unsigned int i = 0; i < GetSlotCount(); ++i) {
    CBaseHandle *object = GetHandleObject(i);
    if (object != nullptr) delete object;
  }
}

// ---------------------------------------------------------------------------
// CBaseHandle

CBaseHandle::CBaseHandle(CBaseHandle *parent)
    : m_pHandleMgr(&g_HandleMgr), m_pParentHandle(parent), m_iHandleId(0), m_iHandleFlags(0) {
  m_pHandleMgr->RegisterHandle(this);
  if (parent != nullptr) parent->AddChildHandle(this);
}

CBaseHandle::~CBaseHandle() {
  FreeChildHandles();
  if (m_pParentHandle != nullptr) m_pParentHandle->RemoveChildHandle(this);
  m_pHandleMgr->RemoveHandle(m_iHandleId);
}

unsigned int CBaseHandle::GetHandleId() { return m_iHandleId; }

void CBaseHandle::AddChildHandle(CBaseHandle *child) { m_ChildHandles.push_front(child); }

void CBaseHandle::RemoveChildHandle(CBaseHandle *child) { m_ChildHandles.remove(child); }

void CBaseHandle::FreeChildHandles() {
  while (!m_ChildHandles.empty()) {
    CBaseHandle *child = m_ChildHandles.front();
    // Unlinked before the delete, so the child's own RemoveChildHandle call
    // finds nothing.
    m_ChildHandles.pop_front();
    if (child != nullptr) delete child;
  }
}
