// The core module as the hosts see it: its identity records, its attach and
// the ways attach can be refused, the per-frame hook, and the loader's phase
// rules, all on the shared library a server would load.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "emulated_server.h"
#include "hostemu/hostemu.h"

using hostemu::Host;
using hostemu::HostOptions;
using hostemu::Module;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

const std::string kCorePath = orbtest::ModulePath(orbtest::kCoreModule);

const auto &kNatives = orbtest::kCoreNatives;

// Each of these is withheld in turn below. A function that attach starts to require has to be
// added here, or its absence goes untested.
const char *const kHostFunctions[] = {
    "AddNatives",       "GetAmxString",      "SetAmxString",
    "GetAmxAddr",       "FormatAmxString",   "RegisterSPForwardByName",
    "ExecuteForward",   "UnregisterSPForward", "PrepareCellArray",
    "RealToCell",       "LogError",          "GetLocalInfo",
    "BuildPathnameR",
};

// Uses EXPECT because ASSERT needs a function returning void. A failed load therefore comes back
// as null, and callers that use the module have to check it themselves.
Module *LoadCore(Host &host) {
  Module *m = host.LoadModule(kCorePath);
  EXPECT_NE(m, nullptr) << host.LastLoadError();
  return m;
}

// The same library describes itself twice, once in the module record and once in the plug-in
// record, so a new name or version has to be changed in both.
TEST(CoreEntry, IdentityRecordsOfBothHosts) {
  Host host;
  Module *core = LoadCore(host);
  ASSERT_NE(core, nullptr);
  const hostemu::ModuleRecord &r = core->record();
  EXPECT_EQ(r.name, "Querion Interface");
  EXPECT_EQ(r.author, "Querion");
  EXPECT_EQ(r.version, "2.3.0.64");
  EXPECT_EQ(r.reload, 1);
  EXPECT_EQ(r.logtag, "ORB");
  EXPECT_EQ(r.library, "orb");
  EXPECT_EQ(r.libclass, "orb");

  ASSERT_TRUE(core->is_plugin());
  const hostemu::PluginRecord &p = core->plugin_record();
  EXPECT_EQ(p.ifvers, "5:13");
  EXPECT_EQ(p.name, "Querion Interface");
  EXPECT_EQ(p.version, "2.3.0.64");
  EXPECT_EQ(p.author, "Querion");
  EXPECT_EQ(p.url, "");
  EXPECT_EQ(p.logtag, "ORB");
  EXPECT_EQ(p.loadable, PT_ANYTIME);
  EXPECT_EQ(p.unloadable, PT_ANYTIME);
  // Only the form is checked, as the date changes with the build. It is the form of __DATE__,
  // where a day below 10 is padded with a blank, as in "Jan  1 2000"; hence the blank in the first
  // digit's class.
  EXPECT_TRUE(std::regex_match(p.date, std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}"))) << p.date;
}

// One version variable serves several calls, so their order matters: the refusal writes the core's
// own version into it, and the next query passes because of that.
TEST(CoreEntry, QueryChecksItsArgumentsAndTheInterfaceVersion) {
  Host host;
  Module *core = LoadCore(host);
  ASSERT_NE(core, nullptr);
  PFN_AMXX_QUERY query = core->entries().AMXX_Query;
  amxx_module_info_s info{};
  int version = AMXX_INTERFACE_VERSION;
  EXPECT_EQ(query(nullptr, &info), AMXX_PARAM);
  EXPECT_EQ(query(&version, nullptr), AMXX_PARAM);
  // Any number other than the core's own version would do here.
  version = 3;
  EXPECT_EQ(query(&version, &info), AMXX_IFVERS);
  EXPECT_EQ(version, AMXX_INTERFACE_VERSION);
  EXPECT_EQ(info.name, nullptr);  // nothing handed out on a mismatch
  EXPECT_EQ(query(&version, &info), AMXX_OK);
  EXPECT_STREQ(info.name, "Querion Interface");
  EXPECT_EQ(core->entries().AMXX_CheckGame("anything"), 0);
}

TEST(CoreEntry, AttachRegistersTheNativesAndTheDumpSwitch) {
  Host host;
  ASSERT_NE(LoadCore(host), nullptr);
  EXPECT_THAT(host.NativeNames(), UnorderedElementsAreArray(kNatives));
  cvar_t *dump = host.FindCVar("orb_dumpqueries");
  ASSERT_NE(dump, nullptr);
  EXPECT_STREQ(dump->string, "0");
  EXPECT_EQ(dump->value, 0.0f);
  // Masked, so that further flags on the variable do not fail the test.
  EXPECT_EQ(dump->flags & FCVAR_EXTDLL, FCVAR_EXTDLL);
  EXPECT_THAT(host.Failures(), IsEmpty());
}

// Every round builds a new Host, since a withheld name belongs to the host it was set on and no
// two hosts may exist together.
TEST(CoreEntry, AttachWithoutAHostFunctionIsRefusedWithCode3) {
  for (const char *name : kHostFunctions) {
    SCOPED_TRACE(name);
    Host host;
    host.WithholdFunction(name);
    std::string error;
    EXPECT_EQ(host.LoadModule(kCorePath, &error), nullptr);
    // 3 is the number behind AMXX_FUNC_NOT_PRESENT, which attach returns.
    EXPECT_THAT(error, HasSubstr("a host function was not found (3)"));
    // Refused before anything was registered.
    EXPECT_THAT(host.NativeNames(), IsEmpty());
    EXPECT_EQ(host.FindCVar("orb_dumpqueries"), nullptr);
  }
}

// A missing host function gives a return code, but a refused variable makes attach throw. Where
// the exception can reach the host, the load returns null and the text arrives in the error. Where
// it cannot, the process dies, so EXPECT_EXIT runs the load in a child process and the other tests
// go on.
TEST(CoreEntry, AttachRaisesWhenTheEngineRefusesTheVariable) {
  Host host;
  host.RefuseCVar("orb_dumpqueries");
  std::string error;
#if ORB_MODULES_OWN_RUNTIME
  // A module with its own static unwinder cannot hand an exception to a
  // handler of the host's: the raise aborts the process, as in a real server.
  EXPECT_EXIT(host.LoadModule(kCorePath, &error), ::testing::KilledBySignal(SIGABRT), "");
#else
  EXPECT_EQ(host.LoadModule(kCorePath, &error), nullptr);
  EXPECT_THAT(error, HasSubstr("AMXX_Attach raised \"ORB: failed to register cvar 'orb_dumpqueries'\""));
#endif
}

TEST(CoreEntry, StartFrameSetsThePluginResultOnEveryCall) {
  Host host;
  ASSERT_NE(LoadCore(host), nullptr);
  host.LoadScript("script");
  host.PluginsLoaded();
  // Because the result is reset before the hook runs, MRES_IGNORED after a frame must come from
  // that frame's own call. A hook that set it only once would fail on the second round.
  for (int i = 0; i < 20; ++i) {
    host.meta_globals()->mres = MRES_SUPERCEDE;  // the emulator resets it to unset first
    host.RunFrame();
    ASSERT_EQ(host.meta_globals()->mres, MRES_IGNORED) << "frame " << i;
  }
  EXPECT_THAT(host.Failures(), IsEmpty());
}

TEST(CoreEntry, TableGettersCheckTheVersionAndHandOutOnlyTheFrameHook) {
  Host host;
  Module *core = LoadCore(host);
  ASSERT_NE(core, nullptr);
  const META_FUNCTIONS &g = core->getters();
  // The core fills in only the getters that take a version pointer; the two older ones stay null.
  EXPECT_EQ(g.pfnGetEntityAPI, nullptr);
  EXPECT_EQ(g.pfnGetEntityAPI_Post, nullptr);

  struct Getter {
    const char *name;
    std::function<int(int *)> call;  // into a table checked by `empty`
    int version;
    size_t slots;
  };
  // The lambdas below capture these tables by reference, so the tables must live as long as the
  // getter list.
  DLL_FUNCTIONS dll;
  NEW_DLL_FUNCTIONS newdll;
  enginefuncs_t engine;
  const Getter getters[] = {
      {"GetEntityAPI2", [&](int *v) { return g.pfnGetEntityAPI2(&dll, v); }, INTERFACE_VERSION,
       DLL_FUNCTION_SLOTS},
      {"GetEntityAPI2_Post", [&](int *v) { return g.pfnGetEntityAPI2_Post(&dll, v); },
       INTERFACE_VERSION, DLL_FUNCTION_SLOTS},
      {"GetNewDLLFunctions", [&](int *v) { return g.pfnGetNewDLLFunctions(&newdll, v); },
       NEW_DLL_FUNCTIONS_VERSION, NEW_DLL_FUNCTION_SLOTS},
      {"GetNewDLLFunctions_Post", [&](int *v) { return g.pfnGetNewDLLFunctions_Post(&newdll, v); },
       NEW_DLL_FUNCTIONS_VERSION, NEW_DLL_FUNCTION_SLOTS},
      {"GetEngineFunctions", [&](int *v) { return g.pfnGetEngineFunctions(&engine, v); },
       ENGINE_INTERFACE_VERSION, ENGINE_FUNCTION_SLOTS},
      {"GetEngineFunctions_Post", [&](int *v) { return g.pfnGetEngineFunctions_Post(&engine, v); },
       ENGINE_INTERFACE_VERSION, ENGINE_FUNCTION_SLOTS},
  };
  for (const Getter &getter : getters) {
    SCOPED_TRACE(getter.name);
    // Filled with a marker so that "copied" and "left alone" differ.
    std::memset(&dll, 0xab, sizeof(dll));
    std::memset(&newdll, 0xab, sizeof(newdll));
    std::memset(&engine, 0xab, sizeof(engine));
    // No table has version 9999, so the first call must refuse and write the right number. The
    // second call then succeeds with the corrected variable, as a host would retry.
    int version = 9999;
    EXPECT_EQ(getter.call(&version), 0);
    EXPECT_EQ(version, getter.version);

    ASSERT_EQ(getter.call(&version), 1);
    // The version number tells which table was filled, which works only while the three version
    // constants differ.
    const void *const *slots = getter.version == INTERFACE_VERSION
                                   ? reinterpret_cast<const void *const *>(dll.slots)
                                   : getter.version == NEW_DLL_FUNCTIONS_VERSION
                                         ? reinterpret_cast<const void *const *>(newdll.slots)
                                         : reinterpret_cast<const void *const *>(engine.slots);
    // The _Post getter shares the table type and version but must hand out no hook, so the name
    // decides. It is compared as a string, since comparing the char pointers would compare
    // addresses.
    bool frame_table = std::string(getter.name) == "GetEntityAPI2";
    for (size_t i = 0; i < getter.slots; ++i) {
      if (frame_table && i == DLL_SLOT_START_FRAME)
        EXPECT_EQ(slots[i], reinterpret_cast<void *>(core->tables().dll.slots[i]));
      else
        EXPECT_EQ(slots[i], nullptr) << "slot " << i;
    }
  }
  // Without this check, a missing hook would pass the loop above, as null equals null.
  EXPECT_NE(core->tables().dll.slots[DLL_SLOT_START_FRAME], nullptr);
}

// Phases are ordered numbers: the core attaches and detaches up to and including PT_ANYTIME and
// refuses the later PT_ANYPAUSE. A forced reason overrides the phase on detach, so the same paused
// detach fails for PNL_COMMAND and passes for PNL_CMD_FORCED.
TEST(CoreEntry, PluginPhasesDecideAttachAndDetach) {
  struct Case {
    const char *label;
    int load_phase, unload_phase, reason;
    bool attaches, detaches;
  };
  const Case cases[] = {
      {"startup", PT_STARTUP, PT_ANYTIME, PNL_NULL, true, true},
      {"any time", PT_ANYTIME, PT_ANYTIME, PNL_COMMAND, true, true},
      {"pause is later than any time", PT_ANYPAUSE, PT_ANYTIME, PNL_NULL, false, false},
      {"detach while paused, by command", PT_STARTUP, PT_ANYPAUSE, PNL_COMMAND, true, false},
      {"detach while paused, forced by command", PT_STARTUP, PT_ANYPAUSE, PNL_CMD_FORCED, true, true},
      {"detach while paused, forced by a plug-in", PT_STARTUP, PT_ANYPAUSE, PNL_PLG_FORCED, true,
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    HostOptions options;
    options.load_phase = c.load_phase;
    options.unload_phase = c.unload_phase;
    options.unload_reason = c.reason;
    Host host(options);
    Module *core = host.LoadModule(kCorePath);
    // After a refused attach there is no module to detach, so the case ends here.
    if (!c.attaches) {
      EXPECT_EQ(core, nullptr);
      EXPECT_THAT(host.LastLoadError(), HasSubstr("Meta_Attach refused"));
      continue;
    }
    ASSERT_NE(core, nullptr) << host.LastLoadError();
    // Detach() gives no result to check; a refusal shows up among the host's failures.
    host.Detach();
    if (c.detaches)
      EXPECT_THAT(host.Failures(), IsEmpty());
    else
      EXPECT_THAT(host.Failures(), ::testing::ElementsAre(HasSubstr("Meta_Detach refused")));
  }
}

// The Host ends with each round, so the second round shows that nothing left by the first one
// hinders a new load.
TEST(CoreEntry, LoadsAgainAfterAFullServerLifetime) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Host host;
    ASSERT_NE(LoadCore(host), nullptr);
    host.LoadScript("script");
    host.PluginsLoaded();
    host.RunFrames(3);
    host.UnloadScripts();
    host.Detach();
    EXPECT_THAT(host.Failures(), IsEmpty());
    EXPECT_THAT(host.NativeNames(), IsEmpty());
  }
}

