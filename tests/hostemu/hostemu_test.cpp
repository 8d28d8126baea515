// The emulator must load modules as the real hosts do and give them host
// functions that behave as the real ones; everything else is tested through
// it, so faults here would hide faults of the modules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostemu/hostemu.h"

using hostemu::Arg;
using hostemu::CellToFloat;
using hostemu::FloatToCell;
using hostemu::Host;
using hostemu::HostOptions;
using hostemu::Module;
using hostemu::Script;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// The variant is part of the file name: "good" gives "hostemu_fixture_good.so" in the fixture
// directory.
std::string Fixture(const std::string &variant) {
  return std::string(HOSTEMU_FIXTURE_DIR) + "/hostemu_fixture_" + variant + ".so";
}

// Asks the module itself for its log. A test also calls this after Detach(), so it relies on the
// library staying mapped until then.
std::string Events(const Module &m) {
  auto fn = reinterpret_cast<const char *(*)()>(m.Symbol("fixture_events"));
  return fn != nullptr ? fn() : "<no fixture_events>";
}

// The cast is unchecked: F must be the real type of the named function. The request goes to the
// one current Host, so a Host must exist, and an unknown or withheld name gives null.
template <typename F>
F HostFn(const char *name) {
  return reinterpret_cast<F>(Host::RequestFunction(name));
}

// --- Loading ----------------------------------------------------------------

TEST(HostLoading, CallsEntryPointsInTheRealHostsOrder) {
  Host host;
  Module *m = host.LoadModule(Fixture("good"));
  ASSERT_NE(m, nullptr) << host.LastLoadError();
  // The plug-in load is nested between AMXX_CheckGame and AMXX_Attach. Attach depends on this, as
  // it registers its variable through the engine table received in GiveFnptrsToDll.
  EXPECT_EQ(Events(*m),
            "AMXX_Query,AMXX_CheckGame,GiveFnptrsToDll,Meta_Query,Meta_Attach,GetEntityAPI2,"
            "GetEngineFunctions,AMXX_Attach");
  EXPECT_TRUE(m->is_plugin());
  EXPECT_EQ(m->record().name, "Fixture");
  EXPECT_EQ(m->record().library, "fixture");
  EXPECT_EQ(m->record().reload, 1);
  EXPECT_EQ(m->plugin_record().ifvers, "5:13");
  EXPECT_EQ(m->plugin_record().loadable, PT_ANYTIME);
  EXPECT_NE(m->tables().dll.slots[DLL_SLOT_START_FRAME], nullptr);
  EXPECT_TRUE(host.HasNative("fx_frames"));

  host.LoadScript("a");
  host.PluginsLoaded();
  host.UnloadScripts();
  EXPECT_EQ(host.FindScript("a"), nullptr);
  host.Detach();
  // Only the tail is compared, because the log still begins with the events of the load.
  EXPECT_THAT(Events(*m), HasSubstr("AMXX_Attach,AMXX_PluginsLoaded,AMXX_PluginsUnloading,"
                                    "AMXX_PluginsUnloaded,AMXX_Detach,Meta_Detach"));
  EXPECT_FALSE(host.HasNative("fx_frames"));
  EXPECT_THAT(host.Failures(), IsEmpty());
}

// This build exports no plug-in entry points, so the host goes straight on to attach. The frames
// afterwards show that a module without a hook is no failure.
TEST(HostLoading, PlainModuleSkipsThePluginLoad) {
  Host host;
  Module *m = host.LoadModule(Fixture("amxx_only"));
  ASSERT_NE(m, nullptr) << host.LastLoadError();
  EXPECT_FALSE(m->is_plugin());
  EXPECT_EQ(Events(*m), "AMXX_Query,AMXX_CheckGame,AMXX_Attach");
  host.RunFrames(2);
  EXPECT_THAT(host.Failures(), IsEmpty());
}

// An empty `withheld` means that every host function is available. `reason` is only a part of the
// expected error.
struct RefusalCase {
  const char *label;
  std::string variant;
  std::string withheld;
  std::string game;
  int load_phase;
  const char *reason;
};

