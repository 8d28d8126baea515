// What every case sends, shared by the two sides of a comparison so that
// both run exactly the same texts in the same order, and the few process
// facts (clock, resident size) the cases read.
//
// Threads: plain functions and values; nothing here is shared between
// threads.
#ifndef ORB_BENCH_WORKLOAD_H_
#define ORB_BENCH_WORKLOAD_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "db.h"

namespace orbbench {

struct Plan {
  int small_rows = 10000;      // rows of the primary-key table
  int small_queries = 20000;   // case 1
  int sleep_queries = 2000;    // case 2, in all
  int parallel_tuples = 8;     // case 2, distinct descriptions
  double sleep_seconds = 0.005;
  int big_rows = 100000;       // cases 3 and 5
  int latency_requests = 200;  // case 4
  int runs = 5;                // repetitions of every case (median reported)
  double fps = 1000.0;         // frame rate of the emulated server
};

inline Plan QuickPlan() {
  Plan p;
  p.small_queries = 2000;
  p.sleep_queries = 160;
  p.big_rows = 20000;
  p.latency_requests = 20;
  p.runs = 1;
  return p;
}

// The i-th primary-key lookup: a permutation of the ids (7919 is prime and
// does not divide the row count of any plan), so consecutive queries hit
// different pages.
inline int SmallId(int i, int rows) { return static_cast<int>((int64_t{i} * 7919) % rows) + 1; }

inline std::string SmallQuery(const Fixture &f, int i) {
  return "SELECT id, k, name, score FROM " + f.small_table +
         " WHERE id = " + std::to_string(SmallId(i, f.small_rows));
}

inline std::string BigQuery(const Fixture &f) {
  return "SELECT id, a, b, c, name, tag, x, y FROM " + f.big_table;
}

inline std::string SleepQuery(const Plan &p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "SELECT SLEEP(%.3f)", p.sleep_seconds);
  return buf;
}

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// User plus system CPU time of the whole process (all threads), seconds.
double ProcessCpuSeconds();

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
long ProcStatusKiB(const char *key);
// Lowers the peak resident size (VmHWM) to the current size, so that a
// later VmHWM reading is the peak of what ran in between. False where the
// kernel does not allow it.
bool ResetPeakRss();

}  // namespace orbbench

#endif  // ORB_BENCH_WORKLOAD_H_
