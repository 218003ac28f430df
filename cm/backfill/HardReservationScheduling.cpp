// The backfill scheduler's operations for the reservations: the reserved status of their
// machines, their hold in the model, and the preemption of the steps that would run into
// a reservation's window.
#include "cm/backfill/HardReservationScheduling.h"

#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardReservationSelect.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptContainers.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "sync/Clock.h"

// Serves the reservations' requests: some are handed straight to the Hard scheduler, others are
// answered from the shared resource allocation list, and one preempts the steps that overlap a
// reservation. An alternate entered by keepAlternate is what allocationResources later finds for
// the same reservation and start. The preemption works in two stages, first collecting steps under
// read locks and then acting on them under the collection's write lock, with step references
// bridging the two.
int HardReservationScheduling::change_reserved_machine_status(cmReservation* r, int status) {
  return _hard->change_reserved_machine_status(r, status);
}

int HardReservationScheduling::cancel_reservation(cmReservation* r) { return _hard->cancel_reservation(r); }

// Returns false for a null reservation or when nothing is held at that start, and partition is
// null in each case. Host names are added to what the list already contains; it is not emptied
// first.
bool HardReservationScheduling::allocationResources(cmReservation* r, int64_t start, SimpleVector<string>& hosts,
                                                    cmKtPartition*& partition) {
  partition = nullptr;
  if (!r) return false;
  ReservationAllocation* a = _hard->reservation_in_resource_list(r, static_cast<long>(start));
  if (!a && r->isOccurrence()) {
    // An occurrence copy's alternate is held under its reservation (the copy's id with its
    // occurrence suffix finds the reservation).
    string key = r->id;
    // For example, the copy "sched1.7.r.1" leads to the reservation "sched1.7.r". The look-up's
    // reference is given back as soon as the allocation has been searched for.
    cmReservation* parent = reservation_paths()->global_reservation_path.find_r(&key);
    if (parent) {
      a = _hard->reservation_in_resource_list(parent, static_cast<long>(start));
      parent->rel_ref(nullptr);
    }
  }
  if (!a) return false;
  // No Ketra partition is reserved (the Ketra machine model is absent): the machines only.
  for (cmMachine* m : a->machines) hosts.insert(m->name());
  return true;
}

// Asking again for the same reservation and start changes nothing and still returns true; only a
// null reservation gives false. Unknown hosts are skipped, so an allocation may be kept with fewer
// machines than names, or with none.
bool HardReservationScheduling::keepAlternate(cmReservation* r, int64_t start, int32_t occurrence,
                                              const SimpleVector<string>& hosts) {
  static const char* const who = "HardReservationScheduling::keepAlternate";
  if (!r) return false;
  // The list is changed as the make transaction changes it: "JobStartPreemptCollection"
  // (write) after the caller's "Update Queues".
  SemaphoreGuard jspc(who, JobStartPreemptCollection::lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
  // Checked under the write lock that also covers the append, so two callers can't both find
  // nothing and enter the alternate twice.
  if (_hard->reservation_in_resource_list(r, static_cast<long>(start))) return true;
  auto* a = new ReservationAllocation(r, static_cast<long>(start), occurrence);
  // The alternate's machines, not the reservation's own.
  for (cmMachine* m : a->machines) m->rel_ref("ReservationAllocation");
  a->machines.clear();
  for (int i = 0; i < hosts.size(); ++i) {
    Machine* m = Machine::find_machine(hosts[i].c_str());
    // The cast gives null both for a name that wasn't found and for a machine of another type;
    // only the latter has a reference to give back below.
    if (auto* cm = dynamic_cast<cmMachine*>(m)) {
      a->machines.push_back(cm);   // the look-up's reference moves to the allocation
      continue;
    }
    if (m) m->rel_ref(who);
    dprintfx(D_RESERVATION, "RES: %s: reservation %s: machine %s of the alternate at %lld is unknown; skipped.\n", who,
             r->id.c_str(), hosts[i].c_str(), static_cast<long long>(start));
  }
  // Kept across passes: each pass start enters it at its own virtual space.
  a->kept = true;
  // Appended last, when the machines and the kept flag are in place, so the list doesn't show a
  // half-filled allocation.
  ResourceAllocationList::instance().append(a);
  dprintfx(D_RESERVATION, "RES: %s: reservation %s occurrence %d at %lld is held on %d machines.\n", who,
           r->id.c_str(), occurrence, static_cast<long long>(start), static_cast<int>(a->machines.size()));
  return true;
}

// The first reservation allocation with this space index wins. Entries of other kinds are passed
// over, and the result is an empty string if none matches.
string HardReservationScheduling::reservationInVirtualSpace(int vspace) {
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int32_t i = 0; i < list.count(); ++i) {
    auto* a = dynamic_cast<ReservationAllocation*>(list[i]);
    if (a && a->space_index == vspace && a->reservation) return a->reservation->id;
  }
  return string("");
}

int HardReservationScheduling::machinesForStep(cmStep* step, SimpleVector<cmMachine*>& machines) {
  return hardMachinesForStep(*_hard, step, machines);
}

