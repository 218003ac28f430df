// One step decided in the backfill pass: skipped, refused, started now in V0, made a top
// dog at its earliest future start, or left waiting, always with the reason on the step.
#include <cstring>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/model/cmJob.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "model/VtClusterResources.h"
#include "sync/Clock.h"

namespace {

const char* const kStartNow = "Not enough resources to start now.\n";

// The step, or the members of its coscheduled set.
void coscheduleMembers(cmStep* s, SimpleVector<cmStep*>& out) {
  out.clear();
  if (!s->coscheduled() || !s->_job) {
    out.insert(s);
    return;
  }
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* m = s->_job->getFirstCoscheduleStep(cur); m; m = s->_job->getNextCoscheduleStep(cur)) out.insert(m);
}

// A preempted step's decision to resume (at start): by no preemptor, resumed (R) by the
// preemption scheduling (PM).
void setResumptionRecord(cmStep* s, int32_t now, int32_t start) {
  s->_pmpt_log_by = "N/A";
  s->_pmpt_log_time = now;
  s->_pmpt_log_end_time = start;
  s->_pmpt_log_action = 1;
  s->_pmpt_log_cause = 1;
  s->generatePreemptionLog();
}

// The recorded reasons after a first text, into out (its buffer kept).
string& join_reasons(string& out, const char* first) {
  out.assign(first, static_cast<int>(strlen(first)));
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out += SchedulingReasons::reasons[i];
  SchedulingReasons::clear();
  return out;
}

// The same in a string of its own.
string joined_reasons(const char* first = "") {
  string all;
  return join_reasons(all, first);
}

// The refusal once MAX_TOP_DOGS top dogs are active, which most steps of a long queue get:
// formatted once per limit value.
const string& global_top_dog_limit_text(int limit) {
  static thread_local int formatted_for = -1;
  static thread_local string text;
  if (formatted_for != limit || text.length() == 0) {
    text = hard_format("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", limit);
    formatted_for = limit;
  }
  return text;
}

// Part of a multicluster installation, as the configuration in force says. It stays in force
// while the pass runs: a reconfiguration waits for "serverpath", which the pass holds (and
// the configuration lock ranks before it).
bool multicluster_installation() { return VtConfig::this_cluster && VtConfig::this_cluster->multicluster(); }

// The step is the copy of a scale-across step another cluster's main one distributed here:
// its job's first step says so.
bool distributed_copy(cmStep* s) {
  Job* job = s->_job;
  JobStepList::cursor_t cur = nullptr;
  Step* first = job ? job->getFirstStep(cur) : s;
  return first && (first->stepVars().flags() & ScaleAcrossArrival::DISTRIBUTED_COPY) != 0;
}

// What the step's distribution left to say about the clusters it could not be sent to.
string scale_across_status(cmStep* s) {
  static const char* const who = "Hard::do_dispatching_schedule_step";
  vt_lock_read(who, s->_scale_across_lock, "_scale_across_lock");
  string text = s->_scale_across_reasons;
  vt_unlock(who, s->_scale_across_lock, "_scale_across_lock");
  return text;
}

// The class allows another top dog: no limit (below 0), or fewer active ones than it.
bool class_allows_top_dog(const ClassRec* cls) { return !cls || cls->max_top_dogs < 0 || cls->top_dogs < cls->max_top_dogs; }

}  // namespace

// A pass decides a job's steps one after another (they share its queue date), so the walk
// of the job's steps is made once per job instead of once per step.
bool Hard::jobHasDataStaging(cmStep* step) {
  constexpr uint32_t marks = StepVars::DSTG_IN | StepVars::DSTG_OUT | StepVars::DSTG_DEPENDENT;
  Job* job = step->_job;
  if (!job) return (step->stepVars().flags() & marks) != 0;
  StagingMemo& memo = _staging_memo;
  if (memo.on && memo.job == job && memo.steps == job->stepCount()) return memo.staging;
  bool staging = false;
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s && !staging; s = job->getNextStep(cur))
    staging = (s->stepVars().flags() & marks) != 0;
  if (memo.on) {
    memo.job = job;
    memo.steps = job->stepCount();
    memo.staging = staging;
  }
  return staging;
}