// The loads fail at different depths, from a file that cannot be opened to a throw after natives
// and variable were registered, and each must leave the host as it was before.
TEST(HostLoading, RefusedLoadsAreReportedAndUndone) {
  const RefusalCase cases[] = {
      {"missing file", "does_not_exist", "", "cstrike", PT_STARTUP, "cannot load"},
      {"wrong version", "bad_version", "", "cstrike", PT_STARTUP, "interface version 5"},
      {"missing entry", "no_attach", "", "cstrike", PT_STARTUP, "no AMXX_Attach"},
      {"refused game", "good", "", "refused-game", PT_STARTUP, "AMXX_CheckGame refused"},
      {"plug-in refuses", "meta_refuse", "", "cstrike", PT_STARTUP, "Meta_Attach refused"},
      {"phase too late", "good", "", "cstrike", PT_ANYPAUSE, "Meta_Attach refused"},
      {"host function withheld", "good", "LogError", "cstrike", PT_STARTUP,
       "a host function was not found (3)"},
      {"attach throws", "throw_attach", "", "cstrike", PT_STARTUP,
       "AMXX_Attach raised \"fixture: attach failed\""},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.label);
    HostOptions options;
    options.game = c.game;
    options.load_phase = c.load_phase;
    Host host(options);
    if (!c.withheld.empty()) host.WithholdFunction(c.withheld);
    std::string error;
    EXPECT_EQ(host.LoadModule(Fixture(c.variant), &error), nullptr);
    EXPECT_THAT(error, HasSubstr(c.reason));
    // The error is reported in two places, which have to agree.
    EXPECT_EQ(error, host.LastLoadError());
    // Nothing of the refused module stays behind.
    EXPECT_THAT(host.modules(), IsEmpty());
    EXPECT_THAT(host.NativeNames(), IsEmpty());
    EXPECT_EQ(host.FindCVar("fx_var"), nullptr);
    // A refused load is an answer to the caller and is not counted as a failure.
    EXPECT_THAT(host.Failures(), IsEmpty());
  }
}

// Loading from entry points linked into the program, with a probe native
// that shows how a call reaches a native.
struct Probe {
  // Holds what the native saw during its call. The parameters and the text are copied, as their
  // script memory is released when the call returns; params_ptr and the addresses are kept only to
  // be compared.
  std::vector<cell> params;
  cell *params_ptr = nullptr;
  cell stk = 0, hea = 0;
  std::string text;
} g_Probe;

// Natives are plain functions without a context argument, so the host functions they use have to
// be globals, filled in at attach.
PFN_ADD_NATIVES g_LinkedAddNatives;
PFN_GET_AMXSTRING g_LinkedGetString;

cell ProbeNative(AMX *amx, cell *params) {
  // params[0] counts bytes and leaves itself out: with four arguments it is 16, and 16 / 4 + 1
  // copies five cells.
  g_Probe.params.assign(params, params + 1 + params[0] / 4);
  g_Probe.params_ptr = params;
  g_Probe.stk = amx->stk;
  g_Probe.hea = amx->hea;
  // Takes the second argument as a string address, so a test calling "probe" must pass a string
  // there.
  g_Probe.text = g_LinkedGetString(amx, params[2], 0, nullptr);
  return 42;
}

const AMX_NATIVE_INFO g_LinkedNatives[] = {{"probe", ProbeNative}, {nullptr, nullptr}};

extern "C" int LinkedQuery(int *version, amxx_module_info_s *info) {
  if (*version != AMXX_INTERFACE_VERSION) return AMXX_IFVERS;
  *info = {"Linked", "tests", "1", 0, "LK", "linked", "linked"};
  return AMXX_OK;
}

extern "C" int LinkedAttach(PFN_REQ_FNPTR request) {
  g_LinkedAddNatives = reinterpret_cast<PFN_ADD_NATIVES>(request("AddNatives"));
  g_LinkedGetString = reinterpret_cast<PFN_GET_AMXSTRING>(request("GetAmxString"));
  g_LinkedAddNatives(g_LinkedNatives);
  return AMXX_OK;
}

