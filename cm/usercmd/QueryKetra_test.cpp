/*
 * Tests the choice of BPs and the refusals of a Ketra query by calling the two static functions
 * directly, with no stream or connection. Both tests walk a table of cases. Each refusal row
 * installs its own configuration and Ketra objects, and takes the objects out again before the
 * next row.
 */
#include "cm/usercmd/QueryKetra.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/ketra/cmKtManager.h"
#include "model/KtStatus.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

TEST(QueryKetra, BPSelection) {
  struct Case {
    std::vector<std::string> names;
    bool all;
    std::vector<std::string> selected;
  } cases[] = {
      {{"all"}, true, {}},
      {{"ALL", "R000"}, true, {}},
      {{"R000", "all"}, false, {"R000", "all"}},
      {{}, false, {""}},
      {{"R001", "R110"}, false, {"R001", "R110"}},
  };
  for (Case& c : cases) {
    // selectedBPs takes its list by non-const reference and an empty list comes back as one empty
    // id, so it works on a copy. The copy stays in scope as long as the returned pointer is read.
    std::vector<std::string> names = c.names;
    const std::vector<std::string>* only = QueryKetra::selectedBPs(names);
    EXPECT_EQ(only == nullptr, c.all) << (c.names.empty() ? "(none)" : c.names[0]);
    if (only) EXPECT_EQ(*only, c.selected);
  }
}

// Every refusal answers no machine; the ones that concern the set-up are logged.
TEST(QueryKetra, Refusals) {
  struct Case {
    const char* what;
    const char* config;
    bool manager;
    int32_t type;
    const char* logged;   // null: nothing logged at all
  } cases[] = {
      {"Ketra not enabled", "", true, QueryKetra::MACHINE, "Ketra is not enabled or is not active"},
      {"Ketra not active", "KETRA_ENABLED = true\n", true, QueryKetra::BPS, "Ketra is not enabled or is not active"},
      {"no manager", "KETRA_ENABLED = true\nKETRA_ACTIVE = true\n", false, QueryKetra::PARTITIONS,
       "Ketra active but KtManager not initialized"},
      {"another type", "KETRA_ENABLED = true\nKETRA_ACTIVE = true\n", true, 0x2000, nullptr},
      {"no type", "KETRA_ENABLED = true\nKETRA_ACTIVE = true\n", true, 0, nullptr},
      {"no query machine", "KETRA_ENABLED = true\nKETRA_ACTIVE = true\n", true, QueryKetra::MACHINE, nullptr},
      {"a bridge that does not load", "KETRA_ENABLED = true\nKETRA_ACTIVE = true\n", true, -1,
       "ERROR loading KtMachine for Ketra Query"},
  };
  for (const Case& c : cases) {
    vt_test::install_config(std::string("SCHEDULER_TYPE = BACKFILL\n") + c.config);
    cmKtManager manager;
    manager.ketraEnabled = true;
    manager.bridgeLibrary = "/nonexistent/libvtktbridge.so";
    cmKtMachine machine("kt_query_machine.lock");
    // Type -1 is a mark of this table and is not passed on: its row asks for MACHINE with a query
    // machine installed, so the request gets as far as the load, which fails on the nonexistent
    // library path.
    const bool load = c.type == -1;
    QueryKetra::install(c.manager ? &manager : nullptr, load ? &machine : nullptr, nullptr);
    vt_test::PrinterCapture cap;
    KtStatusMachine out;
    EXPECT_FALSE(QueryKetra::answerOf(load ? QueryKetra::MACHINE : c.type, {"all"}, out)) << c.what;
    cap.stop();
    // The manager and the machine are locals of this iteration, so the installed pointers are
    // cleared before they dangle.
    QueryKetra::install(nullptr, nullptr, nullptr);
    if (c.logged) EXPECT_EQ(cap.count_containing(c.logged), 1) << c.what;
    else EXPECT_EQ(cap.count_containing("QueryKetra"), 0) << c.what;
    EXPECT_TRUE(out.bps.empty() && out.partitions.empty()) << c.what;
  }
}

}  // namespace
