#include "core/pipeline/dump_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/host/host_functions.h"
#include "core/host/module_state.h"
#include "query_request.h"

namespace {

const char kLogFileSuffix[] = "/orb.log";

// Decimal, leading blanks and a sign allowed, stops at the first other
// character; no digits reads as 0.
long ReadDumpMode() {
  if (pcv_orb_dumpqueries == nullptr || pcv_orb_dumpqueries->string == nullptr) return 0;
  return std::strtol(pcv_orb_dumpqueries->string, nullptr, 10);
}

bool EndsWith(const char *text, const char *suffix) {
  const size_t textLength = std::strlen(text);
  const size_t suffixLength = std::strlen(suffix);
  return textLength >= suffixLength && std::memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

}  // namespace

bool IsQueryDumpNeeded() {
  const long mode = ReadDumpMode();
  if (mode == 0) return false;
  if (mode == 2) return g_bIsWaitingForPengingRequests.load();
  return true;
}

void CQueryRequestEx::DoDump(const char *stage) {
  if (g_amxx.GetLocalInfo == nullptr || g_amxx.BuildPathnameR == nullptr) return;
  const char *directory = g_amxx.GetLocalInfo("amxx_logs", "addons/amxmodx/logs");
  if (directory == nullptr) return;

  char path[260];
  path[0] = '\0';
  g_amxx.BuildPathnameR(path, sizeof(path) - 1, "%s/orb.log", directory);
  path[sizeof(path) - 1] = '\0';
  // A directory too long for the buffer cuts the path; appending to whatever
  // file the cut names would scatter the log, so such a record is lost like
  // one whose file cannot be opened.
  if (!EndsWith(path, kLogFileSuffix)) return;

  FILE *file = std::fopen(path, "a+");
  if (file == nullptr) return;

  const time_t now = std::time(nullptr);
  struct tm local;
  char stamp[128];
  stamp[0] = '\0';
  if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof(stamp), "%d-%m-%Y %H:%M:%S", &local);

  std::fprintf(file, " ======== %s: %s: Request #%.8X  ========\n", stamp, stage,
               static_cast<unsigned int>(m_iRequestNumber));
  if (m_fCompletionTime != 0.0) {
    std::fprintf(file, "\tCompletion Time: %f\n", m_fCompletionTime - m_fCreationTime);
  } else {
    std::fputs("\tCompletion Time: [Not completed]\n", file);
  }
  std::fprintf(file, "\tServer in waiting mode: %s\n", g_bIsWaitingForPengingRequests.load() ? "YES" : "NO");
  std::fprintf(file, "\tLast request: %s\n", m_bIsLast ? "YES" : "NO");
  if (!m_bQueryDumped) {
    m_bQueryDumped = true;
    std::fputs("\tQuery SQL:\n\n", file);
    std::fwrite(m_QueryString.c_str(), 1, std::strlen(m_QueryString.c_str()), file);
    std::fputs("\n", file);
  }
  std::fputs("\n\n", file);
  std::fclose(file);
}