// Members are built in order of declaration, so the host exists before the script is loaded into
// it, and both exist before SetUp() loads the module.
class LinkedModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only query and attach are set, which makes this a plain module without a plug-in half.
    hostemu::ModuleEntryPoints e;
    e.AMXX_Query = &LinkedQuery;
    e.AMXX_Attach = &LinkedAttach;
    ASSERT_NE(host.LoadModule(e, "linked"), nullptr) << host.LastLoadError();
  }
  void TearDown() override { EXPECT_THAT(host.Failures(), IsEmpty()); }

  Host host;
  Script &script = host.LoadScript("s");
};

TEST_F(LinkedModule, NativeCallMarshalsArgumentsAsAScriptDoes) {
  cell hea = script.hea(), stk = script.stk();
  // 7 and 1.5f travel as cells of their own, the float by its bits. The string and the array are
  // placed in the heap and their addresses are passed as parameters 2 and 3.
  cell r = host.CallNative(script, "probe", {7, "text", std::vector<cell>{1, 2}, 1.5f});
  EXPECT_EQ(r, 42);
  ASSERT_EQ(g_Probe.params.size(), 5u);
  EXPECT_EQ(g_Probe.params[0], 4 * 4);
  EXPECT_EQ(g_Probe.params[1], 7);
  EXPECT_EQ(g_Probe.text, "text");
  EXPECT_EQ(CellToFloat(g_Probe.params[4]), 1.5f);
  // Parameters on the script's stack, strings and arrays in its heap.
  EXPECT_EQ(g_Probe.params_ptr, script.Cells(g_Probe.stk));
  // Five cells of four bytes: the byte count and four arguments.
  EXPECT_EQ(g_Probe.stk, stk - 5 * 4);
  // An address from hlw up to the raised hea lies in the part of the heap taken for this call.
  for (int i : {2, 3}) {
    EXPECT_GE(g_Probe.params[i], script.hlw());
    EXPECT_LT(g_Probe.params[i], g_Probe.hea);
  }
  // Released after the call.
  EXPECT_EQ(script.hea(), hea);
  EXPECT_EQ(script.stk(), stk);
  // A wrong native name is a mistake in the test, so it throws and is not recorded as a module
  // failure.
  EXPECT_THROW(host.CallNative(script, "no_such_native", {}), std::out_of_range);
}

// --- Frames and module misbehaviour ----------------------------------------

class GoodModule : public ::testing::Test {
 protected:
  // There is no check for failures at the end of this fixture, because several tests provoke one
  // on purpose and look at it themselves.
  void SetUp() override {
    module = host.LoadModule(Fixture("good"));
    ASSERT_NE(module, nullptr) << host.LastLoadError();
  }

  Host host;
  Module *module = nullptr;
  Script &script = host.LoadScript("s");
};

TEST_F(GoodModule, StartFrameRunsEveryFrameAndAnUnsetResultIsRecorded) {
  host.RunFrames(3);
  EXPECT_EQ(host.CallNative(script, "fx_frames", {}), 3);
  EXPECT_EQ(host.meta_globals()->mres, MRES_IGNORED);
  EXPECT_THAT(host.Failures(), IsEmpty());

  // From here on the hook leaves the reset value alone, so one further frame gives exactly one
  // failure.
  host.CallNative(script, "fx_leave_result_unset", {1});
  host.RunFrame();
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("StartFrame left the plug-in result unset")));
  EXPECT_EQ(host.frame_count(), 4u);
}

// The result tells why the run stopped: true when the condition held, false when time ran out. The
// first limit is generous, so a slow machine does not fail; the second is short because it is
// always used up.
TEST_F(GoodModule, RunUntilStopsWhenDoneOrAtTheTimeLimit) {
  EXPECT_TRUE(host.RunUntil([&] { return host.frame_count() == 5; }, 30.0, 1000.0));
  EXPECT_EQ(host.frame_count(), 5u);
  EXPECT_FALSE(host.RunUntil([] { return false; }, 0.05, 1000.0));
  // Frames must have run while waiting, or the time limit would prove little.
  EXPECT_GT(host.frame_count(), 5u);
}