// A plug-in linked against the core by soname binds to the core the host
// loaded (loaded privately, as modules are), not to a copy of its own.
TEST(CoreEntry, PluginLinkedByNameBindsToTheLoadedCore) {
  {
    // With no core loaded, the loader cannot resolve the soname and names the library in its
    // error. The inner block ends this host before the next one is created.
    Host host;
    std::string error;
    EXPECT_EQ(host.LoadModule(HOST_BOUND_FIXTURE, &error), nullptr);
    EXPECT_THAT(error, HasSubstr("ORB_amxx_i386.so"));
  }
  Host host;
  Module *core = LoadCore(host);
  ASSERT_NE(core, nullptr);
  Module *bound = host.LoadModule(HOST_BOUND_FIXTURE);
  ASSERT_NE(bound, nullptr) << host.LastLoadError();
  // GetORBDriversList() has C++ linkage, so it is looked up under its mangled name, where 17 is
  // the length of the plain name. The fixture's getter is extern "C" and keeps its name.
  auto registry_of_core = reinterpret_cast<void *(*)()>(core->Symbol("_Z17GetORBDriversListv"));
  auto registry_seen = reinterpret_cast<void *(*)()>(bound->Symbol("bound_registry"));
  ASSERT_NE(registry_of_core, nullptr);
  ASSERT_NE(registry_seen, nullptr);
  // A second copy of the core would have a registry of its own at another address. Two nulls would
  // also be equal, hence the check that follows.
  EXPECT_EQ(registry_seen(), registry_of_core());
  EXPECT_NE(registry_seen(), nullptr);
}

}  // namespace
