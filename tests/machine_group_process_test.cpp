// Machine groups of the central manager under the backfill scheduler, on the whole road's
// cluster: localhost and node2 report the same machine (same host, same starters) and differ
// only in their stanzas' pool_list, so they found groups of their own; once a reconfiguration
// gives node2 localhost's pools, node2's next report puts it in localhost's group.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

namespace {

using namespace vt_test;

class MachinePools : public Road {
 protected:
  MachinePools() {
    extra_config_ = "SCHEDULER_TYPE = BACKFILL\n";
    // D_CONFIG shares its bit with the grouping lines.
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
    servers_ready_ = [this] {
      for (const auto& machine : kMachines)
        if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
      return true;
    };
    machine_config_ = {{"localhost", "  pool_list = 2 1\n"}, {"node2", "  pool_list = 1, 3\n"}};
  }

  // The groups a machine was added to, in log order.
  std::vector<std::string> groups_of(const std::string& machine) {
    std::vector<std::string> out;
    const std::string log = read_file(cm_log());
    const std::string head = "add machine, [\"" + machine + "\":";
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      size_t open = log.find("group, [\"", at);
      size_t close = open == std::string::npos ? open : log.find('"', open + 9);
      if (close == std::string::npos) break;
      out.push_back(log.substr(open + 9, close - open - 9));
    }
    return out;
  }

  Child* child(const std::string& name) {
    for (auto& [n, c] : children_)
      if (n == name) return c.get();
    return nullptr;
  }
};

TEST_F(MachinePools, DifferentPoolsFoundGroupsOfTheirOwn) {
  ASSERT_TRUE(poll_until([&] { return !groups_of("localhost").empty() && !groups_of("node2").empty(); }, 60s))
      << read_file(cm_log());
  EXPECT_NE(groups_of("localhost").back(), groups_of("node2").back()) << read_file(cm_log());
  EXPECT_GT(count_in_file(cm_log(), "CMP_MACH_SUMM(\"getPoolListSummary()\")"), 0) << read_file(cm_log());

  // The same pools, written in another order: node2 joins localhost's group at its next report.
  const std::string config = dir_.file("Vantrel_config");
  std::string text = read_file(config);
  const std::string old_pools = "  pool_list = 1, 3\n";
  const size_t at = text.find(old_pools);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, old_pools.size(), "  pool_list = 1 2\n");
  ASSERT_TRUE(write_file(config, text));
  ASSERT_NE(child("negotiator"), nullptr);
  ASSERT_NE(child("startd_node2"), nullptr);
  ASSERT_NE(child("startd_localhost"), nullptr);
  ASSERT_TRUE(child("negotiator")->signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Re reading config file") == 1; }, 30s));
  // A SIGHUP makes a startd report again. The first reports grouped each machine before
  // its CPU model was installed, so both report again; a report may come before the
  // central manager has taken the new pools.
  bool joined = false;
  for (int attempt = 0; attempt < 12 && !joined; ++attempt) {
    ASSERT_TRUE(child("startd_localhost")->signal(SIGHUP));
    ASSERT_TRUE(child("startd_node2")->signal(SIGHUP));
    joined = poll_until([&] { return groups_of("node2").back() == groups_of("localhost").back(); }, 5s);
  }
  EXPECT_TRUE(joined) << read_file(cm_log());
}

}  // namespace
