// The baseline: the client library used directly on one connection, one
// query after another, each sent, stored, every row fetched and every value
// read, then freed. Nothing can serve the same queries on one connection
// faster than this, so it is the physical limit the ORB figures are set
// against.
//
// Threads: each function runs on the calling thread with a connection of
// its own.
#ifndef ORB_BENCH_RAW_CASES_H_
#define ORB_BENCH_RAW_CASES_H_

#include <string>

#include "db.h"
#include "workload.h"

namespace orbbench {

struct RawReading {
  double seconds = 0;  // the timed part
  double cpu_seconds = 0;  // CPU time of the process during the timed part
  long base_kib = -1;  // resident size when the timed part began
  long peak_kib = -1;  // peak resident size during the timed part
};

// Case 1: plan.small_queries primary-key SELECTs.
bool RawSmallSelects(const DbSettings &db, const Fixture &f, const Plan &plan, RawReading *out,
                     std::string *error);
// Case 3 (and 5): the one big SELECT, stored and every row fetched; with
// `read_values` also every value read (numbers converted, texts copied).
bool RawBigSelect(const DbSettings &db, const Fixture &f, const Plan &plan, bool read_values,
                  RawReading *out, std::string *error);

}  // namespace orbbench

#endif  // ORB_BENCH_RAW_CASES_H_
