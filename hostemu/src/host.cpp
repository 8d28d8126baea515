// The server: module loading in the real hosts' order, the script
// lifecycle, frames and native calls.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "internal.h"

namespace hostemu {

// The one live host, or null. It is atomic because module threads may reach it through the engine
// functions while the server thread creates or destroys the host.
std::atomic<Host *> Host::Impl::current{nullptr};

namespace {

// Modules may leave text fields null, and building a std::string from null is undefined.
const char *Text(const char *s) { return s != nullptr ? s : ""; }

// The name is empty until AMXX_Query has filled the record, and stays so if the module gave none;
// the path stands in for it.
std::string DisplayName(const Module &m) {
  if (!m.record().name.empty()) return m.record().name;
  return m.path();
}

// Runs one module entry point; an exception out of it becomes the text.
template <typename F>
bool Guarded(const std::string &what, F &&call, std::string *error) {
  // *error is written only when something is thrown. String literals need their own handler, as
  // they do not derive from std::exception.
  try {
    call();
    return true;
  } catch (const char *message) {
    *error = what + " raised \"" + Text(message) + "\"";
  } catch (const std::exception &e) {
    *error = what + " raised " + e.what();
  } catch (...) {
    *error = what + " raised an exception";
  }
  return false;
}

// The game's own StartFrame, reached through the game table. Its counter falls behind the host's
// frame count when a plug-in supersedes the call.
void GameStartFrame() {
  Host *host = Host::Current();
  if (host != nullptr) ++host->impl()->game_frames;
}

}  // namespace

// Gate for engine functions that must run on the server thread; callers return a neutral value on
// null. Without a host there is no failure list to write to, hence stderr.
Host *ServerHost(const char *function) {
  Host *host = Host::Impl::current.load();
  if (host == nullptr) {
    std::fprintf(stderr, "hostemu: %s called while no host exists\n", function);
    return nullptr;
  }
  if (!host->OnServerThread()) {
    host->AddFailure(std::string(function) + " called off the server thread");
    return nullptr;
  }
  return host;
}

// A module made from a set of entry points has no library handle, so lookups in it give null.
void *Module::Symbol(const char *name) const {
  return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

// The constructing thread becomes the server thread, against which later calls are checked.
Host::Host(HostOptions options) : options_(std::move(options)), impl_(new Impl) {
  Host *expected = nullptr;
  // Test and claim are one atomic step, so two hosts constructed at the same moment cannot both
  // succeed.
  if (!Impl::current.compare_exchange_strong(expected, this))
    throw std::logic_error("hostemu: only one Host may exist at a time");
  impl_->server_thread = std::this_thread::get_id();
  game_dir_ = options_.game_dir;
  if (game_dir_.empty()) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/hostemu-game-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      // The destructor does not run when a constructor throws, so the claim has to be given up
      // here or no later Host could be created.
      Impl::current.store(nullptr);
      throw std::runtime_error("hostemu: cannot create a game folder");
    }
    game_dir_ = pattern;
    // Marks the folder for deletion in the destructor; a folder named in the options is left in
    // place.
    own_game_dir_ = true;
  }
  FillEngineTable(&engine_);
  RegisterEngineCVars(this);
  impl_->game_dll.slots[DLL_SLOT_START_FRAME] = &GameStartFrame;
  impl_->gamedll_funcs = {&impl_->game_dll, &impl_->game_newdll};
}