void Hard::do_dispatching_schedule_step(cmStep* step, int& index, time_t& scratch, cmReservation* reservation) {
  (void)scratch;
  cmDispatch* c = cmDispatch::thedispatch;
  auto exiting = [](int line) { dprintfx(D_PASS_TRACE, "do_dispatching_schedule_step: Exiting(%d)\n", line); };
  dprintfx(D_PASS_TRACE, "do_dispatching_schedule_step: Entered\n");
  if (!step) {
    exiting(__LINE__);
    return;
  }
  const char* sid = step->id().c_str();
  dprintfx(D_NEGOTIATE, "BF PR: do_dispatching considering %s\n", sid);

  if (fastPathInterruptPending()) {
    _reexamine = true;
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() interrupted in location 1 (before schedule_step)\n");
    exiting(__LINE__);
    return;
  }
  if (step->queue_flags & cmStep::NEW_TO_BACKFILL) {
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping newly arrived step %s.\n", sid);
    exiting(__LINE__);
    return;
  }
  const bool scale_across = (step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
  if (step->_top_dog && !scale_across) {
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching skipping step %s because it is already a top dog.\n", sid);
    exiting(__LINE__);
    return;
  }

  // Reset for this decision.
  _schedule_result.clear();
  StepScheduleResult::setCurrent(&_schedule_result);
  clearQueryData(step);
  SchedulingReasons::clear();
  VirtualSpaces* vs = virtual_spaces();
  vs->setRange(0, vs->last());
  time_t v0 = vs->time(0);

  // Which steps this cluster decides: the main cluster only scale-across steps; any other
  // cluster no scale-across step, except the copy another cluster's main one distributed.
  const bool main_cluster = c->isScaleAcrossMain();
  string refusal;
  if (main_cluster && !scale_across) {
    refusal = "This is not a scale-across step. The main cluster does not schedule non scale-across steps.\n";
  } else if (!main_cluster && scale_across) {
    if (!multicluster_installation())
      refusal = "This is a scale-across step but the current configuration does not support scale-across scheduling.\n";
    else if (!distributed_copy(step))
      refusal = "This is a scale-across step but the scheduling cluster is not the main cluster.\n";
  }
  if (refusal.length() > 0) {
    dprintfx(D_NEGOTIATE, "SA: Skipping step %s. %s", sid, refusal.c_str());
    SchedulingReasons::add(refusal);
    setQueryMessage(step, refusal, true);
    setConsideredAt(step, v0);
    exiting(__LINE__);
    return;
  }

  if (JobStartPreemptCollection::theInstance().isStarter(step)) {
    dprintfx(D_NEGOTIATE, "BF PR: step %s is on the JobStartPreemptCollection, skipping it.\n", sid);
    exiting(__LINE__);
    return;
  }

  const int state = step->state();
  if (state == Step::PREEMPT_PENDING) {
    dprintfx(D_NEGOTIATE, "BF PR: do_dispatching_schedule_step(%s) skipping this PREEMPT_PENDING step.\n", sid);
    exiting(__LINE__);
    return;
  }
  if (state != Step::IDLE && state != Step::PREEMPTED) {
    dprintfx(D_ALWAYS,
             "BF PR: do_dispatching expected step in PREEMPTED or IDLE state, but got step in state %s; ignoring "
             "this step\n",
             Step::stateName(state));
    exiting(__LINE__);
    return;
  }
  // A preempted step's start is a resumption on the machines it holds.
  const bool preempted = state == Step::PREEMPTED;

  const int max_top_dogs = c->max_top_dogs;
  const int active = countOfTopDogs();
  ClassRec* cls = step->_class_rec;
  if (free_initiator_machines == 0 && free_dstg_initiator_machines == 0 && active >= max_top_dogs &&
      !(scale_across && step->_top_dog) && !(cls && cls->preempt_class && cls->preempt_class->count() > 0) &&
      !main_cluster) {
    string text(kStartNow);
    text += global_top_dog_limit_text(max_top_dogs);
    dprintfx(D_ALWAYS, "There are no machines with available initiators, skipping step %s.\n", sid);
    setStaticReasonsAndMessages(step, {&text});
    setConsideredAt(step, v0);
    exiting(__LINE__);
    return;
  }

  const int threshold = c->sysprio_threshold_to_ignore_step;
  if (step->sysprio() < threshold) {
    const string text = hard_format(
        "Step %s can not be run because its q_sysprio (%d) is below the threshold (%d) specified by the "
        "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n",
        sid, step->sysprio(), threshold);
    dprintfx(D_NEGOTIATE, "%s", text.c_str());
    setQueryMessage(step, text, true);
    setConsideredAt(step, v0);
    exiting(__LINE__);
    return;
  }

  // A step of a recurring job runs only inside its occurrence: a soft binding becomes firm.
  if (step->reservationBindingMethod() == Step::BIND_SOFT && step->recurringMark()) {
    step->stepLock().promote();
    step->set_reservationBindingMethod(Step::BIND_FIRM);
    step->stepLock().demote();
  }
  if (!arrivedOccurrenceDispatchingTime(step, reservation)) return;

  if (active == 0) {
    dprintfx(D_NEGOTIATE, "BF PR: There are no top_dogs yet.\n");
  } else if (Printer::enabled(D_MODEL_DETAIL)) {
    ResourceAllocationList& list = ResourceAllocationList::instance();
    for (int32_t i = 0; i < list.count(); ++i) {
      TopDog* td = dynamic_cast<TopDog*>(list[i]);
      if (!td) continue;
      string values;
      for (int32_t k = 0; k < vs->count(); ++k) values += td->usage.getVirtual(k);
      dprintfx(D_MODEL_DETAIL, "BF PR: resource_allocation_list[%d](TopDog) %s is %s at vs %d time %d\n", i,
               values.c_str(), td->step ? td->step->id().c_str() : "", td->space_index,
               static_cast<int>(td->start_time));
    }
  } else {
    dprintfx(D_NEGOTIATE, "BF PR: there are %d total top-dogs active.\n", active);
  }

  dprintfx(D_NEGOTIATE, "Looking at step %s\n", sid);
  VtClusterResources::floatingResources().initResolveResources();
  dprintfx(D_NEGOTIATE, "step %s's machine # %d, cmMachine's # %d, map time %d, domain_changed time %d\n", sid,
           step->_vector_map_machine_count, c->machine_count, step->_vector_map_time, static_cast<int>(change_time));
  if (step->_vector_map_machine_count < c->machine_count || step->recreate_step_vector > 0 ||
      step->_vector_map_time <= change_time) {
    // Steps of one shape share a walk within the pass (Scheduler::do_create_vector_map).
    shareVectorMaps(_pass_count);
    create_vector_map(step);
    stopSharingVectorMaps();
  }
  if (preempted) dprintfx(D_NEGOTIATE, "step %s is PREEMPTED.\n", sid);
  if (step->machine_usable == 0 && !main_cluster) {
    addStaticReasons(step);
    setConsideredAt(step, v0);
    exiting(__LINE__);
    return;
  }

  dprintfx(D_NEGOTIATE, "Scheduling step %s, index %d, NumberOfBits %d\n", sid, index, NumberOfBits);

  const bool coscheduled = step->coscheduled();
  const bool startable = coscheduled ? step->coscheduleStepStartable() != 0 : step->preemptedStepStartable() != 0;
  // A preempted member whose windows stayed counted through its suspension (its mark set
  // before the resumption test) has none taken back by the test: its mark stays, so that
  // its resumption does not count them again, and none are given back for it.
  SimpleVector<cmStep*> members(0, 4);
  std::vector<bool> windows_kept;
  if (preempted) {
    coscheduleMembers(step, members);
    for (int i = 0; i < members.size(); ++i) windows_kept.push_back(members[i]->_preempted_windows != 0);
  }
  Accumulator* solution = nullptr;
  if (startable) {
    if (coscheduled)
      step->turnOnScheduleForNowOnCoscheduleStep();
    else
      step->_schedule_now = 1;
    SimpleVector<ResourceAllocation*> set_aside(0, 4);
    cmReservation* active_reservation = nullptr;
    reservation_prepare_schedule_step(step, reservation, set_aside, active_reservation);
    DstgSchedHelper::_ret_codes staged = DstgSchedHelper::SCHEDULE_NORMALLY;
    if (scale_across) {
      // The clusters decide it together: its distribution's status first, then the reasons
      // of its scheduling over them.
      setQueryMessage(step, scale_across_status(step), true);
      schedule_scale_across_step(step);
      setQueryMessage(step, joined_reasons(), false);
      setConsideredAt(step, v0);
    } else {
      if (jobHasDataStaging(step)) staged = DstgSchedHelper::me()->checkScheduleDstgStep(step);
      if (staged == DstgSchedHelper::SCHEDULE_NORMALLY) solution = schedule_step(step, 0);
    }
    reservation_post_schedule_step(set_aside, active_reservation);
    if (coscheduled)
      step->turnOffScheduleForNowOnCoscheduleStep();
    else
      step->_schedule_now = 0;
    if (scale_across || staged != DstgSchedHelper::SCHEDULE_NORMALLY) {
      // The data-staging scheduler, or the scale-across exchange, has decided the step for
      // this pass.
      exiting(__LINE__);
      return;
    }
    if (solution && preempted) {
      // It resumes: the windows it took back for the test are its own again, taken with
      // its real resources, and it no longer waits for its preemptor.
      for (int i = 0; i < members.size(); ++i) {
        if (!windows_kept[i]) members[i]->_preempted_windows = 0;
        members[i]->_preemptor_id = "";
      }
    }
  }
  if (preempted && coscheduled && !solution) {
    // The windows a member took back for the resumption test go back to the free counts.
    for (int i = 0; i < members.size(); ++i)
      if (!windows_kept[i] && members[i]->_preempted_windows) {
        members[i]->_preempted_windows = 0;
        members[i]->emptyPreemptedStep();
      }
  }

  if (fastPathInterruptPending()) {
    if (solution) solution->rel_ref("fastPath interrupt");
    _reexamine = true;
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 2 (after schedule_step, before virtual_assign)\n");
    exiting(__LINE__);
    return;
  }

  if (solution && preempted) {
    // Resumed where it ran: no new assignment, the decision recorded on the step.
    const int32_t now = static_cast<int32_t>(Clock::now());
    step->stepLock().promote();
    setResumptionRecord(step, now, now);
    step->stepLock().demote();
    JobStartPreemptCollection::theInstance().addStartingCMStep(step);
    solution->rel_ref("after step was started");
    exiting(__LINE__);
    return;
  }
  if (solution) {
    virtual_assign_step(step, solution);
    if (step->_start_solution != solution) {
      solution->get_ref("accForJobStart");
      if (step->_start_solution) step->_start_solution->rel_ref("adjust accForJobStart");
      step->_start_solution = solution;
    }
    JobStartPreemptCollection::theInstance().addStartingCMStep(step);
    solution->rel_ref("after step was started");
    exiting(__LINE__);
    return;
  }

  // The reasons in V0, in a buffer kept from the steps before; a decision made inside this
  // one (none is, in a pass) takes a string of its own.
  static thread_local string kept_reasons;
  static thread_local bool kept_in_use = false;
  string own_reasons;
  struct KeptUse {
    bool mine;
    explicit KeptUse(bool& in_use) : mine(!in_use) { in_use = true; }
    ~KeptUse() {
      if (mine) kept_in_use = false;
    }
  } kept_use(kept_in_use);
  const string& m = join_reasons(kept_use.mine ? kept_reasons : own_reasons, kStartNow);
  const bool preemption_on = preemptionEnabled(c->preemption_support);
  dprintfx(D_NEGOTIATE, "BF PR: NO SOLUTION IN V0 :-(. %s\n",
           preemption_on ? "Trying preemption, then top-dog" : "Preemption not enabled. Trying top-dog");
  if (preemption_on && !scale_across && step->preemptedStepStartable()) {
    // No fast-path interrupt cuts the attempt's solution tests short.
    const bool was_interruptible = _interruptible;
    _interruptible = false;
    const bool started = schedule_step_using_preemption(step);
    _interruptible = was_interruptible;
    if (started) {
      exiting(__LINE__);
      return;
    }
  }

  const bool soft_bound = false;   // no step is bound to a reservation yet
  if (!reservation && !soft_bound && active < max_top_dogs && class_allows_top_dog(cls)) {
    top_dog_interrupted = false;
    TopDog* td = compute_top_dog_start_time(step);
    if (!td && (_reexamine || top_dog_interrupted)) {
      _reexamine = true;
      exiting(__LINE__);
      return;
    }
    if (!td) {
      string t = joined_reasons("Not enough resources for this step as top-dog.\n");
      setStaticReasonsAndMessages(step, {&m, &t});
      setConsideredAt(step, v0);
      exiting(__LINE__);
      return;
    }
    if (preempted) {
      step->stepLock().promote();
      setResumptionRecord(step, static_cast<int32_t>(Clock::now()), static_cast<int32_t>(td->start_time));
      step->stepLock().demote();
    }
    const string text = hard_format("This%s step is a top-dog.\n", coscheduled ? " coschedule" : "");
    setStaticReasonsAndMessages(step, {&m, &text});
    setConsideredAt(step, v0);
    exiting(__LINE__);
    return;
  }

  string w;
  if (active >= max_top_dogs)
    w = global_top_dog_limit_text(max_top_dogs);
  else if (!class_allows_top_dog(cls))
    w = hard_format("This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
                    cls->max_top_dogs, cls->name);
  else if (reservation)
    w = "This step can not become a top-dog. No top-dogs are allowed for reservation-firm-bound steps.\n";
  if (!w.empty()) dprintfx(D_NEGOTIATE, "BF PR: %s", w.c_str());
  dprintfx(D_NEGOTIATE, "BF PR: Not enough resources for %s\n", sid);
  static const string backfilled("Not enough resources for this step to be backfilled.\n");
  setStaticReasonsAndMessages(step, {&m, &backfilled, &w});
  setConsideredAt(step, v0);
  exiting(__LINE__);
}
