// The central manager's partition clean-up timer: bound to the Ketra manager and the
// partition table, every 600 seconds it removes the stale partitions the scheduler made,
// only while Ketra is enabled, configured active and the bridge is loaded.
#include "cm/frame/CleanKtPartitions.h"

#include <gtest/gtest.h>

#include "cm/ketra/KtFakeBridge.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtManager.h"
#include "log/Printer.h"
#include "sync/Clock.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Each case after the first switches off one of the three conditions, which shows that each is
// needed by itself.
TEST(CleanKtPartitionsTest, RemovesStalePartitionsOnlyWhileKetraIsEnabledAndActive) {
  struct Case {
    const char* what;
    bool enabled, configuredActive, bridgeLoaded, removed;
  };
  const Case cases[] = {
      {"enabled and active", true, true, true, true},
      {"not configured active", true, false, true, false},
      {"not enabled", false, true, true, false},
      {"bridge not loaded", true, true, false, false},
  };
  for (const Case& c : cases) {
    ktfake::Bridge& fb = ktfake::bridge();
    fb.reset();
    // The fake bridge is shared between cases, so it is reset and given one free partition; a
    // removal count of 1 then means exactly this one.
    fb.store("VTstale", RM_PARTITION_FREE, "Vantrel Partition");
    cmKtMachine machine;
    ASSERT_EQ(machine.initResources(kttest::torus(2, 1, 1, 1), KT_MODE_FULL), 0);
    cmKtPartitionManager table(&machine);
    cmKtManager manager;
    manager.ketraEnabled = c.enabled;
    if (c.bridgeLoaded) {
      manager.bridge() = ktfake::ops();
      manager.ketraActive = true;
    }
    TestClock clock;
    vt_test::PrinterCapture log;
    log.printer()->add_flags(D_TIMER);
    CleanKtPartitions timer;
    // Set before bind, because bind starts the timer.
    timer.configuredActive(c.configuredActive);
    timer.bind(&manager, &table);
    EXPECT_EQ(timer.interval(), 600000) << c.what;
    EXPECT_EQ(timer.ketraUsable(), c.removed) << c.what;
    clock.advance(600000);
    // The exit line is also logged by a tick that cleans nothing, so the negative cases too wait
    // for a finished tick before checking that nothing was removed. It is a D_TIMER line, hence
    // the added flag.
    ASSERT_TRUE(vt_test::eventually(
        [&] { return log.count_containing("CleanKtPartitions::IntervalAction: Exiting") == 1; }, 30000))
        << c.what;
    // The timer must be idle before the calls are read and before the manager and table it uses go
    // out of scope.
    timer.stop();
    timer.wait_till_inactive();
    const std::vector<std::string> removed = fb.callsOf("rm_remove_partition ");
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u) << c.what;
    // An unusable Ketra must not even be asked for its partition list.
    EXPECT_EQ(fb.callsOf("rm_get_partitions").empty(), !c.removed) << c.what;
  }
}

}  // namespace
