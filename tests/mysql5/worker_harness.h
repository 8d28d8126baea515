// A MySQL 5 driver with real worker threads, fed and drained the way the
// core's natives and frame pump do it, but without a host: requests go in
// through an answer queue of the test's own and come back out of it.
//
// Threads: a harness belongs to the test's thread (the "server thread");
// its workers run their own threads.
#ifndef ORB_TESTS_MYSQL5_WORKER_HARNESS_H_
#define ORB_TESTS_MYSQL5_WORKER_HARNESS_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/pipeline/host_queue.h"
#include "mysql5_driver.h"
#include "mysql5_worker.h"
#include "sandbox.h"

namespace mysqltest {

// The driver with a view of its own lock, for handshakes with a stop in
// progress.
class ObservableDriver : public CMySQL5Driver {
 public:
  // True while another thread holds m_ProcessorsMutex (a stop in progress).
  bool ProcessorsLocked() {
    if (!m_ProcessorsMutex.TryLock()) return true;
    m_ProcessorsMutex.Unlock();
    return false;
  }
  void AddForeignProcessor(CDriverQueriesProcessingThread *worker) {
    CXMutexLocker lock(&m_ProcessorsMutex);
    AddQueriesProcessor(worker);
  }
};

using Answer = std::unique_ptr<CQueryRequestEx>;

class WorkerHarness {
 public:
  WorkerHarness() = default;
  ~WorkerHarness() { Shutdown(); }
  WorkerHarness(const WorkerHarness &) = delete;
  WorkerHarness &operator=(const WorkerHarness &) = delete;

  ObservableDriver &driver() { return driver_; }
  CHostQueriesQueue &queue() { return queue_; }

  // A tuple of the driver (freed by the harness); fails the test on null.
  CBaseDBTuple *Tuple(const std::string &host, const std::string &user,
                      const std::string &password, const std::string &database) {
    CBaseDBTuple *tuple =
        driver_.CreateTuple(host.c_str(), user.c_str(), database.c_str(), password.c_str(), nullptr);
    EXPECT_NE(tuple, nullptr) << driver_.GetErrorText(nullptr);
    if (tuple != nullptr) tuples_.push_back(tuple);
    return tuple;
  }
  // A tuple for the sandbox's test user and database.
  CBaseDBTuple *SandboxTuple() {
    const SandboxSettings &s = Settings();
    return Tuple(HostWithPort(), s.user, s.password, s.database);
  }

  // Queues sql on the tuple's worker, as ORB_ThreadQuery does.
  CQueryRequestEx *Submit(CBaseDBTuple *tuple, const std::string &sql) {
    CQueryRequestEx *request = new CQueryRequestEx(tuple, sql.c_str(), &queue_);
    queue_.AddToRequestQueue(request);
    return request;
  }

  // Takes answers out of the queue until `count` were taken (in answer
  // order); fewer when `seconds` pass first.
  std::vector<Answer> Collect(size_t count, double seconds = 60) {
    std::vector<Answer> answers;
    WaitFor(
        [&] {
          while (CQueryRequestEx *r = queue_.GetCompletedRequest()) answers.emplace_back(r);
          return answers.size() >= count;
        },
        seconds);
    return answers;
  }
  Answer One(CBaseDBTuple *tuple, const std::string &sql) {
    Submit(tuple, sql);
    std::vector<Answer> answers = Collect(1);
    if (answers.empty()) {
      ADD_FAILURE() << "no answer to " << sql;
      return nullptr;
    }
    return std::move(answers.front());
  }

  // Stops and deletes the workers, then frees answers left and the tuples.
  void Shutdown() {
    driver_.StopAllQueryProcessors();
    while (CQueryRequestEx *r = queue_.GetCompletedRequest()) delete r;
    for (CBaseDBTuple *tuple : tuples_) delete tuple;
    tuples_.clear();
  }

 private:
  ObservableDriver driver_;
  CHostQueriesQueue queue_;
  std::vector<CBaseDBTuple *> tuples_;
};

// What an answered request carries.
inline int ErrorCode(const Answer &a) {
  int code = 0;
  a->GetQueryResult()->GetErrorText(&code);
  return code;
}
inline std::string ErrorText(const Answer &a) { return a->GetQueryResult()->GetErrorText(nullptr); }
inline bool Succeeded(const Answer &a) { return a != nullptr && !a->IsFailed(); }

// Column `column` of the current row of the answer's current result set, or
// a marker text.
inline std::string ValueOf(const Answer &a, unsigned int column = 0) {
  if (a == nullptr) return "<no answer>";
  CBaseResultSet *rs = a->GetQueryResult()->GetCurrentResult();
  if (rs == nullptr) return "<no result set>";
  CBaseQueryRow *row = rs->GetCurrentRow();
  if (row == nullptr) return "<no row>";
  const char *text = nullptr;
  if (!row->ReadString(column, text)) return "<NULL>";
  return text;
}

}  // namespace mysqltest

#endif  // ORB_TESTS_MYSQL5_WORKER_HARNESS_H_
