/*
 * Measures the ORB database modules by loading them into an emulated game server and acting as a
 * script that queries MySQL through their natives. A case builds a Server, registers a handler,
 * makes its tuples, warms them up, then submits queries and runs frames until the handlers have
 * run. Handlers report back through locals captured by reference, chiefly an Outcome and some time
 * points, from which the case computes its timings. A case returns true after the outcome and the
 * server's own error lists have been checked; on false the text is in error and the reading may be
 * partly filled.
 */
#include "orb_cases.h"

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "hostemu/hostemu.h"
// The emulator keeps the natives the modules registered in its internal
// state; the tool reads that table once (see Server::Call).

namespace orbbench {
namespace {

using hostemu::Script;

const char kCoreFile[] = "ORB_amxx_i386.so";
const char kPluginFile[] = "ORB_plugin_mysql5_amxx_i386.so";

// The values index both kNativeNames and Server's natives_, so a new native must take the same
// position here and in the name list, ahead of kNatives, which serves as the count.
enum NativeId { kMakeDbTuple, kThreadQuery, kReadInt, kReadFloat, kReadString, kNextRow, kNatives };
const char *const kNativeNames[kNatives] = {"ORB_MakeDbTuple", "ORB_ThreadQuery", "ORB_ReadInt",
                                            "ORB_ReadFloat",   "ORB_ReadString",  "ORB_NextRow"};

constexpr int kQueryCells = 1024;
constexpr int kTextCells = 256;

// One emulated server with both modules and one script loaded, the
// script's plugins-loaded step done.
class Server {
 public:
  // The modules are loaded core first, then the script, and the native lookup waits until
  // PluginsLoaded has run. A failure throws; the cases construct their Server inside Guarded,
  // which turns that into an error text.
  explicit Server(const OrbOptions &o) : via_emulator_(o.emulator_calls) {
    hostemu::HostOptions ho;
    host_ = std::make_unique<hostemu::Host>(ho);
    std::string err;
    if (host_->LoadModule(o.modules_dir + "/" + kCoreFile, &err) == nullptr)
      throw std::runtime_error("loading the core: " + err);
    if (host_->LoadModule(o.modules_dir + "/" + kPluginFile, &err) == nullptr)
      throw std::runtime_error("loading the MySQL 5 plug-in: " + err);
    hostemu::ScriptLayout layout;
    layout.global_cells = 4096;
    layout.total_cells = 65536;
    script_ = &host_->LoadScript("orb_bench.amxx", layout);
    host_->PluginsLoaded();
    // Resolving the natives once lets Call index the table without a search by name, and a missing
    // native stops the set-up here instead of becoming a call through a null pointer later.
    for (int i = 0; i < kNatives; ++i) {
      natives_[i] = host_->FindNative(kNativeNames[i]);
      if (natives_[i] == nullptr)
        throw std::runtime_error(std::string("native not registered: ") + kNativeNames[i]);
    }
    // The three buffers take 1024 + 256 + 1 = 1281 of the 4096 global cells; the handler names
    // registered later also go into global memory.
    query_addr_ = script_->AllocGlobal(kQueryCells);
    text_addr_ = script_->AllocGlobal(kTextCells);
    data_addr_ = script_->AllocGlobal(1);
  }

  // Scripts are unloaded before the host detaches, and host_ itself is destroyed after this body
  // has finished, so script_ must not be used from then on.
  ~Server() {
    host_->UnloadScripts();
    host_->Detach();
  }

  Script &script() { return *script_; }
  hostemu::Host &host() { return *host_; }
  cell text_addr() const { return text_addr_; }

