// Server-thread cost of the natives, through the emulator with the core
// module and the "test" driver plug-in loaded as a server loads them:
// - BM_ThreadQuery: one ORB_ThreadQuery call (tuple lookup, handler
//   registration, query text read, data copy, request built and queued);
// - BM_Read*: one result-reading native inside a handler;
// - BM_Host*: the emulator's own share: the same calls into a native that
//   does nothing (argument marshalling and dispatch), and the handler
//   registration alone (the host's RegisterSPForwardByName).
// At the end the core's own share is printed: a native's time less the
// matching BM_Host* figures.
// Run by hand: build*/bench/natives/natives_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostemu/hostemu.h"
#include "test_driver.h"

namespace {

using hostemu::Arg;

// --- A module with one native that does nothing ----------------------------

cell NopNative(AMX *, cell *) { return 0; }
const AMX_NATIVE_INFO g_NopNatives[] = {{"bench_nop", NopNative}, {nullptr, nullptr}};

int NopQuery(int *version, amxx_module_info_s *info) {
  if (version == nullptr || info == nullptr) return AMXX_PARAM;
  if (*version != AMXX_INTERFACE_VERSION) {
    *version = AMXX_INTERFACE_VERSION;
    return AMXX_IFVERS;
  }
  info->name = "bench nop";
  info->author = "bench";
  info->version = "1";
  info->reload = 0;
  info->logtag = "NOP";
  info->library = "nop";
  info->libclass = "";
  return AMXX_OK;
}

int NopAttach(PFN_REQ_FNPTR request) {
  auto add = reinterpret_cast<PFN_ADD_NATIVES>(request("AddNatives"));
  if (add == nullptr) return AMXX_FUNC_NOT_PRESENT;
  add(g_NopNatives);
  return AMXX_OK;
}

int NopDetach() { return 0; }

// --- The server ----------------------------------------------------------------

class Server {
 public:
  Server() {
    std::string error;
    m_Host = std::make_unique<hostemu::Host>();
    if (m_Host->LoadModule(std::string(ORB_MODULES_DIR) + "/ORB_amxx_i386.so", &error) == nullptr ||
        m_Host->LoadModule(std::string(ORB_MODULES_DIR) + "/orb_testdriver_amxx_i386.so", &error) ==
            nullptr) {
      std::fprintf(stderr, "cannot load the modules: %s\n", error.c_str());
      std::abort();
    }
    hostemu::ModuleEntryPoints nop;
    nop.AMXX_Query = NopQuery;
    nop.AMXX_Attach = NopAttach;
    nop.AMXX_Detach = NopDetach;
    if (m_Host->LoadModule(nop, "nop", &error) == nullptr) {
      std::fprintf(stderr, "cannot load the nop module: %s\n", error.c_str());
      std::abort();
    }
    hostemu::ScriptLayout layout;
    layout.global_cells = 1u << 16;
    layout.total_cells = 1u << 18;
    m_Script = &m_Host->LoadScript("bench", layout);
    m_Host->PluginsLoaded();
    m_Script->AddPublic("OnQuery", [this](hostemu::Script &, const std::vector<cell> &args) -> cell {
      ++m_iHandled;
      if (m_InHandler) m_InHandler(args[1]);
      return 0;
    });
    m_Tuple = Call("ORB_MakeDbTuple", {"test", "localhost", "user", "pass", "bench"});
    m_Handler = m_Script->AllocString("OnQuery", true);
    m_Sql = m_Script->AllocString("exec:1", true);
    m_Data = m_Script->AllocArray({1, 2, 3}, true);
  }
  ~Server() {
    m_Host->UnloadScripts();
    m_Host->Detach();
  }

  cell Call(const std::string &native, const std::vector<Arg> &args) {
    return m_Host->CallNative(*m_Script, native, args);
  }
  // Frames until every queued request was handled.
  void Drain() {
    m_Host->RunUntil([this] { return m_iHandled == m_iQueued; }, 120.0, 10000.0);
  }
  // Runs body inside the handler of a query of sql.
  void InHandler(const std::string &sql, std::function<void(cell)> body) {
    m_InHandler = std::move(body);
    ++m_iQueued;
    Call("ORB_ThreadQuery", {m_Tuple, "OnQuery", sql});
    Drain();
    m_InHandler = nullptr;
  }

  std::unique_ptr<hostemu::Host> m_Host;
  hostemu::Script *m_Script = nullptr;
  std::function<void(cell)> m_InHandler;
  long m_iQueued = 0, m_iHandled = 0;
  cell m_Tuple = 0, m_Handler = 0, m_Sql = 0, m_Data = 0;
};

Server &TheServer() {
  static Server server;
  return server;
}

// Answered requests pile up while the timed loop runs; drain them in
// untimed batches of about what a server answers between two pumps, so
// that the handle table and the queues stay as small as they would be. Each drain waits for the pump's
// 0.1 s period, hence a fixed iteration count.
constexpr long kBatch = 250;

// ORB_ThreadQuery with its strings and array already in the script's
// memory (addresses), as a compiled script passes constants.
void BM_ThreadQuery(benchmark::State &state) {
  Server &s = TheServer();
  const std::vector<Arg> args = {s.m_Tuple, s.m_Handler, s.m_Sql, s.m_Data, 3};
  long inBatch = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.Call("ORB_ThreadQuery", args));
    ++s.m_iQueued;
    if (++inBatch == kBatch) {
      state.PauseTiming();
      s.Drain();
      inBatch = 0;
      state.ResumeTiming();
    }
  }
  s.Drain();  // the timer stops with the loop
}
BENCHMARK(BM_ThreadQuery)->Iterations(50000);

