/*
 * Checks the thread wrapper's life cycle (start once, join, stop), the mutex's try-lock and the
 * clock. One thread body returns at once and counts its runs; the other blocks on a gate, so a
 * test can act while the thread is certainly running. Where order matters, the tests use condition
 * variables instead of sleeps.
 */
#include "xthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class ReturnsSeven : public CXThread {
 public:
  int ThreadProc() override {
    ++m_iRuns;
    return 7;
  }
  std::atomic<int> m_iRuns{0};
};

// A body that waits until the test opens the gate.
class Gated : public CXThread {
 public:
  int ThreadProc() override {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_bEntered = true;
    m_Cv.notify_all();
    // The predicate makes an Open() that comes before this wait count as well, so the wake-up
    // cannot be missed.
    m_Cv.wait(lock, [this] { return m_bOpen; });
    return 3;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Cv.wait(lock, [this] { return m_bEntered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bOpen = true;
    m_Cv.notify_all();
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  bool m_bEntered = false;
  bool m_bOpen = false;
};

TEST(XThreadTest, JoinReturnsTheBodysResultAndASecondJoinDoesNotWait) {
  ReturnsSeven t;
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(7, t.Join());
  EXPECT_EQ(7, t.Join());
  EXPECT_EQ(1, t.m_iRuns.load());
}

TEST(XThreadTest, StartTwiceCreatesNoSecondThread) {
  Gated t;
  ASSERT_TRUE(t.Start());
  // Makes sure the body is running, so the second Start() meets a live thread and not one that has
  // already ended.
  t.WaitEntered();
  EXPECT_FALSE(t.Start());
  // Has to come before Join(), which would otherwise wait forever for the gate.
  t.Open();
  EXPECT_EQ(3, t.Join());
  EXPECT_FALSE(t.Start());  // a joined object cannot run again
}

TEST(XThreadTest, NeverStartedJoinsAtOnceAndCannotBeStopped) {
  ReturnsSeven t;
  EXPECT_EQ(0, t.Join());
  EXPECT_FALSE(t.Stop());
  EXPECT_EQ(0, t.m_iRuns.load());
}

TEST(XThreadTest, JoinedThreadIsNotStoppedAgain) {
  ReturnsSeven t;
  ASSERT_TRUE(t.Start());
  t.Join();
  EXPECT_FALSE(t.Stop());
}

TEST(XMutexTest, TryLockFailsAtOnceWhileAnotherThreadHoldsIt) {
  CXMutex mutex;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    mutex.Lock();
    {
      std::lock_guard<std::mutex> g(m);
      held = true;
    }
    cv.notify_all();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return release; });
    mutex.Unlock();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // Without this wait TryLock() could run before the holder has locked the mutex, and succeed.
    cv.wait(lock, [&] { return held; });
  }
  EXPECT_FALSE(mutex.TryLock());
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  // After the join the holder has surely unlocked, so the next TryLock() must succeed.
  holder.join();
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST(ClockTest, ReadingsGrowFromTheFirstCall) {
  // The first reading of the process may have been taken by another test
  // already; it was 0 then, so every reading is >= 0 and never goes back.
  double a = HQT_Time();
  double b = HQT_Time();
  EXPECT_GE(a, 0.0);
  EXPECT_GE(b, a);
  EXPECT_TRUE(InitTimers());
}

}  // namespace
