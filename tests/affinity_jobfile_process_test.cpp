// The affinity keywords of a job command file on the whole road's cluster (RoadCluster.h):
// vtsubmit sends the step's resource-set request, the central manager's step holds it, the
// schedd keeps it in its spool across its restart, and a file with a wrong keyword submits
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/harness/RoadCluster.h"
#include "client/VtQueryJobs.h"
#include "model/Job.h"
#include "model/Step.h"
#include "process/ApiProcess.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// Held, its step waits in the queues while the test asks.
const char* const kAffinityJob =
    "#!/bin/sh\n"
    "# @ hold = user\n"
    "# @ resources = ConsumableCpus(2)\n"
    "# @ rset = RSET_MCM_AFFINITY\n"
    "# @ mcm_affinity_options = mcm_mem_pref mcm_distribute\n"
    "# @ task_affinity = cpu(2)\n"
    "# @ parallel_threads = 2\n"
    "# @ quindle_job = yes\n"
    "# @ queue\n"
    "sleep 120\n";

// What the file asks for, as a reader of the step sees it.
::testing::AssertionResult asks_as_written(Step* s) {
  if (!s) return ::testing::AssertionFailure() << "no step";
  const RSetReq& r = s->rsetReq();
  if (r.type() != RSET_MCM_AFFINITY || r.mcmReq()._mem_option != McmReq::MEM_PREF ||
      r.mcmReq()._adapter_option != McmReq::ADP_NONE ||
      r.mcmReq()._placement_option != McmReq::PLACE_CYCLE ||
      r.pcoreReq()._affinity_kind != PCoreReq::AFFINITY_CPU || r.pcoreReq()._count != 2 ||
      r.pcoreReq()._parallel_threads != 2 || r._cpus_per_task != 2 ||
      !(s->stepVars().flags() & StepVars::QUINDLE_JOB))
    return ::testing::AssertionFailure()
           << "type " << r.type() << ", memory " << r.mcmReq()._mem_option << ", adapter "
           << r.mcmReq()._adapter_option << ", placement " << r.mcmReq()._placement_option
           << ", kind " << r.pcoreReq()._affinity_kind << ", count " << r.pcoreReq()._count
           << ", threads " << r.pcoreReq()._parallel_threads << ", cpus " << r._cpus_per_task
           << ", flags " << s->stepVars().flags();
  return ::testing::AssertionSuccess();
}

class AffinityRoad : public Road {
 protected:
  void SetUp() override {
    // The daemons take the configuration they are given; this process reads the same one.
    unsetenv("VANTREL_CONFIG");
    Road::SetUp();
    if (HasFatalFailure()) return;
    setenv("VANTREL_CONFIG", dir_.file("Vantrel.cfg").c_str(), 1);
    ApiProcess::destroy();
    ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
  }

  // The first step of the job as the daemon answers a query (host: the schedd's; none: the
  // central manager); null until the daemon knows the job.
  Step* step_at(VtQueryJobs& q, int daemon, const std::string& job, const char* host = nullptr) {
    q.setRequest(VtQueryJobs::QUERY_JOBS_LIST, std::vector<std::string>{job}, 0, 0);
    int count = 0, error = 0;
    Job* j = q.getObjs(daemon, host, &count, &error);
    JobStepList::cursor_t cur = nullptr;
    return j ? j->getFirstStep(cur) : nullptr;
  }
};

}  // namespace

TEST_F(AffinityRoad, TheStepsRequestReachesTheCentralManagerAndStaysInTheSpool) {
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("affinity.cmd", kAffinityJob, false), "affinity.cmd", said)) << said;
  const std::string job = job_of(said);
  ASSERT_FALSE(job.empty()) << said;

  // The central manager's step holds the request the file wrote.
  bool known = false;
  ASSERT_TRUE(poll_until([&] {
    VtQueryJobs q;
    Step* s = step_at(q, VtQueryJobs::VT_CENTRAL_MANAGER, job);
    known = s != nullptr;
    return known && asks_as_written(s);
  }, 30s)) << (known ? "the central manager's step asks for another request" : "no step at the central manager")
           << "\n" << read_file(cm_log());
  {
    VtQueryJobs q;
    EXPECT_TRUE(asks_as_written(step_at(q, VtQueryJobs::VT_CENTRAL_MANAGER, job)));
  }

  // The schedd started again reads the job back from its spool with the request.
  auto schedd = std::find_if(children_.begin(), children_.end(), [](const auto& c) { return c.first == "schedd"; });
  ASSERT_NE(schedd, children_.end());
  ASSERT_TRUE(schedd->second->signal(SIGTERM));
  ASSERT_TRUE(schedd->second->wait_exit(30s));
  ASSERT_TRUE(start("schedd", VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, {}));
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Vantrel_schedd: started.") == 2; }, 60s))
      << read_file(schedd_log());
  ASSERT_EQ(0, chmod((dir_.file("comm") + "/Vantrel_schedd_stream").c_str(), 0777));
  std::string last;
  EXPECT_TRUE(poll_until([&] {
    VtQueryJobs q;
    Step* s = step_at(q, VtQueryJobs::VT_SCHEDD, job, "localhost");
    ::testing::AssertionResult ok = asks_as_written(s);
    last = ok.message();
    return static_cast<bool>(ok);
  }, 30s)) << last << "\n" << read_file(schedd_log());
}

// A wrong affinity keyword names the file, the line and the keyword, and nothing is queued:
// neither daemon knows more jobs than before.
TEST_F(AffinityRoad, AWrongAffinityKeywordSubmitsNothing) {
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("good.cmd", kAffinityJob, false), "good.cmd", said)) << said;
  const std::string good = job_of(said);
  std::string bad = kAffinityJob;
  bad.replace(bad.find("cpu(2)"), 6, "socket(2)");
  ASSERT_EQ(1, finish_submit(spawn_submit("bad.cmd", bad, false), "bad.cmd", said));
  EXPECT_NE(said.find("bad.cmd: line 6: keyword \"task_affinity\": \"socket(2)\" is not core(n) or cpu(n) with "
                      "n from 1 to 65536."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("2512-051 This job has not been submitted to Vantrel."), std::string::npos) << said;

  // The good job is the only one, at the schedd and (once it has it) at the central manager.
  for (int daemon : {VtQueryJobs::VT_SCHEDD, VtQueryJobs::VT_CENTRAL_MANAGER}) {
    int count = 0;
    EXPECT_TRUE(poll_until([&] {
      VtQueryJobs q;
      q.setRequest(VtQueryJobs::QUERY_ALL, nullptr, 0, 0);
      int error = 0;
      Job* j = q.getObjs(daemon, daemon == VtQueryJobs::VT_SCHEDD ? "localhost" : nullptr, &count, &error);
      return j && count == 1 && j->id().c_str() == good;
    }, 30s)) << daemon << ": " << count << " jobs";
  }
}
