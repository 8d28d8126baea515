// The twenty natives through the emulator, with the "test" driver playing
// the database: tuples, queuing, the handler contract, every reading native,
// the escape natives, and the confinement of every access to the script's
// own memory.
#include <cstring>
#include <string>
#include <vector>

#include "natives_fixture.h"

namespace natives_test {
namespace {

using Natives = NativesFixture;

// --- ORB_MakeDbTuple -----------------------------------------------------------

TEST_F(Natives, MakeDbTupleGivesNewNumbersAndReportsFailuresVerbatim) {
  EXPECT_EQ(1, MakeTuple());
  // Equal parameters still make a new tuple.
  EXPECT_EQ(2, MakeTuple());
  EXPECT_EQ(NoError(), TakeErrors());

  // Driver names are exact.
  EXPECT_EQ(0, Call("ORB_MakeDbTuple", {"TEST", "localhost", "user", "pass", "db"}));
  EXPECT_EQ(Error("DB Driver 'TEST' not found."), TakeErrors());

  // The driver's own reason is the whole message, never a format.
  EXPECT_EQ(0, MakeTuple("db", "!refused at 100%s %d"));
  EXPECT_EQ(Error("refused at 100%s %d"), TakeErrors());

  EXPECT_EQ(3, MakeTuple());
}

// --- ORB_ThreadQuery refusals ------------------------------------------------------

TEST_F(Natives, ThreadQueryRefusesBadCallsAndLeavesNothingBehind) {
  const cell tuple = MakeTuple();
  std::vector<HandlerCall> calls;
  AddHandler("OnQuery", nullptr, &calls);
  const size_t forwards = host().LiveForwardCount();

  struct Case {
    cell tuple;
    const char *handler;
    const char *sql;
    std::string message;
  } cases[] = {
      {0, "OnQuery", "rows:a|1", "Unexistent Tuple handle."},
      {-1, "OnQuery", "rows:a|1", "Unexistent Tuple handle."},
      {77, "OnQuery", "rows:a|1", "Unexistent Tuple handle."},
      {tuple, "NoSuchHandler", "rows:a|1", "Forward function not found: NoSuchHandler"},
      {tuple, "OnQuery", "", "Empty QueryString Passed."},
      // Both wrong: the handler is checked first.
      {tuple, "NoSuchHandler", "", "Forward function not found: NoSuchHandler"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(0, Call("ORB_ThreadQuery", {c.tuple, c.handler, c.sql})) << c.message;
    EXPECT_EQ(Error(c.message), TakeErrors());
    EXPECT_EQ(forwards, host().LiveForwardCount()) << c.message;
  }

  // Requests of one tuple are answered in order: once this one is handled,
  // anything a refused call had queued would have been handled before it.
  ASSERT_EQ(1, Call("ORB_ThreadQuery", {tuple, "OnQuery", "rows:a|last"}));
  ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }));
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(1, calls[0].success);
  EXPECT_EQ(forwards, host().LiveForwardCount());
}

// --- The handler contract ----------------------------------------------------------

