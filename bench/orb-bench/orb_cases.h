// The ORB side: the real core module and the real MySQL driver plug-in,
// loaded from the build's modules folder into the host emulator exactly as a
// server loads them, driven by one script that submits with ORB_ThreadQuery
// and reads every answer through the result natives inside its handlers,
// while the emulated server runs frames at a fixed rate.
//
// Threads: everything here runs on the thread that calls it, which is the
// emulated server thread; the modules' worker threads are the only others.
#ifndef ORB_BENCH_ORB_CASES_H_
#define ORB_BENCH_ORB_CASES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "db.h"
#include "workload.h"

namespace orbbench {

struct OrbOptions {
  std::string modules_dir;
  // Call natives through the emulator's by-name marshalling (Host::CallNative)
  // instead of resolving them once and calling them as the script machine
  // does; shows what that marshalling alone costs.
  bool emulator_calls = false;
};

struct OrbReading {
  double seconds = 0;             // the figure of the case
  double cpu_seconds = 0;         // case 1: CPU time of the process (all threads) meanwhile
  double submit_seconds = 0;      // case 1: the script's submission loop
  double worker_seconds = 0;      // cases 1, 3: submission -> (last) answer by the worker
  double walk_seconds = 0;        // case 3: handler entry -> last row read
  double pump_wait_seconds = 0;   // case 3: answered -> handler entry (not counted)
  long base_kib = -1;             // case 3: resident size when the case began
  long peak_kib = -1;             // case 3: peak resident size during the case
  std::vector<double> latencies;  // case 4: submission -> handler entry, seconds
};

// Case 1: plan.small_queries primary-key SELECTs through one tuple, all
// submitted at once; seconds until the last handler has read its row.
bool OrbSmallSelects(const DbSettings &db, const Fixture &f, const Plan &plan,
                     const OrbOptions &o, OrbReading *out, std::string *error);
// Case 2: plan.sleep_queries server-bound queries spread round-robin over
// `tuples` tuples of distinct accounts; seconds until the last handler.
bool OrbParallel(const DbSettings &db, const Fixture &f, const Plan &plan, int tuples,
                 const OrbOptions &o, OrbReading *out, std::string *error);
// Case 3 (and 5): the big SELECT; seconds = worker part + handler walk. The
// handler moves over every row with ORB_NextRow and, with `read_values`,
// reads all eight values of each (ORB_ReadInt, ORB_ReadString, ORB_ReadFloat).
bool OrbBigSelect(const DbSettings &db, const Fixture &f, const Plan &plan, bool read_values,
                  const OrbOptions &o, OrbReading *out, std::string *error);
// Case 4: plan.latency_requests single requests on an idle pipeline, each
// submitted after a pseudo-random idle gap (drawn from `seed`), so that the
// submissions fall evenly between two pumps.
bool OrbLatency(const DbSettings &db, const Fixture &f, const Plan &plan, uint32_t seed,
                const OrbOptions &o, OrbReading *out, std::string *error);

}  // namespace orbbench

#endif  // ORB_BENCH_ORB_CASES_H_
