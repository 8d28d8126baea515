// orb-console: sends SQL down the whole road a server script's query takes
// and prints what the script's handler saw.
//
// It runs one emulated game server (hostemu) that loads the real core module
// and the real driver plug-ins from a folder, as a server loads them. Every
// request is an ORB_ThreadQuery of a script model with a handler public
// function; the request runs on the driver's worker thread, the frame pump
// calls the handler on a later frame, and the handler reads the snapshot
// with the module's result natives. Nothing is read past the module: what is
// printed is what a plugin author's handler would get.
//
// Threads: everything here runs on the main thread, which is the emulated
// server thread; the modules' worker threads are never touched directly.
// g_Interrupted is the only state a signal handler writes.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console_options.h"
#include "console_system.h"
#include "console_text.h"
#include "hostemu/hostemu.h"

namespace {

namespace fs = std::filesystem;
using orbconsole::CellValue;
using orbconsole::Options;
using orbconsole::Sandbox;
using orbconsole::Say;
using orbconsole::Source;

// Exit codes, as --help documents them.
constexpr int kExitOk = 0;
constexpr int kExitStatementFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitUnavailable = 3;
constexpr int kExitTimeout = 4;
constexpr int kExitModuleFault = 5;
constexpr int kExitInterrupted = 130;

constexpr const char *kCoreFile = "ORB_amxx_i386.so";
constexpr const char *kHandlerName = "OrbConsole_QueryHandler";
constexpr const char *kPasswordVariable = "ORB_PASSWORD";

// Script memory: one global buffer that every text a native writes back
// lands in, and room on the heap for the request text of a call.
constexpr size_t kTextCells = 1u << 20;
constexpr size_t kHeapCells = 4u << 20;

// More result sets than one request could sensibly hold: a module fault.
constexpr size_t kMaxResultSets = 100000;

// The module builds the dump log's path in a buffer of this size.
constexpr size_t kLogPathMax = 259;

volatile sig_atomic_t g_Interrupted = 0;

void OnSignal(int) { g_Interrupted = 1; }

// The throwaway server while Run holds one, for exits that cannot unwind.
Sandbox *g_Sandbox = nullptr;

// Leaves at once: a request may still be in flight, and a clean unload would
// wait for it. The throwaway server is put back first.
[[noreturn]] void LeaveNow(int code) {
  std::fflush(stdout);
  if (g_Sandbox != nullptr) g_Sandbox->Restore();
  std::fflush(stderr);
  _exit(code);
}

// --- What a handler saw ------------------------------------------------------

struct ResultSetView {
  cell row_count = 0, affected = 0, insert_id = 0;
  std::vector<std::string> columns;
  std::vector<std::vector<CellValue>> rows;
};

struct HandlerView {
  bool called = false;
  cell failstate = 0, query = 0, errnum = 0, size = 0;
  std::string error;
  std::vector<cell> data;
  float queue_time = 0;
  std::string query_text;
  std::vector<ResultSetView> sets;
  std::vector<std::string> faults;  // what broke the natives' contract
};

class Console {
 public:
  Console(const Options &o, hostemu::Host &host, hostemu::Script &script)
      : m_Options(o), m_Host(host), m_Script(script) {
    m_TextBuffer = script.AllocGlobal(kTextCells);
    script.AddPublic(kHandlerName, [this](hostemu::Script &, const std::vector<cell> &args) {
      // Nothing may be thrown back into the module's frame pump.
      try {
        OnHandler(args);
      } catch (const std::exception &e) {
        m_Current.faults.push_back(std::string("handler: ") + e.what());
      } catch (const char *e) {
        m_Current.faults.push_back(std::string("handler: internal error raised: ") + e);
      }
      return 0;
    });
  }