TEST_F(Natives, HandlerGetsTheDataGivenAtSubmission) {
  const cell tuple = MakeTuple();
  struct Case {
    std::vector<cell> array;
    cell size;
    std::vector<cell> received;
    cell receivedSize;
  } cases[] = {
      {{5, 6, 7}, 0, {0}, 0},                      // no data: one cell holding 0
      {{5, 6, 7}, -3, {0}, 0},                     // a negative size passes nothing
      {{10, 20, 30, 40, 50}, 3, {10, 20, 30}, 3},  // the first cells only
      {{-1}, 1, {-1}, 1},
  };
  std::vector<HandlerCall> calls;
  AddHandler("OnData", nullptr, &calls);
  for (const Case &c : cases) {
    ASSERT_EQ(1, Call("ORB_ThreadQuery", {tuple, "OnData", "exec:0", c.array, c.size}));
  }
  // No array at all (the script left out both optional arguments).
  ASSERT_EQ(1, Call("ORB_ThreadQuery", {tuple, "OnData", "exec:0"}));
  // The copy is taken at submission: a later change of the array is not seen.
  const cell live = m_Script->AllocArray({1, 2}, true);
  ASSERT_EQ(1, Call("ORB_ThreadQuery", {tuple, "OnData", "exec:0", live, 2}));
  m_Script->WriteArray(live, {8, 9});

  const size_t total = sizeof(cases) / sizeof(cases[0]) + 2;
  ASSERT_TRUE(PumpUntil([&] { return calls.size() == total; }));
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].received, calls[i].data) << "case " << i;
    EXPECT_EQ(cases[i].receivedSize, calls[i].dataSize) << "case " << i;
  }
  EXPECT_EQ(std::vector<cell>{0}, calls[total - 2].data);
  EXPECT_EQ(0, calls[total - 2].dataSize);
  EXPECT_EQ((std::vector<cell>{1, 2}), calls[total - 1].data);
  for (const HandlerCall &call : calls) {
    EXPECT_EQ(1, call.success);
    EXPECT_EQ("", call.error);
    EXPECT_EQ(0, call.code);
    EXPECT_GE(call.queueTime, 0.0f);
  }
}

TEST_F(Natives, FailedQueryReachesHandlerWithAReadableSnapshot) {
  const cell tuple = MakeTuple();
  const std::string sql = "error:1146:Table 'db.nope' doesn't exist";
  HandlerCall call = RunQuery(tuple, sql, [&](const HandlerCall &c) {
    // The snapshot holds the text and the error but no result set.
    const cell dest = Buffer(128);
    EXPECT_EQ(0, Call("ORB_GetQueryString", {c.query, dest, 127}));
    EXPECT_EQ(sql, m_Script->ReadString(dest));
    EXPECT_EQ(0, Call("ORB_GetRowsCount", {c.query}));
    EXPECT_EQ(Error("This query have no current resultset."), TakeErrors());
    EXPECT_EQ(0, Call("ORB_HaveMoreResults", {c.query}));
    EXPECT_EQ(NoError(), TakeErrors());
  });
  EXPECT_EQ(0, call.success);
  EXPECT_EQ(1146, call.code);
  EXPECT_EQ("Table 'db.nope' doesn't exist", call.error);
  EXPECT_NE(0, call.query);
}

// --- Handles a script may not use ----------------------------------------------------

// Every query-reading native with a given query number; what the lookup
// refuses must give 0 and exactly the lookup's message.
struct QueryNative {
  const char *name;
  std::vector<Arg> rest;  // arguments after the query number
};

std::vector<QueryNative> AllQueryNatives() {
  return {
      {"ORB_NextRow", {}},
      {"ORB_HaveMoreRows", {}},
      {"ORB_SetRowReadPos", {0}},
      {"ORB_GetRowsCount", {}},
      {"ORB_GetAffectedRowsCount", {}},
      {"ORB_GetLastInsertId", {}},
      {"ORB_HaveMoreResults", {}},
      {"ORB_NextResultSet", {}},
      {"ORB_NumColumns", {}},
      {"ORB_GetColumnIdByName", {"a"}},
      {"ORB_GetColumnNameById", {0, std::vector<cell>(8, 0), 7}},
      {"ORB_ReadString", {0, std::vector<cell>(8, 0), 7}},
      {"ORB_ReadFloat", {0}},
      {"ORB_ReadInt", {0}},
      {"ORB_IsNull", {0}},
      {"ORB_GetQueryString", {std::vector<cell>(8, 0), 7}},
  };
}