// The misuse is recorded, not stopped: the native still finishes and returns 1.
TEST_F(GoodModule, HostFunctionOffTheServerThreadIsRecorded) {
  EXPECT_EQ(host.CallNative(script, "fx_read_off_thread", {"x"}), 1);
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("GetAmxString called off the server thread")));
}

// The refusal reaches the module as 0 and the test as a failure, and the native must not be
// callable afterwards.
TEST_F(GoodModule, AddNativesOutsideAttachIsRefused) {
  EXPECT_EQ(host.CallNative(script, "fx_add_natives_late", {}), 0);
  EXPECT_FALSE(host.HasNative("fx_late"));
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("AddNatives called outside AMXX_Attach")));
}

TEST_F(GoodModule, ConsoleVariablesAndAlerts) {
  cvar_t *var = host.FindCVar("fx_var");
  ASSERT_NE(var, nullptr);
  EXPECT_STREQ(var->string, "7");
  // The module's record carries 0.0f, so this number was worked out from the string at
  // registration.
  EXPECT_EQ(var->value, 7.0f);
  EXPECT_EQ(var->flags, FCVAR_EXTDLL);

  ASSERT_TRUE(host.SetCVar("fx_var", "12.5"));
  auto get_string = reinterpret_cast<PFN_CVAR_GET_STRING>(host.engine()->slots[ENGINE_SLOT_CVAR_GET_STRING]);
  auto get_float = reinterpret_cast<PFN_CVAR_GET_FLOAT>(host.engine()->slots[ENGINE_SLOT_CVAR_GET_FLOAT]);
  auto get_pointer = reinterpret_cast<PFN_CVAR_GET_POINTER>(host.engine()->slots[ENGINE_SLOT_CVAR_GET_POINTER]);
  EXPECT_STREQ(get_string("fx_var"), "12.5");
  EXPECT_EQ(get_float("fx_var"), 12.5f);
  EXPECT_EQ(get_pointer("fx_var"), var);
  EXPECT_EQ(get_pointer("unknown"), nullptr);
  // This variable comes from the engine; no module registered it.
  EXPECT_STREQ(get_string("developer"), "0");
  EXPECT_FALSE(host.SetCVar("unknown", "1"));

  // A second registration of a name keeps the first.
  char name[] = "fx_var", value[] = "9";
  // A record on the stack will do only because the registration is turned down; a record the
  // engine keeps has to outlive it.
  cvar_t again = {name, value, 0, 0.0f, nullptr};
  reinterpret_cast<PFN_CVAR_REGISTER>(host.engine()->slots[ENGINE_SLOT_CVAR_REGISTER])(&again);
  EXPECT_EQ(get_pointer("fx_var"), var);

  auto alert = reinterpret_cast<PFN_ALERT_MESSAGE>(host.engine()->slots[ENGINE_SLOT_ALERT_MESSAGE]);
  alert(at_logged, "n=%d %s\n", 3, "x");
  auto alerts = host.Alerts();
  // The first alert comes from the second registration above, the other from the direct call.
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].text, "Can't register variable fx_var, already defined\n");
  EXPECT_EQ(alerts[1].level, at_logged);
  EXPECT_EQ(alerts[1].text, "n=3 x\n");

  // Slots the emulator does not provide say which one was called.
  reinterpret_cast<void (*)()>(host.engine()->slots[3])();
  // The blank after the number keeps slot 30 or 31 from matching.
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("engine function slot 3 ")));
}

// The load succeeds because this module does not look whether its variable was taken. A module
// that needs the variable has to check for itself.
TEST(HostEngine, RefusedConsoleVariableIsNotRegistered) {
  Host host;
  host.RefuseCVar("fx_var");
  ASSERT_NE(host.LoadModule(Fixture("good")), nullptr) << host.LastLoadError();
  EXPECT_EQ(host.FindCVar("fx_var"), nullptr);
}

// Host functions are plain pointers that find their host through Host::Current(), so a second Host
// throws and does not replace the first.
TEST(HostEngine, OnlyOneHostAtATime) {
  Host host;
  EXPECT_EQ(Host::Current(), &host);
  EXPECT_THROW(Host second, std::logic_error);
}

