// Bounds of a script's memory, checked on a hand-laid script record so that
// every edge of the two parts ([0, hea) and [stk, stp)) can be placed
// exactly; the emulator-level tests show the same through the natives.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/host/host_functions.h"
#include "core/natives/escape_cut.h"
#include "core/natives/script_memory.h"

namespace {

// A script image: header, then a data segment of 64 cells at dat = 56.
// hea = 40 (10 cells of globals/heap), stk = 160, stp = 256 (64 cells).
class ScriptMemoryTest : public ::testing::Test {
 protected:
  static constexpr int kDat = sizeof(AMX_HEADER);
  static constexpr int kMemory = 256;

  void SetUp() override {
    m_Saved = g_amxx;
    g_amxx.GetAmxAddr = [](AMX *amx, cell addr) -> cell * {
      auto *header = reinterpret_cast<AMX_HEADER *>(amx->base);
      return reinterpret_cast<cell *>(amx->base + header->dat + addr);
    };
    g_amxx.SetAmxString = [](AMX *amx, cell addr, const char *text, int max) -> int {
      cell *dest = g_amxx.GetAmxAddr(amx, addr);
      int n = 0;
      while (n < max && text[n] != '\0') {
        dest[n] = static_cast<unsigned char>(text[n]);
        ++n;
      }
      dest[n] = 0;
      return n;
    };
    LayOut();
  }
  void TearDown() override { g_amxx = m_Saved; }

  void LayOut() {
    m_Image.assign(kDat + kMemory, 0);
    AMX_HEADER header;
    std::memset(&header, 0, sizeof(header));
    header.magic = AMX_MAGIC;
    header.dat = kDat;
    header.hea = 40;
    header.stp = kDat + kMemory;
    std::memcpy(m_Image.data(), &header, sizeof(header));
    std::memset(&m_Amx, 0, sizeof(m_Amx));
    m_Amx.base = m_Image.data();
    m_Amx.hea = 40;
    m_Amx.hlw = 16;
    m_Amx.stk = 160;
    m_Amx.stp = kMemory;
  }

  cell *Cells(cell addr) { return reinterpret_cast<cell *>(m_Image.data() + kDat + addr); }
  void PutString(cell addr, const std::string &text, bool terminate = true) {
    for (size_t i = 0; i < text.size(); ++i) Cells(addr)[i] = static_cast<unsigned char>(text[i]);
    if (terminate) Cells(addr)[text.size()] = 0;
  }