// Teardown order matters: detach, give back console variables, unload libraries, delete the
// folder, and only then release the claim on the current host.
Host::~Host() {
  // Skips Detach if it was already called and left nothing attached. A plug-in that refused
  // earlier is asked once more before the forced detach below.
  bool attached = !scripts_.empty();
  for (auto &m : modules_) attached = attached || m->amxx_attached_ || m->meta_attached_;
  if (attached) Detach();
  // Plug-ins that refused to detach are unloaded anyway, as with a forced
  // unload of the loader.
  for (auto &m : modules_) {
    if (!m->meta_attached_ || m->entries_.Meta_Detach == nullptr) continue;
    std::string error;
    Guarded("Meta_Detach", [&] { m->entries_.Meta_Detach(PT_ANYTIME, PNL_CMD_FORCED); }, &error);
    m->meta_attached_ = false;
  }
  // Must come before the libraries are closed: the variable records belong to the modules, and
  // releasing them writes the original pointers back into that memory.
  ReleaseCVars(this, nullptr, true);
  // Closes libraries in reverse load order, as a later one may depend on an earlier one.
  for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) UnloadFile(it->get());
  modules_.clear();
  if (own_game_dir_) {
    // The overload with an error code reports failure without throwing, which matters inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(game_dir_, ec);
  }
  // Comes last so that code run by the libraries while they close still finds a host.
  Impl::current.store(nullptr);
}

Host *Host::Current() { return Impl::current.load(); }

bool Host::OnServerThread() const { return std::this_thread::get_id() == impl_->server_thread; }

// --- Loading ----------------------------------------------------------------

Module *Host::LoadModule(const std::string &path, std::string *error) {
  // Discards any older error, so that the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW makes an unresolved symbol fail here instead of at its first call. RTLD_LOCAL keeps
  // one module's exports from satisfying another's references, since modules export the same
  // names.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    last_load_error_ = "cannot load " + path + ": " + Text(dlerror());
    if (error != nullptr) *error = last_load_error_;
    return nullptr;
  }
  std::unique_ptr<Module> m(new Module);
  m->path_ = path;
  m->handle_ = handle;
  ModuleEntryPoints &e = m->entries_;
// A symbol that is not exported leaves its pointer null; FinishLoad decides which ones are
// required.
#define HOSTEMU_SYM(name) e.name = reinterpret_cast<decltype(e.name)>(dlsym(handle, #name))
  HOSTEMU_SYM(AMXX_Query);
  HOSTEMU_SYM(AMXX_CheckGame);
  HOSTEMU_SYM(AMXX_Attach);
  HOSTEMU_SYM(AMXX_Detach);
  HOSTEMU_SYM(AMXX_PluginsLoaded);
  HOSTEMU_SYM(AMXX_PluginsUnloading);
  HOSTEMU_SYM(AMXX_PluginsUnloaded);
  HOSTEMU_SYM(GiveFnptrsToDll);
  HOSTEMU_SYM(Meta_Query);
  HOSTEMU_SYM(Meta_Attach);
  HOSTEMU_SYM(Meta_Detach);
#undef HOSTEMU_SYM
  return FinishLoad(std::move(m), error);
}

// Loads a module that is linked into the program. With no library handle there is nothing to close
// later; the name takes the place of the path in messages.
Module *Host::LoadModule(const ModuleEntryPoints &entries, const std::string &name,
                         std::string *error) {
  std::unique_ptr<Module> m(new Module);
  m->path_ = name;
  m->entries_ = entries;
  return FinishLoad(std::move(m), error);
}