  // `plugins` only serves the message.
  bool MakeTuple(const std::string &host, const std::string &user, const std::string &password,
                 const std::string &database, const std::vector<std::string> &plugins,
                 std::string *error) {
    m_Script.ClearErrors();
    m_Tuple = Call("ORB_MakeDbTuple", {m_Options.driver, host, user, password, database});
    if (m_Tuple > 0) return true;
    std::string loaded;
    for (const auto &p : plugins)
      loaded += (loaded.empty() ? "" : ", ") + fs::path(p).filename().string();
    *error = "ORB_MakeDbTuple refused the driver '" + m_Options.driver + "': " + ScriptErrors() +
             " (driver plug-ins loaded: " + loaded + ")";
    return false;
  }

  enum class Outcome { kOk, kFailed, kNoConnection, kModuleFault, kTimeout, kInterrupted };

  // Sends one request and waits until its handler has run.
  Outcome Send(const std::string &sql, int number) {
    m_Current = HandlerView();
    m_Script.ClearErrors();
    cell queued = 0;
    try {
      queued = Call("ORB_ThreadQuery",
                    {m_Tuple, kHandlerName, sql, std::vector<cell>{number}, static_cast<cell>(1)});
    } catch (const std::length_error &) {
      std::printf("ERROR: the request is too long for the console's script memory (%zu bytes)\n\n",
                  sql.size());
      return Outcome::kFailed;
    }
    if (queued != 1) {
      std::printf("ERROR: ORB_ThreadQuery refused the request: %s\n\n", ScriptErrors().c_str());
      return Outcome::kModuleFault;
    }
    const double limit = m_Options.timeout > 0 ? m_Options.timeout : 1e7;
    const bool done = m_Host.RunUntil(
        [this] { return m_Current.called || g_Interrupted != 0; }, limit, 1000.0);
    if (g_Interrupted != 0 && !m_Current.called) return Outcome::kInterrupted;
    if (!done) return Outcome::kTimeout;

    const HandlerView &v = m_Current;
    if (v.data.size() != 1 || v.data[0] != number || v.size != 1)
      m_Current.faults.push_back("handler got data/size other than the one cell sent");
    if (v.failstate == 1 && v.query_text != sql)
      m_Current.faults.push_back("ORB_GetQueryString gave another text than the one sent");
    for (const auto &e : m_Script.Errors()) m_Current.faults.push_back("native error: " + e.text);
    for (const auto &f : m_Host.Failures()) m_Current.faults.push_back("host: " + f);
    m_Host.ClearFailures();

    Print(v);
    if (!v.faults.empty()) return Outcome::kModuleFault;
    if (v.failstate != 1 && v.errnum == -3) return Outcome::kNoConnection;
    return v.failstate == 1 ? Outcome::kOk : Outcome::kFailed;
  }

  const HandlerView &last() const { return m_Current; }

 private:
  cell Call(const char *native, const std::vector<hostemu::Arg> &args) {
    return m_Host.CallNative(m_Script, native, args);
  }

  std::string ScriptErrors() const {
    std::string all;
    for (const auto &e : m_Script.Errors()) all += (all.empty() ? "" : "; ") + e.text;
    return all.empty() ? "(no reason given)" : all;
  }

  // The text a native wrote into the shared buffer; `cut` when it filled it.
  std::string BufferText(bool *cut = nullptr) {
    std::string s = m_Script.ReadString(m_TextBuffer, kTextCells);
    if (cut != nullptr) *cut = s.size() >= kTextCells - 1;
    return s;
  }
  cell BufferLen() const { return static_cast<cell>(kTextCells - 1); }