  // A native call as the script machine makes it: the parameter block
  // pushed on the script's stack, the function called directly. The
  // emulator's CallNative finds the native by name and marshals a vector of
  // arguments on every call, which costs more than the natives themselves
  // on the row-reading paths measured here.
  cell Call(NativeId id, std::initializer_list<cell> args) {
    if (via_emulator_) {
      std::vector<hostemu::Arg> a(args.begin(), args.end());
      return host_->CallNative(*script_, kNativeNames[id], a);
    }
    AMX *amx = script_->amx();
    const cell saved = amx->stk;
    const size_t n = args.size();
    // The stack grows downwards. With five arguments the pointer drops by six cells, 24 bytes for
    // four-byte cells, and params[0] then holds 20: the size of the arguments in bytes, not
    // counting itself.
    amx->stk -= static_cast<cell>((n + 1) * sizeof(cell));
    cell *params = script_->Cells(amx->stk, n + 1);
    params[0] = static_cast<cell>(n * sizeof(cell));
    size_t i = 1;
    for (cell v : args) params[i++] = v;
    cell r = natives_[id](amx, params);
    // Putting the old stack pointer back drops the parameter block; without it each call would
    // leave its block behind and the stack would run into the heap in long row loops.
    amx->stk = saved;
    return r;
  }

  // A public function of the script, and the global address of its name for
  // ORB_ThreadQuery.
  cell Handler(const std::string &name, hostemu::PublicFunction fn) {
    script_->AddPublic(name, std::move(fn));
    return script_->AllocString(name, true);
  }

  cell MakeTuple(const DbSettings &db, const std::string &user, const std::string &password,
                 const std::string &database, std::string *error) {
    // The five argument strings live on the script's heap just for this call. Releasing to the
    // mark taken here frees them together, so making many tuples does not use the heap up.
    const cell mark = script_->hea();
    std::string host = db.host + ":" + std::to_string(db.port);
    cell t = Call(kMakeDbTuple,
                  {script_->AllocString("mysql5"), script_->AllocString(host),
                   script_->AllocString(user), script_->AllocString(password),
                   script_->AllocString(database)});
    script_->ReleaseHeap(mark);
    // Zero and negative values both count as failure, and callers repeat the same test on the
    // returned tuple.
    if (t <= 0) *error = "ORB_MakeDbTuple failed: " + LastScriptError();
    return t;
  }

  // The script formats the text into its query buffer and submits it with
  // one cell of private data.
  bool Submit(cell tuple, cell handler, const std::string &sql, cell data, std::string *error) {
    // The longest text accepted is 1023 characters, which leaves one cell of the 1024 for the
    // terminator.
    if (sql.size() >= kQueryCells) {
      *error = "query text too long for the script's buffer";
      return false;
    }
    // The query text and the data cell use the same two global buffers for each submission, so the
    // values of the previous one are overwritten here.
    script_->WriteString(query_addr_, sql);
    script_->Write(data_addr_, data);
    // The final 1 is the size of the private data in cells. Handlers get that data back by address
    // as a[4], which is how they learn which request they are answering.
    if (Call(kThreadQuery, {tuple, handler, query_addr_, data_addr_, 1}) != 1) {
      *error = "ORB_ThreadQuery refused: " + LastScriptError();
      return false;
    }
    return true;
  }

  bool Run(const std::function<bool()> &done, double timeout_seconds, double fps) {
    return host_->RunUntil(done, timeout_seconds, fps);
  }

  // Nothing went wrong that the modules or the script were told about.
  bool Healthy(std::string *error) {
    // Both lists are read whole and not cleared in this class, so an error raised during set-up or
    // warm-up also fails the case at its end.
    std::vector<std::string> f = host_->Failures();
    if (!f.empty()) {
      *error = "module misbehaviour (" + std::to_string(f.size()) + "): " + f.front();
      return false;
    }
    if (!script_->Errors().empty()) {
      *error = "native errors (" + std::to_string(script_->Errors().size()) +
               "): " + script_->Errors().front().text;
      return false;
    }
    return true;
  }

 private:
  // Gives the latest entry in the script's error list, which can be older than the call that just
  // failed if that call reported nothing.
  std::string LastScriptError() {
    return script_->Errors().empty() ? std::string("(no error reported)")
                                     : script_->Errors().back().text;
  }