// --- Host functions ---------------------------------------------------------

class HostFunctions : public ::testing::Test {
 protected:
  // Tests that provoke a failure must call ClearFailures() after looking at it, or they fail here.
  void TearDown() override { EXPECT_THAT(host.Failures(), IsEmpty()); }

  Host host;
  Script &script = host.LoadScript("s");
  AMX *amx = script.amx();
};

// The data part starts at `dat` bytes into the image, and `data` stays null to say so. Globals
// take 1024 cells up to hlw, the heap grows upwards from there, and the stack grows down from stp,
// 65536 cells above the start.
TEST_F(HostFunctions, ScriptImageLooksLikeACompiledScript) {
  const AMX_HEADER *header = reinterpret_cast<const AMX_HEADER *>(amx->base);
  EXPECT_EQ(header->magic, AMX_MAGIC);
  EXPECT_GT(header->dat, static_cast<int32_t>(sizeof(AMX_HEADER)));
  EXPECT_EQ(amx->data, nullptr);
  EXPECT_EQ(amx->hlw, 1024 * 4);
  EXPECT_EQ(amx->hea, amx->hlw);
  EXPECT_EQ(amx->stp, 65536 * 4);
  EXPECT_EQ(amx->stk, amx->stp);

  cell g = script.AllocGlobal(4);
  // Addresses are byte offsets, so four cells take 16.
  EXPECT_LT(g + 16, amx->hlw);
  cell h = script.AllocHeap(4);
  EXPECT_EQ(h, amx->hlw);
  EXPECT_EQ(amx->hea, amx->hlw + 16);
  // Releasing gives back everything from that address upwards, not just one block.
  script.ReleaseHeap(h);
  EXPECT_EQ(amx->hea, amx->hlw);

  auto get_addr = HostFn<PFN_GET_AMXADDR>("GetAmxAddr");
  // The script address 40 is 40 bytes into the data part, which is the eleventh cell.
  EXPECT_EQ(get_addr(amx, 40), reinterpret_cast<cell *>(amx->base + header->dat + 40));
  EXPECT_EQ(get_addr(amx, 40), script.Cells(40));

  // The gap between heap and stack can be moved so that ranges cross it.
  script.SetStk(amx->stp - 64);
  script.SetHea(amx->hlw + 64);
  // Heap and stack may not cross, whichever of them is moved.
  EXPECT_THROW(script.SetHea(amx->stk + 4), std::out_of_range);
  EXPECT_THROW(script.SetStk(amx->hea - 4), std::out_of_range);
  // That is 1048576 cells or 4 MiB, far beyond the 256 KiB below the stack top.
  EXPECT_THROW(script.AllocHeap(1u << 20), std::length_error);
}

// GetAmxString returns a buffer of the host's, chosen by id. Two strings needed together must use
// different ids, since a second call with the same id overwrites the first text.
TEST_F(HostFunctions, StringsInAndOut) {
  auto get = HostFn<PFN_GET_AMXSTRING>("GetAmxString");
  auto set = HostFn<PFN_SET_AMXSTRING>("SetAmxString");
  cell a = script.AllocString("alpha"), b = script.AllocString("beta");
  int len = -1;
  char *first = get(amx, a, 0, &len);
  char *second = get(amx, b, 1, nullptr);
  EXPECT_STREQ(first, "alpha");
  EXPECT_EQ(len, 5);
  EXPECT_STREQ(second, "beta");
  EXPECT_EQ(get(amx, b, 0, nullptr), first);  // same id, same buffer

  cell big = script.AllocString(std::string(20000, 'x'));
  get(amx, big, 3, &len);
  // The buffer has 16384 bytes and the last one is for the ending zero, so 20000 characters are
  // cut.
  EXPECT_EQ(len, 16383);

  cell out = script.AllocArray(std::vector<cell>(8, -1));
  // The limit leaves out the ending zero: with 3, four cells are written and the fifth keeps its
  // -1. The array needs room for one cell more than the limit.
  EXPECT_EQ(set(amx, out, "hello", 3), 3);
  EXPECT_THAT(script.ReadArray(out, 5), ElementsAre('h', 'e', 'l', 0, -1));
  EXPECT_EQ(set(amx, out, "hi", 7), 2);
  EXPECT_EQ(script.ReadString(out), "hi");

  // Valid ids run from 0 to 3. A bad one gives an empty string, not null, so a module that goes on
  // does not crash.
  EXPECT_STREQ(get(amx, a, 4, nullptr), "");
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("buffer id 4")));
  host.ClearFailures();
}

