// The driver registry and each driver's bookkeeping of its workers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "drivers_list.h"
#include "pipeline_fixture.h"

namespace pipetest {
namespace {

// Lets a test choose the driver's name and reach the protected worker list. The name is kept as a
// pointer, so the string must outlive the driver; the tests pass literals.
class NamedDriver : public CBaseDBDriver {
 public:
  explicit NamedDriver(const char *name) : m_pName(name) {}
  const char *EscapeString(const char *, unsigned int *) override { return nullptr; }
  const char *GetDriverName() override { return m_pName; }
  CBaseDBTuple *CreateTuple(const char *, const char *, const char *, const char *, void *) override {
    return nullptr;
  }
  // Holds the mutex around the insertion, as FakeDriver::AddManualWorker does. The driver then
  // owns the worker and deletes it on StopAllQueryProcessors.
  void Add(CDriverQueriesProcessingThread *worker) {
    m_ProcessorsMutex.Lock();
    AddQueriesProcessor(worker);
    m_ProcessorsMutex.Unlock();
  }

 private:
  const char *m_pName;
};

TEST(DriversListTest, FindsByExactNameAndTheFirstRegisteredWins) {
  NamedDriver first("mysql5"), second("mysql5"), other("other");
  CDriversList list;
  EXPECT_EQ(list.GetDriver("mysql5"), nullptr);
  list.RegisterDriver(&first);
  list.RegisterDriver(&second);
  list.RegisterDriver(&other);
  // The misses cover a different case, a shorter and a longer name, the empty name and null. The
  // hit on "mysql5" must give the first of the two drivers with that name.
  const std::pair<const char *, CBaseDBDriver *> lookups[] = {
      {"mysql5", &first}, {"MySQL5", nullptr}, {"mysql", nullptr}, {"mysql50", nullptr},
      {"other", &other},  {"", nullptr},       {nullptr, nullptr},
  };
  for (const auto &l : lookups) {
    EXPECT_EQ(list.GetDriver(l.first), l.second) << (l.first ? l.first : "(null)");
  }
}

TEST(DriversListTest, ShutdownWithoutDriversOrWorkersDoesNothing) {
  CDriversList empty;
  empty.ShutdownQueryProcessors();
  NamedDriver idle("idle");
  CDriversList list;
  list.RegisterDriver(&idle);
  list.ShutdownQueryProcessors();
  EXPECT_EQ(idle.GetQueriesProcessorsCount(), 0u);
}

TEST(DriversListTest, GlobalRegistryIsReachedThroughTheExportedFunction) {
  EXPECT_EQ(GetORBDriversList(), &g_ORBDriversList);
}

// Workers that, once told to stop, wait until all of them were told: a
// driver that joined one before telling the others would leave that one
// waiting until its give-up time.
struct StopLog {
  // Guards the fields below, which the worker threads and the test thread both use; changed is
  // signalled when running or toldToStop grows.
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int toldToStop = 0;
  std::vector<int> returned;
  std::vector<int> deleted;
  // Ids of workers whose destructor ran before their body had returned; a correct stop leaves it
  // empty.
  std::vector<int> deletedBeforeReturn;
  bool gaveUp = false;
};

// The group is the number of workers that must have been told to stop before any of them may
// return. The log is borrowed and has to outlive the worker, as even the destructor writes to it.
class RendezvousWorker : public CDriverQueriesProcessingThread {
 public:
  RendezvousWorker(int id, int group, StopLog *log)
      : CDriverQueriesProcessingThread(nullptr), m_iId(id), m_iGroup(group), m_pLog(log) {}
  ~RendezvousWorker() override {
    std::lock_guard<std::mutex> lock(m_pLog->mutex);
    m_pLog->deleted.push_back(m_iId);
    // The id enters returned as the last step of ThreadProc, so its absence means that the thread
    // was not joined before the deletion.
    if (std::find(m_pLog->returned.begin(), m_pLog->returned.end(), m_iId) == m_pLog->returned.end()) {
      m_pLog->deletedBeforeReturn.push_back(m_iId);
    }
  }
  bool IsSameConnection(const DBConnectionInfo_t *) override { return false; }
  int ThreadProc() override {
    {
      std::lock_guard<std::mutex> lock(m_pLog->mutex);
      ++m_pLog->running;
      m_pLog->changed.notify_all();
    }
    // The worker's own loop: it looks at its stop flag between pauses.
    while (!m_bStopRequest) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> lock(m_pLog->mutex);
    ++m_pLog->toldToStop;
    m_pLog->changed.notify_all();
    // Gives up the lock while waiting, so the other workers can count themselves. If the driver
    // joined the first of three before telling the rest, toldToStop would stay at 1, and after 20
    // seconds gaveUp is set instead of the test hanging.
    if (!m_pLog->changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_pLog->toldToStop >= m_iGroup; })) {
      m_pLog->gaveUp = true;
    }
    m_pLog->returned.push_back(m_iId);
    return 40 + m_iId;
  }