  bool via_emulator_;
  std::unique_ptr<hostemu::Host> host_;
  // Not owned: it points at the script that host_ loaded.
  Script *script_ = nullptr;
  AMX_NATIVE natives_[kNatives] = {};
  // Addresses in the script's memory, to be passed to natives or to Script's read and write
  // methods, not C++ pointers.
  cell query_addr_ = 0, text_addr_ = 0, data_addr_ = 0;
};

// What handlers saw, checked after the run.
struct Outcome {
  int handled = 0;
  int failed = 0;
  int wrong = 0;  // rows that did not belong to their query
  std::string first_error;
  Clock::time_point last;  // when the last handler finished reading
  double checksum = 0;

  // Handler arguments: success, query, error text, error code, data, size,
  // queue time.
  bool Accept(Script &s, const std::vector<cell> &a) {
    // Counted before the tests so that failed requests count too. The loops that wait on handled
    // then end promptly and Check reports the real error, not a timeout.
    ++handled;
    // This test comes first because the code below, and the handlers after a true result, index
    // the vector up to a[6].
    if (a.size() != 7) {
      ++failed;
      if (first_error.empty()) first_error = "handler called with " + std::to_string(a.size()) + " arguments";
      return false;
    }
    if (a[0] != 1) {
      ++failed;
      if (first_error.empty())
        first_error = "request failed: " + s.ReadString(a[2]) + " (code " + std::to_string(a[3]) + ")";
      return false;
    }
    return true;
  }