// Shared second half of both loaders. It runs query, game check, the plug-in handshake if there is
// one, and then AMXX_Attach. A failure at any step undoes the earlier ones and returns null; on
// success the host keeps ownership and the returned pointer is borrowed.
Module *Host::FinishLoad(std::unique_ptr<Module> owned, std::string *error_out) {
  Module *m = owned.get();
  const ModuleEntryPoints &e = m->entries_;
  std::string error;
  // Entry points that fail to load must not leave anything registered.
  modules_.push_back(std::move(owned));
  // Console variables registered while this is set are recorded as owned by m, which lets a failed
  // load release exactly those.
  impl_->calling = m;

  auto load = [&]() -> bool {
    if (e.AMXX_Query == nullptr) {
      error = "no AMXX_Query";
      return false;
    }
    // Passed by pointer, so the module can write its own version here; the mismatch message prints
    // the value afterwards.
    int version = AMXX_INTERFACE_VERSION;
    amxx_module_info_s info;
    // Zeroed so that fields the module does not fill read as null and become empty text.
    std::memset(&info, 0, sizeof(info));
    int r = 0;
    if (!Guarded("AMXX_Query", [&] { r = e.AMXX_Query(&version, &info); }, &error)) return false;
    if (r == AMXX_IFVERS) {
      error = "AMXX_Query: interface version " + std::to_string(version) + ", host has 4";
      return false;
    }
    if (r != AMXX_OK) {
      error = "AMXX_Query returned " + std::to_string(r);
      return false;
    }
    m->record_ = {Text(info.name), Text(info.author),  Text(info.version), Text(info.logtag),
                  Text(info.library), Text(info.libclass), info.reload};
    // Checked before the game check and the plug-in handshake, so a module that can never attach
    // is turned away before it has attached as a plug-in.
    if (e.AMXX_Attach == nullptr) {
      error = "no AMXX_Attach";
      return false;
    }
    if (e.AMXX_CheckGame != nullptr) {
      if (!Guarded("AMXX_CheckGame", [&] { r = e.AMXX_CheckGame(options_.game.c_str()); }, &error))
        return false;
      if (r != 0) {
        error = "AMXX_CheckGame refused the game \"" + options_.game + "\"";
        return false;
      }
    }

    // Exporting Meta_Attach is what makes a module a plug-in too. Without it the whole handshake
    // is skipped.
    if (e.Meta_Attach != nullptr) {
      if (e.GiveFnptrsToDll == nullptr || e.Meta_Query == nullptr) {
        error = "plug-in without GiveFnptrsToDll or Meta_Query";
        return false;
      }
      // The engine table is handed over before the query and attach calls, because the plug-in may
      // use engine functions in both.
      if (!Guarded("GiveFnptrsToDll",
                   [&] {
                     e.GiveFnptrsToDll(&engine_,
                                       reinterpret_cast<globalvars_t *>(impl_->globals_block));
                   },
                   &error))
        return false;
      plugin_info_t *pinfo = nullptr;
      if (!Guarded("Meta_Query",
                   [&] {
                     r = e.Meta_Query(META_INTERFACE_VERSION, &pinfo,
                                      reinterpret_cast<mutil_funcs_t *>(impl_->util_block));
                   },
                   &error))
        return false;
      // Success needs both a result of 1 and a record; the record is read right below.
      if (r != 1 || pinfo == nullptr) {
        error = "Meta_Query refused (returned " + std::to_string(r) + ")";
        return false;
      }
      m->plugin_record_ = {Text(pinfo->ifvers), Text(pinfo->name),   Text(pinfo->version),
                           Text(pinfo->date),   Text(pinfo->author), Text(pinfo->url),
                           Text(pinfo->logtag), pinfo->loadable,     pinfo->unloadable};
      // Only the major version has to match: "5:9" passes, while "4:13" is refused.
      if (m->plugin_record_.ifvers.compare(0, 2, "5:") != 0) {
        error = "plug-in interface \"" + m->plugin_record_.ifvers + "\" does not match 5:13";
        return false;
      }
      // Getters the plug-in leaves out must read as null, because null means "not offered" below.
      std::memset(&m->getters_, 0, sizeof(m->getters_));
      if (!Guarded("Meta_Attach",
                   [&] {
                     r = e.Meta_Attach(options_.load_phase, &m->getters_, &meta_globals_,
                                       &impl_->gamedll_funcs);
                   },
                   &error))
        return false;
      if (r != 1) {
        error = "Meta_Attach refused (returned " + std::to_string(r) + ")";
        return false;
      }
      // Set at once, before the tables are fetched: if one of them is refused, the undo step must
      // still call Meta_Detach.
      m->meta_attached_ = true;

      const META_FUNCTIONS &g = m->getters_;
      PluginTables &t = m->tables_;
      // Fetches one hook table. A missing getter is no error and leaves the table as it was. The
      // getter may overwrite version with the one it wants, so wanted is kept apart and the
      // message can show both.
      auto table = [&](const char *name, auto getter, auto *into, int wanted) -> bool {
        if (getter == nullptr) return true;
        int version = wanted;
        int ok = 0;
        if (!Guarded(name, [&] { ok = getter(into, &version); }, &error)) return false;
        if (ok != 1) {
          error = std::string(name) + " refused interface " + std::to_string(wanted) +
                  " (wants " + std::to_string(version) + ")";
          return false;
        }
        return true;
      };
      // The older getter is used only when the newer one is absent. It takes the version by value,
      // so a refusal cannot say which version the plug-in wanted.
      if (g.pfnGetEntityAPI2 == nullptr && g.pfnGetEntityAPI != nullptr) {
        int ok = 0;
        if (!Guarded("GetEntityAPI", [&] { ok = g.pfnGetEntityAPI(&t.dll, INTERFACE_VERSION); },
                     &error))
          return false;
        if (ok != 1) {
          error = "GetEntityAPI refused interface 140";
          return false;
        }
      }
      if (g.pfnGetEntityAPI2_Post == nullptr && g.pfnGetEntityAPI_Post != nullptr) {
        int ok = 0;
        if (!Guarded("GetEntityAPI_Post",
                     [&] { ok = g.pfnGetEntityAPI_Post(&t.dll_post, INTERFACE_VERSION); }, &error))
          return false;
        if (ok != 1) {
          error = "GetEntityAPI_Post refused interface 140";
          return false;
        }
      }
      if (!table("GetEntityAPI2", g.pfnGetEntityAPI2, &t.dll, INTERFACE_VERSION) ||
          !table("GetEntityAPI2_Post", g.pfnGetEntityAPI2_Post, &t.dll_post, INTERFACE_VERSION) ||
          !table("GetNewDLLFunctions", g.pfnGetNewDLLFunctions, &t.newdll,
                 NEW_DLL_FUNCTIONS_VERSION) ||
          !table("GetNewDLLFunctions_Post", g.pfnGetNewDLLFunctions_Post, &t.newdll_post,
                 NEW_DLL_FUNCTIONS_VERSION) ||
          !table("GetEngineFunctions", g.pfnGetEngineFunctions, &t.engine,
                 ENGINE_INTERFACE_VERSION) ||
          !table("GetEngineFunctions_Post", g.pfnGetEngineFunctions_Post, &t.engine_post,
                 ENGINE_INTERFACE_VERSION))
        return false;
    }

    // Names the attaching module just for the length of this call. Guarded turns exceptions into a
    // false result, so the reset on the line after the call is always reached.
    impl_->attaching = m;
    bool called = Guarded("AMXX_Attach", [&] { r = e.AMXX_Attach(&Host::RequestFunction); }, &error);
    impl_->attaching = nullptr;
    if (!called) return false;
    if (r == AMXX_FUNC_NOT_PRESENT) {
      error = "AMXX_Attach: a host function was not found (3)";
      return false;
    }
    if (r != AMXX_OK) {
      error = "AMXX_Attach refused (returned " + std::to_string(r) + ")";
      return false;
    }
    // Set last. The lifecycle callbacks skip modules without this flag, so a module that failed to
    // attach never receives them.
    m->amxx_attached_ = true;
    return true;
  };

  // The steps sit in a lambda so that each early return lands here and goes through the same undo
  // code.
  bool ok = load();
  impl_->calling = nullptr;
  if (ok) return m;

  // Undo what had succeeded, newest first.
  for (auto it = impl_->natives.begin(); it != impl_->natives.end();)
    it = it->second.owner == m ? impl_->natives.erase(it) : std::next(it);
  // Only a plug-in whose attach succeeded is told to detach. An exception from it is dropped, so
  // that the reported error stays the first cause.
  if (m->meta_attached_ && e.Meta_Detach != nullptr) {
    std::string ignored;
    Guarded("Meta_Detach", [&] { e.Meta_Detach(PT_ANYTIME, PNL_CMD_FORCED); }, &ignored);
  }
  m->meta_attached_ = false;
  // Releases only m's variables, and does so before its library is closed, since their records lie
  // in the module's memory.
  ReleaseCVars(this, m, false);
  UnloadFile(m);
  // Must be built before pop_back, which destroys m and its path.
  last_load_error_ = (m->path_.empty() ? std::string("module") : m->path_) + ": " + error;
  // Removes m by position, which relies on no other module having been added while its entry
  // points ran.
  modules_.pop_back();
  if (error_out != nullptr) *error_out = last_load_error_;
  return nullptr;
}

