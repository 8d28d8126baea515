/*
 * Reads column values out of a snapshot row and pins down results, error texts and the state of
 * the outputs after a failure. The fixture copies the given values into a one-result snapshot,
 * keeps it as a member and hands out the current row. That row is an accessor into the snapshot,
 * so it must not be used after another RowOf call has replaced it. ColumnReaders wraps the readers
 * in one common signature, so bounds, NULL and missing data can be checked alike for each of them.
 */
#include "core/snapshot/memory_row.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <functional>
#include <string>

#include "snapshot_fixture.h"

namespace {

using scripted::Value;

// The text names IsNull whichever reader was called, and the last test expects exactly this
// message from each of them.
const char kRowIsEmpty[] = "Internal Error: CMemoryQueryRow::IsNull(): Row is empty.";

// A snapshot of one result set holding the given rows; the first row is
// current.
class MemoryRowTest : public ::testing::Test {
 protected:
  // Stores the snapshot before taking pointers from it, since the result set and the row both live
  // inside it.
  CBaseQueryRow *RowOf(std::vector<std::string> columns, std::vector<scripted::Row> rows) {
    m_Copied = CopyOf(OneResult(std::move(columns), std::move(rows)));
    EXPECT_TRUE(m_Copied.ok);
    m_pResultSet = m_Copied.Current();
    return m_pResultSet->GetCurrentRow();
  }
  // Shorthand for a single row, with made-up column names c0, c1 and so on.
  CBaseQueryRow *RowOf(scripted::Row row) {
    std::vector<std::string> columns;
    for (size_t i = 0; i < row.size(); ++i) columns.push_back("c" + std::to_string(i));
    return RowOf(columns, {row});
  }

  CopiedQuery m_Copied;
  CMemoryResultSet *m_pResultSet = nullptr;
};

// The name appears in failure traces and also lets a test leave out readers that behave
// differently.
struct Reader {
  const char *name;
  std::function<bool(CBaseQueryRow *, unsigned int)> read;
};

// The eight column readers, with throw-away outputs.
std::vector<Reader> ColumnReaders() {
  // The outputs are uninitialised on purpose of use: callers look at the returned bool and at the
  // row's error, not at the value.
  return {
      {"GetRawData",
       [](CBaseQueryRow *r, unsigned int c) {
         char buffer[8];
         // The length goes in as the buffer's capacity and comes back as the number of bytes
         // copied.
         unsigned int length = sizeof(buffer);
         return r->GetRawData(c, buffer, &length);
       }},
      {"GetRawDataPtr",
       [](CBaseQueryRow *r, unsigned int c) {
         unsigned int length;
         void *data;
         return r->GetRawDataPtr(c, length, data);
       }},
      {"ReadString",
       [](CBaseQueryRow *r, unsigned int c) {
         const char *text;
         return r->ReadString(c, text);
       }},
      {"ReadFloat",
       [](CBaseQueryRow *r, unsigned int c) {
         float v;
         return r->ReadFloat(c, v);
       }},
      {"ReadDouble",
       [](CBaseQueryRow *r, unsigned int c) {
         double v;
         return r->ReadDouble(c, v);
       }},
      {"ReadUnsignedInt",
       [](CBaseQueryRow *r, unsigned int c) {
         uint32_t v;
         return r->ReadUnsignedInt(c, v);
       }},
      {"ReadSignedInt",
       [](CBaseQueryRow *r, unsigned int c) {
         int32_t v;
         return r->ReadSignedInt(c, v);
       }},
      {"IsNull",
       [](CBaseQueryRow *r, unsigned int c) {
         bool v;
         return r->IsNull(c, v);
       }},
  };
}

TEST_F(MemoryRowTest, ColumnPastTheEndFailsEveryReader) {
  CBaseQueryRow *row = RowOf({"1", "2", "3"});
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->GetColumnsCount(), 3u);
  for (const Reader &reader : ColumnReaders()) {
    SCOPED_TRACE(reader.name);
    // With three columns, 3 is the first invalid id, and the largest unsigned value would slip
    // through a signed comparison.
    for (unsigned int column : {3u, 4u, 0xFFFFFFFFu}) {
      EXPECT_FALSE(reader.read(row, column));
      int code = 0;
      EXPECT_EQ(ErrorText(row, &code), "Requested column id (" + std::to_string(column) +
                                           ") is higher that columns count (3)");
      EXPECT_EQ(code, -1);
    }
    EXPECT_TRUE(reader.read(row, 2));
    EXPECT_FALSE(row->HasError());  // success clears the last error
  }
  // Reader errors are recorded on the row alone, not on the result set that owns it.
  EXPECT_FALSE(m_pResultSet->HasError());
}