TEST_F(HostFunctions, FormatFollowsTheScriptRules) {
  // Keeps the kind next to the value, because text, number and float are put into script memory in
  // different ways.
  struct Value {
    enum { kInt, kFloat, kText } kind;
    cell i;
    float f;
    const char *s;
  };
  auto I = [](cell v) { return Value{Value::kInt, v, 0, nullptr}; };
  auto F = [](float v) { return Value{Value::kFloat, 0, v, nullptr}; };
  auto S = [](const char *v) { return Value{Value::kText, 0, 0, v}; };
  struct Case {
    const char *format;
    std::vector<Value> args;
    std::string expected;
  };
  // Covers width, precision and signedness: -1 prints as 4294967295 with %u, and "%.2s" cuts "xyz"
  // to "xy". An unknown "%q" is copied as it stands and takes no argument.
  const Case cases[] = {
      {"%d apples", {I(5)}, "5 apples"},
      {"%i|%u", {I(-1), I(-1)}, "-1|4294967295"},
      {"%s=%x", {S("key"), I(255)}, "key=ff"},
      {"%c%c", {I('o'), I('k')}, "ok"},
      {"%f %.2f", {F(0.25f), F(1.5f)}, "0.250000 1.50"},
      {"%5d|%-3s|%.2s", {I(42), S("a"), S("xyz")}, "   42|a  |xy"},
      {"100%% %q", {}, "100% %q"},
  };
  auto format = HostFn<PFN_FORMAT_AMXSTRING>("FormatAmxString");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    // Remembers the heap top, so everything allocated for this case is given back at once and the
    // heap does not fill up over the table.
    cell mark = script.hea();
    // Every argument arrives by reference: a script address.
    std::vector<cell> params = {0, script.AllocString(c.format)};
    for (const Value &v : c.args) {
      if (v.kind == Value::kText)
        params.push_back(script.AllocString(v.s));
      else
        params.push_back(script.AllocArray({v.kind == Value::kInt ? v.i : FloatToCell(v.f)}));
    }
    // Set last, when the number of parameters is known: "%s=%x" has the format and two values, so
    // 3 * 4 = 12 bytes.
    params[0] = static_cast<cell>((params.size() - 1) * 4);
    int len = -1;
    // The 1 is the index of the parameter that holds the format; its values start right after it.
    EXPECT_EQ(format(amx, params.data(), 1, &len), c.expected);
    EXPECT_EQ(len, static_cast<int>(c.expected.size()));
    script.ReleaseHeap(mark);
  }

  // Output is cut to the 4096-byte buffer.
  std::vector<cell> params = {8, script.AllocString("%s"), script.AllocString(std::string(5000, 'y'))};
  int len = 0;
  // One of the 4096 bytes goes to the ending zero.
  EXPECT_EQ(std::strlen(format(amx, params.data(), 1, &len)), 4095u);
  EXPECT_EQ(len, 4095);

  // Too few arguments: what came before, and an error against the script.
  std::vector<cell> shortage = {8, script.AllocString("%d %d"), script.AllocArray({1})};
  // The second %d asks for parameter 3, but only the format and one value were passed. The output
  // stops there, and the error is charged to the script, so the host's list of failures stays
  // empty.
  EXPECT_STREQ(format(amx, shortage.data(), 1, nullptr), "1 ");
  ASSERT_EQ(script.Errors().size(), 1u);
  EXPECT_EQ(script.Errors()[0].text, "String formatted incorrectly - parameter 3 (total 2)");
}