TEST_F(Natives, QueryNativesRefuseNumbersThatNameNoReadableQuery) {
  const cell tuple = MakeTuple();
  cell kept = 0;
  auto expectAllRefused = [&](cell number, const std::string &message) {
    for (const QueryNative &n : AllQueryNatives()) {
      std::vector<Arg> args = {number};
      args.insert(args.end(), n.rest.begin(), n.rest.end());
      EXPECT_EQ(0, Call(n.name, args)) << n.name << " with " << number;
      EXPECT_EQ(Error(message), TakeErrors()) << n.name << " with " << number;
    }
  };

  RunQuery(tuple, "rows:a|1", [&](const HandlerCall &c) {
    kept = c.query;
    // Inside the handler: the tuple's number is not a query, and the
    // query's number is not a tuple.
    expectAllRefused(tuple, "Invalid Query handle 'TestDBTuple'.");
    expectAllRefused(0, "Unexistent Query handle.");
    EXPECT_EQ(0, Call("ORB_ThreadQuery", {c.query, "OnQuery1", "rows:a|1"}));
    EXPECT_EQ(Error("Invalid Tuple handle 'MemoryQuery' (not tuple)."), TakeErrors());
  });
  ASSERT_NE(0, kept);
  // The snapshot is gone once its handler returned.
  expectAllRefused(kept, "Unexistent Query handle.");
  expectAllRefused(0, "Unexistent Query handle.");
  expectAllRefused(-5, "Unexistent Query handle.");
  expectAllRefused(100000, "Unexistent Query handle.");
}

// --- Reading a snapshot ---------------------------------------------------------------

TEST_F(Natives, UpdateSnapshotHasCountsButNoRows) {
  const cell tuple = MakeTuple();
  RunQuery(tuple, "exec:3:17", [&](const HandlerCall &c) {
    EXPECT_EQ(1, c.success);
    EXPECT_EQ(0, Call("ORB_GetRowsCount", {c.query}));
    EXPECT_EQ(3, Call("ORB_GetAffectedRowsCount", {c.query}));
    EXPECT_EQ(17, Call("ORB_GetLastInsertId", {c.query}));
    EXPECT_EQ(0, Call("ORB_HaveMoreRows", {c.query}));
    EXPECT_EQ(NoError(), TakeErrors());

    EXPECT_EQ(0, Call("ORB_NumColumns", {c.query}));
    EXPECT_EQ(Error("Current resultset does not have rows"), TakeErrors());
    const cell dest = Buffer(8);
    EXPECT_EQ(0, Call("ORB_ReadString", {c.query, 0, dest, 7}));
    EXPECT_EQ(Error("Current resultset does not have rows"), TakeErrors());

    EXPECT_EQ(-1, Call("ORB_NextRow", {c.query}));
    EXPECT_EQ(NoError(), TakeErrors());
  });
}

TEST_F(Natives, RowsAreWalkedAndRepositioned) {
  const cell tuple = MakeTuple();
  RunQuery(tuple, "rows:id,name|1,one|2,two|3,three", [&](const HandlerCall &c) {
    EXPECT_EQ(3, Call("ORB_GetRowsCount", {c.query}));
    EXPECT_EQ(2, Call("ORB_NumColumns", {c.query}));
    const cell expectedMore[] = {1, 1, 0};
    const cell expectedNext[] = {0, 0, -1};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(i + 1, Call("ORB_ReadInt", {c.query, 0})) << "row " << i;
      EXPECT_EQ(expectedMore[i], Call("ORB_HaveMoreRows", {c.query})) << "row " << i;
      EXPECT_EQ(expectedNext[i], Call("ORB_NextRow", {c.query})) << "row " << i;
    }
    EXPECT_EQ(NoError(), TakeErrors());
    EXPECT_EQ(3, Call("ORB_ReadInt", {c.query, 0}));  // still on the last row

    EXPECT_EQ(0, Call("ORB_SetRowReadPos", {c.query, 3}));
    EXPECT_EQ(Error("Trying to set read pointer over last row"), TakeErrors());
    EXPECT_EQ(0, Call("ORB_SetRowReadPos", {c.query, 0}));
    EXPECT_EQ(NoError(), TakeErrors());
    EXPECT_EQ(1, Call("ORB_ReadInt", {c.query, 0}));
    EXPECT_EQ(0, Call("ORB_SetRowReadPos", {c.query, 2}));
    const cell dest = Buffer(16);
    EXPECT_EQ(0, Call("ORB_ReadString", {c.query, 1, dest, 15}));
    EXPECT_EQ("three", m_Script->ReadString(dest));
    EXPECT_EQ(NoError(), TakeErrors());
  });
}

