#include "core/snapshot/memory_row.h"

#include <locale.h>
#include <stdlib.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/snapshot/memory_query.h"

namespace {

const char kRowIsEmpty[] = "Internal Error: CMemoryQueryRow::IsNull(): Row is empty.";

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Leading white space, optional sign, decimal digits up to the first other
// character; no digits gives 0. Accumulated in 64 bits so that callers can
// saturate to 32 bits exactly.
int64_t ParseDecimalInteger(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Once the magnitude is far beyond the 32-bit range its exact value no
  // longer matters; the digits are still consumed.
  const int64_t kCap = static_cast<int64_t>(1) << 40;
  int64_t magnitude = 0;
  while (IsDigit(*p)) {
    if (magnitude < kCap) magnitude = magnitude * 10 + (*p - '0');
    ++p;
  }
  return negative ? -magnitude : magnitude;
}

int32_t ToSigned32(int64_t value) {
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

uint32_t ToUnsigned32(int64_t value) {
  if (value > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
  if (value < INT32_MIN) return static_cast<uint32_t>(INT32_MIN);
  return static_cast<uint32_t>(value);  // negative values keep their 32 bits
}

// The C locale, whatever the host process set: a decimal point is always '.'.
locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// Decimal floating point: leading white space, optional sign, digits with an
// optional point and fraction and an optional exponent; no number gives 0.
// Hexadecimal, infinity and NaN forms are not numbers here (only their
// leading decimal part counts, so "0x10" is 0), and a value beyond the double
// range is held at the largest finite double: a script never sees inf or NaN.
double ParseDecimalDouble(const char *text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (IsSpace(*p)) ++p;
  const unsigned char *start = p;
  if (*p == '+' || *p == '-') ++p;
  if (!(IsDigit(p[0]) || (p[0] == '.' && IsDigit(p[1])))) return 0.0;
  const bool negative = *start == '-';
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return negative ? -0.0 : 0.0;

  double value = 0.0;
  locale_t c = CLocale();
  if (c != static_cast<locale_t>(0)) {
    value = strtod_l(reinterpret_cast<const char *>(start), nullptr, c);
  } else {
    value = strtod(reinterpret_cast<const char *>(start), nullptr);
  }
  if (std::isinf(value)) value = negative ? -DBL_MAX : DBL_MAX;
  return value;
}

}  // namespace

CMemoryQueryRow::CMemoryQueryRow(CMemoryResultSet *owner)
    : m_iColumnCount(0), m_pOwner(owner), m_pCurrentEntries(nullptr), m_iReadPosition(0) {}

const CMemoryQueryRow::Entry_t *CMemoryQueryRow::GetEntry(unsigned int column, bool acceptNull) {
  // The owner hands the row out only while a row is current; anything else
  // is a broken snapshot.
  if (m_pCurrentEntries == nullptr) throw kRowIsEmpty;
  if (column >= m_iColumnCount) {
    SetLastError(ORB_ERROR_FAILURE, "Requested column id (%u) is higher that columns count (%u)",
                 column, m_iColumnCount);
    return nullptr;
  }
  const Entry_t *entry = &m_pCurrentEntries[column];
  if (!acceptNull && entry->data == nullptr) {
    SetLastError(ORB_ERROR_FAILURE, "Requested column (%u) has NULL value.", column);
    return nullptr;
  }
  ClearLastError();
  return entry;
}

unsigned int CMemoryQueryRow::GetColumnsCount() {
  ClearLastError();
  return m_iColumnCount;
}

bool CMemoryQueryRow::GetRawData(unsigned int column, void *buffer, unsigned int *inOutLength) {
  const Entry_t *entry = GetEntry(column, false);
  if (entry == nullptr) return false;
  const unsigned int copied = entry->length < *inOutLength ? entry->length : *inOutLength;
  if (copied != 0) memcpy(buffer, entry->data, copied);
  *inOutLength = copied;
  return true;
}

bool CMemoryQueryRow::GetRawDataPtr(unsigned int column, unsigned int &length, void *&data) {
  const Entry_t *entry = GetEntry(column, true);
  if (entry == nullptr) return false;
  length = entry->length;
  data = entry->data;
  return true;
}

bool CMemoryQueryRow::GetColumnNameById(unsigned int column, const char *&name) {
  if (!m_pOwner->GetColumnNameById(column, name)) {
    SetErrorFromNode(m_pOwner);
    m_pOwner->ClearLastError();
    return false;
  }
  ClearLastError();
  return true;
}

bool CMemoryQueryRow::GetColumnIdByName(const char *name, unsigned int &column) {
  if (!m_pOwner->GetColumnIdByName(name, column)) {
    SetErrorFromNode(m_pOwner);
    m_pOwner->ClearLastError();
    return false;
  }
  ClearLastError();
  return true;
}

bool CMemoryQueryRow::ReadString(unsigned int column, const char *&text) {
  const Entry_t *entry = GetEntry(column, false);
  if (entry == nullptr) return false;
  text = static_cast<const char *>(entry->data);
  return true;
}

bool CMemoryQueryRow::ReadFloat(unsigned int column, float &value) {
  const Entry_t *entry = GetEntry(column, false);
  if (entry == nullptr) return false;
  const double d = ParseDecimalDouble(static_cast<const char *>(entry->data));
  // Narrowing a double beyond the float range is undefined; hold it at the
  // largest finite float like the double conversion does.
  if (d > FLT_MAX) {
    value = FLT_MAX;
  } else if (d < -FLT_MAX) {
    value = -FLT_MAX;
  } else {
    value = static_cast<float>(d);
  }
  return true;
}

bool CMemoryQueryRow::ReadDouble(unsigned int column, double &value) {
  const Entry_t *entry = GetEntry(column, false);
  if (entry == nullptr) return false;
  value = ParseDecimalDouble(static_cast<const char *>(entry->data));
  return true;
}

bool CMemoryQueryRow::ReadUnsignedInt(unsigned int column, uint32_t &value) {
  const Entry_t *entry = GetEntry(column, false);
  if (entry == nullptr) return false;
  value = ToUnsigned32(ParseDecimalInteger(static_cast<const char *>(entry->data)));
  return true;
}

bool CMemoryQueryRow::ReadSignedInt(unsigned int column, int32_t &value) {
  const Entry_t *entry = GetEntry(column, false);
  if (entry == nullptr) return false;
  value = ToSigned32(ParseDecimalInteger(static_cast<const char *>(entry->data)));
  return true;
}

bool CMemoryQueryRow::IsNull(unsigned int column, bool &isNull) {
  const Entry_t *entry = GetEntry(column, true);
  if (entry == nullptr) return false;
  isNull = entry->data == nullptr;
  return true;
}