// Clearing the handle makes a second call do nothing, so a library is not closed twice.
void Host::UnloadFile(Module *m) {
  if (m->handle_ != nullptr) {
    dlclose(m->handle_);
    m->handle_ = nullptr;
  }
}

// --- Scripts and lifecycle --------------------------------------------------

Script &Host::LoadScript(const std::string &name, const ScriptLayout &layout) {
  // Names must be unique because FindScript returns the first match.
  if (FindScript(name) != nullptr)
    throw std::logic_error("hostemu: a script named " + name + " is loaded already");
  std::unique_ptr<Script> s(new Script(this, name, layout));
  Script &ref = *s;
  // Lets a Script be found from the bare amx pointer. The Script is held through a unique_ptr, so
  // its address stays valid when the list grows.
  impl_->scripts_by_amx[ref.amx()] = &ref;
  scripts_.push_back(std::move(s));
  return ref;
}

Script *Host::FindScript(const std::string &name) {
  for (auto &s : scripts_)
    if (s->name() == name) return s.get();
  return nullptr;
}

namespace {

// An exception from one module becomes a recorded failure under its name, and the loop over the
// other modules goes on.
template <typename F>
void Callback(Host *host, Module &m, const char *what, F &&call) {
  std::string error;
  if (!Guarded(what, call, &error)) host->AddFailure(DisplayName(m) + ": " + error);
}

}  // namespace

