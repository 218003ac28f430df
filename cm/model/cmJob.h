// model/cmJob.h: cmJob, the central manager's job (the core library's Job with its step
// counters and its inactive-queue stamp). Every job the core library creates through
// Job::_allocFcn (cm::allocJob) is one. Also the job index's look-up rule: do_get of
// cm's jobpath (BTreeManager<cmJob, string>) answers a job that must be there.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/string.h"
#include "model/Job.h"
#include "core/NetStream.h"
#include "sync/Mutex.h"
#include "util/BTreeManager.h"

class cmStep;

class cmJob : public Job {
 public:
  // _job_flags bits.
  static constexpr uint32_t KNOWN_DUPLICATE = 0x1;
  static constexpr uint32_t SCALE_ACROSS_FROM_SEND_ALL = 0x2;

  cmJob();
  ~cmJob() override;

  // One more step set up: the job leaves the inactive queue and counts the step as known
  // and active. Called by cmStep::initialize under the job index lock.
  void job_new();
  // One active step less; at 0 the job waits in the inactive queue. Answers the active
  // count.
  int job_completed();
  // One known step less; at 0 the job leaves the inactive queue and the job index.
  void job_terminated();

  // The coscheduled steps of the job, skipping Completed, Removed, Canceled and Not Run
  // steps; null at the end.
  cmStep* getFirstCoscheduleStep(JobStepList::cursor_t& cur);
  cmStep* getNextCoscheduleStep(JobStepList::cursor_t& cur);

  // The job routed for the route flag (peer version 212) into a new buffer: the caller
  // deletes dptr (delete[]) and the datum. Null when it cannot be routed.
  datum* prepareMap(int route_flag);

  timeval inactive_until{0, 0};   // stamp in the inactive queue
  int32_t _known_steps = 0;       // set up and not yet terminated
  int32_t _active_steps = 0;      // set up and not yet completed or terminated
  uint32_t _job_flags = 0;
  // The names of the clusters the job asked to be distributed to; null when the job
  // carries no cluster information.
  std::unique_ptr<std::vector<string>> cluster_info;

 private:
  // The step counts and the job's moves between the inactive queue and the index are kept
  // under a lock of their own, not the job's lock: they change while a step's write lock is
  // held, and a job query holds the job's lock while it takes its steps' locks.
  void lockJob(const char* who) VT_ACQUIRE_CAPABILITY(_counts_lock);
  void unlockJob(const char* who) VT_RELEASE_CAPABILITY(_counts_lock);
  Mutex _counts_lock;
};

// A job that must be in the index: found, with a reference for the caller; missing, the
// daemon stops ("Invalid use of get function for cmJob %s").
template <>
cmJob* BTreeManager<cmJob, string>::do_get(BT_Path::path_t& path, string* key);
