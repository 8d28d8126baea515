// The core linked into the test program and attached through its entry
// points, as core-only tests do: it must attach again under each new server,
// since nothing unloads its globals in between.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/host/module.h"
#include "core/host/module_state.h"
#include "hostemu/hostemu.h"

using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

TEST(LinkedCore, AttachesUnderEachNewServer) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    hostemu::Host host;
    hostemu::Module *core = host.LoadModule(HOSTEMU_LINKED_ENTRY_POINTS(), "core");
    ASSERT_NE(core, nullptr) << host.LastLoadError();
    EXPECT_THAT(host.NativeNames(), SizeIs(20));
    EXPECT_EQ(pcv_orb_dumpqueries, host.FindCVar("orb_dumpqueries"));
    ASSERT_TRUE(host.SetCVar("orb_dumpqueries", "2"));
    EXPECT_STREQ(pcv_orb_dumpqueries->string, "2");
    host.LoadScript("script");
    host.PluginsLoaded();
    host.RunFrames(2);
    host.Detach();
    EXPECT_THAT(host.Failures(), IsEmpty());
  }
  // Each server gave the record back as the core made it.
  EXPECT_STREQ(cv_orb_dumpqueries.string, "0");
}

}  // namespace
