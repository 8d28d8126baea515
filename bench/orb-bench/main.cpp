// orb-bench: the whole road of a request (script -> ORB_ThreadQuery ->
// worker -> snapshot -> frame pump -> handler -> result natives) measured
// against the client library used directly, on the same server, with the
// same queries, in the same run. It prints figures and ratios; it never
// decides whether they are good enough.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "db.h"
#include "orb_cases.h"
#include "raw_cases.h"
#include "workload.h"

#ifndef ORB_MODULES_DIR
// Used when the build does not define the folder; being relative, it is then looked up from the
// working directory.
#define ORB_MODULES_DIR "modules"
#endif
#ifndef ORB_REPO_DIR
#define ORB_REPO_DIR "."
#endif

namespace orbbench {
namespace {

// The defaults named in this text are plain words, not read from Plan or Fixture, so a changed
// default has to be changed here too.
const char kUsage[] =
    "Usage: orb-bench [options]\n"
    "\n"
    "Measures ORB (the core module and the MySQL 5 plug-in, loaded into the host\n"
    "emulator) against the MariaDB client library used directly, on one throwaway\n"
    "server on 127.0.0.1, and prints each figure with its ratio:\n"
    "  1  small primary-key SELECTs through one connection (queries/s)\n"
    "  2  server-bound queries through 1 tuple and through 8 tuples (queries/s)\n"
    "  3  one SELECT of 100,000 rows x 8 columns (s)\n"
    "  4  latency of single requests on an idle pipeline (median, 99th percentile)\n"
    "  5  peak resident size during case 3\n"
    "\n"
    "Options:\n"
    "  --quick            smaller counts and one run per case (a smoke test)\n"
    "  --runs N           runs of every case (default 5; the median is shown)\n"
    "  --case LIST        only these cases, e.g. --case 1,3 (3 and 5 share their runs)\n"
    "  --queries N        queries of case 1 (default 20000)\n"
    "  --rows N           rows of the big SELECT (default 100000)\n"
    "  --fps F            frames per second of the emulated server (default 1000)\n"
    "  --modules DIR      folder of ORB_amxx_i386.so and the plug-in\n"
    "                     (default: the build's modules folder)\n"
    "  --cpus LIST        run every case on these CPUs only, e.g. --cpus 4-5 (the\n"
    "                     server is not pinned); steadier figures on a busy machine\n"
    "  --emulator-calls   call natives through the emulator's by-name marshalling\n"
    "                     instead of directly (shows that marshalling's cost)\n"
    "  --keep             leave the benchmark's database and accounts on the server\n"
    "  -h, --help         this text\n"
    "\n"
    "The server: ORB_DB_HOST, ORB_DB_PORT, ORB_DB_USER, ORB_DB_PASSWORD, ORB_DB_NAME,\n"
    "ORB_DB_ROOT_USER and ORB_DB_ROOT_PASSWORD from the environment, else from\n"
    "\"scripts/mariadb-sandbox env\" (start it first: scripts/mariadb-sandbox start,\n"
    "or run scripts/bench, which starts it, builds and runs this tool).\n"
    "The root account creates a database orb_bench_<pid> and accounts\n"
    "orb_bench_<pid>_1..8, and drops them at the end.\n"
    "\n"
    "Exit status: 0 when every case ran, 1 when a case failed, 2 on bad usage or\n"
    "when the server or the modules cannot be reached.\n";

// What the command line decides. The plan holds the counts that the cases and the tables are built
// from, and `orb` is handed only to the ORB side.
struct Options {
  Plan plan;
  std::set<int> cases = {1, 2, 3, 4, 5};
  OrbOptions orb;
  bool keep = false;
  std::string cpus;  // as given to --cpus, "" = no restriction
};

// Accepts a whole decimal number from `lo` to 100000000 and leaves `out` alone otherwise. Checking
// the end pointer refuses "12x" and empty text, and the upper limit makes the cast to int
// lossless.
bool ParseInt(const char *s, int lo, int *out) {
  char *end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != 0 || v < lo || v > 100000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// Returns -1 to go on, 0 when the help was printed and 2 on bad usage; Main turns the last two
// into its exit status.
int ParseOptions(int argc, char **argv, Options *o) {
  o->orb.modules_dir = ORB_MODULES_DIR;
  // --quick first, so that explicit counts given with it win.
  for (int i = 1; i < argc; ++i) {
    // This replaces the whole plan, not single fields, so doing it in the main loop would wipe out
    // a --runs or --rows given earlier on the line.
    if (std::strcmp(argv[i], "--quick") == 0) o->plan = QuickPlan();
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves the index past it, so that the loop does not read the
    // value as an option. Null means the line ended before the value.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) return nullptr;
      return argv[++i];
    };
    const char *v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--quick") {
    } else if (a == "--runs") {
      if (!(v = value()) || !ParseInt(v, 1, &o->plan.runs)) return 2;
    } else if (a == "--queries") {
      if (!(v = value()) || !ParseInt(v, 1, &o->plan.small_queries)) return 2;
    } else if (a == "--rows") {
      if (!(v = value()) || !ParseInt(v, 1, &o->plan.big_rows)) return 2;
    } else if (a == "--fps") {
      if (!(v = value())) return 2;
      o->plan.fps = std::atof(v);
      // Written as a negated range so that NaN, which fails every comparison, is refused too. Text
      // that is not a number becomes 0 in atof and falls below 1.
      if (!(o->plan.fps >= 1 && o->plan.fps <= 100000)) return 2;
    } else if (a == "--modules") {
      if (!(v = value())) return 2;
      o->orb.modules_dir = v;
    } else if (a == "--emulator-calls") {
      o->orb.emulator_calls = true;
    } else if (a == "--cpus") {
      if (!(v = value())) return 2;
      o->cpus = v;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--case") {
      if (!(v = value())) return 2;
      // A list replaces the default of all five cases; giving --case twice keeps only the second
      // list.
      o->cases.clear();
      std::stringstream ss(v);
      std::string item;
      while (std::getline(ss, item, ',')) {
        int c = 0;
        // Each item must be a number from 1 to 5, so an empty item as in "1,,3" is bad usage.
        // Repeated numbers collapse in the set.
        if (!ParseInt(item.c_str(), 1, &c) || c > 5) return 2;
        o->cases.insert(c);
      }
      if (o->cases.empty()) return 2;
    } else {
      std::fprintf(stderr, "orb-bench: unknown option '%s'\n", a.c_str());
      return 2;
    }
  }
  return -1;
}

// "4-5,7" -> that CPU set for this process and the case processes it forks.
bool PinToCpus(const std::string &list, std::string *error) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) {
    int lo = 0, hi = 0;
    auto dash = item.find('-');
    // Without a dash the first substr covers the whole item and the same text is parsed again as
    // the upper end, so "7" becomes 7 to 7 while "4-5" becomes 4 to 5. The upper end must stay
    // below CPU_SETSIZE, the number of CPUs the set has room for.
    if (!ParseInt(item.substr(0, dash).c_str(), 0, &lo) ||
        !ParseInt(dash == std::string::npos ? item.c_str() : item.substr(dash + 1).c_str(), 0,
                  &hi) ||
        hi < lo || hi >= CPU_SETSIZE) {
      *error = "bad CPU list '" + list + "'";
      return false;
    }
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  // Process id 0 means the caller. The mask is inherited across fork, so this has to happen before
  // the first case starts.
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    *error = "cannot run on CPUs " + list + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 1, 2, 3, 10
// gives 2.5. No samples give NaN, which Fmt shows as a dash, so a case whose runs all failed still
// gets its row.
double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  // With 50 samples the 99th percentile is ceil(49.5) = 50, the largest one. p = 0 gives rank 0,
  // which is raised to 1, so 0 and 100 return the minimum and the maximum.
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * v.size()));
  if (rank < 1) rank = 1;
  return v[rank - 1];
}