  void OnHandler(const std::vector<cell> &args) {
    HandlerView &v = m_Current;
    if (v.called) {
      v.faults.push_back("handler called twice for one request");
      return;
    }
    v.called = true;
    if (args.size() != 7) {
      v.faults.push_back("handler got " + std::to_string(args.size()) + " arguments, not 7");
      return;
    }
    v.failstate = args[0];
    v.query = args[1];
    v.error = m_Script.ReadString(args[2]);
    v.errnum = args[3];
    v.size = args[5];
    v.data = m_Script.ReadArray(args[4], static_cast<size_t>(std::max<cell>(1, v.size)));
    v.queue_time = hostemu::CellToFloat(args[6]);

    const cell q = v.query;
    Call("ORB_GetQueryString", {q, m_TextBuffer, BufferLen()});
    v.query_text = BufferText();
    if (v.failstate != 1) return;  // the snapshot holds no result set

    // A native error ends the walk: a module that breaks the contract could
    // otherwise keep it going without end.
    while (m_Script.Errors().empty()) {
      if (v.sets.size() >= kMaxResultSets) {
        v.faults.push_back("ORB_NextResultSet kept giving result sets");
        break;
      }
      ResultSetView rs;
      rs.row_count = Call("ORB_GetRowsCount", {q});
      rs.affected = Call("ORB_GetAffectedRowsCount", {q});
      rs.insert_id = Call("ORB_GetLastInsertId", {q});
      if (rs.row_count > 0) ReadRows(q, &rs);
      v.sets.push_back(std::move(rs));
      if (!m_Script.Errors().empty()) break;
      const cell next = Call("ORB_NextResultSet", {q});
      if (next != 0) {
        if (next != -1) v.faults.push_back("ORB_NextResultSet gave " + std::to_string(next));
        break;
      }
    }
  }

  void ReadRows(cell q, ResultSetView *rs) {
    const cell ncol = Call("ORB_NumColumns", {q});
    if (!m_Script.Errors().empty()) return;
    for (cell c = 0; c < ncol; ++c) {
      if (Call("ORB_GetColumnNameById", {q, c, m_TextBuffer, BufferLen()}) != 0)
        m_Current.faults.push_back("ORB_GetColumnNameById failed for column " + std::to_string(c));
      rs->columns.push_back(BufferText());
    }
    // The first row is current when the handler starts; the usual loop reads
    // it and moves on while ORB_NextRow gives 0.
    for (;;) {
      std::vector<CellValue> row;
      for (cell c = 0; c < ncol; ++c) {
        CellValue value;
        value.is_null = Call("ORB_IsNull", {q, c}) != 0;
        if (!value.is_null) {
          Call("ORB_ReadString", {q, c, m_TextBuffer, BufferLen()});
          bool cut = false;
          value.text = BufferText(&cut);
          if (cut) value.text += "...";
        }
        row.push_back(std::move(value));
      }
      rs->rows.push_back(std::move(row));
      if (!m_Script.Errors().empty()) return;
      if (rs->rows.size() > static_cast<size_t>(rs->row_count)) {
        m_Current.faults.push_back("more rows than ORB_GetRowsCount said");
        break;
      }
      const cell next = Call("ORB_NextRow", {q});
      if (next == 0) continue;
      if (next != -1) m_Current.faults.push_back("ORB_NextRow gave " + std::to_string(next));
      break;
    }
    if (rs->rows.size() != static_cast<size_t>(rs->row_count))
      m_Current.faults.push_back("ORB_GetRowsCount said " + std::to_string(rs->row_count) +
                                 " rows, ORB_NextRow walked " + std::to_string(rs->rows.size()));
  }

  void Print(const HandlerView &v) {
    std::string out;
    char line[256];
    if (m_Options.verbose) {
      std::string data;
      for (size_t i = 0; i < v.data.size(); ++i) data += (i ? "," : "") + std::to_string(v.data[i]);
      out += "handler(failstate=" + std::to_string(v.failstate) +
             ", query=" + std::to_string(v.query) + ", error=\"" +
             orbconsole::DisplayText(CellValue{false, v.error}, "") +
             "\", errnum=" + std::to_string(v.errnum) + ", data={" + data +
             "}, size=" + std::to_string(v.size);
      std::snprintf(line, sizeof(line), ", queuetime=%.6f)\n", static_cast<double>(v.queue_time));
      out += line;
    }
    if (v.failstate != 1) {
      out += "ERROR " + std::to_string(v.errnum) + ": " +
             orbconsole::DisplayText(CellValue{false, v.error}, "") + "\n";
    } else {
      for (size_t i = 0; i < v.sets.size(); ++i) {
        const ResultSetView &rs = v.sets[i];
        if (v.sets.size() > 1)
          out += "result set " + std::to_string(i + 1) + " of " + std::to_string(v.sets.size()) +
                 ":\n";
        if (!rs.rows.empty()) {
          out += orbconsole::RenderTable(rs.columns, rs.rows, m_Options.null_marker);
          out += std::to_string(rs.rows.size()) + (rs.rows.size() == 1 ? " row\n" : " rows\n");
        } else {
          out += "no rows, affected rows: " + std::to_string(rs.affected) +
                 ", last insert id: " + std::to_string(rs.insert_id) + "\n";
        }
      }
    }
    std::snprintf(line, sizeof(line), "(queue time %.6f s)\n\n", static_cast<double>(v.queue_time));
    out += line;
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    for (const auto &f : v.faults) Say("module fault: " + f);
  }