void Host::PluginsLoaded() {
  for (auto &m : modules_)
    if (m->amxx_attached_ && m->entries_.AMXX_PluginsLoaded != nullptr)
      Callback(this, *m, "AMXX_PluginsLoaded", [&] { m->entries_.AMXX_PluginsLoaded(); });
}

// Modules hear of the unload twice: first while the scripts still exist and can be used, then
// again once they are gone.
void Host::UnloadScripts() {
  for (auto &m : modules_)
    if (m->amxx_attached_ && m->entries_.AMXX_PluginsUnloading != nullptr)
      Callback(this, *m, "AMXX_PluginsUnloading", [&] { m->entries_.AMXX_PluginsUnloading(); });
  // Forward entries outlive the scripts here, so their pointers are cleared before the scripts are
  // destroyed. The entries still count in LiveForwardCount.
  for (auto &f : impl_->forwards) f.second.script = nullptr;
  impl_->scripts_by_amx.clear();
  scripts_.clear();
  for (auto &m : modules_)
    if (m->amxx_attached_ && m->entries_.AMXX_PluginsUnloaded != nullptr)
      Callback(this, *m, "AMXX_PluginsUnloaded", [&] { m->entries_.AMXX_PluginsUnloaded(); });
}

// Scripts go first, then each module's AMXX side, and only after all of those the plug-in side.
// Both flags make a repeated call skip what is already detached.
void Host::Detach() {
  if (!scripts_.empty()) UnloadScripts();
  for (auto &m : modules_) {
    if (!m->amxx_attached_) continue;
    if (m->entries_.AMXX_Detach != nullptr)
      Callback(this, *m, "AMXX_Detach", [&] { m->entries_.AMXX_Detach(); });
    // Cleared even if AMXX_Detach threw, so it is not called a second time. The module's natives
    // are dropped with it, whether or not it detached properly.
    m->amxx_attached_ = false;
    Module *raw = m.get();
    for (auto it = impl_->natives.begin(); it != impl_->natives.end();)
      it = it->second.owner == raw ? impl_->natives.erase(it) : std::next(it);
  }
  for (auto &m : modules_) {
    if (!m->meta_attached_ || m->entries_.Meta_Detach == nullptr) continue;
    // Stays 0 if Meta_Detach throws, so the plug-in remains marked as attached; both the exception
    // and the refusal are then recorded.
    int r = 0;
    Callback(this, *m, "Meta_Detach",
             [&] { r = m->entries_.Meta_Detach(options_.unload_phase, options_.unload_reason); });
    if (r == 1)
      m->meta_attached_ = false;
    else
      AddFailure(DisplayName(*m) + ": Meta_Detach refused (returned " + std::to_string(r) + ")");
  }
}

