// vtstatus's cluster summary: the arch/opsys lines and their growth, the central manager
// lines, and the absent and unlisted machines.
#include "commands/Vtstatus_cmd_summary.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_short.h"
#include "tests/support/VtConfigSupport.h"

namespace {

struct Summary : ::testing::Test {
  void SetUp() override {
    first_trip = 1;
    cur_len = 0;
    cluster_is_remote = 1;   // every list name gets a record, no configuration asked
    CentralManager = "cm";
    free(activeCM);
    activeCM = strdup("cm");
  }
  void TearDown() override {
    FreeArchOpsysSummary(arch);
    FreeMachStatusSummary(summary);
    cluster_is_remote = 0;
    first_trip = 1;
    CentralManager = "";
    free(activeCM);
    activeCM = nullptr;
  }

  void names(const std::vector<const char*>& list) {
    SimpleVector<string> v(0, 5);
    for (const char* n : list) v.insert(string(n));
    summary = CreateMachStatusSummaryOf(v);
  }

  // The machine answered, with its jobs and running tasks.
  void answered(const char* name, const char* arch_name, const char* opsys, int jobs, int running) {
    MACH_STATUS_SHORT r{};
    r.name = const_cast<char*>(name);
    r.schedd_avail = r.startd_avail = 1;
    r.total_jobs = jobs;
    r.running_tasks = running;
    UpdateMachStatusSummary(&r, summary, unlisted);
    AppendToArchOpsys(arch_name, opsys, jobs, running, &arch);
  }

  std::string shown(const char* cluster_name = "") {
    string name(cluster_name);
    testing::internal::CaptureStderr();
    DisplaySummary(summary, arch, unlisted, name, nullptr);
    return testing::internal::GetCapturedStderr();
  }

  MACH_STATUS_SUMMARY** summary = nullptr;
  ARCH_OPSYS_SUMMARY** arch = nullptr;
  Vector<string> unlisted{0, 5};
};

TEST_F(Summary, AbsentMachines) {
  const struct {
    const char* what;
    std::vector<const char*> answering;
    std::string absent;   // what follows the totals and the central manager lines
  } rows[] = {
      {"all present", {"cm", "node2", "node3"}, "All machines on the machine_list are present.\n"},
      {"one absent", {"cm", "node2"}, "The following machine is absent\nnode3\n\n"},
      {"two absent", {"cm"}, "The following 2 machines are marked absent\nnode2\nnode3\n\n"},
      // The central manager that serves is never absent, even when it did not answer.
      {"the serving central manager", {"node2", "node3"}, "All machines on the machine_list are present.\n"},
  };
  for (const auto& row : rows) {
    first_trip = 1;
    FreeArchOpsysSummary(arch);
    arch = nullptr;
    FreeMachStatusSummary(summary);
    names({"cm", "node2", "node3"});
    for (const char* m : row.answering) answered(m, "x86_64", "Linux", 1, 0);
    const std::string out = shown();
    const std::string cm = "The Central Manager is defined on cm\n\nThe  scheduler is in use\n\n";
    const size_t at = out.find(cm);
    ASSERT_NE(at, std::string::npos) << row.what << "\n" << out;
    EXPECT_EQ(out.substr(at + cm.size()), row.absent) << row.what;
  }
}

TEST_F(Summary, ArchLinesTotalsAndUnlistedMachines) {
  names({"cm", "a", "b"});
  answered("a", "", "", 2, 1);   // "Unknown Arch" as the first machine met
  answered("cm", "x86_64", "Linux", 5, 2);
  answered("b", "ppc64", "AIX", 1, 1);
  answered("c", "x86_64", "Linux", 0, 0);   // not on the machine list
  answered("d", "", "", 3, 0);
  EXPECT_EQ(cur_len, 3);
  EXPECT_EQ(shown("c1"),
            "Unknown Arch                2 machines      5  jobs      1  running tasks\n"
            "x86_64/Linux                2 machines      5  jobs      2  running tasks\n"
            "ppc64/AIX                   1 machines      1  jobs      1  running tasks\n"
            "Total Machines              5 machines     11  jobs      4  running tasks\n\n"
            "The Central Manager is defined on cm\n\n"
            "The  scheduler is in use\n\n"
            "Cluster name is c1\n\n"
            "All machines on the machine_list are present.\n"
            "\nThe following 2 machines are present, but not on the machine_list.\nc\nd\n");
}

TEST_F(Summary, ServingCentralManagerDiffersAndNoMachineList) {
  free(activeCM);
  activeCM = strdup("alt");
  negotiatorIntervalDisabled = 1;
  names({});
  answered("alt", "x86_64", "Linux", 0, 0);
  const std::string out = shown();
  negotiatorIntervalDisabled = 0;
  // No "Unknown Arch" line while it counts no machine; no scheduler line.
  EXPECT_EQ(out,
            "x86_64/Linux                1 machines      0  jobs      0  running tasks\n"
            "Total Machines              1 machines      0  jobs      0  running tasks\n\n"
            "The Central Manager is defined on cm, but is unusable\n"
            "Alternate Central Manager is serving from alt\n\n"
            "Negotiator interval has been disabled.\n"
            "All machines on the machine_list are present.\n"
            "\nThe following machine is present, but not on the machine_list.\nalt\n");
}

// Past 128 pairs the array grows: every record and the null slot after the last stay in it.
TEST_F(Summary, ArchArrayGrowsPastItsFirstCapacity) {
  const int pairs = max_len + 40;
  for (int i = 0; i < pairs; ++i) {
    const std::string a = "arch" + std::to_string(i);
    AppendToArchOpsys(a.c_str(), "Linux", 1, 0, &arch);
  }
  AppendToArchOpsys("", "", 1, 0, &arch);
  EXPECT_EQ(cur_len, pairs + 1);
  EXPECT_GE(max_len, cur_len);
  EXPECT_EQ(arch[cur_len], nullptr);
  EXPECT_STREQ(arch[0]->label, "Unknown Arch");
  EXPECT_EQ(arch[0]->machines, 1);
  EXPECT_STREQ(arch[pairs]->label, ("arch" + std::to_string(pairs - 1) + "/Linux").c_str());
}

// Without a -X list only the machines of the configuration get a record.
TEST_F(Summary, LocalMachineListIsReadAgainstTheConfiguration) {
  cluster_is_remote = 0;
  vt_test::install_config("machine cm {\n  central_manager = true\n}\nmachine node2 {\n}\n");
  names({"cm", "node2", "elsewhere"});
  int n = 0;
  for (MACH_STATUS_SUMMARY** s = summary; *s; ++s) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(summary[1]->name, "node2");
}

}  // namespace