std::string Fmt(double v, int decimals) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// The scale converts units on the way out, such as 1000 for seconds to milliseconds, so the
// vectors themselves keep the measured units.
std::string List(const std::vector<double> &v, double scale, int decimals) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + Fmt(x * scale, decimals);
  return s.empty() ? "-" : s;
}

// The runs of one side of case 3.
struct Big {
  // One entry per successful run. The first four are in seconds, `base` and `peak` in KiB;
  // `worker`, `walk` and `wait` are filled only for the ORB side and stay empty for the raw
  // client.
  std::vector<double> seconds, worker, walk, wait, base, peak;
};

// One line of the table with its cells already formatted. An empty `num` marks a further figure of
// the case above it.
struct Row {
  std::string num, figure, raw, orb, ratio, target;
};

// Goes over the rows twice: first to find the widest cell of each column, heading included, then
// to print with those widths. Text columns are aligned left and figures right.
void PrintTable(const std::vector<Row> &rows) {
  Row head{"#", "figure", "raw", "ORB", "ORB/raw", "target or bound"};
  size_t w[6] = {0, 0, 0, 0, 0, 0};
  auto widen = [&](const Row &r) {
    const std::string *c[6] = {&r.num, &r.figure, &r.raw, &r.orb, &r.ratio, &r.target};
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
  };
  widen(head);
  for (const Row &r : rows) widen(r);
  auto print = [&](const Row &r) {
    std::printf("%-*s  %-*s  %*s  %*s  %*s  %s\n", static_cast<int>(w[0]), r.num.c_str(),
                static_cast<int>(w[1]), r.figure.c_str(), static_cast<int>(w[2]), r.raw.c_str(),
                static_cast<int>(w[3]), r.orb.c_str(), static_cast<int>(w[4]), r.ratio.c_str(),
                r.target.c_str());
  };
  print(head);
  // The 10 is the five gaps of two blanks between the six columns; it has to follow the format
  // string above.
  size_t total = w[0] + w[1] + w[2] + w[3] + w[4] + w[5] + 10;
  std::printf("%s\n", std::string(total, '-').c_str());
  for (const Row &r : rows) print(r);
}