TEST_F(MemoryRowTest, NullValueIsOnlyReadableAsNull) {
  CBaseQueryRow *row = RowOf({"x", Value::Null(), "z"});
  bool isNull = false;
  ASSERT_TRUE(row->IsNull(1, isNull));
  EXPECT_TRUE(isNull);
  ASSERT_TRUE(row->IsNull(0, isNull));
  EXPECT_FALSE(isNull);

  unsigned int length = 99;
  // Starts as a valid non-null address, so the null expected below must have been written by the
  // call.
  void *data = &length;
  ASSERT_TRUE(row->GetRawDataPtr(1, length, data));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data, nullptr);

  for (const Reader &reader : ColumnReaders()) {
    const std::string name = reader.name;
    // These two can express NULL, one as a flag and the other as a null pointer with length 0, so
    // they succeed where the other readers fail.
    if (name == "IsNull" || name == "GetRawDataPtr") continue;
    SCOPED_TRACE(name);
    EXPECT_FALSE(reader.read(row, 1));
    int code = 0;
    EXPECT_EQ(ErrorText(row, &code), "Requested column (1) has NULL value.");
    EXPECT_EQ(code, -1);
  }
  // Outputs stay untouched on failure.
  int32_t i = 42;
  EXPECT_FALSE(row->ReadSignedInt(1, i));
  EXPECT_EQ(i, 42);
  const char *text = "untouched";
  EXPECT_FALSE(row->ReadString(1, text));
  EXPECT_STREQ(text, "untouched");
  char buffer[4] = {'a', 'b', 'c', 'd'};
  // The capacity must also survive a failed read; a caller could otherwise take a changed number
  // for copied bytes.
  unsigned int capacity = 4;
  EXPECT_FALSE(row->GetRawData(1, buffer, &capacity));
  EXPECT_EQ(capacity, 4u);
  EXPECT_EQ(memcmp(buffer, "abcd", 4), 0);
}

TEST_F(MemoryRowTest, EmptyStringIsAValue) {
  CBaseQueryRow *row = RowOf({""});
  bool isNull = true;
  ASSERT_TRUE(row->IsNull(0, isNull));
  EXPECT_FALSE(isNull);
  const char *text = nullptr;
  ASSERT_TRUE(row->ReadString(0, text));
  EXPECT_STREQ(text, "");
  // Unlike NULL, an empty string converts successfully, to zero. The outputs start at 5 so that an
  // unwritten one is noticed.
  int32_t i = 5;
  ASSERT_TRUE(row->ReadSignedInt(0, i));
  EXPECT_EQ(i, 0);
  uint32_t u = 5;
  ASSERT_TRUE(row->ReadUnsignedInt(0, u));
  EXPECT_EQ(u, 0u);
  float f = 5;
  ASSERT_TRUE(row->ReadFloat(0, f));
  EXPECT_EQ(f, 0.0f);
  double d = 5;
  ASSERT_TRUE(row->ReadDouble(0, d));
  EXPECT_EQ(d, 0.0);
  unsigned int length = 9;
  void *data = nullptr;
  ASSERT_TRUE(row->GetRawDataPtr(0, length, data));
  EXPECT_EQ(length, 0u);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(*static_cast<char *>(data), '\0');
}

// One text with the result expected from each of the four numeric readers.
struct Conversion {
  std::string text;
  int32_t asSigned;
  uint32_t asUnsigned;
  double asDouble;
  float asFloat;
};