TEST_F(Natives, ValuesNullsAndColumnsReadAsTheirKindAllows) {
  const cell tuple = MakeTuple();
  RunQuery(tuple, "rows:Name,score,note|alice,1.5,NULL", [&](const HandlerCall &c) {
    // Column lookups by name are exact, letter case included.
    EXPECT_EQ(1, Call("ORB_GetColumnIdByName", {c.query, "score"}));
    EXPECT_EQ(0, Call("ORB_GetColumnIdByName", {c.query, "Name"}));
    EXPECT_EQ(NoError(), TakeErrors());
    EXPECT_EQ(-1, Call("ORB_GetColumnIdByName", {c.query, "name"}));
    EXPECT_EQ(Error("Column with provided name not found."), TakeErrors());

    const cell dest = Buffer(16);
    EXPECT_EQ(0, Call("ORB_GetColumnNameById", {c.query, 2, dest, 15}));
    EXPECT_EQ("note", m_Script->ReadString(dest));
    EXPECT_EQ(NoError(), TakeErrors());
    m_Script->WriteString(dest, "untouched");
    EXPECT_EQ(-1, Call("ORB_GetColumnNameById", {c.query, 3, dest, 15}));
    EXPECT_EQ(Error("GetColumnNameById(): Column id (3) >= column count (3)"), TakeErrors());
    EXPECT_EQ("untouched", m_Script->ReadString(dest));

    EXPECT_EQ(hostemu::FloatToCell(1.5f), Call("ORB_ReadFloat", {c.query, 1}));
    EXPECT_EQ(0, Call("ORB_IsNull", {c.query, 1}));
    EXPECT_EQ(1, Call("ORB_IsNull", {c.query, 2}));
    EXPECT_EQ(NoError(), TakeErrors());

    // Numeric reads of NULL, and any read past the columns, report the
    // column number whatever the row's own reason.
    struct Case {
      const char *native;
      cell column;
    } refused[] = {{"ORB_ReadInt", 2}, {"ORB_ReadFloat", 2}, {"ORB_ReadInt", 3},
                   {"ORB_ReadFloat", 7}, {"ORB_IsNull", 3}};
    for (const Case &r : refused) {
      EXPECT_EQ(0, Call(r.native, {c.query, r.column})) << r.native;
      EXPECT_EQ(Error("Current result set does not have column #" + std::to_string(r.column) + "."),
                TakeErrors())
          << r.native;
    }

    // maxlen cuts: the host writes at most maxlen characters.
    struct Cut {
      cell maxlen;
      std::string text;
    } cuts[] = {{15, "alice"}, {5, "alice"}, {3, "ali"}, {0, ""}};
    for (const Cut &cut : cuts) {
      m_Script->WriteArray(dest, std::vector<cell>(16, 'z'));
      EXPECT_EQ(0, Call("ORB_ReadString", {c.query, 0, dest, cut.maxlen}));
      EXPECT_EQ(cut.text, m_Script->ReadString(dest)) << "maxlen " << cut.maxlen;
    }
    EXPECT_EQ(NoError(), TakeErrors());
  });
}

TEST_F(Natives, ResultSetsFollowOneAnother) {
  const cell tuple = MakeTuple();
  RunQuery(tuple, "rows:a|1|2;exec:4:9;rows:b|x", [&](const HandlerCall &c) {
    EXPECT_EQ(1, Call("ORB_HaveMoreResults", {c.query}));
    EXPECT_EQ(2, Call("ORB_GetRowsCount", {c.query}));
    EXPECT_EQ(0, Call("ORB_NextResultSet", {c.query}));
    EXPECT_EQ(4, Call("ORB_GetAffectedRowsCount", {c.query}));
    EXPECT_EQ(9, Call("ORB_GetLastInsertId", {c.query}));
    EXPECT_EQ(1, Call("ORB_HaveMoreResults", {c.query}));
    EXPECT_EQ(0, Call("ORB_NextResultSet", {c.query}));
    EXPECT_EQ(0, Call("ORB_HaveMoreResults", {c.query}));
    const cell dest = Buffer(4);
    EXPECT_EQ(0, Call("ORB_ReadString", {c.query, 0, dest, 3}));
    EXPECT_EQ("x", m_Script->ReadString(dest));
    EXPECT_EQ(-1, Call("ORB_NextResultSet", {c.query}));
    EXPECT_EQ(NoError(), TakeErrors());
  });
}