// The same call shape into the nop native: the emulator's dispatch and
// parameter block.
void BM_HostCallNative5(benchmark::State &state) {
  Server &s = TheServer();
  const std::vector<Arg> args = {s.m_Tuple, s.m_Handler, s.m_Sql, s.m_Data, 3};
  for (auto _ : state) benchmark::DoNotOptimize(s.Call("bench_nop", args));
}
BENCHMARK(BM_HostCallNative5);

// The handler registration alone, by the host (ORB_ThreadQuery does one per
// call); the registrations are released in untimed batches.
void BM_HostRegisterForward(benchmark::State &state) {
  Server &s = TheServer();
  auto reg = reinterpret_cast<PFN_REGISTER_SPFORWARD_BYNAME>(
      hostemu::Host::RequestFunction("RegisterSPForwardByName"));
  auto unreg =
      reinterpret_cast<PFN_UNREGISTER_SPFORWARD>(hostemu::Host::RequestFunction("UnregisterSPForward"));
  std::vector<int> ids;
  ids.reserve(kBatch);
  for (auto _ : state) {
    ids.push_back(reg(s.m_Script->amx(), "OnQuery", FP_CELL, FP_CELL, FP_STRING, FP_CELL, FP_ARRAY,
                      FP_CELL, FP_CELL, FP_DONE));
    if (ids.size() == static_cast<size_t>(kBatch)) {
      state.PauseTiming();
      for (int id : ids) unreg(id);
      ids.clear();
      state.ResumeTiming();
    }
  }
  for (int id : ids) unreg(id);
}
BENCHMARK(BM_HostRegisterForward);

// Reading natives, inside the handler of a three-row snapshot.
void ReadBench(benchmark::State &state, const char *native, std::vector<Arg> rest) {
  Server &s = TheServer();
  s.InHandler("rows:id,name|1,alice|2,bob|3,carol", [&](cell query) {
    std::vector<Arg> args = {query};
    args.insert(args.end(), rest.begin(), rest.end());
    for (auto _ : state) benchmark::DoNotOptimize(s.Call(native, args));
  });
}

void BM_ReadGetRowsCount(benchmark::State &state) { ReadBench(state, "ORB_GetRowsCount", {}); }
BENCHMARK(BM_ReadGetRowsCount);

void BM_ReadInt(benchmark::State &state) { ReadBench(state, "ORB_ReadInt", {0}); }
BENCHMARK(BM_ReadInt);

void BM_ReadString(benchmark::State &state) {
  ReadBench(state, "ORB_ReadString", {1, TheServer().m_Script->AllocArray(std::vector<cell>(32, 0), true), 31});
}
BENCHMARK(BM_ReadString);

void BM_HostCallNative1(benchmark::State &state) {
  Server &s = TheServer();
  const std::vector<Arg> args = {1};
  for (auto _ : state) benchmark::DoNotOptimize(s.Call("bench_nop", args));
}
BENCHMARK(BM_HostCallNative1);

void BM_HostCallNative2(benchmark::State &state) {
  Server &s = TheServer();
  const std::vector<Arg> args = {1, 0};
  for (auto _ : state) benchmark::DoNotOptimize(s.Call("bench_nop", args));
}
BENCHMARK(BM_HostCallNative2);

void BM_HostCallNative4(benchmark::State &state) {
  Server &s = TheServer();
  const std::vector<Arg> args = {1, 1, s.m_Data, 31};
  for (auto _ : state) benchmark::DoNotOptimize(s.Call("bench_nop", args));
}
BENCHMARK(BM_HostCallNative4);

// Keeps each benchmark's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        m_Ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // Names may carry suffixes such as "/iterations:N".
    auto ns = [this](const std::string &name) {
      for (const auto &entry : m_Ns) {
        if (entry.first == name || entry.first.rfind(name + "/", 0) == 0) return entry.second;
      }
      return 0.0;
    };
    std::printf("\nCore's own share (wall time of the native less the emulator's call and registration):\n");
    const double tq = ns("BM_ThreadQuery") - ns("BM_HostCallNative5") - ns("BM_HostRegisterForward");
    std::printf("  ORB_ThreadQuery   %8.1f ns  (whole call %.1f ns; target under 5000 ns)\n", tq,
                ns("BM_ThreadQuery"));
    std::printf("  ORB_GetRowsCount  %8.1f ns\n", ns("BM_ReadGetRowsCount") - ns("BM_HostCallNative1"));
    std::printf("  ORB_ReadInt       %8.1f ns\n", ns("BM_ReadInt") - ns("BM_HostCallNative2"));
    std::printf("  ORB_ReadString    %8.1f ns\n", ns("BM_ReadString") - ns("BM_HostCallNative4"));
  }

 private:
  std::map<std::string, double> m_Ns;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TheServer();
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
