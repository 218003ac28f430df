// The bridge's jobs as the manager knows them (database id by job, job by partition) and the
// counts of the Ketra steps in the central manager's queues.
#include <atomic>
#include <cstdlib>

#include "cm/ketra/cmKtManager.h"
#include "cm/model/KtJobCountHook.h"
#include "log/Printer.h"

namespace {

// Printed as it stands in the error messages; nothing ties it to the declaration, so a changed
// signature leaves the log text alone.
const char* const kLoadJobsSig =
    "KtManager::return_codes cmKtManager::loadJobs(Vector<string>&, Vector<int>&, Vector<int>&)";

// Drops the sign so that codes can be added up: -1 and 1 would cancel to 0 and pass for success,
// while here they give 2.
int codeOf(int rc) { return rc == 0 ? 0 : (rc < 0 ? -rc : rc); }

}  // namespace

// Rebuilds both tables from the bridge's list and fills dbIds and states at the positions of
// matching names. Entries without a match keep the caller's value.
int cmKtManager::loadJobs(std::vector<std::string>& names, std::vector<int32_t>& dbIds,
                          std::vector<int32_t>& states) {
  const KtBridgeOps& ops = _bridge;
  rm_job_list_t* list = nullptr;
  if (ops.rm_get_jobs_p == nullptr || codeOf(ops.rm_get_jobs_p(RM_JOB_ALL_MASK, &list)) != 0 || list == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n", kLoadJobsSig);
    return KT_RC_FAILED;
  }
  // Cleared only once a list is in hand, so a failed fetch keeps the old tables. A later failure
  // leaves them empty or holding the jobs read so far.
  jobDbIds.clear();
  partitionJobs.clear();
  int count = 0;
  // A count that cannot be read fails the load: reading on would take any number of jobs.
  if (codeOf(ops.rm_get_data_p(list, RM_JOB_LIST_NUM, &count)) != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", kLoadJobsSig);
    ops.rm_free_job_list_p(list);
    return KT_RC_FAILED;
  }
  for (int i = 0; i < count; ++i) {
    rm_job_t* job = nullptr;
    char* jobId = nullptr;
    char* partId = nullptr;
    int dbId = 0, state = 0;
    // The list is walked by a cursor, FIRST and then NEXT, so records can only be taken in
    // sequence.
    int rc = codeOf(ops.rm_get_data_p(list, i == 0 ? RM_JOB_LIST_FIRST : RM_JOB_LIST_NEXT, &job));
    // Success without a record counts as a failure, which keeps the reads below from getting a
    // null job.
    if (rc == 0 && job == nullptr) rc = 1;
    if (rc == 0) {
      rc += codeOf(ops.rm_get_data_p(job, RM_JOB_ID, &jobId));
      rc += codeOf(ops.rm_get_data_p(job, RM_JOB_PARTITION_ID, &partId));
      rc += codeOf(ops.rm_get_data_p(job, RM_JOB_DB_ID, &dbId));
      rc += codeOf(ops.rm_get_data_p(job, RM_JOB_STATE, &state));
    }
    if (rc != 0) {
      dprintfx(D_ALWAYS, "KT: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n", kLoadJobsSig);
      // The four reads are all tried even if one fails, so either string may be set here; free
      // accepts null.
      free(jobId);
      free(partId);
      ops.rm_free_job_list_p(list);
      return KT_RC_FAILED;
    }
    const std::string id = jobId ? jobId : "", part = partId ? partId : "";
    dprintfx(D_ALWAYS, "VT: KT: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n", dbId, id.c_str(), state,
             part.c_str());
    jobDbIds.insert(string(id.c_str()), dbId);
    // Only the first equal name is filled, and shorter output vectors are tolerated.
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == id) {
        if (k < dbIds.size()) dbIds[k] = dbId;
        if (k < states.size()) states[k] = state;
        break;
      }
    // A partition counts as in use only while its job is past idle and has not ended.
    if (!part.empty() && state != RM_JOB_IDLE && state != RM_JOB_TERMINATED && state != RM_JOB_ERROR) {
      partitionJobs.insert(string(part.c_str()), string(id.c_str()));
    }
    free(jobId);
    free(partId);
  }
  dprintfx(D_NEGOTIATE, "KT: loadJobs() retrieved %d jobs total.\n", count < 0 ? 0 : count);
  ops.rm_free_job_list_p(list);
  return KT_RC_OK;
}

// Null if no job holds the partition. The pointer leads into the table, so the next loadJobs ends
// its use.
const string* cmKtManager::partitionToJob(const string& partition) {
  auto it = partitionJobs.find(partition);
  return it == partitionJobs.end() ? nullptr : &it->value;
}

const int32_t* cmKtManager::jobToDbJob(const string& job) {
  auto it = jobDbIds.find(job);
  return it == jobDbIds.end() ? nullptr : &it->value;
}

// Both values are read under one lock, so they belong to the same moment.
void cmKtManager::getKtJobCounts(int32_t& all, int32_t& running) {
  const char* who = "void cmKtManager::getKtJobCounts(int&, int&)";
  vt_lock_read(who, _jobCountLock, "kt_job_count_lock");
  all = allJobs;
  running = runningJobs;
  vt_unlock(who, _jobCountLock, "kt_job_count_lock");
}

namespace {

// Needs the write lock held by the caller. A change of state is a decrement with the old state and
// an increment with the new one.
void moveCounts(int32_t& all, int32_t& running, int state, int delta) {
  if (state == Step::TERMINATED) return;
  all += delta;
  if (state == Step::RUNNING || state == Step::VACATE_PENDING) running += delta;
}

}  // namespace

void cmKtManager::incrementKtJobCounts(Step::state_code state) {
  const char* who = "void cmKtManager::incrementKtJobCounts(Step::state_code)";
  vt_lock_write(who, _jobCountLock, "kt_job_count_lock");
  moveCounts(allJobs, runningJobs, state, 1);
  vt_unlock(who, _jobCountLock, "kt_job_count_lock");
}

void cmKtManager::decrementKtJobCounts(Step::state_code state) {
  const char* who = "void cmKtManager::decrementKtJobCounts(Step::state_code)";
  vt_lock_write(who, _jobCountLock, "kt_job_count_lock");
  moveCounts(allJobs, runningJobs, state, -1);
  vt_unlock(who, _jobCountLock, "kt_job_count_lock");
}

namespace {

std::atomic<cmKtManager*> g_countingManager{nullptr};

// Only the sign of delta counts: each call moves the counts by one step.
void countQueuedStep(int state, int delta) {
  cmKtManager* m = g_countingManager.load(std::memory_order_acquire);
  if (m == nullptr) return;
  if (delta > 0) m->incrementKtJobCounts(static_cast<Step::state_code>(state));
  else m->decrementKtJobCounts(static_cast<Step::state_code>(state));
}

}  // namespace

void cmKtManager::countQueuedSteps() {
  // Stored before the hook, so a thread that sees the hook also finds the manager.
  g_countingManager.store(this, std::memory_order_release);
  kt_job_count_hook.store(&countQueuedStep, std::memory_order_release);
}

cmKtManager::~cmKtManager() {
  // A copy, because a failed exchange overwrites its first argument. The exchange fails for a
  // manager that is not the counting one, which leaves the hook in place.
  cmKtManager* self = this;
  if (g_countingManager.compare_exchange_strong(self, nullptr)) kt_job_count_hook.store(nullptr);
}
