// The request dump log "orb.log": the modes of "orb_dumpqueries" and the
// exact records.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/host/frame_pump.h"
#include "core/host/module_state.h"
#include "core/pipeline/dump_log.h"
#include "core/pipeline/host_queue.h"
#include "log_text.h"
#include "pipeline_fixture.h"
#include "test_driver.h"

namespace pipetest {
namespace {

// Gives each test its own game directory under /tmp with an empty "logs" folder, and points the
// fake host at it.
class DumpLogTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/orb-dump-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    gameDir_ = pattern;
    host().gameDirectory = gameDir_;
    host().logsDirectory = "logs";
    ASSERT_EQ(mkdir((gameDir_ + "/logs").c_str(), 0755), 0);
  }
  void TearDown() override {
    PipelineTest::TearDown();
    std::string command = "rm -rf '" + gameDir_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // A file that cannot be opened reads as an empty string, so comparing with "" also covers a log
  // that was never created. Binary mode keeps "\r\n" as written.
  std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Log() { return ReadFile(gameDir_ + "/logs/orb.log"); }
  // The log with time stamps and completion times replaced by <T> and <C>.
  std::string NormalizedLog() { return NormalizeDumpLog(Log()); }
  // Sorted because readdir promises no order. A directory that cannot be opened gives an empty
  // list.
  std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string gameDir_;
};

using DumpModeTest = PipelineTest;

// Leading blanks and a sign are accepted, and reading stops at the first character that is not a
// digit: "2abc" is 2, "0x2" is 0. Zero is off, 2 dumps only during the unload wait, and every
// other value in the table dumps in both states, including the one too large for an int.
TEST_F(DumpModeTest, VariableIsReadAsADecimalNumberAtEveryUse) {
  struct Case {
    const char *value;
    bool duringWait;
    bool outsideWait;
  };
  const Case cases[] = {
      {"0", false, false},  {"", false, false},   {"off", false, false}, {"1", true, true},
      {"2", true, false},   {" 2", true, false},  {"+2", true, false},   {"2abc", true, false},
      {"3", true, true},    {"-1", true, true},   {"-2", true, true},    {"20", true, true},
      {"0x2", false, false}, {"99999999999999999999", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("value \"") + c.value + "\"");
    host().SetDumpMode(c.value);
    g_bIsWaitingForPengingRequests = true;
    EXPECT_EQ(IsQueryDumpNeeded(), c.duringWait);
    // Also leaves the global flag clear for the next case and for later tests.
    g_bIsWaitingForPengingRequests = false;
    EXPECT_EQ(IsQueryDumpNeeded(), c.outsideWait);
  }
}

// Submitting writes the queued record. The finished one appears when ProcessCompletedRequests()
// takes the answer, and it leaves out the SQL because the queued record already holds it.
TEST_F(DumpLogTest, ModeOneWritesAQueuedAndAFinishedRecord) {
  host().SetDumpMode("1");
  // The request takes its number from this global counter, so setting it to 0 makes the number in
  // the records predictable.
  g_QueryCounter = 0;
  Submit(tuple_, "SELECT * FROM t", 1);
  AnswerNext(worker_);
  ProcessCompletedRequests();
  EXPECT_EQ(host().calls.size(), 1u);
  EXPECT_EQ(NormalizedLog(),
            " ======== <T>: Queued: Request #00000000  ========\n"
            "\tCompletion Time: [Not completed]\n"
            "\tServer in waiting mode: NO\n"
            "\tLast request: NO\n"
            "\tQuery SQL:\n\n"
            "SELECT * FROM t\n"
            "\n\n"
            " ======== <T>: Finised: Request #00000000  ========\n"
            "\tCompletion Time: <C>\n"
            "\tServer in waiting mode: NO\n"
            "\tLast request: NO\n"
            "\n\n");
  EXPECT_EQ(host().lastPathMaxLength, 259u);
  EXPECT_TRUE(host().alerts.empty());
}

TEST_F(DumpLogTest, RequestNumberIsEightUpperCaseHexDigits) {
  host().SetDumpMode("1");
  // 26 is 0x1A, padded to eight digits; -1 shows as its 32-bit pattern, FFFFFFFF.
  const std::pair<int, const char *> cases[] = {{26, "#0000001A"}, {0x7ABCDEF0, "#7ABCDEF0"}, {-1, "#FFFFFFFF"}};
  for (const auto &c : cases) {
    g_QueryCounter = c.first;
    // The request is never submitted, so the test owns it and calls DoDump() itself.
    std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "x"));
    request->DoDump("Queued");
    // Searches instead of comparing the whole text, because the records of all cases pile up in
    // one file.
    EXPECT_NE(Log().find(std::string(": Queued: Request ") + c.second + "  ========\n"), std::string::npos)
        << c.second;
  }
}