// Gives the first three fields of the file, or "?" when it cannot be read.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a.empty() ? "?" : a + " " + b + " " + c;
}

bool FileExists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// Runs one measurement in its own process; on failure says so on stderr and
// marks the run as failed.
bool Measure(const char *what, double timeout,
             const std::function<bool(std::vector<double> *, std::string *)> &body,
             std::vector<double> *values, bool *all_ok) {
  // Progress goes to stderr and the table to stdout, so redirecting the output keeps the result
  // apart from these messages.
  std::fprintf(stderr, "orb-bench: %s ...", what);
  std::fflush(stderr);
  // The body runs in the forked copy, so whatever it assigns to captured variables is lost; only
  // the vector it fills comes back. On failure `values` keeps its old content, and the caller must
  // use it only after true. `all_ok` is only ever cleared, so one failed run decides the exit
  // status.
  ChildResult r = RunInChild(body, timeout);
  if (!r.ok) {
    std::fprintf(stderr, " FAILED: %s\n", r.error.c_str());
    *all_ok = false;
    return false;
  }
  std::fprintf(stderr, " done\n");
  *values = r.values;
  return true;
}

// Checks the options, the CPU list, the module files and the server in that order, and returns 2
// at the first that fails. It then prepares the fixture, runs every chosen case `runs` times
// through Measure, drops the fixture and prints. A failed run does not stop the others: its
// figures are just not added, so the vectors may hold fewer entries than there were runs.
int Main(int argc, char **argv) {
  Options opt;
  int rc = ParseOptions(argc, argv, &opt);
  if (rc == 0) return 0;
  if (rc == 2) {
    std::fputs("orb-bench: bad usage (see --help)\n", stderr);
    return 2;
  }
  const Plan &plan = opt.plan;
  std::string error;
  if (!opt.cpus.empty() && !PinToCpus(opt.cpus, &error)) {
    std::fprintf(stderr, "orb-bench: %s\n", error.c_str());
    return 2;
  }

  // Tested before the server is touched, so a missing build leaves no database behind.
  for (const char *f : {"ORB_amxx_i386.so", "ORB_plugin_mysql5_amxx_i386.so"}) {
    if (!FileExists(opt.orb.modules_dir + "/" + f)) {
      std::fprintf(stderr, "orb-bench: %s/%s is missing (build the modules first)\n",
                   opt.orb.modules_dir.c_str(), f);
      return 2;
    }
  }
  DbSettings db;
  if (!LoadDbSettings(std::string(ORB_REPO_DIR) + "/scripts/mariadb-sandbox", &db, &error)) {
    std::fprintf(stderr, "orb-bench: %s\n", error.c_str());
    return 2;
  }
  Fixture fx;
  std::fprintf(stderr, "orb-bench: preparing tables (%d and %d rows) and %d accounts\n",
               plan.small_rows, plan.big_rows, plan.parallel_tuples);
  // Creates one account for each parallel tuple, so the case with several tuples can log in under
  // different names.
  if (!PrepareFixture(db, plan.small_rows, plan.big_rows, plan.parallel_tuples, &fx, &error)) {
    std::fprintf(stderr, "orb-bench: preparing the server failed: %s\n", error.c_str());
    return 2;
  }
  // The parent keeps no connection open across the forks below.

  bool all_ok = true;
  // Case 5 has no measurement of its own: it takes its memory figures from the runs of case 3, so
  // either number starts them.
  const bool want3 = opt.cases.count(3) || opt.cases.count(5);
  std::vector<double> raw1, orb1, par1, parN;
  // Case 4: median and 99th percentile of each run, and all samples.
  std::vector<double> lat_median, lat_p99, lat;
  // ORB/raw of the two measurements of one run, taken one after the other:
  // on a busy machine these vary less than the two medians do.
  std::vector<double> pair1, pair3, pair3v;
  // Case 1: CPU seconds of the whole process per query.
  std::vector<double> raw1_cpu, orb1_cpu;
  // Case 1: the rate until the worker's last answer (without the last pump).
  std::vector<double> orb1_worker;
  // Case 1: seconds the script's loop of ORB_ThreadQuery calls took.
  std::vector<double> orb1_submit;
  // Case 3 runs: raw3/orb3 move over the rows, raw3v/orb3v also read every value.
  Big raw3, raw3v, orb3, orb3v;
  const OrbOptions &oo = opt.orb;
  // Each pass goes through all chosen cases once, raw client directly before ORB, so a slow change
  // in the machine's load touches both sides rather than all the runs of one.
  for (int run = 1; run <= plan.runs; ++run) {
    char what[160];
    std::vector<double> v;
    if (opt.cases.count(1)) {
      std::snprintf(what, sizeof what, "case 1, run %d/%d: raw client, %d SELECTs", run,
                    plan.runs, plan.small_queries);
      // The time limit grows with the work: 20000 queries allow 120 + 200 = 320 seconds.
      if (Measure(what, 120 + plan.small_queries / 100.0, [&](std::vector<double> *out,
                                                                std::string *err) {
            RawReading r;
            if (!RawSmallSelects(db, fx, plan, &r, err)) return false;
            *out = {r.seconds, r.cpu_seconds};
            return true;
          }, &v, &all_ok)) {
        // The positions in `v` follow the order in which the body listed its values, so the two
        // lists have to be changed together. Seconds become a rate here, while CPU time becomes a
        // cost per query.
        raw1.push_back(plan.small_queries / v.at(0));
        raw1_cpu.push_back(v.at(1) / plan.small_queries);
      }
      std::snprintf(what, sizeof what, "case 1, run %d/%d: ORB, %d SELECTs", run, plan.runs,
                    plan.small_queries);
      if (Measure(what, 120 + plan.small_queries / 100.0, [&](std::vector<double> *out,
                                                                std::string *err) {
            OrbReading r;
            if (!OrbSmallSelects(db, fx, plan, oo, &r, err)) return false;
            *out = {r.seconds, r.cpu_seconds, r.worker_seconds, r.submit_seconds};
            return true;
          }, &v, &all_ok)) {
        orb1.push_back(plan.small_queries / v.at(0));
        orb1_cpu.push_back(v.at(1) / plan.small_queries);
        orb1_worker.push_back(plan.small_queries / v.at(2));
        orb1_submit.push_back(v.at(3));
        // Both sizes equal the run number only while neither side has failed, which proves that
        // the two last entries belong to this run. Once either side has missed a run, no later run
        // is paired.
        if (raw1.size() == orb1.size() && raw1.size() == static_cast<size_t>(run))
          pair1.push_back(orb1.back() / raw1.back());
      }
    }
    if (opt.cases.count(2)) {
      // Four times what the queries would take one after the other, plus two minutes. For
      // instance, 100 queries of 0.05 s make 5 s in a row and a limit of 140 s.
      const double timeout = 120 + 4 * plan.sleep_queries * plan.sleep_seconds;
      // The single tuple is the base for the speed-up, so both counts run the same number of
      // queries.
      for (int tuples : {1, plan.parallel_tuples}) {
        std::snprintf(what, sizeof what, "case 2, run %d/%d: ORB, %d server-bound queries, %d tuple%s",
                      run, plan.runs, plan.sleep_queries, tuples, tuples == 1 ? "" : "s");
        if (Measure(what, timeout, [&](std::vector<double> *out, std::string *err) {
              OrbReading r;
              if (!OrbParallel(db, fx, plan, tuples, oo, &r, err)) return false;
              *out = {r.seconds};
              return true;
            }, &v, &all_ok))
          (tuples == 1 ? par1 : parN).push_back(plan.sleep_queries / v.at(0));
      }
    }
    if (want3) {
      // The first pass only moves over the rows and the second also reads each value; the
      // references below send the figures to the matching pair of Big records.
      for (bool values : {false, true}) {
        Big &raw = values ? raw3v : raw3;
        Big &orb = values ? orb3v : orb3;
        const char *how = values ? "every value read" : "every row fetched";
        std::snprintf(what, sizeof what, "case 3, run %d/%d: raw client, %d rows, %s", run,
                      plan.runs, plan.big_rows, how);
        if (Measure(what, 300, [&](std::vector<double> *out, std::string *err) {
              RawReading r;
              if (!RawBigSelect(db, fx, plan, values, &r, err)) return false;
              *out = {r.seconds, static_cast<double>(r.base_kib), static_cast<double>(r.peak_kib)};
              return true;
            }, &v, &all_ok)) {
          // The memory figures travelled as doubles because the pipe carries nothing else; they
          // are still KiB here.
          raw.seconds.push_back(v.at(0));
          raw.base.push_back(v.at(1));
          raw.peak.push_back(v.at(2));
        }
        std::snprintf(what, sizeof what, "case 3, run %d/%d: ORB, %d rows, %s", run, plan.runs,
                      plan.big_rows, how);
        if (Measure(what, 300, [&](std::vector<double> *out, std::string *err) {
              OrbReading r;
              if (!OrbBigSelect(db, fx, plan, values, oo, &r, err)) return false;
              *out = {r.seconds,
                      r.worker_seconds,
                      r.walk_seconds,
                      r.pump_wait_seconds,
                      static_cast<double>(r.base_kib),
                      static_cast<double>(r.peak_kib)};
              return true;
            }, &v, &all_ok)) {
          orb.seconds.push_back(v.at(0));
          // The same test as in case 1: the ratio is kept only while both sides have an entry for
          // every run so far.
          if (raw.seconds.size() == orb.seconds.size() &&
              raw.seconds.size() == static_cast<size_t>(run))
            (values ? pair3v : pair3).push_back(orb.seconds.back() / raw.seconds.back());
          orb.worker.push_back(v.at(1));
          orb.walk.push_back(v.at(2));
          orb.wait.push_back(v.at(3));
          orb.base.push_back(v.at(4));
          orb.peak.push_back(v.at(5));
        }
      }
    }
    if (opt.cases.count(4)) {
      std::snprintf(what, sizeof what,
                    "case 4, run %d/%d: ORB, %d single requests on an idle pipeline", run,
                    plan.runs, plan.latency_requests);
      // Allows one second per request on top of a minute.
      if (Measure(what, 60 + plan.latency_requests * 1.0, [&](std::vector<double> *out,
                                                               std::string *err) {
            OrbReading r;
            // Run 1 passes 12346, run 2 passes 12347 and so on: a different number for each run,
            // yet the same ones whenever the tool is started again.
            if (!OrbLatency(db, fx, plan, 12345u + static_cast<uint32_t>(run), oo, &r, err))
              return false;
            *out = r.latencies;
            return true;
          }, &v, &all_ok)) {
        // Here the child returns one value per request rather than a few totals. Each run is
        // reduced to its own median and 99th percentile, and the pooled samples serve only the
        // minimum and maximum printed at the end.
        lat_median.push_back(Median(v));
        lat_p99.push_back(Percentile(v, 99));
        lat.insert(lat.end(), v.begin(), v.end());
      }
    }
  }
  // Reached even when cases failed, since a failed run does not leave the loop. All case processes
  // have been reaped by now, so nothing of this run still uses the tables.
  if (!opt.keep) DropFixture(db, fx);

  // --- The table ------------------------------------------------------------
  const double pump_interval = 0.1, worker_pause = 0.020;
  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::printf("\norb-bench %s%s\n", date, opt.orb.emulator_calls ? " (natives via CallNative)" : "");
  std::printf("server: MariaDB %s on %s:%d; client library %s\n", fx.server_version.c_str(),
              db.host.c_str(), db.port, mysql_get_client_info());
  // The joined string is a temporary that lives until the end of this statement, long enough for
  // printf to read its c_str().
  std::printf("machine: %ld CPUs, load average %s%s\n", sysconf(_SC_NPROCESSORS_ONLN),
              LoadAverage().c_str(),
              opt.cpus.empty() ? "" : ("; cases run on CPUs " + opt.cpus).c_str());
  // The pump interval and the worker pause are constants of this function, not values asked from
  // the core, so they must be kept equal to the core's own by hand.
  std::printf("emulated server at %.0f frames/s; ORB pumps answers every %.1f s, its workers "
              "pause %.0f ms when their queue is empty\n",
              plan.fps, pump_interval, worker_pause * 1000);
  std::printf("every figure: median of %d run%s, each run in a fresh process\n\n", plan.runs,
              plan.runs == 1 ? "" : "s");

  std::vector<Row> rows;
  // Gives NaN, shown as a dash, when either side has no figure or the divisor is zero.
  auto ratio = [](double a, double b) { return (std::isnan(a) || std::isnan(b) || b == 0) ? NAN : a / b; };
  if (opt.cases.count(1)) {
    // These are rates, so a ratio below 1 means ORB is slower; in the rows that show times or CPU
    // cost it is the other way round.
    double r = Median(raw1), o = Median(orb1);
    rows.push_back({"1", std::to_string(plan.small_queries) + " PK SELECTs, 1 connection (q/s)",
                    Fmt(r, 0), Fmt(o, 0), Fmt(ratio(o, r), 3), ">= 0.90"});
    // Compared with the same raw rate as the row above, so the difference between the two ratios
    // is the share of what follows the last answer.
    double ow = Median(orb1_worker);
    rows.push_back({"", "  until the worker's last answer (q/s)", "", Fmt(ow, 0), Fmt(ratio(ow, r), 3),
                    ""});
    double rc = Median(raw1_cpu) * 1e6, oc = Median(orb1_cpu) * 1e6;
    rows.push_back({"", "  CPU of the process per query (us)", Fmt(rc, 1), Fmt(oc, 1),
                    Fmt(ratio(oc, rc), 2), ""});
  }
  if (opt.cases.count(2)) {
    double a = Median(par1), b = Median(parN);
    // Cuts seven characters, the length of "SELECT ", to shorten the label; a change in how
    // SleepQuery begins its text would show up here.
    std::string q = SleepQuery(plan).substr(7);
    // One query at a time cannot beat one per sleep, so a sleep of 0.05 s gives an ideal of 20
    // q/s.
    rows.push_back({"2", std::to_string(plan.sleep_queries) + " x " + q + ", 1 tuple (q/s)", "",
                    Fmt(a, 1), "", "ideal " + Fmt(1.0 / plan.sleep_seconds, 0) + " q/s"});
    // The ratio column holds something else here: several tuples against one tuple, both through
    // ORB, hence the "x" after it.
    rows.push_back({"", std::to_string(plan.sleep_queries) + " x " + q + ", " +
                            std::to_string(plan.parallel_tuples) + " tuples (q/s)",
                    "", Fmt(b, 1), Fmt(ratio(b, a), 2) + "x", "speed-up >= 6x"});
  }
  // Asks for case 3 itself, not `want3`, so --case 5 alone runs the big SELECT but shows only the
  // memory rows.
  if (opt.cases.count(3)) {
    const std::string n = std::to_string(plan.big_rows);
    double r = Median(raw3.seconds), o = Median(orb3.seconds);
    rows.push_back({"3", "SELECT " + n + " rows x 8, every row walked (s)", Fmt(r, 3), Fmt(o, 3),
                    Fmt(ratio(o, r), 3), "<= 1.3"});
    rows.push_back({"", "  worker: submission -> answered (s)", "", Fmt(Median(orb3.worker), 3),
                    "", ""});
    rows.push_back({"", "  handler: ORB_NextRow over every row (s)", "",
                    Fmt(Median(orb3.walk), 3), "", ""});
    rows.push_back({"", "  answered -> handler, not counted (s)", "", Fmt(Median(orb3.wait), 3),
                    "", "pump interval " + Fmt(pump_interval, 1)});
    // The two variables are reused for the runs that read every value; the rows above have already
    // been formatted from the old ones.
    r = Median(raw3v.seconds);
    o = Median(orb3v.seconds);
    rows.push_back({"", "the same, all 8 values of every row read (s)", Fmt(r, 3), Fmt(o, 3),
                    Fmt(ratio(o, r), 3), ""});
    rows.push_back({"", "  worker: submission -> answered (s)", "", Fmt(Median(orb3v.worker), 3),
                    "", ""});
    rows.push_back({"", "  handler: 8 reads + ORB_NextRow per row (s)", "",
                    Fmt(Median(orb3v.walk), 3), "", ""});
  }
  if (opt.cases.count(4)) {
    // An idle worker may sleep its full pause before it sees the request, and the answer may then
    // wait a full pump interval: 20 ms + 100 ms = 120 ms.
    const double bound = (worker_pause + pump_interval) * 1000;
    // The median of the per-run medians, not of all samples pooled, so one disturbed run cannot
    // pull the figure far.
    rows.push_back({"4", "idle latency, median of " + std::to_string(plan.latency_requests) +
                             " (ms)", "",
                    Fmt(Median(lat_median) * 1000, 1), "", "bound " + Fmt(bound, 0) + " ms"});
    rows.push_back({"", "idle latency, 99th percentile (ms)", "",
                    Fmt(Median(lat_p99) * 1000, 1), "",
                    "bound " + Fmt(bound, 0) + " ms + 1 frame"});
  }
  if (opt.cases.count(5)) {
    const double mib = 1.0 / 1024;
    double rp = Median(raw3.peak) * mib, op = Median(orb3.peak) * mib;
    // The difference of the two medians, not the median of each run's difference; the start size
    // is taken off so that what the process held before the query does not count.
    double rg = (Median(raw3.peak) - Median(raw3.base)) * mib;
    double og = (Median(orb3.peak) - Median(orb3.base)) * mib;
    rows.push_back({"5", "peak resident size in case 3 (MiB)", Fmt(rp, 1), Fmt(op, 1),
                    Fmt(ratio(op, rp), 2), ""});
    rows.push_back({"", "  growth over the case's start (MiB)", Fmt(rg, 1), Fmt(og, 1),
                    Fmt(ratio(og, rg), 2), ""});
  }
  PrintTable(rows);

  std::printf("\nruns:\n");
  if (opt.cases.count(1)) {
    std::printf("  1 raw q/s: %s\n", List(raw1, 1, 0).c_str());
    std::printf("  1 ORB q/s: %s\n", List(orb1, 1, 0).c_str());
    std::printf("  1 ORB q/s until the worker's last answer: %s\n", List(orb1_worker, 1, 0).c_str());
    std::printf("  1 ORB submission of all %d (ms): %s\n", plan.small_queries,
                List(orb1_submit, 1000, 1).c_str());
    std::printf("  1 ORB/raw of each run: %s (median %s)\n", List(pair1, 1, 3).c_str(),
                Fmt(Median(pair1), 3).c_str());
  }
  if (opt.cases.count(2)) {
    std::printf("  2 ORB 1 tuple q/s: %s\n", List(par1, 1, 1).c_str());
    std::printf("  2 ORB %d tuples q/s: %s\n", plan.parallel_tuples, List(parN, 1, 1).c_str());
  }
  // Follows `want3`, so the timings behind the memory figures are listed even when only case 5 was
  // asked for.
  if (want3) {
    std::printf("  3 raw s: %s; values read: %s\n", List(raw3.seconds, 1, 3).c_str(),
                List(raw3v.seconds, 1, 3).c_str());
    std::printf("  3 ORB s: %s (worker %s; walk %s)\n", List(orb3.seconds, 1, 3).c_str(),
                List(orb3.worker, 1, 3).c_str(), List(orb3.walk, 1, 3).c_str());
    std::printf("  3 ORB s, values read: %s (worker %s; walk %s)\n",
                List(orb3v.seconds, 1, 3).c_str(), List(orb3v.worker, 1, 3).c_str(),
                List(orb3v.walk, 1, 3).c_str());
    // This median of the per-run ratios can differ from the ratio in the table, which divides one
    // median by the other.
    std::printf("  3 ORB/raw of each run: %s (median %s); values read: %s (median %s)\n",
                List(pair3, 1, 3).c_str(), Fmt(Median(pair3), 3).c_str(),
                List(pair3v, 1, 3).c_str(), Fmt(Median(pair3v), 3).c_str());
    std::printf("  5 raw peak MiB: %s; ORB peak MiB: %s\n", List(raw3.peak, 1.0 / 1024, 1).c_str(),
                List(orb3.peak, 1.0 / 1024, 1).c_str());
  }
  // Without any sample there is no minimum or maximum to show, so the line is left out when every
  // latency run failed.
  if (opt.cases.count(4) && !lat.empty()) {
    std::printf("  4 latency ms: medians %s; 99th percentiles %s; min %s, max %s of all\n",
                List(lat_median, 1000, 1).c_str(), List(lat_p99, 1000, 1).c_str(),
                Fmt(Percentile(lat, 0) * 1000, 1).c_str(),
                Fmt(Percentile(lat, 100) * 1000, 1).c_str());
  }
  if (!all_ok) std::printf("\nSome runs failed (see above); their figures are missing.\n");
  return all_ok ? 0 : 1;
}

}  // namespace
}  // namespace orbbench

int main(int argc, char **argv) { return orbbench::Main(argc, argv); }