  const Options &m_Options;
  hostemu::Host &m_Host;
  hostemu::Script &m_Script;
  cell m_TextBuffer = 0;
  cell m_Tuple = 0;
  HandlerView m_Current;
};

// --- Input -------------------------------------------------------------------

// Yields requests from the sources in order, prompting on a terminal.
class RequestSource {
 public:
  explicit RequestSource(std::vector<Source> sources, std::vector<std::string> fileTexts)
      : m_Sources(std::move(sources)), m_FileTexts(std::move(fileTexts)) {}

  // The next request, or nothing at the end of all input.
  std::optional<std::string> Next(bool *interactive) {
    while (m_Index < m_Sources.size()) {
      const Source &s = m_Sources[m_Index];
      *interactive = false;
      if (s.kind == Source::Kind::kText) {
        ++m_Index;
        if (auto r = orbconsole::WholeRequest(s.value)) return r;
        continue;
      }
      if (s.value == "-") {
        *interactive = isatty(STDIN_FILENO) != 0;
        if (auto r = FromStream(std::cin, *interactive)) return r;
      } else {
        if (!m_Stream) m_Stream = std::make_unique<std::istringstream>(m_FileTexts[m_Index]);
        if (auto r = FromStream(*m_Stream, false)) return r;
        m_Stream.reset();
      }
      ++m_Index;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> FromStream(std::istream &in, bool prompt) {
    std::string line;
    for (;;) {
      if (prompt) {
        std::fputs(m_Splitter.InRequest() ? "  -> " : "orb> ", stdout);
        std::fflush(stdout);
      }
      if (g_Interrupted != 0 || !std::getline(in, line)) break;
      if (prompt && !m_Splitter.InRequest()) {
        std::string word = line;
        while (!word.empty() && (word.back() == ' ' || word.back() == ';' || word.back() == '\r'))
          word.pop_back();
        word.erase(0, word.find_first_not_of(' '));
        if (word == "\\q" || word == "quit" || word == "exit") return std::nullopt;
      }
      if (auto r = m_Splitter.AddLine(line)) return r;
    }
    if (prompt) std::fputs("\n", stdout);
    return m_Splitter.Finish();
  }

  std::vector<Source> m_Sources;
  std::vector<std::string> m_FileTexts;
  size_t m_Index = 0;
  std::unique_ptr<std::istringstream> m_Stream;
  orbconsole::StatementSplitter m_Splitter;
};

void Echo(const std::string &sql) {
  std::string out;
  std::istringstream lines(sql);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    out += (first ? "orb> " : "  -> ") + line + "\n";
    first = false;
  }
  std::fputs(out.c_str(), stdout);
}

// --- Main --------------------------------------------------------------------

bool ReadFile(const std::string &name, std::string *text, std::string *error) {
  if (name == "-") return true;
  struct stat st{};
  if (stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = "cannot read '" + name + "': it is a folder";
    return false;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    *error = "cannot read '" + name + "': " + std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

std::vector<std::string> DefaultPlugins(const std::string &dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const std::string head = "ORB_plugin_", tail = "_amxx_i386.so";
    if (name.size() > head.size() + tail.size() && name.compare(0, head.size(), head) == 0 &&
        name.compare(name.size() - tail.size(), tail.size(), tail) == 0)
      found.push_back(e.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

int Run(int argc, char **argv) {
  Options o;
  std::string error;
  if (!orbconsole::ParseOptions(argc, argv, &o, &error)) {
    Say(error);
    return kExitBadInput;
  }
  if (o.help) {
    std::fputs(orbconsole::kUsage, stdout);
    return kExitOk;
  }
  if (o.sources.empty()) o.sources.push_back({Source::Kind::kFile, "-"});
  std::vector<std::string> fileTexts(o.sources.size());
  for (size_t i = 0; i < o.sources.size(); ++i) {
    if (o.sources[i].kind == Source::Kind::kFile &&
        !ReadFile(o.sources[i].value, &fileTexts[i], &error)) {
      Say(error);
      return kExitBadInput;
    }
  }

  const std::string corePath = o.modules_dir + "/" + kCoreFile;
  if (access(corePath.c_str(), R_OK) != 0) {
    Say("no core module " + corePath + " (build the project, or give --modules DIR)");
    return kExitUnavailable;
  }
  std::vector<std::string> plugins;
  for (const auto &p : o.plugins)
    plugins.push_back(p.find('/') == std::string::npos ? o.modules_dir + "/" + p : p);
  if (o.plugins.empty()) plugins = DefaultPlugins(o.modules_dir);
  if (plugins.empty()) {
    Say("no driver plug-in (ORB_plugin_*_amxx_i386.so) in " + o.modules_dir);
    return kExitUnavailable;
  }

  // The connection: the given one, or the throwaway server.
  const bool explicitConnection = o.host || o.user || o.database || o.password;
  std::string host = o.host.value_or(""), user = o.user.value_or("");
  std::string database = o.database.value_or(""), password;
  Sandbox sandbox(std::string(ORB_REPO_DIR) + "/scripts/mariadb-sandbox");
  struct Forget {
    ~Forget() { g_Sandbox = nullptr; }
  } forget;
  if (!explicitConnection && o.driver == "mysql5") {
    std::map<std::string, std::string> env;
    g_Sandbox = &sandbox;
    if (!sandbox.Open(o.keep_sandbox, o.verbose, &env, &error)) {
      Say(error);
      return kExitUnavailable;
    }
    host = env["ORB_DB_HOST"] + ":" + env["ORB_DB_PORT"];
    user = env["ORB_DB_USER"];
    password = env["ORB_DB_PASSWORD"];
    database = env["ORB_DB_NAME"];
  } else if (o.password) {
    password = *o.password;
  } else if (const char *pw = std::getenv(kPasswordVariable)) {
    password = pw;
  } else if (explicitConnection && isatty(STDIN_FILENO)) {
    const std::string who = user.empty() ? std::string("(no user)") : user;
    password = orbconsole::PromptPassword("Password for " + who + "@" + host + ": ");
  }
  if (o.verbose)
    Say("driver " + o.driver + ", host '" + host + "', user '" + user + "', database '" +
        database + "'");

  // The game folder is the current directory, as a server runs in its mod
  // folder; amxx_logs is relative to it.
  const fs::path gameDir = fs::current_path();
  std::string logsInfo;  // the local info amxx_logs, when set
  fs::path logDir = gameDir / "addons/amxmodx/logs";
  if (o.logs) {
    const fs::path logs(*o.logs);
    logsInfo = logs.is_absolute() ? logs.lexically_relative(gameDir).string() : *o.logs;
    if (logsInfo.empty()) logsInfo = ".";
    logDir = logs.is_absolute() ? logs : gameDir / logs;
  }
  if (o.dump && std::atoi(o.dump->c_str()) != 0) {
    std::error_code ec;
    fs::create_directories(logDir, ec);
    if (ec) Say("warning: cannot create the log folder " + logDir.string() + ": " + ec.message());
    Say("dump log: " + (logDir / "orb.log").lexically_normal().string());
    const std::string modulePath =
        gameDir.string() + "/" + (o.logs ? logsInfo : "addons/amxmodx/logs") + "/orb.log";
    if (modulePath.size() > kLogPathMax)
      Say("warning: the dump log's path is longer than " + std::to_string(kLogPathMax) +
          " characters; the module cuts it and writes elsewhere or nowhere");
  }

  hostemu::HostOptions hopts;
  hopts.game_dir = gameDir.string();
  hopts.echo_alerts = o.verbose;
  hostemu::Host server(hopts);
  std::vector<std::string> files = {corePath};
  files.insert(files.end(), plugins.begin(), plugins.end());
  for (const auto &f : files) {
    if (server.LoadModule(f, &error) == nullptr) {
      Say(error);
      return kExitUnavailable;
    }
    // The emulator closes the files when it goes; a server keeps its modules
    // until the process ends. Stay with the server: the client library keeps
    // process-wide state from its first use that only the process's end
    // releases, and must stay reachable until then.
    dlopen(f.c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  if (o.dump && !server.SetCVar("orb_dumpqueries", *o.dump)) {
    Say("module fault: the core registered no console variable orb_dumpqueries");
    return kExitModuleFault;
  }
  if (o.logs) server.SetLocalInfo("amxx_logs", logsInfo);

  hostemu::ScriptLayout layout;
  layout.global_cells = kTextCells + 1024;
  layout.total_cells = layout.global_cells + kHeapCells;
  hostemu::Script &script = server.LoadScript("orb-console.amxx", layout);
  Console console(o, server, script);
  server.PluginsLoaded();

  if (!console.MakeTuple(host, user, password, database, plugins, &error)) {
    std::fill(password.begin(), password.end(), '\0');
    Say(error);
    return kExitBadInput;
  }
  std::fill(password.begin(), password.end(), '\0');

  int exitCode = kExitOk;
  RequestSource input(o.sources, fileTexts);
  int number = 0;
  bool interactive = false;
  while (auto sql = input.Next(&interactive)) {
    if (!interactive) Echo(*sql);
    switch (console.Send(*sql, ++number)) {
      case Console::Outcome::kOk:
        break;
      case Console::Outcome::kFailed:
        exitCode = std::max(exitCode, kExitStatementFailed);
        break;
      case Console::Outcome::kModuleFault:
        exitCode = kExitModuleFault;
        break;
      case Console::Outcome::kNoConnection: {
        const auto &v = console.last();
        Say("cannot connect to " + o.driver + " at '" + host + "' as '" + user + "'" +
            (database.empty() ? std::string() : " (database '" + database + "')") + ": " +
            v.error + " (code " + std::to_string(v.errnum) + ")");
        if (!interactive) return kExitUnavailable;
        exitCode = std::max(exitCode, kExitStatementFailed);
        break;
      }
      case Console::Outcome::kTimeout:
        Say("no answer to request #" + std::to_string(number) + " within " +
            std::to_string(o.timeout) + " s; giving up");
        LeaveNow(kExitTimeout);
      case Console::Outcome::kInterrupted:
        Say("interrupted");
        LeaveNow(kExitInterrupted);
    }
    if (g_Interrupted != 0) {
      Say("interrupted");
      LeaveNow(kExitInterrupted);
    }
  }

  server.UnloadScripts();
  server.Detach();
  const auto failures = server.Failures();
  for (const auto &f : failures) Say("module fault: host: " + f);
  if (!failures.empty()) exitCode = kExitModuleFault;
  return exitCode;
}

}  // namespace

int main(int argc, char **argv) {
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read at the prompt must return
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  try {
    return Run(argc, argv);
  } catch (const char *e) {
    Say(std::string("module fault: internal error raised: ") + e);
  } catch (const std::exception &e) {
    Say(std::string("error: ") + e.what());
  }
  LeaveNow(kExitModuleFault);
}