// --- Frames -----------------------------------------------------------------

void Host::RunFrame() {
  // Counts the frame whether or not the game's own StartFrame gets to run.
  ++frames_;
  // Calls one plug-in hook. The result is reset first, so a plug-in that forgets to set one is
  // noticed instead of passing with its predecessor's value.
  auto hook = [&](Module &m, DLL_GENERIC_FN fn, const char *what) {
    meta_globals_.prev_mres = meta_globals_.mres;
    meta_globals_.mres = MRES_UNSET;
    Callback(this, m, what, fn);
    if (meta_globals_.mres == MRES_UNSET)
      AddFailure(DisplayName(m) + ": " + what + " left the plug-in result unset");
    else if (meta_globals_.mres > meta_globals_.status)
      meta_globals_.status = meta_globals_.mres;
  };
  // Collects the highest result of the frame: after one plug-in returns MRES_SUPERCEDE, a later
  // MRES_IGNORED does not lower it. The post hooks see the value reached by then.
  meta_globals_.status = MRES_UNSET;
  for (auto &m : modules_)
    if (m->meta_attached_ && m->tables_.dll.slots[DLL_SLOT_START_FRAME] != nullptr)
      hook(*m, m->tables_.dll.slots[DLL_SLOT_START_FRAME], "StartFrame");
  // Superseding skips only the game's function; the remaining plug-ins and the post hooks still
  // run.
  if (meta_globals_.status != MRES_SUPERCEDE) impl_->game_dll.slots[DLL_SLOT_START_FRAME]();
  for (auto &m : modules_)
    if (m->meta_attached_ && m->tables_.dll_post.slots[DLL_SLOT_START_FRAME] != nullptr)
      hook(*m, m->tables_.dll_post.slots[DLL_SLOT_START_FRAME], "StartFrame_Post");
}

void Host::RunFrames(int count) {
  for (int i = 0; i < count; ++i) RunFrame();
}

void Host::RunFor(double seconds, double fps) {
  // The condition is never met, so only the time limit ends the loop.
  RunUntil([] { return false; }, seconds, fps);
}

bool Host::RunUntil(const std::function<bool()> &done, double timeout_seconds, double fps) {
  using Clock = std::chrono::steady_clock;
  // fps <= 0: frames back to back, unpaced.
  auto period = fps > 0 ? std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(1.0 / fps))
                        : Clock::duration::zero();
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(timeout_seconds));
  auto next = start;
  for (;;) {
    // Tested before the deadline: a timeout of zero still returns true if the condition already
    // holds, and otherwise returns false without running a frame.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    RunFrame();
    // Frames are due at fixed times from the start, so a late one is caught up. At 100 fps, if the
    // second frame runs from 10 to 25 ms, the third (due at 20) follows at once and the fourth
    // waits for 30.
    next += period;
    // The deadline bounds the sleep, so a low frame rate does not overrun the timeout. Unpaced,
    // next stays at the start time and the call returns immediately.
    std::this_thread::sleep_until(std::min(next, deadline));
  }
}

// --- Natives ----------------------------------------------------------------

bool Host::HasNative(const std::string &name) const { return impl_->natives.count(name) != 0; }

AMX_NATIVE Host::FindNative(const std::string &name) const {
  auto it = impl_->natives.find(name);
  return it != impl_->natives.end() ? it->second.func : nullptr;
}

