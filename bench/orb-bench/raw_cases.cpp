#include "raw_cases.h"

#include <cstdlib>
#include <cstring>

namespace orbbench {
namespace {

// What the script handler does with a value, done here with the value the
// client library gave: integers and floats converted from their text, texts
// copied out. The sums keep the compiler from dropping the work.
struct ValueSink {
  long long ints = 0;
  double reals = 0;
  size_t chars = 0;
  char text[256];

  void Int(const char *v) { ints += v ? std::strtol(v, nullptr, 10) : 0; }
  void Real(const char *v) { reals += v ? std::strtod(v, nullptr) : 0.0; }
  void Text(const char *v, unsigned long len) {
    size_t n = len < sizeof text - 1 ? len : sizeof text - 1;
    if (v) std::memcpy(text, v, n);
    text[n] = 0;
    chars += n;
  }
};

volatile long long g_sink;  // the sums end here, out of the optimiser's reach

bool Connect(const DbSettings &db, const Fixture &f, RawConnection *c, std::string *error) {
  return c->Connect(db.host, db.port, f.users.at(0), f.password, f.database, error);
}

std::string ClientError(MYSQL *m) { return std::to_string(mysql_errno(m)) + " " + mysql_error(m); }

// Sends one text and stores its first result; the rest (there is none for
// one statement) is drained as the driver drains it.
MYSQL_RES *Run(MYSQL *m, const std::string &sql, std::string *error) {
  if (mysql_query(m, sql.c_str()) != 0) {
    *error = ClientError(m);
    return nullptr;
  }
  MYSQL_RES *res = mysql_store_result(m);
  if (res == nullptr) *error = "no result set: " + ClientError(m);
  return res;
}

}  // namespace

bool RawSmallSelects(const DbSettings &db, const Fixture &f, const Plan &plan, RawReading *out,
                     std::string *error) {
  RawConnection c;
  if (!Connect(db, f, &c, error)) return false;
  MYSQL *m = c.get();
  ValueSink sink;
  // One warm-up query, as the ORB side warms its worker's connection.
  if (MYSQL_RES *r = Run(m, SmallQuery(f, 0), error)) {
    mysql_free_result(r);
  } else {
    return false;
  }
  int wrong = 0;
  const double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  for (int i = 0; i < plan.small_queries; ++i) {
    MYSQL_RES *res = Run(m, SmallQuery(f, i), error);
    if (res == nullptr) return false;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long *len = mysql_fetch_lengths(res);
      if (std::atoi(row[0]) != SmallId(i, f.small_rows)) ++wrong;
      sink.Int(row[0]);
      sink.Int(row[1]);
      sink.Text(row[2], len[2]);
      sink.Real(row[3]);
    }
    mysql_free_result(res);
    while (mysql_next_result(m) == 0) {
      if (MYSQL_RES *more = mysql_store_result(m)) mysql_free_result(more);
    }
  }
  out->seconds = Seconds(t0, Clock::now());
  out->cpu_seconds = ProcessCpuSeconds() - cpu0;
  g_sink = sink.ints + static_cast<long long>(sink.reals) + static_cast<long long>(sink.chars);
  if (wrong != 0) {
    *error = std::to_string(wrong) + " rows did not match their query";
    return false;
  }
  return true;
}

bool RawBigSelect(const DbSettings &db, const Fixture &f, const Plan &plan, bool read_values,
                  RawReading *out, std::string *error) {
  (void)plan;
  RawConnection c;
  if (!Connect(db, f, &c, error)) return false;
  MYSQL *m = c.get();
  if (MYSQL_RES *r = Run(m, SmallQuery(f, 0), error)) {
    mysql_free_result(r);
  } else {
    return false;
  }
  ValueSink sink;
  ResetPeakRss();
  out->base_kib = ProcStatusKiB("VmRSS");
  long rows = 0;
  auto t0 = Clock::now();
  MYSQL_RES *res = Run(m, BigQuery(f), error);
  if (res == nullptr) return false;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long *len = mysql_fetch_lengths(res);
    ++rows;
    if (!read_values) {
      sink.chars += len[0];
      continue;
    }
    sink.Int(row[0]);
    sink.Int(row[1]);
    sink.Int(row[2]);
    sink.Int(row[3]);
    sink.Text(row[4], len[4]);
    sink.Text(row[5], len[5]);
    sink.Real(row[6]);
    sink.Real(row[7]);
  }
  out->seconds = Seconds(t0, Clock::now());
  out->peak_kib = ProcStatusKiB("VmHWM");
  mysql_free_result(res);
  g_sink = sink.ints + static_cast<long long>(sink.reals) + static_cast<long long>(sink.chars);
  if (rows != f.big_rows) {
    *error = "the big SELECT gave " + std::to_string(rows) + " rows, not " +
             std::to_string(f.big_rows);
    return false;
  }
  return true;
}

}  // namespace orbbench
