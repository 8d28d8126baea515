// The two delivered files load the way the hosts load them: dlopen with
// RTLD_NOW | RTLD_LOCAL from the modules folder, each on its own path.
// - Every name the plug-in imports resolves against the core (RTLD_NOW
//   refuses the plug-in otherwise).
// - The plug-in's dependency on the core is met by the core the host already
//   loaded (same soname), never by a second copy with a second registry.
// - Loaded on its own, the plug-in finds the core beside it ($ORIGIN).
// Each test runs in a process of its own (one CTest test per case), so
// nothing is loaded when a test starts.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/host/host_abi.h"

namespace {

const std::string kCorePath = std::string(ORB_MODULES_DIR) + "/ORB_amxx_i386.so";
const std::string kPluginPath = std::string(ORB_MODULES_DIR) + "/ORB_plugin_mysql5_amxx_i386.so";

// Number of loaded objects whose file name is exactly name.
int LoadedCopies(const char *name) {
  struct Search {
    const char *name;
    int count;
  } search{name, 0};
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        const char *path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const char *slash = std::strrchr(path, '/');
        const char *base = slash != nullptr ? slash + 1 : path;
        if (std::strcmp(base, s->name) == 0) ++s->count;
        return 0;
      },
      &search);
  return search.count;
}

void *Open(const std::string &path) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << path << ": " << dlerror();
  return handle;
}

// The module record through the module's own AMXX_Query.
amxx_module_info_s Query(void *module) {
  amxx_module_info_s info{};
  auto query = reinterpret_cast<PFN_AMXX_QUERY>(dlsym(module, "AMXX_Query"));
  EXPECT_NE(query, nullptr) << dlerror();
  if (query == nullptr) return info;
  int version = AMXX_INTERFACE_VERSION;
  EXPECT_EQ(query(&version, &info), AMXX_OK);
  return info;
}

TEST(ModuleLoad, PluginBindsToTheCoreTheHostLoaded) {
  void *core = Open(kCorePath);
  ASSERT_NE(core, nullptr);
  void *plugin = Open(kPluginPath);
  ASSERT_NE(plugin, nullptr);

  EXPECT_EQ(LoadedCopies("ORB_amxx_i386.so"), 1);
  // Asking for the core again gives the instance already loaded.
  void *again = dlopen(kCorePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(again, core);
  if (again != nullptr) dlclose(again);

  // Both answer through their entry points, each with its own record.
  amxx_module_info_s coreInfo = Query(core);
  amxx_module_info_s pluginInfo = Query(plugin);
  ASSERT_NE(coreInfo.logtag, nullptr);
  ASSERT_NE(pluginInfo.logtag, nullptr);
  EXPECT_STREQ(coreInfo.logtag, "ORB");
  EXPECT_STREQ(pluginInfo.logtag, "ORB_MYSQL5");

  dlclose(plugin);
  dlclose(core);
}

TEST(ModuleLoad, PluginAloneBringsTheCoreFromItsFolder) {
  ASSERT_EQ(LoadedCopies("ORB_amxx_i386.so"), 0);
  void *plugin = Open(kPluginPath);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(LoadedCopies("ORB_amxx_i386.so"), 1);
  void *core = dlopen(kCorePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(core, nullptr) << "the core was loaded from somewhere else";
  if (core != nullptr) dlclose(core);
  dlclose(plugin);
}

}  // namespace
