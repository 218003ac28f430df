// The manager's view of the bridge's jobs, through a bridge of job records in memory, and
// the Ketra job counts.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "cm/ketra/cmKtManager.h"
#include "cm/model/KtJobCountHook.h"

namespace {

struct Job {
  std::string id, partition;
  int state = RM_JOB_RUNNING, dbId = 0;
};

// One job list; a record is a Job, the list the bridge itself. failField: the field whose
// read fails (on every record), 0 for none.
struct JobBridge {
  std::vector<Job> jobs;
  int failField = 0;
  bool failList = false;
  size_t cursor = 0;
  // Lists handed out and lists given back. Equal values after a load show that it freed its list
  // on the path it took.
  int taken = 0, freed = 0;
  // The bridge calls are plain functions without a context argument, so they find their records
  // here. The bridge built last wins, hence one at a time.
  static inline JobBridge* self = nullptr;

  JobBridge() { self = this; }
  // The bridge's own address serves as the list, which lets getData tell a list from a job by
  // comparing pointers.
  static rm_job_list_t* listHandle() { return reinterpret_cast<rm_job_list_t*>(self); }
  static int getJobs(rm_job_state_flag_t mask, rm_job_list_t** out) {
    if (self->failList || mask != RM_JOB_ALL_MASK) return RM_DATABASE_ERROR;
    ++self->taken;
    *out = listHandle();
    return RM_OK;
  }
  static int freeJobs(rm_job_list_t*) {
    ++self->freed;
    return RM_OK;
  }
  static int getData(rm_element_t* e, rm_specification_t f, void* out) {
    // Tested before the element is looked at, so one setting can break a list field or a job
    // field. With RM_JOB_LIST_NEXT the first job still reads well.
    if (static_cast<int>(f) == self->failField) return RM_FAILED;
    if (e == listHandle()) {
      if (f == RM_JOB_LIST_NUM) *static_cast<int*>(out) = static_cast<int>(self->jobs.size());
      else {
        // FIRST rewinds and NEXT moves on by one; a read past the last job is an error.
        self->cursor = f == RM_JOB_LIST_FIRST ? 0 : self->cursor + 1;
        if (self->cursor >= self->jobs.size()) return RM_INVALID_INPUT;
        *static_cast<rm_element_t**>(out) = reinterpret_cast<rm_element_t*>(&self->jobs[self->cursor]);
      }
      return RM_OK;
    }
    const Job* j = reinterpret_cast<const Job*>(e);
    switch (f) {
      // A fresh heap copy for each read, because loadJobs passes the strings to free.
      case RM_JOB_ID: *static_cast<char**>(out) = strdup(j->id.c_str()); break;
      case RM_JOB_PARTITION_ID: *static_cast<char**>(out) = strdup(j->partition.c_str()); break;
      case RM_JOB_STATE: *static_cast<int*>(out) = j->state; break;
      case RM_JOB_DB_ID: *static_cast<int*>(out) = j->dbId; break;
      default: return RM_INVALID_INPUT;
    }
    return RM_OK;
  }
  void plug(cmKtManager& m) {
    m.bridge().rm_get_jobs_p = &getJobs;
    m.bridge().rm_free_job_list_p = &freeJobs;
    m.bridge().rm_get_data_p = &getData;
  }
};

// A sorted set of "partition=job" texts, so the comparison does not depend on the table's own
// order.
std::set<std::string> partitionsWithJobs(cmKtManager& m) {
  std::set<std::string> out;
  for (const auto& node : m.partitionJobs) out.insert(std::string(node.key.c_str()) + "=" + node.value.c_str());
  return out;
}

TEST(KtJobs, LoadFindsStepsAndPartitionsInUse) {
  cmKtManager m;
  JobBridge bridge;
  bridge.plug(m);
  bridge.jobs = {{"h.1.0", "VT1", RM_JOB_RUNNING, 11},   {"h.2.0", "VT2", RM_JOB_TERMINATED, 12},
                 {"other", "VT3", RM_JOB_STARTING, 13},  {"h.3.0", "", RM_JOB_RUNNING, 14},
                 {"h.1.0", "VT4", RM_JOB_DYING, 15},     {"idle", "VT5", RM_JOB_IDLE, 16},
                 {"err", "VT6", RM_JOB_ERROR, 17}};
  std::vector<std::string> names = {"h.1.0", "h.2.0", "h.9.0", "h.3.0"};
  // -1 marks a position that the load did not fill, as happens for h.9.0, which no record carries.
  std::vector<int32_t> ids(names.size(), -1), states(names.size(), -1);
  ASSERT_EQ(m.loadJobs(names, ids, states), 0);
  EXPECT_EQ(ids, (std::vector<int32_t>{15, 12, -1, 14}));   // a second record of an id wins
  EXPECT_EQ(states, (std::vector<int32_t>{RM_JOB_DYING, RM_JOB_TERMINATED, -1, RM_JOB_RUNNING}));
  // VT2, VT5 and VT6 drop out by their job's state and h.3.0 for want of a partition. h.1.0
  // appears twice because the table is keyed by partition.
  EXPECT_EQ(partitionsWithJobs(m), (std::set<std::string>{"VT1=h.1.0", "VT3=other", "VT4=h.1.0"}));
  ASSERT_NE(m.partitionToJob("VT3"), nullptr);
  EXPECT_EQ(*m.partitionToJob("VT3"), "other");
  EXPECT_EQ(m.partitionToJob("VT2"), nullptr);   // a terminated job holds no partition
  ASSERT_NE(m.jobToDbJob("err"), nullptr);
  EXPECT_EQ(*m.jobToDbJob("err"), 17);
  EXPECT_EQ(*m.jobToDbJob("h.1.0"), 15);
  // Seven records but six ids, as h.1.0 occurs twice.
  EXPECT_EQ(m.jobDbIds.count(), 6);
  EXPECT_EQ(bridge.taken, bridge.freed);

  // An empty list empties both tables.
  bridge.jobs.clear();
  std::vector<int32_t> none(names.size(), -1);
  ASSERT_EQ(m.loadJobs(names, none, states), 0);
  EXPECT_EQ(none, std::vector<int32_t>(names.size(), -1));
  EXPECT_EQ(m.jobDbIds.count() + m.partitionJobs.count(), 0);
}

TEST(KtJobs, UnreadableListCountOrJobFailsTheLoad) {
  const struct {
    const char* what;
    bool failList;
    int field;
    int tablesAfter;   // job database ids known after the failure (-1: kept from before)
  } cases[] = {
      {"the list", true, 0, -1},
      {"the count", false, RM_JOB_LIST_NUM, 0},
      {"the first job", false, RM_JOB_LIST_FIRST, 0},
      {"a job's id", false, RM_JOB_ID, 0},
      {"a job's state", false, RM_JOB_STATE, 0},
      {"the second job", false, RM_JOB_LIST_NEXT, 1},   // the jobs before it stay
  };
  for (const auto& c : cases) {
    cmKtManager m;
    JobBridge bridge;
    bridge.plug(m);
    bridge.jobs = {{"a", "VT1", RM_JOB_RUNNING, 1}, {"b", "VT2", RM_JOB_RUNNING, 2}};
    std::vector<std::string> names = {"a", "b"};
    std::vector<int32_t> ids(2, -1), states(2, -1);
    // A good load first, so that the tables hold two jobs and the failure that follows shows
    // whether they were kept or cleared.
    ASSERT_EQ(m.loadJobs(names, ids, states), 0);
    bridge.failList = c.failList;
    bridge.failField = c.field;
    EXPECT_EQ(m.loadJobs(names, ids, states), 1) << c.what;
    // -1 stands for the two jobs of the first load. If the second record cannot be read, job a is
    // already entered and 1 remains.
    EXPECT_EQ(m.jobDbIds.count(), c.tablesAfter < 0 ? 2 : c.tablesAfter) << c.what;
    EXPECT_EQ(bridge.taken, bridge.freed) << c.what;
  }
}

TEST(KtJobs, CountsFollowEnqueuesAndDequeues) {
  const struct {
    std::vector<std::pair<int, int>> moves;   // (+1 enqueue / -1 dequeue, state)
    int all, running;
  } cases[] = {
      {{{1, Step::IDLE}}, 1, 0},
      {{{1, Step::RUNNING}, {1, Step::VACATE_PENDING}, {1, Step::STARTING}}, 3, 2},
      {{{1, Step::TERMINATED}, {-1, Step::TERMINATED}}, 0, 0},
      {{{1, Step::TERMINATED}}, 0, 0},
      {{{1, Step::RUNNING}, {-1, Step::RUNNING}}, 0, 0},
      {{{1, Step::IDLE}, {-1, Step::IDLE}, {1, Step::RUNNING}}, 1, 1},   // a state change
  };
  for (const auto& c : cases) {
    cmKtManager m;
    for (const auto& mv : c.moves) {
      if (mv.first > 0) m.incrementKtJobCounts(static_cast<Step::state_code>(mv.second));
      else m.decrementKtJobCounts(static_cast<Step::state_code>(mv.second));
    }
    // Start values that no case expects, so a getter that wrote nothing would be noticed.
    int32_t all = -1, running = -1;
    m.getKtJobCounts(all, running);
    EXPECT_EQ(all, c.all);
    EXPECT_EQ(running, c.running);
  }
  // The queues' reports reach the manager that counts them, Ketra steps only, and nothing
  // once it is gone.
  {
    cmKtManager counting;
    counting.countQueuedSteps();
    // Followed as (all, running): RUNNING gives (1, 1), IDLE gives (2, 1), the call with 1 changes
    // nothing, and taking IDLE away gives (1, 1).
    kt_count_queued_step(4, Step::RUNNING, 1);
    kt_count_queued_step(4, Step::IDLE, 1);
    kt_count_queued_step(1, Step::RUNNING, 1);
    kt_count_queued_step(4, Step::IDLE, -1);
    int32_t all = 0, running = 0;
    counting.getKtJobCounts(all, running);
    EXPECT_EQ(all, 1);
    EXPECT_EQ(running, 1);
  }
  // The destructor at the end of the block has taken the hook out, so the report below finds no
  // receiver and must simply return.
  EXPECT_EQ(kt_job_count_hook.load(), nullptr);
  kt_count_queued_step(4, Step::RUNNING, 1);
  // From several threads at once, under the count lock.
  cmKtManager m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m] {
      // Four threads with 500 increments each make 2000; an update lost between threads would
      // leave less.
      for (int i = 0; i < 500; ++i) m.incrementKtJobCounts(Step::RUNNING);
    });
  // Joined before the counts are read, and before m, which the threads use by reference, goes out
  // of scope.
  for (auto& t : threads) t.join();
  int32_t all = 0, running = 0;
  m.getKtJobCounts(all, running);
  EXPECT_EQ(all, 2000);
  EXPECT_EQ(running, 2000);
}

}  // namespace