// The base class is built first, so its Host already exists when these functions are requested.
class Forwards : public HostFunctions {
 protected:
  PFN_REGISTER_SPFORWARD_BYNAME reg = HostFn<PFN_REGISTER_SPFORWARD_BYNAME>("RegisterSPForwardByName");
  PFN_EXECUTE_FORWARD exec = HostFn<PFN_EXECUTE_FORWARD>("ExecuteForward");
  PFN_UNREGISTER_SPFORWARD unreg = HostFn<PFN_UNREGISTER_SPFORWARD>("UnregisterSPForward");
  PFN_PREPARE_CELLARRAY prepare = HostFn<PFN_PREPARE_CELLARRAY>("PrepareCellArray");
};

TEST_F(Forwards, ValuesArriveAsTheScriptSeesThem) {
  std::vector<cell> args;
  std::string text, empty;
  std::vector<cell> array;
  // Strings and arrays are read inside the handler, because the heap cells behind their addresses
  // are released when the call ends.
  script.AddPublic("handler", [&](Script &s, const std::vector<cell> &a) {
    args = a;
    text = s.ReadString(a[1]);
    empty = s.ReadString(a[2]);
    array = s.ReadArray(a[3], 3);
    s.Write(a[3], 99);  // the handler's copy only
    return 7;
  });
  // This list fixes how the later call reads its variable arguments. A call with other types or
  // fewer values would read the wrong memory, and FP_DONE must close the list.
  int id = reg(amx, "handler", FP_CELL, FP_STRING, FP_STRING, FP_ARRAY, FP_FLOAT, FP_DONE);
  ASSERT_GT(id, 0);
  EXPECT_EQ(reg(amx, "missing", FP_CELL, FP_DONE), -1);

  cell data[3] = {1, 2, 3};
  // An array is not passed directly: it is prepared first, and the slot number goes in its place.
  cell slot = prepare(data, 3);
  cell hea = script.hea();
  // The null is cast because a variable argument gets no conversion to the wanted pointer type. It
  // arrives as an empty string, and 2.5 is passed as a double and stored as a float cell.
  EXPECT_EQ(exec(id, 5, "txt", static_cast<const char *>(nullptr), slot, 2.5), 7);
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], 5);
  EXPECT_EQ(text, "txt");
  EXPECT_EQ(empty, "");
  EXPECT_THAT(array, ElementsAre(1, 2, 3));
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(CellToFloat(args[4]), 2.5f);
  EXPECT_EQ(script.hea(), hea);
  unreg(id);
  EXPECT_EQ(host.LiveForwardCount(), 0u);
}

// Slots are numbered 0 to 31 and the next request gets -1. Running a forward frees them all, even
// one that takes no array, so arrays must be prepared right before the call that uses them.
TEST_F(Forwards, CellArraySlotsAreLimitedAndClearedAfterEachCall) {
  script.AddPublic("noop", [](Script &, const std::vector<cell> &) { return 0; });
  int id = reg(amx, "noop", FP_DONE);
  cell c = 0;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(prepare(&c, 1), i);
  EXPECT_EQ(prepare(&c, 1), -1);
  exec(id);
  EXPECT_EQ(prepare(&c, 1), 0);
  unreg(id);
}

// A handler may unregister the forward it runs in. The forward stays alive until that call
// returns, so one is still counted inside and none afterwards; from then on its id is refused. The
// lambda captures `id` by reference, as it is known only after the handler was added.
TEST_F(Forwards, ReleaseWhileRunningIsDeferred) {
  int id = 0;
  size_t live_inside = 0;
  script.AddPublic("self", [&](Script &, const std::vector<cell> &) {
    unreg(id);
    live_inside = host.LiveForwardCount();
    return 1;
  });
  id = reg(amx, "self", FP_DONE);
  EXPECT_EQ(exec(id), 1);
  EXPECT_EQ(live_inside, 1u);
  EXPECT_EQ(host.LiveForwardCount(), 0u);

  EXPECT_EQ(exec(id), -1);
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("unknown forward id")));
  host.ClearFailures();
}