  // Request failures are reported first, then wrong rows, then the count. The waits end at handled
  // >= n, while this test needs equality, so a handler that ran once too often fails the case as
  // well.
  bool Check(int expected, std::string *error) const {
    if (!first_error.empty() || failed != 0) {
      *error = std::to_string(failed) + " of " + std::to_string(handled) +
               " requests failed; first: " + first_error;
      return false;
    }
    if (wrong != 0) {
      *error = std::to_string(wrong) + " rows did not match their query";
      return false;
    }
    if (handled != expected) {
      *error = std::to_string(handled) + " of " + std::to_string(expected) + " handlers ran";
      return false;
    }
    return true;
  }
};

// Submits one query on each tuple and runs frames until every answer was
// handled, so that timed parts start with running workers and open
// connections.
bool WarmUp(Server &srv, const Fixture &f, const std::vector<cell> &tuples, double fps,
            std::string *error) {
  // The handler refers to these two locals, so on success no warm-up answer may still be due when
  // the function returns; the wait below for one answer per tuple ensures that.
  int warm = 0;
  std::string warm_error;
  cell h = srv.Handler("OnWarmUp", [&](Script &s, const std::vector<cell> &a) -> cell {
    ++warm;
    if (a.size() != 7) {
      warm_error = "handler called with " + std::to_string(a.size()) + " arguments";
    } else if (a[0] != 1) {
      warm_error = s.ReadString(a[2]);
    }
    return 0;
  });
  for (cell t : tuples) {
    if (!srv.Submit(t, h, SmallQuery(f, 0), 0, error)) return false;
  }
  if (!srv.Run([&] { return warm == static_cast<int>(tuples.size()); }, 60, fps)) {
    *error = "warm-up queries were not answered within 60 s";
    return false;
  }
  if (!warm_error.empty()) {
    *error = "warm-up query failed: " + warm_error;
    return false;
  }
  return true;
}

// Reads the current row of a small-table answer: id, k, name, score.
void ReadSmallRows(Server &srv, Script &s, const std::vector<cell> &a, int rows, Outcome *o) {
  const cell q = a[1];
  // a[4] is the address of the data cell, which holds the index the query was submitted with.
  // SmallId turns that index into the id that the rows of this answer must carry.
  const int expected = SmallId(s.Read(a[4]), rows);
  // The handler starts out on the first row, so reading comes before the first ORB_NextRow, and a
  // result of 0 means there is another row to read.
  do {
    if (srv.Call(kReadInt, {q, 0}) != expected) ++o->wrong;
    o->checksum += srv.Call(kReadInt, {q, 1});
    srv.Call(kReadString, {q, 2, srv.text_addr(), kTextCells - 1});
    // The native returns the float's bits in a cell; adding the cell without conversion would sum
    // them as an integer.
    o->checksum += hostemu::CellToFloat(srv.Call(kReadFloat, {q, 3}));
  } while (srv.Call(kNextRow, {q}) == 0);
}

// Runs a case body and turns exceptions into a false result with a text. The body's locals, the
// Server among them, are already destroyed when error is set. Types other than the two caught here
// pass through.
template <typename Body>
bool Guarded(std::string *error, Body body) {
  try {
    return body();
  } catch (const std::exception &e) {
    *error = e.what();
  } catch (const char *text) {
    *error = std::string("internal error: ") + text;
  }
  return false;
}

}  // namespace

// Submits the whole batch without running a frame in between, then runs frames until the answers
// are handled. This separates the cost of submitting, the time until the last answer and the time
// until the last row was read.
bool OrbSmallSelects(const DbSettings &db, const Fixture &f, const Plan &plan,
                     const OrbOptions &o, OrbReading *out, std::string *error) {
  return Guarded(error, [&] {
    // The outcome and the time points are declared before the Server, so they are destroyed after
    // it and outlive the handler that refers to them.
    Outcome st;
    const int n = plan.small_queries;
    // When each request was submitted; with its queue time (creation to
    // answer) this gives the moment the worker answered it.
    std::vector<Clock::time_point> submitted(static_cast<size_t>(n));
    Clock::time_point last_answer;
    Server srv(o);
    cell h = srv.Handler("OnSmallSelect", [&](Script &s, const std::vector<cell> &a) -> cell {
      if (st.Accept(s, a)) {
        const cell i = s.Read(a[4]);
        // The index comes back through script memory, so it is checked before it selects an
        // element of submitted.
        if (i >= 0 && i < n) {
          // A request submitted at 2.0 s with a queue time of 0.5 s was answered at 2.5 s. The
          // latest such moment is kept, whatever order the handlers run in.
          auto answered = submitted[static_cast<size_t>(i)] +
                          std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(hostemu::CellToFloat(a[6])));
          if (answered > last_answer) last_answer = answered;
        }
        ReadSmallRows(srv, s, a, f.small_rows, &st);
      }
      // Taken after the rows were read, and for failed requests too, so the total includes the
      // reading done in the last handler.
      st.last = Clock::now();
      return 0;
    });
    cell tuple = srv.MakeTuple(db, f.users.at(0), f.password, f.database, error);
    if (tuple <= 0 || !WarmUp(srv, f, {tuple}, plan.fps, error)) return false;

    const double cpu0 = ProcessCpuSeconds();
    auto t0 = Clock::now();
    // Gives the comparison in the handler a starting point, so worker_seconds is zero rather than
    // meaningless if no answer was accepted.
    last_answer = t0;
    for (int i = 0; i < n; ++i) {
      // Stamped before Submit because the queue time added to it later starts when the request is
      // created, inside that call.
      submitted[static_cast<size_t>(i)] = Clock::now();
      if (!srv.Submit(tuple, h, SmallQuery(f, i), i, error)) return false;
    }
    out->submit_seconds = Seconds(t0, Clock::now());
    // The limit grows with the batch: 1000 queries get 60 + 10 = 70 seconds.
    if (!srv.Run([&] { return st.handled >= n; }, 60.0 + n / 100.0, plan.fps)) {
      *error = "timed out with " + std::to_string(st.handled) + " of " + std::to_string(n) +
               " handled";
      return false;
    }
    // Ends at the last handler's own time stamp, so what remained of the final frame after it is
    // left out. The CPU figure below does include it, and covers the whole process.
    out->seconds = Seconds(t0, st.last);
    out->worker_seconds = Seconds(t0, last_answer);
    out->cpu_seconds = ProcessCpuSeconds() - cpu0;
    return st.Check(n, error) && srv.Healthy(error);
  });
}

