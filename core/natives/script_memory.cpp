#include "core/natives/script_memory.h"

#include <cstring>

#include "core/host/host_functions.h"

namespace {

// One contiguous part of the script's memory, in bytes of the data segment.
struct Region_t {
  int64_t begin;
  int64_t end;
};

// The two parts of the script's memory, or false when the record cannot be
// trusted to describe them (no image, not a script image, or offsets that
// contradict each other).
bool ScriptRegions(AMX *amx, Region_t &data, Region_t &stack) {
  if (amx == nullptr || amx->base == nullptr) return false;
  AMX_HEADER header;
  std::memcpy(&header, amx->base, sizeof(header));
  if (header.magic != AMX_MAGIC || header.dat < 0) return false;
  const int64_t hea = amx->hea, stk = amx->stk, stp = amx->stp;
  if (hea < 0 || hea > stk || stk > stp) return false;
  data = {0, hea};
  stack = {stk, stp};
  return true;
}

// The region holding the byte at addr, or false.
bool RegionOf(AMX *amx, cell addr, Region_t &out) {
  Region_t data, stack;
  if (!ScriptRegions(amx, data, stack)) return false;
  const int64_t a = addr;
  if (a >= data.begin && a < data.end) {
    out = data;
    return true;
  }
  if (a >= stack.begin && a < stack.end) {
    out = stack;
    return true;
  }
  return false;
}

// Cell access through memcpy: a script address need not be cell-aligned.
inline cell LoadCell(const unsigned char *p) {
  cell value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

bool ScriptMemoryHoldsCells(AMX *amx, cell addr, uint32_t count) {
  Region_t region;
  if (!RegionOf(amx, addr, region)) return false;
  const int64_t end = static_cast<int64_t>(addr) + static_cast<int64_t>(count) * 4;
  return end <= region.end;
}

uint32_t ScriptMemoryCellsFrom(AMX *amx, cell addr) {
  Region_t region;
  if (!RegionOf(amx, addr, region)) return 0;
  return static_cast<uint32_t>((region.end - addr) / 4);
}

bool ScriptMemoryCopyCells(AMX *amx, cell addr, uint32_t count, cell *out) {
  if (!ScriptMemoryHoldsCells(amx, addr, count)) return false;
  if (count == 0) return true;
  const cell *src = g_amxx.GetAmxAddr(amx, addr);
  if (src == nullptr) return false;
  std::memcpy(out, src, static_cast<size_t>(count) * sizeof(cell));
  return true;
}

bool ScriptMemoryReadString(AMX *amx, cell addr, std::string &out) {
  out.clear();
  const uint32_t room = ScriptMemoryCellsFrom(amx, addr);
  if (room == 0) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(g_amxx.GetAmxAddr(amx, addr));
  if (p == nullptr) return false;
  for (uint32_t i = 0; i < room; ++i, p += sizeof(cell)) {
    // One character per cell, the cell narrowed to a char like the host's
    // own string read; a cell that narrows to 0 ends the text.
    const char c = static_cast<char>(LoadCell(p));
    if (c == '\0') return true;
    out.push_back(c);
  }
  out.clear();
  return false;
}

cell ScriptMemoryClampMaxlen(AMX *amx, cell addr, cell maxlen) {
  const uint32_t room = ScriptMemoryCellsFrom(amx, addr);
  if (room == 0) return -1;
  // The host writes up to maxlen characters and then the 0 cell.
  const int64_t fit = static_cast<int64_t>(room) - 1;
  if (maxlen < 0) return 0;
  return static_cast<int64_t>(maxlen) > fit ? static_cast<cell>(fit) : maxlen;
}

int ScriptMemorySetString(AMX *amx, cell addr, const char *text, cell maxlen) {
  const cell limit = ScriptMemoryClampMaxlen(amx, addr, maxlen);
  if (limit < 0) return 0;
  return g_amxx.SetAmxString(amx, addr, text, limit);
}