  CAmxxFunctions m_Saved;
  std::vector<unsigned char> m_Image;
  AMX m_Amx;
};

TEST_F(ScriptMemoryTest, BlocksMustLieWholeInOnePart) {
  struct Case {
    cell addr;
    uint32_t count;
    bool holds;
  } cases[] = {
      {0, 10, true},            // globals and heap, exactly up to hea
      {0, 11, false},           // one cell into the gap
      {36, 1, true},            // last cell below hea
      {40, 1, false},           // hea itself is the gap
      {100, 1, false},          // middle of the gap
      {156, 2, false},          // starts in the gap, ends on the stack
      {160, 24, true},          // the whole stack
      {160, 25, false},         // past stp
      {252, 1, true},           // last stack cell
      {256, 0, false},          // stp is past the memory
      {36, 32, false},          // spans heap, gap and stack
      {-4, 1, false},           // below the data segment
      {0, 0x40000000u, false},  // size overflowing 32-bit byte counts
      {160, 0xffffffffu, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.holds, ScriptMemoryHoldsCells(&m_Amx, c.addr, c.count))
        << "addr " << c.addr << " count " << c.count;
  }
}

TEST_F(ScriptMemoryTest, RecordsThatDescribeNoMemoryHoldNothing) {
  struct Case {
    const char *what;
    void (*spoil)(AMX &, AMX_HEADER &);
  } cases[] = {
      {"no image", [](AMX &amx, AMX_HEADER &) { amx.base = nullptr; }},
      {"heap above stack", [](AMX &amx, AMX_HEADER &) { amx.hea = 200; }},
      {"stack above its bottom", [](AMX &amx, AMX_HEADER &) { amx.stk = 300; }},
      {"negative heap", [](AMX &amx, AMX_HEADER &) { amx.hea = -8; }},
      {"not a script image", [](AMX &, AMX_HEADER &h) { h.magic = 0x1234; }},
      {"negative data offset", [](AMX &, AMX_HEADER &h) { h.dat = -1; }},
  };
  for (const Case &c : cases) {
    LayOut();
    AMX_HEADER header;
    std::memcpy(&header, m_Image.data(), sizeof(header));
    c.spoil(m_Amx, header);
    if (m_Amx.base != nullptr) std::memcpy(m_Image.data(), &header, sizeof(header));
    EXPECT_FALSE(ScriptMemoryHoldsCells(&m_Amx, 0, 1)) << c.what;
    EXPECT_EQ(0u, ScriptMemoryCellsFrom(&m_Amx, 160)) << c.what;
    std::string out;
    EXPECT_FALSE(ScriptMemoryReadString(&m_Amx, 0, out)) << c.what;
  }
}

TEST_F(ScriptMemoryTest, CopyCellsCopiesOnlyWhatIsTheScripts) {
  for (int i = 0; i < 10; ++i) Cells(0)[i] = 100 + i;
  cell out[10] = {0};
  ASSERT_TRUE(ScriptMemoryCopyCells(&m_Amx, 8, 8, out));
  EXPECT_EQ(102, out[0]);
  EXPECT_EQ(109, out[7]);
  cell untouched[10] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  EXPECT_FALSE(ScriptMemoryCopyCells(&m_Amx, 8, 9, untouched));
  EXPECT_EQ(7, untouched[0]);
}

TEST_F(ScriptMemoryTest, StringsAreReadWholeUpToTheirEndWithinTheirPart) {
  std::string out;
  PutString(0, "SELECT 1");
  ASSERT_TRUE(ScriptMemoryReadString(&m_Amx, 0, out));
  EXPECT_EQ("SELECT 1", out);

  PutString(160, "");
  ASSERT_TRUE(ScriptMemoryReadString(&m_Amx, 160, out));
  EXPECT_EQ("", out);

  // Ends exactly on the last stack cell.
  PutString(160, std::string(23, 'x'));
  ASSERT_TRUE(ScriptMemoryReadString(&m_Amx, 160, out));
  EXPECT_EQ(std::string(23, 'x'), out);

  // Runs to the end of the stack without a terminator.
  PutString(160, std::string(24, 'y'), false);
  EXPECT_FALSE(ScriptMemoryReadString(&m_Amx, 160, out));
  EXPECT_EQ("", out);

  // Runs from the heap into the gap: the 0 cell in the gap does not count.
  PutString(0, std::string(10, 'z'), false);
  EXPECT_FALSE(ScriptMemoryReadString(&m_Amx, 0, out));

  // Starts in the gap.
  EXPECT_FALSE(ScriptMemoryReadString(&m_Amx, 100, out));
}

TEST_F(ScriptMemoryTest, WritesAreClampedToTheScriptsMemory) {
  struct Case {
    cell addr;
    cell maxlen;
    cell limit;
  } cases[] = {
      {0, 5, 5},      // fits
      {0, 9, 9},      // 9 characters and the terminator fill the 10 cells
      {0, 10, 9},     // the terminator would land on hea
      {32, 100, 1},   // two cells left below hea
      {160, -1, 0},   // a negative maximum writes the terminator only
      {252, 50, 0},   // room for the terminator alone
      {100, 5, -1},   // the gap: nothing is written
      {-4, 5, -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.limit, ScriptMemoryClampMaxlen(&m_Amx, c.addr, c.maxlen))
        << "addr " << c.addr << " maxlen " << c.maxlen;
  }
  Cells(40)[0] = 77;
  EXPECT_EQ(9, ScriptMemorySetString(&m_Amx, 0, "abcdefghijklmnop", 64));
  EXPECT_EQ(0, Cells(0)[9]);
  EXPECT_EQ(77, Cells(40)[0]);  // first cell of the gap untouched
}

TEST(EscapedCutTest, CutNeverSplitsAnEscapeSequence) {
  struct Case {
    const char *escaped;
    size_t limit;
    size_t kept;
  } cases[] = {
      {"abc", 10, 3},             // fits whole
      {"abc", 3, 3},
      {"abc", 2, 2},              // plain cut
      {"ab\\'c", 3, 2},           // would end on the backslash: cut before it
      {"ab\\'c", 4, 4},           // the pair fits
      {"\\\\\\\\", 3, 2},         // two escaped backslashes: keep one pair
      {"\\\\\\\\", 1, 0},
      {"a\\nb\\0", 5, 4},
      {"", 0, 0},
      {"x", 0, 0},
      {"ab\\", 10, 3},            // a lone trailing backslash of the driver's
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.kept, EscapedCutLength(c.escaped, c.limit))
        << "'" << c.escaped << "' limit " << c.limit;
  }
}

}  // namespace