std::vector<std::string> Host::NativeNames() const {
  std::vector<std::string> names;
  for (auto &n : impl_->natives) names.push_back(n.first);
  return names;
}

// Calls a native as a script would: arguments are placed in the script's own memory, and the
// native gets a parameter block on its stack. An unknown name throws.
cell Host::CallNative(Script &script, const std::string &name, const std::vector<Arg> &args) {
  auto it = impl_->natives.find(name);
  if (it == impl_->natives.end()) throw std::out_of_range("hostemu: no native named " + name);
  AMX_NATIVE func = it->second.func;

  // Resets heap and stack on every way out, exceptions included. Strings and arrays passed as
  // arguments therefore last only for the call; to read a result back, allocate the space
  // beforehand and pass its address as a cell.
  struct Restore {
    Script &s;
    cell hea, stk;
    ~Restore() {
      s.amx()->stk = stk;
      s.amx()->hea = hea;
    }
  } restore{script, script.hea(), script.stk()};

  // Plain cells are passed as they are; strings and arrays are copied to the script's heap and
  // passed as addresses.
  std::vector<cell> values;
  for (const Arg &a : args) {
    switch (a.kind()) {
      case Arg::Kind::kCell:
        values.push_back(a.value());
        break;
      case Arg::Kind::kString:
        values.push_back(script.AllocString(a.text()));
        break;
      case Arg::Kind::kArray:
        values.push_back(script.AllocArray(a.cells()));
        break;
    }
  }
  // The call's parameter block lives on the script's stack, as in a real call.
  cell bytes = static_cast<cell>((values.size() + 1) * sizeof(cell));
  // The stack grows down and the heap grows up, so the block must fit between them. Three
  // arguments take (3 + 1) * 4 = 16 bytes with 4-byte cells.
  if (script.stk() - bytes < script.hea())
    throw std::length_error("hostemu: script stack meets the heap");
  script.amx()->stk -= bytes;
  cell *params = script.Cells(script.stk(), values.size() + 1);
  // The size in bytes, not counting this cell itself: three arguments store 12, which
  // FormatScriptString divides back into 3.
  params[0] = static_cast<cell>(values.size() * sizeof(cell));
  for (size_t i = 0; i < values.size(); ++i) params[i + 1] = values[i];
  return func(script.amx(), params);
}

// --- Host functions ---------------------------------------------------------

void *Host::RequestFunction(const char *name) {
  // Static, since modules receive it as a plain function pointer and it has to find the host by
  // itself. Without a host, the name goes straight to the lookup.
  Host *host = Impl::current.load();
  if (host != nullptr && name != nullptr) {
    if (!host->OnServerThread()) {
      host->AddFailure(std::string("request function called off the server thread for ") + name);
      return nullptr;
    }
    // Answers as if the host did not have the function, so a module's handling of a missing one
    // can be exercised.
    if (host->impl_->withheld.count(name) != 0) return nullptr;
  }
  return LookupHostFunction(name);
}

// Takes effect on later requests only, so call it before loading the module that asks for the
// name.
void Host::WithholdFunction(const std::string &name) { impl_->withheld.insert(name); }

void Host::SetLocalInfo(const std::string &key, const std::string &value) {
  impl_->local_info[key] = value;
}

std::string Host::LocalInfo(const std::string &key) const {
  auto it = impl_->local_info.find(key);
  // A missing key gives empty text, the same as a key stored with an empty value.
  return it != impl_->local_info.end() ? it->second : std::string();
}

size_t Host::LiveForwardCount() const { return impl_->forwards.size(); }

// --- Failures ---------------------------------------------------------------

std::vector<std::string> Host::Failures() const {
  // Returns a copy made under the lock, as other threads may be adding failures meanwhile.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->failures;
}

void Host::ClearFailures() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failures.clear();
}

void Host::AddFailure(const std::string &text) {
  // The mutex is not recursive: calling this while already holding mu would deadlock.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failures.push_back(text);
}

}  // namespace hostemu
