// hostemu: one emulated game server, playing the three hosts our modules live
// in (the script platform, the plug-in loader and the engine), for tests and
// tools.
//
// A Host loads module libraries the way the real hosts do (dlopen, module
// query, game check, plug-in query/attach and table getters, module attach),
// hands them its own implementation of every host function, keeps compiled
// script models (real AMX records over a real data segment), calls the
// modules' per-frame hook, calls natives by name with arguments marshalled as
// a script would pass them, and runs script public functions when a module
// executes a forward.
//
// Misbehaviour of a module never crashes the emulator on purpose:
// - refusals at load time (missing entry, wrong interface version, refused
//   attach, exception out of attach) make LoadModule return null with a text;
// - misbehaviour at run time (a host function called off the server thread,
//   a hook leaving the plug-in result unset, an unknown forward id, a bad
//   buffer id, ...) is appended to Failures().
// Mistakes of the caller (unknown native, script memory exhausted) throw
// std::logic_error / std::out_of_range.
//
// Threads: a Host belongs to the thread that constructed it, "the server
// thread"; every member function must be called there, and so must every
// host function the modules receive. Failures() and Alerts() may be read from
// any thread (guarded by an internal mutex). Only one Host may exist at a
// time in a process, because host functions are plain C functions without a
// context argument.
#ifndef HOSTEMU_HOSTEMU_H_
#define HOSTEMU_HOSTEMU_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/host/host_abi.h"

namespace hostemu {

class Host;
class Script;

// ---------------------------------------------------------------------------
// Arguments of a native call, marshalled as a script passes them.
// ---------------------------------------------------------------------------
class Arg {
 public:
  enum class Kind { kCell, kString, kArray };

  Arg(int32_t value) : kind_(Kind::kCell), cell_(value) {}             // NOLINT
  Arg(uint32_t value) : kind_(Kind::kCell), cell_(static_cast<cell>(value)) {}  // NOLINT
  Arg(float value);                                                    // NOLINT: bits
  Arg(double value) : Arg(static_cast<float>(value)) {}                // NOLINT: bits
  // Copied into the script's heap for the call (one character per cell).
  Arg(const char *text) : kind_(Kind::kString), text_(text ? text : "") {}  // NOLINT
  Arg(const std::string &text) : kind_(Kind::kString), text_(text) {}       // NOLINT
  // Copied into the script's heap for the call; what the native writes
  // there is discarded. For output buffers allocate with Script::AllocArray.
  Arg(std::vector<cell> cells) : kind_(Kind::kArray), cells_(std::move(cells)) {}  // NOLINT

  Kind kind() const { return kind_; }
  cell value() const { return cell_; }
  const std::string &text() const { return text_; }
  const std::vector<cell> &cells() const { return cells_; }

 private:
  Kind kind_;
  cell cell_ = 0;
  std::string text_;
  std::vector<cell> cells_;
};

// Float <-> cell bits, as scripts and RealToCell store floats.
cell FloatToCell(float value);
float CellToFloat(cell value);

// ---------------------------------------------------------------------------
// A compiled script model.
// ---------------------------------------------------------------------------
struct ScriptLayout {
  size_t global_cells = 1024;  // data segment [0, hlw)
  size_t total_cells = 65536;  // whole data segment; heap and stack share the rest
};

// A run-time error a module reported against the script through LogError.
struct ScriptError {
  int code;
  std::string text;
};

// Arguments of a public function call: one cell per parameter. Strings and
// arrays are addresses in the script's memory, valid during the call only.
using PublicFunction = std::function<cell(Script &script, const std::vector<cell> &args)>;

// The script's memory: AMX::base points at an image starting with an
// AMX_HEADER (magic 0xf1e0) whose `dat` offset leads to the data segment.
// Addresses are byte offsets into the data segment; globals lie in
// [0, hlw), the heap in use in [hlw, hea) (growing up), the stack in
// [stk, stp) (growing down); the gap [hea, stk) is not the script's.
// Owned by its Host; a reference stays valid until UnloadScripts().
class Script {
 public:
  ~Script();
  Script(const Script &) = delete;
  Script &operator=(const Script &) = delete;

