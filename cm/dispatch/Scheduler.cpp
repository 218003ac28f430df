/*
 * Makes the scheduler object for the configured type, groups job classes into domains and takes in
 * newly received jobs. create picks the kind, using the installed maker for backfill, and runs
 * scheduler_init on it except for the external kind. scheduler_init numbers the classes, then
 * walks the machines and gives the classes of each machine one common domain, so the result builds
 * up from machine to machine. processNewJobs empties the shared intake list under its lock and
 * does the slower work afterwards.
 */
#include "cm/dispatch/Scheduler.h"

#include <cstdint>
#include <vector>

#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "sync/SemaphoreConfig.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"

namespace {

// Start value for the search of the lowest class number on a machine, far above numbers counted up
// from 1.
constexpr int32_t NO_DOMAIN = 99999999;

// Null until installKind sets it. create then falls back to BackfillKindOnly, whose passes
// schedule nothing.
Scheduler::Maker backfill_maker = nullptr;

// Increments before storing, so the first class gets domain 1.
void number_class(ClassRec* rec, void* counter, void*) { rec->domain = ++*static_cast<int32_t*>(counter); }

}  // namespace

Scheduler* Scheduler::create(int scheduler_type) {
  Scheduler* s;
  const int32_t kind = kindOf(scheduler_type);
  if (kind == API) {
    s = new API_scheduler();
    dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .n", INITIAL_BITS);
    return s;
  }
  if (kind == BACKFILL) {
    s = backfill_maker ? backfill_maker() : new BackfillKindOnly();
    dprintfx(D_ALWAYS, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
             INITIAL_BITS);
  } else {
    s = new HoldandDefer();
    dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
  }
  s->scheduler_init();
  return s;
}

// A kind other than BACKFILL is ignored without a message.
void Scheduler::installKind(int kind, Maker make) {
  if (kind == BACKFILL) backfill_maker = make;
}

// Example: classes 1 and 2 run on the first machine, so both get domain 1. The second machine runs
// classes 2 and 3, finds domain 1 already known and moves class 3 into it: one domain in total.
void Scheduler::scheduler_init() {
  cmDispatch* c = cmDispatch::thedispatch;
  int32_t counter = 0;
  VT_WRITE_LOCK(c->classpath, "classpath");
  c->classpath.do_scan(number_class, &counter, nullptr);
  VT_UNLOCK(c->classpath, "classpath");

  std::vector<int32_t> known;
  BT_Path::path_t path(0, 5);
  BTreePath<cmMachine, cmMachine>& walk = c->serverpath.bt_path();
  for (void* o = walk.locate_first(path); o != nullptr; o = walk.locate_next(path)) {
    cmMachine* m = static_cast<cmMachine*>(o);
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
             m->name().c_str());
    m->machineLock().p();
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::scheduler_init\n",
             m->name().c_str());
    int32_t domain = NO_DOMAIN;
    bool existing = false;
    // A domain known from an earlier machine wins at once, even over a lower number. Otherwise the
    // lowest number is taken.
    for (void* r = m->runclasspath.first(); r != nullptr; r = m->runclasspath.next()) {
      int32_t d = static_cast<RunClassRec*>(r)->class_rec->domain;
      bool is_known = false;
      for (int32_t k : known) is_known = is_known || k == d;
      if (is_known) {
        domain = d;
        existing = true;
        break;
      }
      if (d < domain) domain = d;
    }
    // A second walk is needed because the domain is settled only after the first. Writing it to
    // the class record is how later machines see it.
    for (void* r = m->runclasspath.first(); r != nullptr; r = m->runclasspath.next())
      static_cast<RunClassRec*>(r)->class_rec->domain = domain;
    if (!existing) known.push_back(domain);
    dprintfx(D_CONFIG, "For machine %s, existing domain is %d, its domain is %d\n", m->name().c_str(),
             existing ? 1 : 0, domain);
    m->machineLock().v();
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in ::scheduler_init\n",
             m->name().c_str());
  }
  number_of_domains = static_cast<int32_t>(known.size());
  dprintfx(D_CONFIG, "Number of domains is %d\n", number_of_domains);
}

int Scheduler::checkStartClass(cmStep*, int) { return 0; }
int Scheduler::checkStartClass(cmStep*, cmMachine*, int) { return 0; }

void Scheduler::processNewJobs(Vector<cmJob*>* out) {
  static const char* const who = "void Scheduler::processNewJobs(Vector<cmJob*>*)";
  cmDispatch* c = cmDispatch::thedispatch;
  dprintfx(D_NEGOTIATE, "processNewJobs: Entered\n");
  // The list is taken over under its lock and processed after it: the intake takes machine
  // locks, which rank before "new_jobs_list".
  Vector<cmJob*> jobs(0, 5);
  {
    SemaphoreGuard g(who, c->new_jobs_lock, "new_jobs_list", SemaphoreGuard::Write);
    c->new_jobs_list.assign(&jobs);
  }
  int n = jobs.size();
  c->process_received_steps(&jobs);
  for (int i = 0; i < n; ++i) {
    // With out given no reference is released here, so whoever receives the jobs has to do it.
    cmJob* job = jobs[i];
    if (out)
      out->insert(job);
    else
      job->rel_ref(who);
  }
  dprintfx(D_NEGOTIATE, "processNewJobs: Exiting(%d)\n", __LINE__);
}

void BackfillKindOnly::do_dispatching() {
  dprintfx(D_NEGOTIATE, "The backfill scheduler is not part of this program; no step is scheduled.\n");
}