// Integers: strtol-like, decimal only, saturating at the 32-bit limits (the
// unsigned read keeps the bits of the signed one, and values that only fit
// unsigned). Floating point: strtod-like on decimal forms only, never inf or
// NaN.
TEST_F(MemoryRowTest, ConversionsReadTheLeadingNumber) {
  // Worked examples: "-7" read unsigned keeps the signed bits, 4294967296 - 7 = 4294967289.
  // "2147483648" saturates to 2147483647 when signed but fits unsigned. "1e3" is 1 as an integer,
  // since parsing stops at the 'e', and 1000 as floating point. "0x1A" gives 0 because reading
  // stops at the 'x'. "1e40" fits a double, while the float is clamped to FLT_MAX. "2147483647"
  // becomes 2147483648 as a float, the nearest value its 24-bit precision can hold.
  const Conversion cases[] = {
      {"12abc", 12, 12u, 12.0, 12.0f},
      {"-7", -7, 4294967289u, -7.0, -7.0f},
      {"-1", -1, 4294967295u, -1.0, -1.0f},
      {"2.75", 2, 2u, 2.75, 2.75f},
      {"3.5", 3, 3u, 3.5, 3.5f},
      {"abc", 0, 0u, 0.0, 0.0f},
      {" \t\n+42 ", 42, 42u, 42.0, 42.0f},
      {"- 5", 0, 0u, 0.0, 0.0f},
      {"007", 7, 7u, 7.0, 7.0f},
      {".5", 0, 0u, 0.5, 0.5f},
      {"5.", 5, 5u, 5.0, 5.0f},
      {"-.25e1x", 0, 0u, -2.5, -2.5f},
      {"1e3", 1, 1u, 1000.0, 1000.0f},
      {"1,5", 1, 1u, 1.0, 1.0f},  // no locale: ',' is not a decimal point
      {std::string("12\0" "34", 5), 12, 12u, 12.0, 12.0f},  // text ends at a zero byte
      {"2147483647", 2147483647, 2147483647u, 2147483647.0, 2147483648.0f},
      {"2147483648", 2147483647, 2147483648u, 2147483648.0, 2147483648.0f},
      {"4294967295", 2147483647, 4294967295u, 4294967295.0, 4294967296.0f},
      {"4294967296", 2147483647, 4294967295u, 4294967296.0, 4294967296.0f},
      {"99999999999999999999999", 2147483647, 4294967295u, 1e23, 1e23f},
      {"-2147483648", INT32_MIN, 2147483648u, -2147483648.0, -2147483648.0f},
      {"-2147483649", INT32_MIN, 2147483648u, -2147483649.0, -2147483648.0f},
      {"-99999999999999999999", INT32_MIN, 2147483648u, -1e20, -1e20f},
      {"0x1A", 0, 0u, 0.0, 0.0f},
      {"0X1p3", 0, 0u, 0.0, 0.0f},
      {"inf", 0, 0u, 0.0, 0.0f},
      {"-infinity", 0, 0u, 0.0, 0.0f},
      {"nan", 0, 0u, 0.0, 0.0f},
      {"1e999", 1, 1u, DBL_MAX, FLT_MAX},
      {"-1e999", -1, 4294967295u, -DBL_MAX, -FLT_MAX},
      {"1e40", 1, 1u, 1e40, FLT_MAX},
      {"-1e40", -1, 4294967295u, -1e40, -FLT_MAX},
      {"1e-999", 1, 1u, 0.0, 0.0f},
  };
  scripted::Row row;
  // Case i becomes column i of a single row, so one index serves both the table and the readers.
  for (const Conversion &c : cases) row.push_back(Value(c.text));
  CBaseQueryRow *r = RowOf(row);
  for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Conversion &c = cases[i];
    SCOPED_TRACE("text \"" + c.text + "\"");
    int32_t s = 0;
    uint32_t u = 0;
    double d = 0;
    float f = 0;
    ASSERT_TRUE(r->ReadSignedInt(i, s));
    ASSERT_TRUE(r->ReadUnsignedInt(i, u));
    ASSERT_TRUE(r->ReadDouble(i, d));
    ASSERT_TRUE(r->ReadFloat(i, f));
    EXPECT_EQ(s, c.asSigned);
    EXPECT_EQ(u, c.asUnsigned);
    EXPECT_DOUBLE_EQ(d, c.asDouble);
    EXPECT_FLOAT_EQ(f, c.asFloat);
  }
}