  const std::string &name() const { return name_; }
  AMX *amx() { return &amx_; }
  Host &host() { return *host_; }

  // Memory layout (byte offsets).
  cell hlw() const { return amx_.hlw; }
  cell hea() const { return amx_.hea; }
  cell stk() const { return amx_.stk; }
  cell stp() const { return amx_.stp; }
  // Moves the heap top / stack top, e.g. so that a range crosses the gap.
  // Throws std::out_of_range outside [hlw, stk] / [hea, stp].
  void SetHea(cell hea);
  void SetStk(cell stk);

  // Allocation. Global blocks are bump-allocated in [0, hlw) and live as long
  // as the script; heap blocks grow hea and are released with ReleaseHeap
  // (back to a mark taken before). Throws std::length_error when full.
  cell AllocGlobal(size_t cells);
  cell AllocHeap(size_t cells);
  void ReleaseHeap(cell mark);
  // One character per cell, 0-terminated.
  cell AllocString(const std::string &text, bool global = false);
  cell AllocArray(const std::vector<cell> &cells, bool global = false);

  // Access (addresses checked against the data segment; throws
  // std::out_of_range outside it).
  cell *Cells(cell addr, size_t count = 1);
  cell Read(cell addr) { return *Cells(addr); }
  void Write(cell addr, cell value) { *Cells(addr) = value; }
  float ReadFloat(cell addr) { return CellToFloat(Read(addr)); }
  std::string ReadString(cell addr, size_t max_chars = 1u << 20);
  std::vector<cell> ReadArray(cell addr, size_t count);
  void WriteArray(cell addr, const std::vector<cell> &cells);
  void WriteString(cell addr, const std::string &text);

  // Public functions, found by modules through RegisterSPForwardByName.
  void AddPublic(const std::string &name, PublicFunction function);
  void RemovePublic(const std::string &name);
  bool HasPublic(const std::string &name) const;

  // Errors reported against this script (LogError), oldest first.
  const std::vector<ScriptError> &Errors() const { return errors_; }
  void ClearErrors();
  // Records an error as LogError does: appended, and the record's error field set.
  void ReportError(int code, const std::string &text);
  // The AMX record's error field (the code of the last LogError).
  int ErrorCode() const { return amx_.error; }

  struct Impl;
  Impl *impl() { return impl_.get(); }  // the emulator's own use

 private:
  friend class Host;
  Script(Host *host, std::string name, const ScriptLayout &layout);