// --- Script memory -----------------------------------------------------------------

TEST_F(Natives, DataCopyStaysInsideTheScriptsMemory) {
  const cell tuple = MakeTuple();
  std::vector<HandlerCall> calls;
  AddHandler("OnData", nullptr, &calls);
  const cell handler = GlobalString("OnData");
  const cell sql = GlobalString("exec:0");
  const size_t forwards = host().LiveForwardCount();

  // Five cells at the very top of the heap in use: the next cell is the gap
  // between heap and stack, which is not the script's.
  const cell mark = m_Script->hea();
  const cell data = m_Script->AllocArray({1, 2, 3, 4, 5});
  struct Case {
    cell address;
    cell size;
  } refused[] = {
      {data, 6},
      {data, 0x7fffffff},
      {data + 4, 5},
      {m_Script->hea() + 64, 1},  // inside the gap
      {-64, 2},                   // below the data segment
  };
  for (const Case &r : refused) {
    EXPECT_EQ(0, Call("ORB_ThreadQuery", {tuple, handler, sql, r.address, r.size}));
    EXPECT_EQ(Error("Data array of " + std::to_string(r.size) + " cells exceeds script memory."),
              TakeErrors());
    EXPECT_EQ(forwards, host().LiveForwardCount());
  }
  ASSERT_EQ(1, Call("ORB_ThreadQuery", {tuple, handler, sql, data, 5}));
  m_Script->ReleaseHeap(mark);
  ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }));
  ASSERT_EQ(1u, calls.size());  // nothing refused was queued
  EXPECT_EQ((std::vector<cell>{1, 2, 3, 4, 5}), calls[0].data);
}

TEST_F(Natives, TextsLongerThanTheHostsStringReadAreUsedWhole) {
  const cell tuple = MakeTuple();
  const std::string value(20000, 'v');
  const std::string sql = "rows:v|" + value;
  RunQuery(tuple, sql, [&](const HandlerCall &c) {
    EXPECT_EQ(1, c.success);
    const cell dest = Buffer(30000);
    EXPECT_EQ(0, Call("ORB_GetQueryString", {c.query, dest, 29999}));
    EXPECT_EQ(sql, m_Script->ReadString(dest));
    EXPECT_EQ(0, Call("ORB_ReadString", {c.query, 0, dest, 29999}));
    EXPECT_EQ(value, m_Script->ReadString(dest));
    EXPECT_EQ(NoError(), TakeErrors());
  });

  // The escape source too.
  const std::string source = std::string(20000, 's') + "'";
  const cell dest = Buffer(20010);
  EXPECT_EQ(1, Call("ORB_EscapeString", {tuple, source, dest, 20005}));
  EXPECT_EQ(std::string(20000, 's') + "\\'", m_Script->ReadString(dest));
  EXPECT_EQ(NoError(), TakeErrors());
}