 private:
  int m_iId;
  int m_iGroup;
  StopLog *m_pLog;
};

TEST(StopAllQueryProcessorsTest, TellsEveryWorkerBeforeJoiningAnyThenDeletesInOrder) {
  StopLog log;
  NamedDriver driver("rendezvous");
  for (int id = 1; id <= 3; ++id) {
    RendezvousWorker *worker = new RendezvousWorker(id, 3, &log);
    ASSERT_TRUE(worker->Start());
    driver.Add(worker);
  }
  {
    std::unique_lock<std::mutex> lock(log.mutex);
    // Waits until all three bodies are running, so the stop request meets live workers and not
    // threads that have yet to begin.
    log.changed.wait(lock, [&] { return log.running == 3; });
  }
  EXPECT_EQ(driver.GetQueriesProcessorsCount(), 3u);
  driver.StopAllQueryProcessors();
  EXPECT_FALSE(log.gaveUp) << "a worker was joined before all were told to stop";
  // The ids follow the order in which the workers were added.
  EXPECT_EQ(log.deleted, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(log.deletedBeforeReturn.empty()) << "a worker was deleted before its body returned";
  EXPECT_EQ(driver.GetQueriesProcessorsCount(), 0u);

  // The driver takes new workers afterwards, and stops them again.
  StopLog again;
  // With a group of 1 the worker meets its own condition at once, since toldToStop is 1 after its
  // own count, so this round checks only reuse of the driver.
  RendezvousWorker *worker = new RendezvousWorker(4, 1, &again);
  ASSERT_TRUE(worker->Start());
  driver.Add(worker);
  EXPECT_EQ(driver.GetQueriesProcessorsCount(), 1u);
  driver.StopAllQueryProcessors();
  EXPECT_EQ(again.deleted, std::vector<int>{4});
  EXPECT_EQ(driver.GetQueriesProcessorsCount(), 0u);
}

// The destructor reports remaining workers by throwing a C string, and leaves those workers alone.
TEST(DriverDestructionTest, RefusedWhileItOwnsWorkersAllowedAfterTheStop) {
  ManualWorker *worker = new ManualWorker();
  NamedDriver *driver = new NamedDriver("busy");
  driver->Add(worker);
  std::string thrown;
  try {
    // The exception leaves the destructor, but the delete expression still frees the memory, so
    // driver must not be used again.
    delete driver;
  } catch (const char *message) {
    thrown = message;
  }
  EXPECT_EQ(thrown, "ORB: CBaseDBDriver: deleting driver with existing query processors");
  // The worker was not taken down with the refused driver.
  EXPECT_EQ(worker->GetNextQueryRequest(true), nullptr);
  // Still the test's to delete, because the refused driver did not free it.
  delete worker;

  std::unique_ptr<NamedDriver> stopped(new NamedDriver("stopped"));
  stopped->Add(new ManualWorker());
  // Deletes the worker and empties the list, which is what lets the destructor below pass its
  // check.
  stopped->StopAllQueryProcessors();
  EXPECT_NO_THROW(stopped.reset());
}

}  // namespace
}  // namespace pipetest