// The two registrations differ by a single parameter: 32 are accepted, 33 give -1 and a failure.
TEST_F(Forwards, TooManyParametersAreRefused) {
  script.AddPublic("wide", [](Script &, const std::vector<cell> &) { return 0; });
  EXPECT_GT(reg(amx, "wide", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0, 0, 0, 0, 0, 0, 0, 0, 0, FP_DONE),
            0);
  EXPECT_EQ(reg(amx, "wide", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, FP_DONE),
            -1);
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("more than 32")));
  host.ClearFailures();
}

// Unloading a script does not remove its forwards: running one fails with -1, but the id still has
// to be unregistered, which adds no second failure.
TEST(HostForwards, ForwardOfAnUnloadedScriptIsNotRun) {
  Host host;
  Script &script = host.LoadScript("s");
  script.AddPublic("h", [](Script &, const std::vector<cell> &) { return 1; });
  auto reg = HostFn<PFN_REGISTER_SPFORWARD_BYNAME>("RegisterSPForwardByName");
  int id = reg(script.amx(), "h", FP_DONE);
  host.UnloadScripts();
  EXPECT_EQ(HostFn<PFN_EXECUTE_FORWARD>("ExecuteForward")(id), -1);
  EXPECT_THAT(host.Failures(), ElementsAre(HasSubstr("unloaded script")));
  HostFn<PFN_UNREGISTER_SPFORWARD>("UnregisterSPForward")(id);
  EXPECT_EQ(host.LiveForwardCount(), 0u);
  EXPECT_EQ(host.Failures().size(), 1u);
}

TEST_F(HostFunctions, ErrorsLocalInfoAndPaths) {
  auto log_error = HostFn<PFN_LOG_ERROR>("LogError");
  log_error(amx, AMX_ERR_NATIVE, "[%s] %s", "ORB", std::string(3000, 'e').c_str());
  ASSERT_EQ(script.Errors().size(), 1u);
  EXPECT_EQ(script.Errors()[0].code, AMX_ERR_NATIVE);
  // The text is cut to 2047 characters, here from 6 of prefix and 3000 of filler.
  EXPECT_EQ(script.Errors()[0].text.size(), 2047u);
  EXPECT_EQ(script.Errors()[0].text.substr(0, 7), "[ORB] e");
  EXPECT_EQ(script.ErrorCode(), AMX_ERR_NATIVE);

  auto local = HostFn<PFN_GET_LOCALINFO>("GetLocalInfo");
  // A default given for an unset key is also stored, as the next line shows, so later readers see
  // the same value.
  EXPECT_STREQ(local("amxx_logs", "addons/amxmodx/logs"), "addons/amxmodx/logs");
  EXPECT_EQ(host.LocalInfo("amxx_logs"), "addons/amxmodx/logs");
  host.SetLocalInfo("set", "value");
  host.SetLocalInfo("empty", "");
  EXPECT_STREQ(local("set", "default"), "value");
  // An empty value counts as unset.
  EXPECT_STREQ(local("empty", "default"), "default");

  auto path = HostFn<PFN_BUILD_PATHNAME_R>("BuildPathnameR");
  char buffer[256];
  EXPECT_EQ(path(buffer, sizeof(buffer), "%s/%s", "logs", "orb.log"), buffer);
  // The path is put under the game directory by the host, so the format must not contain it.
  EXPECT_EQ(std::string(buffer), host.game_dir() + "/logs/orb.log");
  char tiny[4];
  path(tiny, sizeof(tiny), "x");
  // Three characters and the ending zero fill the four bytes; a longer path is cut, not written
  // past the end.
  EXPECT_EQ(std::string(tiny), host.game_dir().substr(0, 3));

  EXPECT_EQ(CellToFloat(HostFn<PFN_REAL_TO_CELL>("RealToCell")(-0.75f)), -0.75f);
  EXPECT_EQ(Host::RequestFunction("addnatives"), nullptr);  // names are case-sensitive
  // Withholding also works for a function handed out before: only new requests get null.
  host.WithholdFunction("RealToCell");
  EXPECT_EQ(Host::RequestFunction("RealToCell"), nullptr);
}

}  // namespace