  Host *host_;
  std::string name_;
  AMX amx_;
  std::vector<unsigned char> image_;
  size_t data_bytes_;
  cell globals_used_ = 0;
  std::vector<ScriptError> errors_;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Modules.
// ---------------------------------------------------------------------------

// A module's entry points; any may be null (as a missing export).
struct ModuleEntryPoints {
  PFN_AMXX_QUERY AMXX_Query = nullptr;
  PFN_AMXX_CHECKGAME AMXX_CheckGame = nullptr;
  PFN_AMXX_ATTACH AMXX_Attach = nullptr;
  PFN_AMXX_DETACH AMXX_Detach = nullptr;
  PFN_AMXX_PLUGINSLOADED AMXX_PluginsLoaded = nullptr;
  PFN_AMXX_PLUGINSUNLOADING AMXX_PluginsUnloading = nullptr;
  PFN_AMXX_PLUGINSUNLOADED AMXX_PluginsUnloaded = nullptr;
  PFN_GIVE_FNPTRS_TO_DLL GiveFnptrsToDll = nullptr;
  PFN_META_QUERY Meta_Query = nullptr;
  PFN_META_ATTACH Meta_Attach = nullptr;
  PFN_META_DETACH Meta_Detach = nullptr;
};

// Fills a ModuleEntryPoints from the entry points linked into this program
// (e.g. from orb_core_static); the names must be declared in scope.
#define HOSTEMU_LINKED_ENTRY_POINTS()                                                   \
  ([] {                                                                                 \
    ::hostemu::ModuleEntryPoints e;                                                     \
    e.AMXX_Query = &AMXX_Query;                                                         \
    e.AMXX_CheckGame = &AMXX_CheckGame;                                                 \
    e.AMXX_Attach = &AMXX_Attach;                                                       \
    e.AMXX_Detach = &AMXX_Detach;                                                       \
    e.AMXX_PluginsLoaded = &AMXX_PluginsLoaded;                                         \
    e.AMXX_PluginsUnloading = &AMXX_PluginsUnloading;                                   \
    e.AMXX_PluginsUnloaded = &AMXX_PluginsUnloaded;                                     \
    e.GiveFnptrsToDll = &GiveFnptrsToDll;                                               \
    e.Meta_Query = &Meta_Query;                                                         \
    e.Meta_Attach = &Meta_Attach;                                                       \
    e.Meta_Detach = &Meta_Detach;                                                       \
    return e;                                                                           \
  }())

// Copies of the module's two identity records.
struct ModuleRecord {
  std::string name, author, version, logtag, library, libclass;
  int reload = 0;
};
struct PluginRecord {
  std::string ifvers, name, version, date, author, url, logtag;
  int loadable = 0, unloadable = 0;
};

// The tables a plug-in's getters filled (zeroed when it has no such getter).
struct PluginTables {
  DLL_FUNCTIONS dll{}, dll_post{};
  NEW_DLL_FUNCTIONS newdll{}, newdll_post{};
  enginefuncs_t engine{}, engine_post{};
};

class Module {
 public:
  const std::string &path() const { return path_; }  // "" for linked entry points
  const ModuleEntryPoints &entries() const { return entries_; }
  bool is_plugin() const { return entries_.Meta_Attach != nullptr; }  // also a plug-in
  const ModuleRecord &record() const { return record_; }
  const PluginRecord &plugin_record() const { return plugin_record_; }
  const META_FUNCTIONS &getters() const { return getters_; }  // as Meta_Attach filled them
  const PluginTables &tables() const { return tables_; }
  // dlsym in the loaded file (null for linked entry points).
  void *Symbol(const char *name) const;

 private:
  friend class Host;
  Module() = default;
  std::string path_;
  void *handle_ = nullptr;
  ModuleEntryPoints entries_;
  ModuleRecord record_;
  PluginRecord plugin_record_;
  META_FUNCTIONS getters_{};
  PluginTables tables_;
  bool amxx_attached_ = false;
  bool meta_attached_ = false;
};

// ---------------------------------------------------------------------------
// The server.
// ---------------------------------------------------------------------------
struct HostOptions {
  std::string game = "cstrike";  // passed to AMXX_CheckGame
  // Folder of BuildPathnameR; empty: a fresh temporary folder, removed with
  // the Host.
  std::string game_dir;
  int load_phase = PT_STARTUP;     // `now` of Meta_Attach
  int unload_phase = PT_ANYTIME;   // `now` of Meta_Detach
  int unload_reason = PNL_NULL;    // `reason` of Meta_Detach
  bool echo_alerts = false;        // also print alert messages on stderr
  // Also handed every alert message as it is recorded (e.g. by a console
  // tool). Called on the thread that sent the message, which is the server
  // thread unless a module misbehaves.
  std::function<void(int level, const std::string &text)> alert_sink;
};

struct AlertRecord {
  int level;
  std::string text;
};

class Host {
 public:
  explicit Host(HostOptions options = HostOptions());
  // Detaches what is still attached (as Detach()), unloads the files and
  // restores the console-variable records modules registered.
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // The live Host, or null.
  static Host *Current();

  const HostOptions &options() const { return options_; }
  const std::string &game_dir() const { return game_dir_; }

  // --- Loading --------------------------------------------------------------
  // dlopen(RTLD_NOW | RTLD_LOCAL), then the real hosts' order: AMXX_Query,
  // AMXX_CheckGame, when the file exports Meta_Attach the plug-in load
  // (GiveFnptrsToDll, Meta_Query "5:13", Meta_Attach with a zeroed table,
  // the getters it filled), then AMXX_Attach. A driver plug-in linked
  // against an already loaded module by soname binds to that copy.
  // Null on refusal, with the reason in *error (and LastLoadError()); what
  // had succeeded is undone and the file closed.
  Module *LoadModule(const std::string &path, std::string *error = nullptr);
  // The same sequence over entry points linked into this program.
  Module *LoadModule(const ModuleEntryPoints &entries, const std::string &name,
                     std::string *error = nullptr);
  const std::string &LastLoadError() const { return last_load_error_; }
  const std::vector<std::unique_ptr<Module>> &modules() const { return modules_; }