// Returns the ids of overlapping steps that can't be preempted, each followed by a newline, such
// as "sched1.50.0\n"; these steps are left untouched. With no model or with preemption support at
// 0 the result is empty and nothing is preempted.
string HardReservationScheduling::preemptInvadingSteps(cmReservation* r) {
  static const char* const who = "cmReservation::preemptInvadingSteps";
  string invading("");
  cmModel* c = cmModel::themodel;
  if (!c || c->preemption_support == 0) return invading;
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  int method = VtConfig::this_cluster ? VtConfig::this_cluster->default_preempt_method()
                                      : PreemptPendingCMStepContainer::SUSPEND;
  string rid = r->id;
  int32_t end = static_cast<int32_t>(r->endTime());

  // Running victims, then starting ones, each with a reference.
  std::vector<cmStep*> running;
  std::vector<StartingCMStepContainer*> starting;

  VT_READ_LOCK(c->global_steppath, "global_steppath");
  VT_READ_LOCK(JobStartPreemptCollection::lock(), "JobStartPreemptCollection");
  // The scan's callback captures nothing, so the locals it needs travel through this struct as its
  // argument.
  struct Walk {
    JobStartPreemptCollection* jspc;
    cmReservation* r;
    string* invading;
    std::vector<cmStep*>* running;
  } walk{&jspc, r, &invading, &running};
  BTreeManager<cmStep, string>::path_t path(0, 5);
  c->global_steppath.do_scan(
      path,
      [](cmStep* s, void* a, void*) {
        Walk* w = static_cast<Walk*>(a);
        s->readLock(who, __LINE__);
        int st = s->state();
        bool considered = st == Step::PENDING || st == Step::RUNNING;
        // A starting or resuming step counts only while it isn't on the to-be-preempted list,
        // which keeps it from being preempted a second time.
        if ((st == Step::STARTING || st == Step::RESUME_PENDING) &&
            w->jspc->findToBePreemptedStep(s) == w->jspc->toBePreemptedList().end())
          considered = true;
        if (considered && s->overlapWith(w->r, 0)) {
          if (s->_preemptable == 0) {
            *w->invading += s->id();
            *w->invading += "\n";
            dprintfx(D_RESERVATION, "RES: Nonpreemptable step %s overlaps with reservation %s.\n", s->id().c_str(),
                     w->r->id.c_str());
          } else {
            // The step is used after the scan's locks are released, so it needs its own reference;
            // the loop over running gives it back.
            s->get_ref(who);
            dprintfx(D_RESERVATION, "RES: Step %s in state %s will be preempted.\n", s->id().c_str(),
                     Step::stateName(st));
            w->running->push_back(s);
          }
        }
        s->unlock(who, __LINE__);
      },
      &walk, nullptr);
  VT_UNLOCK(JobStartPreemptCollection::lock(), "JobStartPreemptCollection");
  VT_UNLOCK(c->global_steppath, "global_steppath");

  VT_WRITE_LOCK(JobStartPreemptCollection::lock(), "JobStartPreemptCollection");
  // Entries are gathered first and preempted later, so this walk doesn't run over a list that is
  // being changed. The write lock stays held until the last one has been dealt with.
  for (StartingCMStepContainer* entry : jspc.startingList()) {
    cmStep* s = entry->step;
    s->readLock(who, __LINE__);
    bool victim = s->_preemptable != 0 && s->overlapWith(r, 0);
    s->unlock(who, __LINE__);
    if (!victim) continue;
    s->get_ref(who);
    dprintfx(D_RESERVATION, "RES: Step %s on JobStartPreemptCollection will be preempted.\n", s->id().c_str());
    starting.push_back(entry);
  }

  int32_t now = static_cast<int32_t>(Clock::now());
  // Takes the step's write lock itself, so it must be called with that lock free. The kind is 0
  // for steps from the scan and 2 for those from the starting list.
  auto record = [&](cmStep* s, int victim_kind) {
    s->writeLock(who, __LINE__);
    s->_preemptor_id = rid;
    s->_pmpt_log_by = rid;
    s->_pmpt_log_time = now;
    s->_pmpt_log_end_time = end;
    s->_pmpt_log_action = 0;   // a preemption, by a reservation
    s->_pmpt_log_cause = victim_kind;
    s->generatePreemptionLog();
    s->unlock(who, __LINE__);
  };
  for (cmStep* s : running) {
    record(s, 0);
    // The method is set on the pending entry before preempt() is called on it, so that call
    // already finds the chosen one.
    PreemptPendingPosition victim = jspc.getPreemptPendingCMStepContainer(s);
    (*victim)->preemptMethod = method;
    (*victim)->preempt(rid.c_str());
    s->rel_ref(who);
  }
  for (StartingCMStepContainer* entry : starting) {
    // The step and the accounting method are read from the entry before preemptStartingCMStep
    // receives it; after that call only s is used, held by the reference taken above.
    cmStep* s = entry->step;
    record(s, 2);
    ResourceUpdatingStartingCMStepContainer given(s, 0, 0, static_cast<ResourceUpdatingContainer::Method>(entry->accountingMethod));
    given.increaseVirtualResources();
    jspc.preemptStartingCMStep(entry);
    s->writeLock(who, __LINE__);
    s->removeStartingPreemptingStep(nullptr);
    if (s->state() == Step::IDLE) {
      // The unassignment wants the step's lock as a read that it may promote.
      s->stepLock().demote();
      _hard->virtual_unassign_step(s);
      // Back to a write lock, so both paths reach the unlock in the same mode.
      s->stepLock().promote();
    }
    s->unlock(who, __LINE__);
    s->rel_ref(who);
  }
  VT_UNLOCK(JobStartPreemptCollection::lock(), "JobStartPreemptCollection");
  return invading;
}