TEST_F(Natives, StringsRunningOffTheScriptsMemoryAreRefused) {
  const cell tuple = MakeTuple();
  std::vector<HandlerCall> calls;
  AddHandler("OnQuery", nullptr, &calls);
  const size_t forwards = host().LiveForwardCount();
  const cell handler = GlobalString("OnQuery");
  const cell dest = Buffer(16);
  m_Script->WriteString(dest, "untouched");

  // Characters up to the top of the heap and no terminator before the gap.
  const cell mark = m_Script->hea();
  const cell text = m_Script->AllocArray({'e', 'x', 'e', 'c'});
  EXPECT_EQ(0, Call("ORB_ThreadQuery", {tuple, handler, text}));
  EXPECT_EQ(Error("Query string runs past script memory."), TakeErrors());
  EXPECT_EQ(forwards, host().LiveForwardCount());
  EXPECT_EQ(0, Call("ORB_EscapeString", {tuple, text, dest, 15}));
  EXPECT_EQ(Error("Source string runs past script memory."), TakeErrors());
  EXPECT_EQ("untouched", m_Script->ReadString(dest));
  m_Script->ReleaseHeap(mark);

  ASSERT_EQ(1, Call("ORB_ThreadQuery", {tuple, handler, "exec:1"}));
  ASSERT_TRUE(PumpUntil([&] { return !calls.empty(); }));
  EXPECT_EQ(1u, calls.size());
}

TEST_F(Natives, TextWritesStayInsideTheScriptsMemory) {
  const cell tuple = MakeTuple();
  RunQuery(tuple, "rows:v|abcdefgh", [&](const HandlerCall &c) {
    // Four cells at the top of the heap; a maxlen far larger than the array
    // must not write into the gap above it.
    const cell source = GlobalString("a'b'c");
    const cell mark = m_Script->hea();
    const cell dest = m_Script->AllocArray({0, 0, 0, 0});
    const cell gap = m_Script->hea();
    m_Script->Write(gap, 0x5a5a);
    EXPECT_EQ(0, Call("ORB_ReadString", {c.query, 0, dest, 1000}));
    EXPECT_EQ("abc", m_Script->ReadString(dest));
    EXPECT_EQ(0x5a5a, m_Script->Read(gap));
    EXPECT_EQ(1, Call("ORB_EscapeString", {tuple, source, dest, 1000}));
    EXPECT_EQ("a\\'", m_Script->ReadString(dest));
    EXPECT_EQ(0x5a5a, m_Script->Read(gap));
    m_Script->ReleaseHeap(mark);
    EXPECT_EQ(NoError(), TakeErrors());
  });
}

// --- Escaping -------------------------------------------------------------------

TEST_F(Natives, EscapeStringEscapesAndNeverLeavesADanglingBackslash) {
  const cell tuple = MakeTuple();
  struct Case {
    std::string source;
    cell maxlen;
    std::string written;
  } cases[] = {
      {"it's", 63, "it\\'s"},
      {std::string("q\"\\\n\r\x1a", 6), 63, "q\\\"\\\\\\n\\r\\Z"},
      {"ab'c", 5, "ab\\'c"},
      {"ab'c", 4, "ab\\'"},
      {"ab'c", 3, "ab"},  // the host's cut would end on the backslash
      {"a\\\\", 4, "a\\\\"},
      {"a\\\\", 3, "a\\\\"},
      {"a\\\\", 2, "a"},
      {"'", 1, ""},
      {"plain", 0, ""},
  };
  const cell dest = Buffer(64);
  for (const Case &c : cases) {
    m_Script->WriteArray(dest, std::vector<cell>(64, 'z'));
    EXPECT_EQ(1, Call("ORB_EscapeString", {tuple, c.source, dest, c.maxlen})) << c.source;
    EXPECT_EQ(c.written, m_Script->ReadString(dest)) << c.source << " maxlen " << c.maxlen;
  }
  EXPECT_EQ(NoError(), TakeErrors());
}

