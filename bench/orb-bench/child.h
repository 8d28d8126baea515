// Runs one measurement in a process of its own: a fresh process has a
// resident size of its own to measure, loads the modules anew (as a server
// start does), and cannot leave worker threads or client state behind for
// the next case. Only one emulated server may exist in a process, too.
//
// Threads: call from a process that runs no other thread (fork copies only
// the caller).
#ifndef ORB_BENCH_CHILD_H_
#define ORB_BENCH_CHILD_H_

#include <functional>
#include <string>
#include <vector>

namespace orbbench {

struct ChildResult {
  bool ok = false;
  std::vector<double> values;
  std::string error;
};

// `body` fills the values or returns false with an error text. A child that
// does not answer within `timeout_seconds` is killed.
ChildResult RunInChild(const std::function<bool(std::vector<double> *, std::string *)> &body,
                       double timeout_seconds);

}  // namespace orbbench

#endif  // ORB_BENCH_CHILD_H_
