/*
 * Follows a job through its life by two step counts and hands it out in encoded form. job_new
 * raises both counts; job_completed lowers the active one and at zero puts the job in the inactive
 * queue; job_terminated lowers the known one and at zero takes the job out of that queue and out
 * of jobpath. The counts change under _counts_lock, whereas prepareMap reads the job under the
 * separate jobLock.
 */
#include "cm/model/cmJob.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "process/VtNetProcess.h"
#include "log/VtAssert.h"
#include "model/Node.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"

namespace {

constexpr uint64_t D_JOB_DETAIL = 0x20000;

// The format attribute lets the compiler check the arguments against fmt; a message longer than
// 1023 characters is cut.
[[noreturn]] void job_fatal(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void job_fatal(const char* file, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vt_fatal(file, line, msg);
}

// A finished step is left out of the coschedule walk.
bool finished(const Step* s) {
  switch (s->state()) {
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOT_RUN:
      return true;
    default:
      return false;
  }
}

bool coscheduled(const Step* s) { return (s->stepVars().flags() & StepVars::COSCHEDULE) != 0; }

}  // namespace

cmJob::cmJob() {}

cmJob::~cmJob() {}

void cmJob::lockJob(const char* who) {
  dprintfx(D_LOCKING, " LOCK: Requested lock for cmJob for job %s in %s\n", id().c_str(), who);
  _counts_lock.lock();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for cmJob for job %s in %s\n", id().c_str(), who);
}

// The release is logged while the lock is still held, so this line is written ahead of the next
// holder's "Acquired" line.
void cmJob::unlockJob(const char* who) {
  dprintfx(D_LOCKING, " LOCK: Released lock for cmJob for job %s in %s\n\n", id().c_str(), who);
  _counts_lock.unlock();
}

void cmJob::job_new() {
  cmModel* c = cmModel::themodel;
  // A job that gets a step again is no longer inactive. If it stayed queued, its next drop to zero
  // active steps would end in the fatal error of job_completed.
  if (c && c->inactive_queue.find(this)) c->inactive_queue.dequeue(this);
  lockJob("cmJob::job_new");
  _known_steps += 1;
  _active_steps += 1;
  int32_t min_instances = 0, tasks = 0;
  JobStepList::cursor_t cur = nullptr;
  // The first node of the first step supplies figures for the log line only; a job without steps
  // or nodes logs zeros.
  if (Step* first = getFirstStep(cur)) {
    ContextList<Node>::cursor_t nc = nullptr;
    if (Node* n = first->nodes().list().next(nc)) {
      min_instances = n->minInstances();
      tasks = n->initiatorCount();
    }
  }
  dprintfx(D_JOB_DETAIL, "Job %s has %d active steps, min_instance %d, tasks # is %d\n", id().c_str(),
           _active_steps, min_instances, tasks);
  unlockJob("cmJob::job_new");
}

int cmJob::job_completed() {
  lockJob("cmJob::job_completed");
  _active_steps -= 1;
  dprintfx(D_JOB_DETAIL, "Job %s has %d active steps\n", id().c_str(), _active_steps);
  // Below zero means more completions than job_new calls, which is fatal.
  if (_active_steps < 0)
    job_fatal(__FILE__, __LINE__, "Invalid active job count of %d for Job %s.", _active_steps, id().c_str());
  if (_active_steps == 0) {
    cmModel* c = cmModel::themodel;
    if (c) {
      if (c->inactive_queue.find(this))
        job_fatal(__FILE__, __LINE__, "Job %s already in inactive queue.", id().c_str());
      c->inactive_queue.enqueue(this);
      dprintfx(D_JOB_DETAIL, "Job %s enqueued inactive\n", id().c_str());
    }
  }
  // Copied under the lock, since another thread may change the count once it is released.
  int n = _active_steps;
  unlockJob("cmJob::job_completed");
  return n;
}

void cmJob::job_terminated() {
  lockJob("cmJob::job_terminated");
  _known_steps -= 1;
  cmModel* c = cmModel::themodel;
  if (_known_steps == 0 && c) {
    // The index's release may be the last reference: keep the job until the lock is given back.
    get_ref("void cmJob::job_terminated()");
    // The job may still be queued here from the time its last active step completed.
    if (c->inactive_queue.find(this)) c->inactive_queue.dequeue(this);
    string key = id();
    if (!c->jobpath.dequeue(&key))
      job_fatal(__FILE__, __LINE__, "Job %s, at location %p, not in jobpath queue.", id().c_str(),
                static_cast<void*>(this));
    dprintfx(D_JOB_DETAIL, "Job %s terminated\n", id().c_str());
    // The lock is a member of the job, so it has to be released before the reference that may be
    // the last one is dropped.
    unlockJob("cmJob::job_terminated");
    rel_ref("void cmJob::job_terminated()");
    return;
  }
  unlockJob("cmJob::job_terminated");
}

// Restarts the walk and leaves cur at the step found, so that getNextCoscheduleStep goes on from
// there. The cast relies on the job's steps being cmStep objects.
cmStep* cmJob::getFirstCoscheduleStep(JobStepList::cursor_t& cur) {
  cur = nullptr;
  for (Step* s = getFirstStep(cur); s; s = getNextStep(cur))
    if (coscheduled(s) && !finished(s)) return static_cast<cmStep*>(s);
  return nullptr;
}

cmStep* cmJob::getNextCoscheduleStep(JobStepList::cursor_t& cur) {
  for (Step* s = getNextStep(cur); s; s = getNextStep(cur))
    if (coscheduled(s) && !finished(s)) return static_cast<cmStep*>(s);
  return nullptr;
}

// Encodes the job into a new datum that the caller owns, or answers null when allocation or
// routing fails.
datum* cmJob::prepareMap(int route_flag) {
  static const char* const who = "datum* cmJob::prepareMap(RouteFlag_t)";
  const char* name = "";
  if (VtNetProcess* process = VtNetProcess::theVtNetProcess) name = process->commandTable().name(route_flag & 0xffffff);
  // The nothrow form gives null instead of an exception, which is what the test below relies on.
  std::unique_ptr<datum> d(new (std::nothrow) datum());
  if (!d) {
    dprintfx(D_ALWAYS, "%s: SA: Unable to allocate a buffer to route %s data to for job %s.\n", who, name,
             id().c_str());
    return nullptr;
  }
  VtStream out;
  out.set_route_flag(route_flag);
  out.set_peer_version(212);
  out.encode();
  dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", who, id().c_str(),
           jobLock().shared_count());
  // The read lock covers just the encoding, and it is given back before ok is tested so that the
  // failure return cannot leave it held.
  jobLock().pr();
  dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", who, jobLock().shared_count());
  // endofrecord runs only if the routing succeeded.
  int ok = out.route(*this) && out.endofrecord(1);
  dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", who, id().c_str(),
           jobLock().shared_count());
  jobLock().v();
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: SA: Routing of %s data to buffer failed for job %s.\n", who, name, id().c_str());
    return nullptr;
  }
  out.take_buffer(d->dptr, d->dsize);
  return d.release();
}

// Lookup for callers that expect the job to exist: a key that isn't found is logged and goes to
// VT_FATAL, where do_find would answer null.
template <>
cmJob* BTreeManager<cmJob, string>::do_get(BT_Path::path_t& path, string* key) {
  cmJob* job = do_find(path, key);
  if (job == nullptr) {
    char msg[512];
    snprintf(msg, sizeof msg, "Invalid use of get function for cmJob %s", key ? key->c_str() : "");
    dprintfx(D_ALWAYS, "%s.\n", msg);
    VT_FATAL(msg);
  }
  return job;
}