TEST_F(MemoryRowTest, GetRawDataCopiesAtMostTheBufferAndNoTerminator) {
  const std::string ten = "0123456789";
  const std::string withZero("ab\0de", 5);
  CBaseQueryRow *row = RowOf({Value(ten), Value(withZero)});
  struct Case {
    unsigned int column;
    unsigned int capacity;
    std::string expected;
  };
  // A capacity of 4 cuts the ten digits to "0123", 100 copies just ten, and 0 succeeds with
  // nothing copied. In the second column the zero byte counts as data: capacity 3 yields 'a', 'b'
  // and the zero.
  for (const Case &c : {Case{0, 4, "0123"}, Case{0, 10, ten}, Case{0, 100, ten}, Case{0, 0, ""},
                        Case{1, 5, withZero}, Case{1, 3, std::string("ab\0", 3)}}) {
    SCOPED_TRACE(c.capacity);
    // Larger than the biggest capacity tried, so the '#' filling behind the copied bytes reveals a
    // terminator or an overrun.
    char buffer[128];
    memset(buffer, '#', sizeof(buffer));
    unsigned int length = c.capacity;
    ASSERT_TRUE(row->GetRawData(c.column, buffer, &length));
    EXPECT_EQ(length, c.expected.size());
    EXPECT_EQ(std::string(buffer, length), c.expected);
    for (size_t b = length; b < sizeof(buffer); ++b) ASSERT_EQ(buffer[b], '#') << b;
  }
  const char *text = nullptr;
  ASSERT_TRUE(row->ReadString(1, text));
  EXPECT_STREQ(text, "ab");
}

// The row passes name lookups on to its result set, so both the outcome and the place where the
// error ends up are checked.
TEST_F(MemoryRowTest, NameLookupsAnswerThroughTheRow) {
  CBaseQueryRow *row = RowOf({"id", "Name", "id"}, {{"1", "2", "3"}});
  unsigned int column = 77;
  EXPECT_FALSE(row->GetColumnIdByName("nope", column));
  EXPECT_EQ(column, 77u);
  int code = 0;
  EXPECT_EQ(ErrorText(row, &code), "Column with provided name not found.");
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(m_pResultSet->HasError());  // moved into the row, not left behind

  const char *name = "untouched";
  EXPECT_FALSE(row->GetColumnNameById(3, name));
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(ErrorText(row), "GetColumnNameById(): Column id (3) >= column count (3)");
  EXPECT_FALSE(m_pResultSet->HasError());

  ASSERT_TRUE(row->GetColumnIdByName("id", column));
  EXPECT_EQ(column, 0u);
  EXPECT_FALSE(row->HasError());
  ASSERT_TRUE(row->GetColumnIdByName("Name", column));
  EXPECT_EQ(column, 1u);
  ASSERT_TRUE(row->GetColumnNameById(1, name));
  EXPECT_STREQ(name, "Name");

  // Names do not depend on the read position.
  EXPECT_FALSE(row->GetColumnIdByName("nope", column));
  // Follows a failed lookup directly, to show that a later success clears the row's error.
  ASSERT_TRUE(row->GetColumnNameById(2, name));
  EXPECT_FALSE(row->HasError());
}

// After FreeAndReset the counts stay but no row data does: the row is still
// handed out, and reading it is an internal error, never a read of freed
// memory; moving the position stays within what exists.
TEST_F(MemoryRowTest, RowWithoutDataThrowsForEveryReader) {
  // The returned row is ignored here; the test asks for it again once the data has been freed.
  RowOf({"a"}, {{"1"}, {"2"}});
  m_pResultSet->FreeAndReset();
  EXPECT_EQ(m_pResultSet->GetRowCount(), 2u);
  CBaseQueryRow *row = m_pResultSet->GetCurrentRow();
  ASSERT_NE(row, nullptr);
  // Missing data is reported by a thrown message instead of a false return, so each call needs its
  // own try block and a fresh null pointer.
  for (const Reader &reader : ColumnReaders()) {
    SCOPED_TRACE(reader.name);
    const char *thrown = nullptr;
    try {
      reader.read(row, 0);
    } catch (const char *message) {
      thrown = message;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, kRowIsEmpty);
  }
  // The row count still says 2, so these moves cannot be judged by the count alone: both must be
  // refused because no row data is left.
  EXPECT_EQ(m_pResultSet->NextRow(), -1);
  EXPECT_FALSE(m_pResultSet->SetRowReadPos(1));
  // The column names went with the row data, so lookups fail in both directions, even for column 0
  // and the name "a" that existed before.
  const char *name = nullptr;
  EXPECT_FALSE(m_pResultSet->GetColumnNameById(0, name));
  unsigned int column = 0;
  EXPECT_FALSE(m_pResultSet->GetColumnIdByName("a", column));
}

}  // namespace