TEST_F(Natives, EscapeStringFmtEscapesTheFormattedTextAndReturnsItsLength) {
  const cell tuple = MakeTuple();
  const cell dest = Buffer(64);
  struct Case {
    cell maxlen;
    std::string written;
  } cases[] = {{63, "o\\'k-5"}, {4, "o\\'k"}, {3, "o\\'"}, {2, "o"}};
  for (const Case &c : cases) {
    // Format arguments arrive by reference, as scripts pass them.
    EXPECT_EQ(6, Call("ORB_EscapeStringFmt", {tuple, dest, c.maxlen, "%s-%d", "o'k", std::vector<cell>{5}}));
    EXPECT_EQ(c.written, m_Script->ReadString(dest)) << "maxlen " << c.maxlen;
  }
  // The same text through the plain native returns 1.
  EXPECT_EQ(1, Call("ORB_EscapeString", {tuple, "o'k-5", dest, 63}));
  EXPECT_EQ("o\\'k-5", m_Script->ReadString(dest));
  EXPECT_EQ(NoError(), TakeErrors());

  // A formatted text that fills the host's format buffer may have been cut
  // there: refused rather than escaped short.
  m_Script->WriteString(dest, "untouched");
  EXPECT_EQ(0, Call("ORB_EscapeStringFmt", {tuple, dest, 63, "%s", std::string(5000, 'x')}));
  EXPECT_EQ(Error("Formatted text reaches the limit of 4095 characters."), TakeErrors());
  EXPECT_EQ("untouched", m_Script->ReadString(dest));
  const cell big = Buffer(8200);
  EXPECT_EQ(8188, Call("ORB_EscapeStringFmt", {tuple, big, 8199, "%s", std::string(4094, '\'')}));
  EXPECT_EQ(NoError(), TakeErrors());
}

TEST_F(Natives, EscapeNativesRefuseNonTuplesAndDriverFailures) {
  const cell tuple = MakeTuple();
  const cell dest = Buffer(16);
  m_Script->WriteString(dest, "untouched");
  auto expectBoth = [&](cell number, const std::string &message) {
    EXPECT_EQ(0, Call("ORB_EscapeString", {number, "x", dest, 15}));
    EXPECT_EQ(Error(message), TakeErrors());
    EXPECT_EQ(0, Call("ORB_EscapeStringFmt", {number, dest, 15, "x"}));
    EXPECT_EQ(Error(message), TakeErrors());
    EXPECT_EQ("untouched", m_Script->ReadString(dest));
  };
  expectBoth(0, "Unexistent Tuple handle.");
  expectBoth(tuple + 50, "Unexistent Tuple handle.");
  RunQuery(tuple, "rows:a|1", [&](const HandlerCall &c) {
    expectBoth(c.query, "Invalid Tuple handle 'MemoryQuery'.");
  });

  // The driver refuses texts whose escaped form could exceed its buffer.
  const std::string huge(40000, 'h');
  EXPECT_EQ(0, Call("ORB_EscapeString", {tuple, huge, dest, 15}));
  EXPECT_EQ(Error("Driver 'test' is failed to escape provided string."), TakeErrors());
  EXPECT_EQ("untouched", m_Script->ReadString(dest));
}

// --- Calls with too few arguments -----------------------------------------------------

TEST_F(Natives, CallsWithTooFewArgumentsAreRefusedBeforeAnythingIsRead) {
  const cell tuple = MakeTuple();
  const size_t forwards = host().LiveForwardCount();
  struct Case {
    const char *native;
    std::vector<Arg> args;
    int required;
  } cases[] = {
      {"ORB_MakeDbTuple", {"test", "localhost"}, 5},
      {"ORB_ThreadQuery", {tuple, "OnQuery"}, 3},
      {"ORB_ReadString", {1, 0}, 4},
      {"ORB_GetQueryString", {1}, 3},
      {"ORB_SetRowReadPos", {1}, 2},
      {"ORB_NextRow", {}, 1},
      {"ORB_EscapeString", {tuple, "x"}, 4},
      {"ORB_EscapeStringFmt", {tuple, std::vector<cell>(4, 0), 3}, 4},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(0, Call(c.native, c.args)) << c.native;
    EXPECT_EQ(Error("Native expects " + std::to_string(c.required) + " arguments, got " +
                    std::to_string(c.args.size()) + "."),
              TakeErrors())
        << c.native;
  }
  EXPECT_EQ(forwards, host().LiveForwardCount());
}

// --- The table -----------------------------------------------------------------------

TEST_F(Natives, AllTwentyNativesAreRegistered) {
  for (const char *name : orbtest::kCoreNatives) EXPECT_TRUE(host().HasNative(name)) << name;
  EXPECT_EQ(20u, host().NativeNames().size());
}

}  // namespace
}  // namespace natives_test