  // --- Scripts and lifecycle ------------------------------------------------
  Script &LoadScript(const std::string &name, const ScriptLayout &layout = ScriptLayout());
  Script *FindScript(const std::string &name);
  // AMXX_PluginsLoaded of every attached module, in load order.
  void PluginsLoaded();
  // AMXX_PluginsUnloading of every module, scripts destroyed (their forwards
  // die with them), AMXX_PluginsUnloaded of every module.
  void UnloadScripts();
  // AMXX_Detach of every module in load order, then Meta_Detach of every
  // plug-in (phase and reason from the options). Files stay mapped until the
  // Host goes. Scripts still loaded are unloaded first.
  void Detach();

  // --- Frames -----------------------------------------------------------------
  // One server frame: the StartFrame hooks (pre, then the game's, then
  // post) of every plug-in that filled the slot, plug-in result reset to
  // unset before each hook and checked after.
  void RunFrame();
  void RunFrames(int count);
  // Frames paced at `fps` (<= 0: unpaced) for `seconds` of real time.
  void RunFor(double seconds, double fps = 100.0);
  // Frames paced at `fps` until `done` holds (checked before each frame);
  // false when `timeout_seconds` passed first.
  bool RunUntil(const std::function<bool()> &done, double timeout_seconds, double fps = 100.0);
  uint64_t frame_count() const { return frames_; }

  // --- Natives ----------------------------------------------------------------
  bool HasNative(const std::string &name) const;
  // The registered function of a native, or null; for callers that make
  // many calls and marshal the parameters themselves, as the script machine
  // does.
  AMX_NATIVE FindNative(const std::string &name) const;
  std::vector<std::string> NativeNames() const;
  // Calls a native as the script would: params[0] = count * 4, params on the
  // script's stack, strings and arrays in its heap for the call. Throws
  // std::out_of_range for an unknown native.
  cell CallNative(Script &script, const std::string &name, const std::vector<Arg> &args);

  // --- Host functions -------------------------------------------------------
  // The request function handed to AMXX_Attach (works at any time).
  static void *RequestFunction(const char *name);
  // Make the request function return null for `name`.
  void WithholdFunction(const std::string &name);
  // Local info (GetLocalInfo).
  void SetLocalInfo(const std::string &key, const std::string &value);
  std::string LocalInfo(const std::string &key) const;
  // Forwards registered and not yet released (dead ones included).
  size_t LiveForwardCount() const;

  // --- Engine -----------------------------------------------------------------
  enginefuncs_t *engine() { return &engine_; }
  // Make CVarRegister ignore `name` (CVarGetPointer then gives null).
  void RefuseCVar(const std::string &name);
  cvar_t *FindCVar(const std::string &name);
  // Sets string and value; false for an unknown variable.
  bool SetCVar(const std::string &name, const std::string &value);
  std::vector<AlertRecord> Alerts() const;
  void ClearAlerts();

  // --- Plug-in loader -------------------------------------------------------
  meta_globals_t *meta_globals() { return &meta_globals_; }

  // --- Misbehaviour of modules ------------------------------------------------
  std::vector<std::string> Failures() const;
  void ClearFailures();
  void AddFailure(const std::string &text);
  // True on the Host's thread.
  bool OnServerThread() const;

  struct Impl;
  Impl *impl() { return impl_.get(); }

 private:
  friend class Script;
  Module *FinishLoad(std::unique_ptr<Module> module, std::string *error);
  void UnloadFile(Module *module);

  HostOptions options_;
  std::string game_dir_;
  bool own_game_dir_ = false;
  enginefuncs_t engine_{};
  meta_globals_t meta_globals_{};
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::unique_ptr<Script>> scripts_;
  std::string last_load_error_;
  uint64_t frames_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hostemu

#endif  // HOSTEMU_HOSTEMU_H_
