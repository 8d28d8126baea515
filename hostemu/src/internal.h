// Internal state of the emulator shared by its source files.
//
// Threads: everything here is touched on the server thread only, except
// `mu` with what it guards (failures, alerts), which any thread may reach,
// and `current` (atomic), read by host functions to find their Host.
#ifndef HOSTEMU_SRC_INTERNAL_H_
#define HOSTEMU_SRC_INTERNAL_H_

#include <atomic>
#include <cstdarg>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hostemu/hostemu.h"

namespace hostemu {

struct Script::Impl {
  std::map<std::string, PublicFunction> publics;
};

// A forward registered with RegisterSPForwardByName.
struct Forward {
  Script *script;  // null once the script was unloaded
  std::string function;
  std::vector<int> types;
  int running = 0;          // nesting depth of ExecuteForward on it
  bool release_pending = false;
};

struct NativeEntry {
  AMX_NATIVE func;
  Module *owner;
};

// A console variable the engine knows. Module records are the live records
// (as in the real engine); the engine owns only the string it copied.
struct CVarEntry {
  cvar_t *record;
  char *original_string;
  cvar_t *original_next;
  std::unique_ptr<char[]> text;
  Module *owner;  // module whose call registered it; null for the engine's
};

struct Host::Impl {
  static std::atomic<Host *> current;

  std::thread::id server_thread;

  mutable std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::vector<AlertRecord> alerts;    // guarded by mu

  std::set<std::string> withheld;
  std::map<std::string, std::string> local_info;

  // The module whose entry point runs now during loading; AddNatives is
  // accepted only while `attaching` is set.
  Module *calling = nullptr;
  Module *attaching = nullptr;
  std::map<std::string, NativeEntry> natives;

  std::unordered_map<AMX *, Script *> scripts_by_amx;

  std::map<int, Forward> forwards;
  int next_forward_id = 1;

  struct CellArraySlot {
    const cell *ptr;
    unsigned int size;
  };
  static constexpr int kCellArraySlots = 32;
  CellArraySlot cell_arrays[kCellArraySlots] = {};
  int cell_arrays_used = 0;

  static constexpr int kStringBuffers = 4;
  static constexpr int kStringBufferSize = 16384;
  char string_buffers[kStringBuffers][kStringBufferSize] = {};
  static constexpr int kFormatBufferSize = 4096;
  char format_buffer[kFormatBufferSize] = {};

  std::vector<CVarEntry> cvars;
  std::set<std::string> refused_cvars;
  cvar_t developer{};

  // The game library's own tables, handed to Meta_Attach.
  DLL_FUNCTIONS game_dll{};
  NEW_DLL_FUNCTIONS game_newdll{};
  gamedll_funcs_t gamedll_funcs{};
  uint64_t game_frames = 0;
  // Opaque blocks standing in for the engine globals and loader utilities.
  alignas(16) unsigned char globals_block[512] = {};
  alignas(16) unsigned char util_block[512] = {};
};

// The Host on whose behalf a host function runs, or null (after recording a
// failure) when there is none or the call comes from another thread.
Host *ServerHost(const char *function);

// Host function table lookup (name -> function), for RequestFunction.
void *LookupHostFunction(const char *name);
// Fills the engine table (used slots and traps for the rest).
void FillEngineTable(enginefuncs_t *engine);
void RegisterEngineCVars(Host *host);
void ReleaseCVars(Host *host, Module *owner, bool all);
CVarEntry *FindCVarEntry(Host *host, const char *name);
// Records (and optionally echoes) one console/log message.
void EngineAlert(Host *host, int level, const std::string &text);

// The script's format rules over params[start...] (format, then one
// argument address per conversion). On an argument shortage reports an
// error against the script and returns what was formatted until then.
std::string FormatScriptString(Script &script, const cell *params, int start);

std::string VFormat(const char *format, va_list ap);

}  // namespace hostemu

#endif  // HOSTEMU_SRC_INTERNAL_H_
