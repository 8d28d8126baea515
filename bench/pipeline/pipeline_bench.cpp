// Server-thread costs of the query pipeline, with the linked test driver
// answering at once on its own worker thread:
// - BM_SubmitRequest: building a request and AddToRequestQueue;
// - BM_HandleAnsweredRequest: the pump taking an answered request, the call
//   of an empty handler, the destruction of snapshot and request;
// - BM_EndToEnd100k: 100,000 requests submitted at once through one worker,
//   frames pumped as fast as the server loop can call StartFrame.
// Run by hand: build*/bench/pipeline/pipeline_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/host/frame_pump.h"
#include "core/host/host_functions.h"
#include "core/host/module_state.h"
#include "core/pipeline/host_queue.h"
#include "query_request.h"
#include "test_driver.h"

namespace {

long g_HandlerCalls = 0;  // server thread only

cell EmptyHandler(int, ...) {
  ++g_HandlerCalls;
  return 0;
}
cell PrepareCellArray(cell *, unsigned int) { return 0; }
cell RealToCell(REAL value) {
  cell bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}
void UnregisterSPForward(int) {}

char g_DumpName[] = "orb_dumpqueries";
char g_DumpValue[] = "0";
cvar_t g_DumpVariable = {g_DumpName, g_DumpValue, FCVAR_EXTDLL, 0.0f, nullptr};
meta_globals_t g_MetaGlobals;

struct Pipeline {
  Pipeline() {
    g_amxx.ExecuteForward = EmptyHandler;
    g_amxx.PrepareCellArray = PrepareCellArray;
    g_amxx.RealToCell = RealToCell;
    g_amxx.UnregisterSPForward = UnregisterSPForward;
    pcv_orb_dumpqueries = &g_DumpVariable;
    gpMetaGlobals = &g_MetaGlobals;
    control = TestDriverControl::Linked();
    tuple = SharedTestDriver().CreateTuple("bench", "user", "db", "password", nullptr);
  }
  ~Pipeline() { OnPluginsUnloaded(); }

  void Submit(int count, const char *sql) {
    for (int i = 0; i < count; ++i) {
      CQueryRequestEx *request = new CQueryRequestEx(tuple, sql, &g_HostQueriesProcessor);
      request->SetAMXXHandler(1);
      g_HostQueriesProcessor.AddToRequestQueue(request);
    }
  }
  void WaitForAnswers(long total) {
    while (control.counter("answers") < total) std::this_thread::yield();
  }

  TestDriverControl control;
  CBaseDBTuple *tuple;
};

Pipeline &SharedPipeline() {
  static Pipeline *pipeline = new Pipeline();
  return *pipeline;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

const int kBatch = 1000;

void BM_SubmitRequest(benchmark::State &state) {
  Pipeline &p = SharedPipeline();
  for (auto _ : state) {
    const long answered = p.control.counter("answers");
    const auto start = std::chrono::steady_clock::now();
    p.Submit(kBatch, "exec:1");
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    p.WaitForAnswers(answered + kBatch);
    ProcessCompletedRequests();
  }
  state.counters["per_request"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SubmitRequest)->UseManualTime();

void BM_HandleAnsweredRequest(benchmark::State &state) {
  Pipeline &p = SharedPipeline();
  const char *sql = state.range(0) == 0 ? "exec:1" : "rows:id,name,score|1,alice,10|2,bob,NULL|3,carol,7";
  for (auto _ : state) {
    const long answered = p.control.counter("answers");
    p.Submit(kBatch, sql);
    p.WaitForAnswers(answered + kBatch);
    const long before = g_HandlerCalls;
    const auto start = std::chrono::steady_clock::now();
    ProcessCompletedRequests();
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
    if (g_HandlerCalls - before != kBatch) state.SkipWithError("not every request was handled");
  }
  state.counters["per_request"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HandleAnsweredRequest)->Arg(0)->Arg(1)->ArgName("rows")->UseManualTime();

// range(0) == 0: real frames (StartFrame, at most one pump per 0.1 s);
// 1: a pump on every frame, to show what the interval costs.
void BM_EndToEnd100k(benchmark::State &state) {
  Pipeline &p = SharedPipeline();
  const long total = 100000;
  long frames = 0;
  for (auto _ : state) {
    const long target = g_HandlerCalls + total;
    const auto start = std::chrono::steady_clock::now();
    p.Submit(static_cast<int>(total), "exec:1");
    while (g_HandlerCalls < target) {
      if (state.range(0) == 0) {
        StartFrame();
      } else {
        ProcessCompletedRequests();
      }
      ++frames;
    }
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - start));
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EndToEnd100k)->Arg(0)->Arg(1)->ArgName("pump_every_frame")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
