/*
 * Takes process readings from getrusage and Linux's /proc, keeping no state between calls.
 */
#include "workload.h"

#include <sys/resource.h>

#include <cstring>
#include <fstream>

namespace orbbench {

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval &t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

long ProcStatusKiB(const char *key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    // The colon check demands a whole field name, so "VmR" does not match "VmRSS:"; strtol then
    // skips the padding.
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
  }
  return -1;
}

bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The write is buffered until here, so without the flush a kernel refusal would not show in the
  // result.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace orbbench
