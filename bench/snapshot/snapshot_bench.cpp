// Copy of a large driver result into a memory snapshot, against a
// straightforward copy that allocates every value on its own (a vector of
// rows of std::optional<std::string>), both walking the same driver objects
// through the driver interface. After the runs it prints rows per second of
// both, their ratio, the heap blocks the snapshot obtained and its heap bytes
// per byte of value data, each against its target.
//
// Heap calls are counted by replacing the global operator new/delete of this
// binary; the snapshot obtains its blocks through them too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/snapshot/memory_query.h"
#include "driver_interface.h"

// ---------------------------------------------------------------------------
// Heap counting

namespace {
bool g_bCounting = false;  // the benchmarks run on one thread
size_t g_iBlocks = 0;
size_t g_iBytes = 0;

void *CountedAlloc(std::size_t size) noexcept {
  if (g_bCounting) {
    ++g_iBlocks;
    g_iBytes += size;
  }
  return std::malloc(size != 0 ? size : 1);
}

struct HeapCount {
  size_t blocks;
  size_t bytes;
};

void StartCounting() {
  g_iBlocks = 0;
  g_iBytes = 0;
  g_bCounting = true;
}
HeapCount StopCounting() {
  g_bCounting = false;
  return {g_iBlocks, g_iBytes};
}
}  // namespace