// Spreads sleeping queries over several tuples, so the total time shows how far they run side by
// side.
bool OrbParallel(const DbSettings &db, const Fixture &f, const Plan &plan, int tuples,
                 const OrbOptions &o, OrbReading *out, std::string *error) {
  return Guarded(error, [&] {
    Outcome st;
    Server srv(o);
    cell h = srv.Handler("OnSleep", [&](Script &s, const std::vector<cell> &a) -> cell {
      // The value is read for accepted answers alone, and anything but 0 in the first column
      // counts as a wrong row.
      if (st.Accept(s, a) && srv.Call(kReadInt, {a[1], 0}) != 0) ++st.wrong;
      st.last = Clock::now();
      return 0;
    });
    std::vector<cell> ts;
    for (int j = 0; j < tuples; ++j) {
      // Users are reused in turn when there are more tuples than users: three tuples with two
      // users get users 0, 1 and 0.
      const std::string &user = f.users.at(static_cast<size_t>(j) % f.users.size());
      cell t = srv.MakeTuple(db, user, f.password, f.database, error);
      if (t <= 0) return false;
      ts.push_back(t);
    }
    if (!WarmUp(srv, f, ts, plan.fps, error)) return false;

    const int n = plan.sleep_queries;
    const std::string sql = SleepQuery(plan);
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      // Queries go round the tuples in turn; with two tuples, queries 0 to 3 use tuples 0, 1, 0
      // and 1.
      if (!srv.Submit(ts[static_cast<size_t>(i) % ts.size()], h, sql, i, error)) return false;
    }
    // Allows four times the sleep of a fully serial run plus a minute, so a lack of parallelism
    // shows up as a long time and not as a timeout. 100 queries of 0.05 s get 60 + 20 = 80
    // seconds.
    double timeout = 60.0 + 4.0 * n * plan.sleep_seconds;
    if (!srv.Run([&] { return st.handled >= n; }, timeout, plan.fps)) {
      *error = "timed out with " + std::to_string(st.handled) + " of " + std::to_string(n) +
               " handled";
      return false;
    }
    out->seconds = Seconds(t0, st.last);
    return st.Check(n, error) && srv.Healthy(error);
  });
}

// Times one large answer and the memory it takes. With read_values false the handler just steps
// through the rows, which separates the cost of walking from that of reading the columns.
bool OrbBigSelect(const DbSettings &db, const Fixture &f, const Plan &plan, bool read_values,
                  const OrbOptions &o, OrbReading *out, std::string *error) {
  return Guarded(error, [&] {
    Outcome st;
    long rows = 0;
    double queue_time = 0;
    Clock::time_point entered, walked;
    Server srv(o);
    cell h = srv.Handler("OnBigSelect", [&](Script &s, const std::vector<cell> &a) -> cell {
      entered = Clock::now();
      if (st.Accept(s, a)) {
        queue_time = hostemu::CellToFloat(a[6]);
        const cell q = a[1];
        const cell text = srv.text_addr();
        do {
          ++rows;
          // In a do-while loop, continue jumps to the condition, so ORB_NextRow is still called
          // and the walk goes on.
          if (!read_values) continue;
          st.checksum += srv.Call(kReadInt, {q, 0});
          st.checksum += srv.Call(kReadInt, {q, 1});
          st.checksum += srv.Call(kReadInt, {q, 2});
          st.checksum += srv.Call(kReadInt, {q, 3});
          srv.Call(kReadString, {q, 4, text, kTextCells - 1});
          srv.Call(kReadString, {q, 5, text, kTextCells - 1});
          st.checksum += hostemu::CellToFloat(srv.Call(kReadFloat, {q, 6}));
          st.checksum += hostemu::CellToFloat(srv.Call(kReadFloat, {q, 7}));
        } while (srv.Call(kNextRow, {q}) == 0);
      }
      walked = Clock::now();
      return 0;
    });
    cell tuple = srv.MakeTuple(db, f.users.at(0), f.password, f.database, error);
    if (tuple <= 0 || !WarmUp(srv, f, {tuple}, plan.fps, error)) return false;

    // Done after the warm-up so that memory used while connecting does not count towards the peak;
    // the base is then read before the query is submitted.
    ResetPeakRss();
    out->base_kib = ProcStatusKiB("VmRSS");
    auto t0 = Clock::now();
    if (!srv.Submit(tuple, h, BigQuery(f), 0, error)) return false;
    if (!srv.Run([&] { return st.handled >= 1; }, 120, plan.fps)) {
      *error = "the big SELECT was not handled within 120 s";
      return false;
    }
    // One more frame: the snapshot is gone once the pump that ran the
    // handler has returned, so the peak below covers its whole life.
    srv.host().RunFrame();
    out->peak_kib = ProcStatusKiB("VmHWM");
    if (!st.Check(1, error) || !srv.Healthy(error)) return false;
    if (rows != f.big_rows) {
      *error = "the handler walked " + std::to_string(rows) + " rows, not " +
               std::to_string(f.big_rows);
      return false;
    }
    out->worker_seconds = queue_time;
    out->walk_seconds = Seconds(entered, walked);
    // What is left of the time from submission to handler entry once the queue time is taken off.
    // If entry came after 1.30 s and the queue time was 1.25 s, the wait was 0.05 s; a walk of
    // 0.20 s then makes seconds 1.45, without that wait.
    out->pump_wait_seconds = Seconds(t0, entered) - queue_time;
    out->seconds = out->worker_seconds + out->walk_seconds;
    return true;
  });
}