TEST_F(DumpLogTest, DumpSwitchedOnLaterPutsTheSqlIntoTheFinishedRecord) {
  Submit(tuple_, "UPDATE t SET a = 1", 1);
  AnswerNext(worker_);
  // Switched on between the answer and its handling, so no queued record exists and the finished
  // one has to carry the SQL itself.
  host().SetDumpMode("1");
  ProcessCompletedRequests();
  const std::string log = NormalizedLog();
  EXPECT_EQ(log.find("Queued"), std::string::npos);
  EXPECT_NE(log.find("Finised: Request"), std::string::npos);
  EXPECT_NE(log.find("\tQuery SQL:\n\nUPDATE t SET a = 1\n\n\n"), std::string::npos) << log;
}

TEST_F(DumpLogTest, MultiLineQueryIsWrittenUnchanged) {
  host().SetDumpMode("1");
  const char *sql = "SELECT a,\n\tb\r\nFROM t\n";
  std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, sql));
  request->DoDump("Queued");
  // The query's own final newline is kept, and the record's three newlines follow it.
  EXPECT_NE(Log().find(std::string("\tQuery SQL:\n\n") + sql + "\n\n\n"), std::string::npos);
}

// Mode 2 writes only during the unload wait; of two requests answered during
// the wait, the second is marked as the last one.
TEST_F(DumpLogTest, ModeTwoWritesOnlyDuringTheWaitAndMarksTheLastAnswer) {
  host().SetDumpMode("2");
  CBaseDBTuple *tuple = TestTuple("dump-two");
  // The first request holds its worker at the gate named "dump" until the test releases it.
  Submit(tuple, "block:dump;exec:1", 1);
  Submit(tuple, "exec:2", 2);
  TestDriverControl control = TestDriverControl::Linked();
  // From here on the first request is known to be held at the gate, so the empty log below is
  // checked with both requests outstanding.
  ASSERT_TRUE(control.wait_arrived("dump", 1, 20000));
  EXPECT_EQ(Log(), "") << "no record before the wait";
  // Both answers come once the wait has begun.
  std::thread releaser([&] {
    while (!g_bIsWaitingForPengingRequests) std::this_thread::yield();
    // Needs a second thread because WaitForPendingRequests() blocks this one until both requests
    // are handled, and the first cannot finish before the gate opens.
    control.release("dump", 1);
  });
  WaitForPendingRequests();
  releaser.join();
  ASSERT_EQ(host().calls.size(), 2u);
  const std::string log = NormalizedLog();
  const std::string record =
      " ======== <T>: Finised: Request #%s  ========\n"
      "\tCompletion Time: <C>\n"
      "\tServer in waiting mode: YES\n"
      "\tLast request: %s\n"
      "\tQuery SQL:\n\n"
      "%s\n"
      "\n\n";
  // Each replace fills the first "%s" still left, so the order of the three calls matters: number,
  // last mark, SQL.
  auto format = [&](int number, const char *last, const char *sql) {
    char tag[16];
    std::snprintf(tag, sizeof(tag), "%08X", number);
    std::string r = record;
    r.replace(r.find("%s"), 2, tag);
    r.replace(r.find("%s"), 2, last);
    r.replace(r.find("%s"), 2, sql);
    return r;
  };
  // The two submissions moved the counter on by two: if it now stands at 9, the requests were 7
  // and 8.
  const int first = g_QueryCounter - 2;
  // Both finished records contain the SQL, since mode 2 wrote no queued record before the wait.
  EXPECT_EQ(log, format(first, "NO", "block:dump;exec:1") + format(first + 1, "YES", "exec:2"));
}

TEST_F(DumpLogTest, DefaultLogDirectoryIsUsedWhenUnset) {
  host().SetDumpMode("1");
  // An empty setting makes the module fall back to addons/amxmodx/logs below the game directory.
  host().logsDirectory.clear();
  ASSERT_EQ(std::system(("mkdir -p '" + gameDir_ + "/addons/amxmodx/logs'").c_str()), 0);
  std::unique_ptr<CQueryRequestEx> request(NewRequest(tuple_, "x"));
  request->DoDump("Queued");
  EXPECT_NE(ReadFile(gameDir_ + "/addons/amxmodx/logs/orb.log").find("Queued"), std::string::npos);
}

// A record that cannot be written must cost nothing else: the handler still runs, no alert is
// raised, and no file or folder appears.
TEST_F(DumpLogTest, UnusableDirectoryLosesTheRecordSilently) {
  host().SetDumpMode("1");
  struct Case {
    const char *name;
    std::string directory;
  };
  const Case cases[] = {
      {"missing directory", "no/such/dir"},
      // So long that the path is cut: nothing may be written under a cut name.
      {"directory too long for the path", std::string(300, 'a')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host().logsDirectory = c.directory;
    // Cleared for each case, so the count of 1 below belongs to this request alone.
    host().calls.clear();
    Submit(tuple_, "x", 1);
    AnswerNext(worker_);
    ProcessCompletedRequests();
    EXPECT_EQ(host().calls.size(), 1u) << "the handler still runs";
    // A log written under a shortened path or a folder made on the way would show up in one of
    // these two listings.
    EXPECT_EQ(Entries(gameDir_), std::vector<std::string>{"logs"});
    EXPECT_EQ(Entries(gameDir_ + "/logs"), std::vector<std::string>{});
    EXPECT_TRUE(host().alerts.empty());
  }
}

}  // namespace
}  // namespace pipetest