// The deletes stay out of line: inlined into a delete expression, their
// free() would look to the compiler like a mismatched release.
void *operator new(std::size_t size) {
  void *p = CountedAlloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new[](std::size_t size) {
  void *p = CountedAlloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return CountedAlloc(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return CountedAlloc(size);
}
__attribute__((noinline)) void operator delete(void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void *p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

// ---------------------------------------------------------------------------
// A driver result held the way a client library holds a stored result: all
// values in one buffer, each followed by a zero byte, and per row an array
// of pointers and lengths.

namespace {

const unsigned int kRows = 100000;
const unsigned int kColumns = 8;

struct Data {
  std::vector<char> bytes;
  std::vector<const char *> values;  // kRows * kColumns, null for SQL NULL
  std::vector<unsigned int> lengths;
  std::vector<std::string> names;
  size_t valueBytes = 0;
};

const Data &TheData() {
  static const Data data = [] {
    Data d;
    std::mt19937 rnd(2024);
    std::vector<size_t> offsets;
    std::vector<bool> nulls;
    for (unsigned int i = 0; i < kRows * kColumns; ++i) {
      const bool null = rnd() % 10 == 0;
      const unsigned int length = null ? 0 : 1 + rnd() % 64;
      nulls.push_back(null);
      offsets.push_back(d.bytes.size());
      d.lengths.push_back(length);
      for (unsigned int b = 0; b < length; ++b) d.bytes.push_back(static_cast<char>('a' + rnd() % 26));
      if (!null) d.bytes.push_back('\0');
      d.valueBytes += length;
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
      d.values.push_back(nulls[i] ? nullptr : d.bytes.data() + offsets[i]);
    }
    for (unsigned int c = 0; c < kColumns; ++c) d.names.push_back("column_" + std::to_string(c));
    return d;
  }();
  return data;
}

class BenchQuery;

class BenchRow : public CBaseQueryRow {
 public:
  explicit BenchRow(const Data *data) : m_pData(data) {}
  void At(unsigned int row) { m_iBase = static_cast<size_t>(row) * kColumns; }

  unsigned int GetColumnsCount() override { return kColumns; }
  bool GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) override {
    if (column >= kColumns) return false;
    length = m_pData->lengths[m_iBase + column];
    data = const_cast<char *>(m_pData->values[m_iBase + column]);
    return true;
  }
  bool GetColumnNameById(unsigned int column, const char *&name) override {
    if (column >= kColumns) return false;
    name = m_pData->names[column].c_str();
    return true;
  }
  bool GetRawData(unsigned int, void *, unsigned int *) override { return false; }
  bool GetColumnIdByName(const char *, unsigned int &) override { return false; }
  bool ReadString(unsigned int, const char *&) override { return false; }
  bool ReadFloat(unsigned int, float &) override { return false; }
  bool ReadDouble(unsigned int, double &) override { return false; }
  bool ReadUnsignedInt(unsigned int, uint32_t &) override { return false; }
  bool ReadSignedInt(unsigned int, int32_t &) override { return false; }
  bool IsNull(unsigned int, bool &) override { return false; }

 private:
  const Data *m_pData;
  size_t m_iBase = 0;
};

class BenchResultSet : public CBaseResultSet {
 public:
  BenchResultSet(CBaseDBQuery *query, const Data *data)
      : CBaseResultSet(query), m_pQuery(query), m_Row(data) {}
  void Rewind() {
    m_iRow = 0;
    m_Row.At(0);
  }

  const char *GetHandleType() override { return "BenchResultSet"; }
  int NextRow() override {
    if (m_iRow + 1 >= kRows) return -1;
    m_Row.At(++m_iRow);
    return 0;
  }
  bool HaveMoreRows() override { return m_iRow + 1 < kRows; }
  uint32_t GetRowCount() override { return kRows; }
  uint32_t GetAffectedRowsCount() override { return 0; }
  uint32_t GetLastInsertId() override { return 0; }
  bool SetRowReadPos(unsigned int index) override {
    if (index >= kRows) return false;
    m_Row.At(m_iRow = index);
    return true;
  }
  CBaseQueryRow *GetCurrentRow() override { return &m_Row; }
  CBaseDBConnection *GetBaseConnection() override { return nullptr; }
  CBaseDBQuery *GetBaseQuery() override { return m_pQuery; }

 private:
  CBaseDBQuery *m_pQuery;
  unsigned int m_iRow = 0;
  BenchRow m_Row;
};

class BenchQuery : public CBaseDBQuery {
 public:
  explicit BenchQuery(const Data *data)
      : CBaseDBQuery(nullptr), m_pResult(new BenchResultSet(this, data)) {}
  void Rewind() { m_pResult->Rewind(); }

  const char *GetHandleType() override { return "BenchQuery"; }
  bool HaveMoreResults() override { return false; }
  int NextResult() override { return -1; }
  CBaseDBConnection *GetBaseConnection() override { return nullptr; }
  CBaseResultSet *GetCurrentResult() override { return m_pResult; }
  const char *GetQueryString() override { return "SELECT * FROM bench"; }

 private:
  BenchResultSet *m_pResult;  // child handle, deleted with the query
};

// The straightforward copy: the same walk, every value on its own.
typedef std::vector<std::vector<std::optional<std::string>>> PlainCopy;

void CopyPlainly(CBaseDBQuery *query, PlainCopy &out) {
  for (;;) {
    CBaseResultSet *rs = query->GetCurrentResult();
    if (rs == nullptr) return;
    for (CBaseQueryRow *row = rs->GetCurrentRow(); row != nullptr;) {
      const unsigned int columns = row->GetColumnsCount();
      std::vector<std::optional<std::string>> values;
      values.reserve(columns);
      for (unsigned int c = 0; c < columns; ++c) {
        unsigned int length = 0;
        void *data = nullptr;
        row->GetRawDataPtr(c, length, data);
        if (data == nullptr) {
          values.emplace_back();
        } else {
          values.emplace_back(std::in_place, static_cast<const char *>(data), length);
        }
      }
      out.push_back(std::move(values));
      if (rs->NextRow() != 0) break;
      row = rs->GetCurrentRow();
    }
    if (query->NextResult() != 0) return;
  }
}

std::map<std::string, double> g_Figures;

void BM_SnapshotCopy(benchmark::State &state) {
  BenchQuery source(&TheData());
  HeapCount heap{0, 0};
  for (auto _ : state) {
    source.Rewind();
    StartCounting();
    CMemoryQuery *snapshot = new CMemoryQuery();
    const bool ok = snapshot->CopyFrom(&source);
    heap = StopCounting();
    benchmark::DoNotOptimize(ok);
    state.PauseTiming();
    if (!ok || snapshot->GetCurrentResult()->GetRowCount() != kRows) {
      state.SkipWithError("snapshot copy failed");
    }
    delete snapshot;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // Everything obtained from making the snapshot object to the end of the
  // copy, the query object itself included.
  state.counters["heap_blocks"] = static_cast<double>(heap.blocks);
  state.counters["heap_bytes_per_value_byte"] =
      static_cast<double>(heap.bytes) / static_cast<double>(TheData().valueBytes);
  g_Figures["snapshot_blocks"] = static_cast<double>(heap.blocks);
  g_Figures["snapshot_bytes_ratio"] = state.counters["heap_bytes_per_value_byte"];
}

void BM_PlainCopy(benchmark::State &state) {
  BenchQuery source(&TheData());
  HeapCount heap{0, 0};
  for (auto _ : state) {
    source.Rewind();
    StartCounting();
    PlainCopy *copy = new PlainCopy();
    CopyPlainly(&source, *copy);
    heap = StopCounting();
    benchmark::DoNotOptimize(copy->data());
    state.PauseTiming();
    if (copy->size() != kRows) state.SkipWithError("plain copy failed");
    delete copy;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["heap_blocks"] = static_cast<double>(heap.blocks);
  state.counters["heap_bytes_per_value_byte"] =
      static_cast<double>(heap.bytes) / static_cast<double>(TheData().valueBytes);
}

BENCHMARK(BM_SnapshotCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

// Console output as usual, and the rows per second of each benchmark kept
// for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) m_Rate[run.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> m_Rate;
};

}  // namespace

int main(int argc, char **argv) {
  TheData();  // generated before anything is timed or counted
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double snapshot = reporter.m_Rate["BM_SnapshotCopy"];
  const double plain = reporter.m_Rate["BM_PlainCopy"];
  if (snapshot == 0 || plain == 0) return 0;  // filtered run: no summary
  const double ratio = snapshot / plain;
  const double blocks = g_Figures["snapshot_blocks"];
  const double blockLimit = 1.0 + kRows / 500.0;
  printf("\nsnapshot copy: %u rows x %u columns, %zu value bytes\n", kRows, kColumns,
         TheData().valueBytes);
  printf("  snapshot       %12.0f rows/s\n", snapshot);
  printf("  straightforward%12.0f rows/s\n", plain);
  printf("  ratio          %12.2f   (target >= 1.50: %s)\n", ratio, ratio >= 1.5 ? "met" : "MISSED");
  printf("  heap blocks    %12.0f   (target <= %.0f: %s)\n", blocks, blockLimit,
         blocks <= blockLimit ? "met" : "MISSED");
  printf("  heap bytes per value byte %.3f\n", g_Figures["snapshot_bytes_ratio"]);
  return 0;
}