// Sends one request at a time and waits for its handler before the next, so the latencies do not
// include queueing behind other requests. The same seed gives the same sequence of gaps.
bool OrbLatency(const DbSettings &db, const Fixture &f, const Plan &plan, uint32_t seed,
                const OrbOptions &o, OrbReading *out, std::string *error) {
  return Guarded(error, [&] {
    Outcome st;
    Clock::time_point submitted, entered;
    Server srv(o);
    cell h = srv.Handler("OnLatency", [&](Script &s, const std::vector<cell> &a) -> cell {
      entered = Clock::now();
      if (st.Accept(s, a)) ReadSmallRows(srv, s, a, f.small_rows, &st);
      return 0;
    });
    cell tuple = srv.MakeTuple(db, f.users.at(0), f.password, f.database, error);
    if (tuple <= 0 || !WarmUp(srv, f, {tuple}, plan.fps, error)) return false;

    // A pseudo-random sequence of idle gaps spreads the submissions evenly
    // over the pump interval (and over the worker's pause), as scripts
    // submitting at arbitrary moments do.
    const int n = plan.latency_requests;
    out->latencies.clear();
    for (int i = 0; i < n; ++i) {
      // A linear congruential step that relies on uint32_t wrapping modulo 2^32.
      seed = seed * 1664525u + 1013904223u;
      // The upper 24 bits divided by 2^24 give a fraction from 0 up to but not including 1, so the
      // gap stays below 0.1 s. A seed of 0x80000000 gives 0.5 and a gap of 0.05 s.
      double gap = 0.1 * ((seed >> 8) / 16777216.0);
      srv.host().RunFor(gap, plan.fps);
      submitted = Clock::now();
      if (!srv.Submit(tuple, h, SmallQuery(f, i), i, error)) return false;
      // handled adds up over the whole case, so request i is finished when it reaches i + 1.
      if (!srv.Run([&] { return st.handled >= i + 1; }, 30, plan.fps)) {
        *error = "request " + std::to_string(i) + " was not handled within 30 s";
        return false;
      }
      // Runs from just before Submit to handler entry, which leaves out reading the rows. One pair
      // of time points is enough because a single request is under way at a time.
      out->latencies.push_back(Seconds(submitted, entered));
    }
    return st.Check(n, error) && srv.Healthy(error);
  });
}

}  // namespace orbbench
