/*
 * Builds a script image in memory, a header and a gap followed by a zeroed data segment, and hands
 * out byte addresses within that segment. Globals are taken from the bottom, while the heap grows
 * from the end of the global area towards the stack and is released by returning to an earlier
 * mark. Array access and writes pass through one check that turns an address into a pointer.
 * Publics are kept by name, and errors are collected beside the latest code.
 */
#include <cstring>
#include <stdexcept>

#include "internal.h"

namespace hostemu {

namespace {

// The data segment does not start right after the header in real images
// (code comes first); keeping a gap here catches code that assumes it does.
constexpr int32_t kFakeCodeBytes = 72;
constexpr int32_t kDataOffset = static_cast<int32_t>(sizeof(AMX_HEADER)) + kFakeCodeBytes;
static_assert(kDataOffset % sizeof(cell) == 0, "cells of the data segment are aligned");

}  // namespace

// Copies the bits without converting the number: 1.0f becomes 0x3F800000, not 1. CellToFloat
// reverses it.
cell FloatToCell(float value) {
  cell c;
  std::memcpy(&c, &value, sizeof(c));
  return c;
}

float CellToFloat(cell value) {
  float f;
  std::memcpy(&f, &value, sizeof(f));
  return f;
}

Arg::Arg(float value) : kind_(Kind::kCell), cell_(FloatToCell(value)) {}

Script::Script(Host *host, std::string name, const ScriptLayout &layout)
    : host_(host), name_(std::move(name)), impl_(new Impl) {
  // At least one cell must remain above the globals for heap and stack. The upper limit of 2^28
  // four-byte cells is 2^30 bytes, which keeps addresses positive in 32 bits.
  if (layout.total_cells <= layout.global_cells || layout.total_cells > (1u << 28))
    throw std::invalid_argument("hostemu: script layout needs more cells than globals");
  data_bytes_ = layout.total_cells * sizeof(cell);
  // The image must not be resized later, because amx_.base and pointers from Cells point into it.
  image_.assign(kDataOffset + data_bytes_, 0);

  AMX_HEADER header;
  std::memset(&header, 0, sizeof(header));
  header.size = static_cast<int32_t>(image_.size());
  header.magic = AMX_MAGIC;
  header.file_version = 8;
  header.amx_version = 8;
  header.defsize = 8;
  header.cod = static_cast<int32_t>(sizeof(AMX_HEADER));
  header.dat = kDataOffset;
  // Offsets count from the start of the data segment: 100 global cells of 1000 in total give hea
  // 400 and stp 4000.
  header.hea = static_cast<int32_t>(layout.global_cells * sizeof(cell));
  header.stp = static_cast<int32_t>(data_bytes_);
  std::memcpy(image_.data(), &header, sizeof(header));

  std::memset(&amx_, 0, sizeof(amx_));
  amx_.base = image_.data();
  amx_.data = nullptr;
  amx_.hlw = header.hea;
  amx_.hea = header.hea;
  amx_.stp = header.stp;
  amx_.stk = header.stp;
  amx_.reset_hea = amx_.hea;
  amx_.reset_stk = amx_.stk;
}

Script::~Script() = default;

void Script::SetHea(cell hea) {
  // Together with SetStk this keeps hlw <= hea <= stk <= stp, on which the subtraction in
  // AllocHeap relies.
  if (hea < amx_.hlw || hea > amx_.stk) throw std::out_of_range("hostemu: hea outside [hlw, stk]");
  amx_.hea = hea;
}

void Script::SetStk(cell stk) {
  if (stk < amx_.hea || stk > amx_.stp) throw std::out_of_range("hostemu: stk outside [hea, stp]");
  amx_.stk = stk;
}

cell Script::AllocGlobal(size_t cells) {
  size_t bytes = cells * sizeof(cell);
  if (bytes > static_cast<size_t>(amx_.hlw - globals_used_))
    throw std::length_error("hostemu: script globals exhausted");
  cell addr = globals_used_;
  globals_used_ += static_cast<cell>(bytes);
  std::memset(Cells(addr, cells), 0, bytes);
  return addr;
}

cell Script::AllocHeap(size_t cells) {
  size_t bytes = cells * sizeof(cell);
  // A request that fills the gap exactly is accepted, leaving hea equal to stk.
  if (bytes > static_cast<size_t>(amx_.stk - amx_.hea))
    throw std::length_error("hostemu: script heap meets the stack");
  cell addr = amx_.hea;
  amx_.hea += static_cast<cell>(bytes);
  // Released heap space keeps its old contents, so it is zeroed on each allocation.
  if (cells != 0) std::memset(Cells(addr, cells), 0, bytes);
  return addr;
}

// Frees everything allocated since the mark was taken, so nested marks must be released in reverse
// order.
void Script::ReleaseHeap(cell mark) { SetHea(mark); }

cell Script::AllocString(const std::string &text, bool global) {
  size_t n = text.size() + 1;
  cell addr = global ? AllocGlobal(n) : AllocHeap(n);
  WriteString(addr, text);
  return addr;
}

cell Script::AllocArray(const std::vector<cell> &cells, bool global) {
  // A zero-length array still gets an address of its own.
  size_t n = cells.empty() ? 1 : cells.size();
  cell addr = global ? AllocGlobal(n) : AllocHeap(n);
  WriteArray(addr, cells);
  return addr;
}

cell *Script::Cells(cell addr, size_t count) {
  // The sign is tested before the cast to size_t. With 4000 data bytes, address 3996 is good for
  // one cell, but two would end at 4004 and throw.
  if (addr < 0 || static_cast<size_t>(addr) % sizeof(cell) != 0 ||
      static_cast<size_t>(addr) + count * sizeof(cell) > data_bytes_)
    throw std::out_of_range("hostemu: address outside the script's data segment");
  return reinterpret_cast<cell *>(image_.data() + kDataOffset + addr);
}

std::string Script::ReadString(cell addr, size_t max_chars) {
  std::string out;
  // The limit is tested before each read, so a string of exactly max_chars is returned without
  // reading its terminator.
  for (cell a = addr; out.size() < max_chars; a += sizeof(cell)) {
    cell c = Read(a);
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::vector<cell> Script::ReadArray(cell addr, size_t count) {
  if (count == 0) return {};
  cell *p = Cells(addr, count);
  return std::vector<cell>(p, p + count);
}

void Script::WriteArray(cell addr, const std::vector<cell> &cells) {
  if (cells.empty()) return;
  std::memcpy(Cells(addr, cells.size()), cells.data(), cells.size() * sizeof(cell));
}

void Script::WriteString(cell addr, const std::string &text) {
  // Checks room for text and terminator first, so a string that does not fit throws before any
  // cell changes.
  cell *p = Cells(addr, text.size() + 1);
  for (size_t i = 0; i < text.size(); ++i) p[i] = static_cast<unsigned char>(text[i]);
  p[text.size()] = 0;
}

void Script::AddPublic(const std::string &name, PublicFunction function) {
  impl_->publics[name] = std::move(function);
}

void Script::RemovePublic(const std::string &name) { impl_->publics.erase(name); }

bool Script::HasPublic(const std::string &name) const { return impl_->publics.count(name) != 0; }

void Script::ClearErrors() {
  errors_.clear();
  amx_.error = 0;
}

void Script::ReportError(int code, const std::string &text) {
  // The list keeps each error in order, while amx_.error holds only the latest code until
  // ClearErrors resets both.
  errors_.push_back({code, text});
  amx_.error = code;
}

}  // namespace hostemu
