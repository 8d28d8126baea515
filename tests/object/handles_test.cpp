/*
 * Checks the global handle table through a small subclass whose destructor writes its name to a
 * log, so a test can see both which slots are taken and in what order objects die. An object takes
 * a slot when it is constructed and gives it up when it is deleted, and a parent deletes the
 * children it still has. The fixture refuses to start on a table that is not empty and frees
 * whatever a test leaves behind, so tests may end with live objects. Ids count from 0, one below
 * the number a script sees.
 */
#include "handles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A handle that logs its own deletion.
class LoggedHandle : public CBaseHandle {
 public:
  LoggedHandle(CBaseHandle *parent, std::vector<std::string> *log, std::string name)
      : CBaseHandle(parent), m_pLog(log), m_Name(std::move(name)) {}
  // Runs before the base destructor, which deletes the children, so a parent's name lands in the
  // log ahead of theirs.
  ~LoggedHandle() override {
    if (m_pLog != nullptr) m_pLog->push_back(m_Name);
  }
  const char *GetHandleType() override { return "LoggedHandle"; }
  bool HasChild(CBaseHandle *child) const { return IsChildHandle(child); }
  size_t ChildCount() const { return m_ChildHandles.size(); }

 private:
  // Not owned. It points at the fixture's log, which has to outlive the object.
  std::vector<std::string> *m_pLog;
  std::string m_Name;
};

// Every test starts and ends with an empty table (the table is global).
class HandlesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TableIsEmpty()); }
  // Runs while m_Log still exists, so the destructors called here can append to it.
  void TearDown() override { g_HandleMgr.FreeAllHandles(); }

  static bool TableIsEmpty() {
    for (unsigned int i = 0; i < g_HandleMgr.GetSlotCount(); ++i) {
      if (g_HandleMgr.GetHandleObject(i) != nullptr) return false;
    }
    return true;
  }

  LoggedHandle *Make(CBaseHandle *parent = nullptr, const std::string &name = "") {
    return new LoggedHandle(parent, &m_Log, name);
  }

  std::vector<std::string> m_Log;
};

TEST_F(HandlesTest, IdsAreGivenLowestFirstAndReusedAtOnce) {
  LoggedHandle *a = Make();
  LoggedHandle *b = Make();
  LoggedHandle *c = Make();
  EXPECT_EQ(0u, a->GetHandleId());  // script number 1
  EXPECT_EQ(1u, b->GetHandleId());
  EXPECT_EQ(2u, c->GetHandleId());
  EXPECT_EQ(b, g_HandleMgr.GetHandleObject(1));

  delete a;
  EXPECT_EQ(nullptr, g_HandleMgr.GetHandleObject(0));
  LoggedHandle *d = Make();
  EXPECT_EQ(0u, d->GetHandleId());  // lowest free, though 3 and up are free too

  // Leaves slots 0 and 1 free below c in slot 2, so the next two objects get 0 and then 1.
  delete b;
  delete d;
  LoggedHandle *e = Make();
  EXPECT_EQ(0u, e->GetHandleId());
  LoggedHandle *f = Make();
  EXPECT_EQ(1u, f->GetHandleId());
}

TEST_F(HandlesTest, TableGrowsBy256AndLookupsPastTheEndFindNothing) {
  // Holds only if no earlier test in the process left the table grown.
  EXPECT_EQ(256u, g_HandleMgr.GetSlotCount());
  std::vector<LoggedHandle *> objects;
  // Ids 0 to 255 fill the first 256 slots; the 257th object gets id 256 and forces the growth to
  // 512.
  for (int i = 0; i < 257; ++i) objects.push_back(Make());
  EXPECT_EQ(256u, objects.back()->GetHandleId());
  EXPECT_EQ(512u, g_HandleMgr.GetSlotCount());

  EXPECT_EQ(nullptr, g_HandleMgr.GetHandleObject(512));
  // Script number 0 looks up id 0 - 1 in unsigned arithmetic.
  EXPECT_EQ(nullptr, g_HandleMgr.GetHandleObject(static_cast<unsigned int>(0) - 1u));
  EXPECT_EQ(nullptr, g_HandleMgr.GetHandleObject(300));  // inside, but free
}

TEST_F(HandlesTest, ParentDeletesItsChildrenNewestFirst) {
  LoggedHandle *parent = Make(nullptr, "parent");
  LoggedHandle *c1 = Make(parent, "c1");
  LoggedHandle *c2 = Make(parent, "c2");
  LoggedHandle *c3 = Make(parent, "c3");
  EXPECT_EQ(3u, parent->ChildCount());
  EXPECT_TRUE(parent->HasChild(c2));
  EXPECT_EQ(parent, c1->GetParentHandle());
  // The ids are copied now because the pointers are dangling after the delete.
  const unsigned int ids[] = {parent->GetHandleId(), c1->GetHandleId(), c2->GetHandleId(),
                              c3->GetHandleId()};

  delete parent;
  EXPECT_EQ((std::vector<std::string>{"parent", "c3", "c2", "c1"}), m_Log);
  for (unsigned int id : ids) EXPECT_EQ(nullptr, g_HandleMgr.GetHandleObject(id));
}

TEST_F(HandlesTest, ChildDeletedFirstUnlinksItselfAndIsDeletedOnce) {
  LoggedHandle *parent = Make(nullptr, "parent");
  LoggedHandle *child = Make(parent, "child");
  // The child has to leave its parent's list here, or deleting the parent would delete it again
  // and log "child" twice.
  delete child;
  EXPECT_EQ(0u, parent->ChildCount());
  delete parent;
  EXPECT_EQ((std::vector<std::string>{"child", "parent"}), m_Log);
}

TEST_F(HandlesTest, FreeAllHandlesWalksChildrenBelowAndAboveTheirParent) {
  // A parent at id 5 with children at 3 and 7, among other objects.
  std::vector<LoggedHandle *> filler;
  for (int i = 0; i < 8; ++i) filler.push_back(Make(nullptr, "f" + std::to_string(i)));
  // All of 0 to 7 are taken, so the freed slot is the lowest free one and the next object lands in
  // it. The same trick places the children at 3 and 7.
  delete filler[5];
  LoggedHandle *parent = Make(nullptr, "q5");
  delete filler[3];
  LoggedHandle *low = Make(parent, "r3");
  delete filler[7];
  LoggedHandle *high = Make(parent, "r7");
  ASSERT_EQ(5u, parent->GetHandleId());
  ASSERT_EQ(3u, low->GetHandleId());
  ASSERT_EQ(7u, high->GetHandleId());
  // Drops f5, f3 and f7, which the deletions above have logged.
  m_Log.clear();

  // 3 goes first (unlinking itself), 5 takes 7 with it, slot 7 is then free.
  g_HandleMgr.FreeAllHandles();
  EXPECT_EQ((std::vector<std::string>{"f0", "f1", "f2", "r3", "f4", "q5", "r7", "f6"}), m_Log);
  EXPECT_TRUE(TableIsEmpty());
}

TEST_F(HandlesTest, PrivateBitIsTheOnlyFlagAndStartsClear) {
  LoggedHandle *h = Make();
  EXPECT_EQ(0u, h->GetHandleFlags());
  EXPECT_FALSE(h->IsPrivateHandle());
  h->MarkPrivateHandle();
  EXPECT_TRUE(h->IsPrivateHandle());
  EXPECT_EQ(ORB_HANDLE_FLAG_PRIVATE, h->GetHandleFlags());
}

}  // namespace
