// A local cluster's side of a scale-across step: it never places the step itself, it works
// off the orders the main cluster queued on the step while it is synchronised on it. It
// answers how much of the step it can run at proposed start times and when its resources
// are taken and given back, takes on the share it is assigned (now, or as a persistent top
// dog at a future time) and starts the step when told. Every answer goes to the main
// cluster inside a MetaResponseForScheduling.
#include "cm/backfill/HardScaleAcrossLocal.h"

#include <map>
#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaResourceAllocation.h"
#include "cm/multicluster/MetaTransaction.h"
#include "cm/multicluster/ScaleAcrossScheduling.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/Orderings.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "sync/Clock.h"

namespace {

const char* const LOCK = "_scale_across_lock";

// The hash of idle scale-across steps by id, rebuilt at each pass start; one reference each.
std::map<std::string, cmStep*>& idleSteps() {
  static std::map<std::string, cmStep*> steps;
  return steps;
}

void releaseIdleSteps() {
  // The map holds plain pointers, so the references taken when it was filled have to be given back
  // before the entries are cleared.
  for (auto& e : idleSteps()) e.second->rel_ref("initializeScaleAcrossIdleStepHash");
  idleSteps().clear();
}

// The inner answer inside a MetaResponseForScheduling for the step, to the main cluster
// that sent the order (else the one this cluster is synchronised with). The decision holds
// the pass's locks, which come after the configuration lock: the main cluster is not
// looked up in the configuration here.
void answerMain(cmStep* step, MetaData* order, MetaData* inner) {
  static const char* const who = "Hard::answerMain";
  VtMCluster* main = order ? order->senderCluster() : nullptr;
  // Both ways of finding the main cluster end in the one rel_ref at the bottom, so the order's
  // sender gets a reference here to match the one that comes with mainCluster().
  if (main) main->get_ref(who);
  else main = ClusterSync::instance().mainCluster();
  if (!main) {
    dprintfx(D_ALWAYS, "SA: %s for step %s: no main cluster to answer.\n", inner->type_name(), step->id().c_str());
    return;
  }
  MetaResponseForScheduling* r = MetaResponseForScheduling::createNew();
  r->get_ref(who);
  r->_step_id = step->id();
  r->setMetaData(inner);
  auto* tx = new MetaOutboundTransaction();
  tx->get_ref(who);
  tx->append(r);
  // The response is released only after append, when the transaction carries it; the transaction
  // in turn is released only after it has been queued.
  r->rel_ref(who);
  tx->queueCM(main);
  tx->rel_ref(who);
  main->rel_ref(who);
}

// The text of the MAX_TOP_DOGS limit the step has reached ("" when neither): the
// cluster's, counted over the active top dogs, or its class's.
enum class TopDogLimit { NONE, GLOBAL, CLASS };
// The cluster's limit is tested before the class's, so GLOBAL is reported when both are reached. A
// limit of 0 is reached with no top dog at all, while a negative class limit means none: a class
// with max_top_dogs 2 and top_dogs 2 gives CLASS, one with -1 never does.
TopDogLimit topDogLimit(Hard& hard, cmStep* step) {
  cmModel* c = cmModel::themodel;
  const int max = c ? c->max_top_dogs : 0;
  if (hard.countOfTopDogs() >= max) return TopDogLimit::GLOBAL;
  const ClassRec* cls = step->_class_rec;
  if (cls && cls->max_top_dogs >= 0 && cls->top_dogs >= cls->max_top_dogs) return TopDogLimit::CLASS;
  return TopDogLimit::NONE;
}

void logAllocation(const char* who, MetaResourceAllocation* a) {
  // The allocation is formatted only when the printer has the flags enabled, which spares building
  // the text on each order otherwise.
  if (!Printer::enabled(D_NEGOTIATE | D_SCALE_ACROSS)) return;
  string text, prefix("\t>>");
  a->format(text, prefix);
  dprintfx(D_NEGOTIATE | D_SCALE_ACROSS, "%s:\nResource Allocation is\n%s\n", who, text.c_str());
}

void appendUnique(Vector<int>& v, int value) {
  // Values keep the order in which they first appeared; a repeated one is dropped.
  if (!v.find(value)) v.insert(value);
}

// A new or newly assigned share clears the flag, so that a start order given for an earlier share
// does not count for it. Only start_scale_across_step_local sets the flag in this file, directly
// and together with the dispatch time.
void setStartOrdered(cmStep* step, bool on) {
  static const char* const who = "Hard::setStartOrdered";
  vt_lock_write(who, step->_scale_across_lock, LOCK);
  step->getScaleAcross().start_ordered = on;
  vt_unlock(who, step->_scale_across_lock, LOCK);
}

// A value of 0 stands for no previous attempt: the next scheduling aid then takes the current time
// as T_NOW instead of counting on from t.
void setPreviousTNow(cmStep* step, int32_t t) {
  static const char* const who = "Hard::setPreviousTNow";
  vt_lock_write(who, step->_scale_across_lock, LOCK);
  step->getScaleAcross().previous_t_now = t;
  vt_unlock(who, step->_scale_across_lock, LOCK);
}

// The current range of virtual spaces, restored when it goes.
class KeptRange {
 public:
  KeptRange() : _first(virtual_spaces()->first()), _last(virtual_spaces()->last()) {}
  // The destructor restores the range on every way out, so the methods below can narrow it and
  // return early on an error.
  ~KeptRange() { virtual_spaces()->setRange(_first, _last); }

 private:
  int32_t _first, _last;
};

}  // namespace

// ---- the step's decision ----

void Hard::schedule_scale_across_step_local(cmStep* step) {
  // Works off the queued orders in arrival order until the cluster is no longer synchronised on
  // this step. The orders share three things: the kept local solutions, vspace (the one future
  // space of this decision, -1 while there is none) and top_dog_made, which decides at the end
  // whether that space stays. An assignment therefore depends on a ScheduleMaxSubStep order
  // handled earlier in the same call.
  static const char* const who = "void Hard::schedule_scale_across_step_local(cmStep*)";
  if (!step->hasScaleAcrossData()) {
    dprintfx(D_ALWAYS, "SA: %s: step %s has no scale-across data.\n", who, step->id().c_str());
    return;
  }
  const char* sid = step->id().c_str();
  ScaleAcrossScheduling& part = ScaleAcrossScheduling::of(step);
  ScaleAcrossStepData& sa = step->getScaleAcross();
  ScaleAcrossClusterStates& states = sa.schedulingStates();
  ClusterSync& sync = ClusterSync::instance();
  // Solutions belong to one decision; any left from an earlier one could match the start time of a
  // new assignment.
  part.clearLocalSolutions();
  int vspace = -1;
  bool top_dog_made = false;
  for (;;) {
    // The queue is emptied before the synchronisation is looked at, so orders already queued are
    // handled even on a cluster that is not synchronised on the step.
    while (Context* m = sa.popMetaData(states)) {
      dprintfx(D_SCALE_ACROSS, "SA: processing %s for %s\n", m->type_name(), sid);
      if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
        schedule_scale_across_step_local(step, o, vspace);
      else if (auto* o = dynamic_cast<MetaOrderAssignResources*>(m))
        assign_scale_across_step_local(step, o, vspace, top_dog_made);
      else if (auto* o = dynamic_cast<MetaOrderStartStep*>(m))
        start_scale_across_step_local(step, o);
      else if (auto* o = dynamic_cast<MetaOrderSchedulingAid*>(m))
        get_scale_across_scheduling_aid_local(step, o);
      else
        dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", who, m->type_name(), sid);
      m->rel_ref(who);
    }
    if (!sync.synchronized() || sync.syncStep() != step->id()) break;
    // A timer no longer running posts nothing: the wait would not end.
    if (states.timerRunning()) {
      states.wait();
      // Still running, the timer was not what ended the wait: an order or a change of the
      // synchronisation was posted, and the loop looks at both again.
      if (states.timerRunning()) continue;
    }
    // The timer ended, or an order cancelled it moving the synchronisation on: only one
    // still on this step is dropped. Orders queued meanwhile are still worked off.
    if (sync.dropStepSynchronization(step->id()))
      dprintfx(D_SCALE_ACROSS, "SA: timeout waiting for orders for step %s\n", sid);
  }
  // A space is there only if future start times were proposed. Without a top dog in it, it is
  // removed so that it does not outlive the decision, and the previous T_NOW is cleared. With one,
  // T_NOW is stored, because the next scheduling aid gives its T_NOW as a delta to it.
  if (vspace > 0) {
    if (!top_dog_made) {
      dprintfx(D_SCALE_ACROSS,
               "SA: TD step %s attempted for TopDog but no future resources from this cluster are required.\n", sid);
      removeVirtualSpace(vspace);
      setPreviousTNow(step, 0);
    } else {
      setPreviousTNow(step, static_cast<int32_t>(sync.tNow()));
    }
  }
  part.clearLocalSolutions();
  // The timer and the event are cleared under the step's lock so that nothing of this exchange
  // wakes the wait of the next one.
  vt_lock_write(who, step->_scale_across_lock, LOCK);
  states.cancelTimer();
  states.clearEvent();
  vt_unlock(who, step->_scale_across_lock, LOCK);
  dprintfx(D_SCALE_ACROSS, "SA: Hard::schedule_scale_across_step_local() DONE.\n");
}

// Runs schedule_step once for each usable start time and answers with the shares found. vspace is
// handed back to the caller, since a later assignment moves the same space and the caller removes
// it if it stays unused.
void Hard::schedule_scale_across_step_local(cmStep* step, MetaOrderScheduleMaxSubStep* order, int& vspace) {
  static const char* const who = "void Hard::schedule_scale_across_step_local(cmStep*, MetaOrderScheduleMaxSubStep*, int&)";
  const char* sid = step->id().c_str();
  VirtualSpaces* vs = virtual_spaces();
  KeptRange kept;
  const time_t t_now = ClusterSync::instance().tNow();
  MetaResponseMaxSubStep* answer = MetaResponseMaxSubStep::createNew();
  answer->get_ref(who);
  answer->_step_id = step->id();

  std::vector<time_t> starts;
  const Vector<int>& deltas = order->_proposed_start_time_deltas;
  // A start of 0 means now, and a first delta of 0 makes the others irrelevant: {0, 300} tries now
  // alone, while {60, 300} tries T_NOW + 60 and T_NOW + 300. The top-dog limits are tested for
  // future starts only, because a start now needs no top dog.
  if (deltas.size() == 0 || deltas[0] == 0) {
    starts.push_back(0);
  } else {
    const TopDogLimit limit = topDogLimit(*this, step);
    if (limit == TopDogLimit::GLOBAL) {
      dprintfx(D_SCALE_ACROSS, "SA: TD This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n",
               cmModel::themodel->max_top_dogs);
    } else if (limit == TopDogLimit::CLASS) {
      dprintfx(D_SCALE_ACROSS,
               "SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
               step->_class_rec->max_top_dogs, step->_class_rec->name);
    } else {
      // The space is made one second after V0 merely to exist; the loop below moves it to each
      // start time. One made by an earlier order of this decision is used again.
      if (vspace < 1) vspace = addVirtualSpace(static_cast<long>(vs->time(0)) + 1);
      if (vspace < 1) {
        dprintfx(D_ALWAYS, "SA: schedule_scale_across_step_local(%s) ERROR - can not allocate a new virtual space.\n",
                 sid);
      } else {
        for (int i = 0; i < deltas.size(); ++i) {
          const time_t t = t_now + deltas[i];
          dprintfx(D_SCALE_ACROSS, "SA: START_TIME_DELTA[%d] = %d maps to START_TIME = %d\n", i, deltas[i],
                   static_cast<int>(t));
          starts.push_back(t);
        }
      }
    }
  }

  ScaleAcrossScheduling& part = ScaleAcrossScheduling::of(step);
  for (time_t t : starts) {
    if (t > 0) {
      // The move can give the space another index, so vspace has to follow the returned one. If a
      // move fails, the remaining starts are given up but the shares already found are still
      // answered.
      const int k = moveVirtualSpace(vspace, static_cast<long>(t));
      if (k < 0) {
        dprintfx(D_ALWAYS, "SA: schedule_scale_across_step_local(%s) ERROR - can not move virtual space V%d to time %d.\n",
                 sid, vspace, static_cast<int>(t));
        break;
      }
      vspace = k;
      // Confines schedule_step to the space at this start time; without it the decision would run
      // on the range left by the previous step.
      vs->setRange(k, k);
    }
    Accumulator* solution = schedule_step(step, 0);
    // A start time without a solution is simply absent from the answer.
    if (!solution) continue;
    auto* local = new ScaleAcrossLocalAccumulator(t);
    local->setAccumulator(solution);
    // The solution is kept under its absolute start time, which is how
    // assign_scale_across_step_local finds it again.
    part.local_solutions.push_back(local);
    setStartOrdered(step, false);
    // The configuration lock comes before "JobStartPreemptCollection", which the decision
    // holds: the share's cluster name (never sent) is read as the pass reads its settings.
    MetaResourceAllocation* share = MetaResourceAllocation::createMap(step, solution);
    // The reference from schedule_step is given back only now, after createMap has read the
    // solution.
    solution->rel_ref("Hard::schedule_step");
    if (!share) continue;
    // Times travel as seconds after T_NOW, so the clusters' clocks need not agree: with T_NOW 5000
    // a start at 5300 goes out as 300. The index delta names the kept solution, and the main
    // cluster's order can give a start delta that differs from it.
    const int32_t delta = t > 0 ? static_cast<int32_t>(t - t_now) : 0;
    share->_start_time_delta = delta;
    share->_index_start_time_delta = delta;
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    answer->_max_sub_steps.insert_last(share, cur);
    logAllocation(who, share);
    share->rel_ref(who);
  }
  // The answer goes out even with no share in it, so the main cluster is not left waiting for this
  // one.
  answerMain(step, order, answer);
  answer->rel_ref(who);
}

// Sets the T_NOW of the whole exchange, then reports when resources are taken and given back as
// seconds after it. It has to run before the orders whose deltas are counted from that T_NOW.
void Hard::get_scale_across_scheduling_aid_local(cmStep* step, MetaOrderSchedulingAid* order) {
  static const char* const who = "void Hard::get_scale_across_scheduling_aid_local(cmStep*, MetaOrderSchedulingAid*)";
  ClusterAvailabilityVSpace* cas = getClusterAvailabilityVSpace();
  const time_t now = Clock::now();
  ScaleAcrossStepData& sa = step->getScaleAcross();
  vt_lock_read(who, step->_scale_across_lock, LOCK);
  const int32_t previous = sa.previous_t_now;
  const int32_t previous_start = sa.previous_top_dog_start;
  vt_unlock(who, step->_scale_across_lock, LOCK);
  const int32_t delta = order->_time_delta_to_prior_T_NOW;
  // With a previous T_NOW of 1000 and a delta of 30 the new one is 1030. A delta of -1 or a
  // previous value of 0 gives the current time.
  const time_t t_now = previous != 0 && delta >= 0 ? static_cast<time_t>(previous) + delta : now;
  dprintfx(D_SCALE_ACROSS, "SA: TD T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n", static_cast<int>(t_now),
           previous, delta, static_cast<int>(now));
  ClusterSync::instance().setTNow(t_now);

  MetaResponseSchedulingAid* answer = MetaResponseSchedulingAid::createNew();
  answer->get_ref(who);
  answer->_step_id = step->id();
  const TopDogLimit limit = topDogLimit(*this, step);
  if (limit == TopDogLimit::NONE) {
    long horizon = previous_start;
    // The previous top dog's start is the horizon only when it lies less than 120 seconds after
    // T_NOW; otherwise the horizon is T_NOW + 120. With T_NOW 1000, a start of 1050 is kept, while
    // 900 and 1200 both give 1120.
    if (horizon <= t_now || horizon >= t_now + 120) horizon = static_cast<long>(t_now) + 120;
    const long fudge = step->_wall_clock_adjustment;
    // Without an availability object the loop does not run and the aid goes out with empty lists
    // and no flag.
    for (int32_t i = 0; cas && i < cas->consumerCount(); ++i) {
      ResourceUpdatingContainer* consumer = cas->consumer(i);
      const long s = consumer->getStartTime();
      if (s > horizon) {
        // Only consumers starting after the horizon count, and the step's own adjustment is taken
        // off: T_NOW 1000, a start of 1500 and an adjustment of 120 give 380. A negative result is
        // left out.
        const long consume = s - t_now - fudge;
        if (consume >= 0) appendUnique(answer->_resource_consume_time_deltas, static_cast<int>(consume));
      }
      const long e = consumer->getExpectedEndTime();
      // Ends before the horizon are raised to it, so they fall together into one entry: with T_NOW
      // 1000 and a horizon of 1120, ends at 1030 and 1060 both give 120, an end at 1600 gives 600.
      appendUnique(answer->_resource_release_time_deltas, static_cast<int>((e > horizon ? e : horizon) - t_now));
    }
  } else {
    if (limit == TopDogLimit::GLOBAL)
      dprintfx(D_SCALE_ACROSS, "SA: SchedulingAid will be empty: Global MAX_TOP_DOGS limit of %d reached.\n",
               cmModel::themodel->max_top_dogs);
    else
      dprintfx(D_SCALE_ACROSS, "SA: SchedulingAid will be empty: MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
               step->_class_rec->max_top_dogs, step->_class_rec->name);
    // The flag lets the main cluster tell an aid left empty by a limit from one with nothing to
    // report.
    answer->_flags |= META_AID_MAX_TOP_DOGS_REACHED;
  }
  answerMain(step, order, answer);
  answer->rel_ref(who);
}

// Cuts the kept solution down to the ordered share and makes it the step's start solution. For a
// start now that is all, and the start order follows separately; for a future start it also
// records a persistent top dog. top_dog_made turns true only at the very end, so after an error on
// the way the caller removes the space.
void Hard::assign_scale_across_step_local(cmStep* step, MetaOrderAssignResources* order, int& vspace,
                                          bool& top_dog_made) {
  static const char* const who = "void Hard::assign_scale_across_step_local(cmStep*, MetaOrderAssignResources*, int&, bool&)";
  const char* sid = step->id().c_str();
  VirtualSpaces* vs = virtual_spaces();
  KeptRange kept;
  // Trimming and assigning run with the range on V0 alone; only a future start widens it again
  // further down.
  vs->setRange(0, 0);
  MetaResourceAllocation* ordered = order->metaResourceAllocation();
  if (!ordered) {
    dprintfx(D_ALWAYS, "SA: ERROR: MetaOrderAssignResources for step %s carries no allocation.\n", sid);
    return;
  }
  logAllocation(who, ordered);
  const time_t t_now = ClusterSync::instance().tNow();
  const time_t start = ordered->_start_time_delta > 0 ? t_now + ordered->_start_time_delta : 0;
  // The index finds the solution, the start says when the step is to run. Both are rebuilt from
  // the T_NOW the answer used: 300 after 5000 gives 5300 again and matches exactly. If T_NOW had
  // been set anew in between, no kept solution would match.
  const time_t index = ordered->_index_start_time_delta > 0 ? t_now + ordered->_index_start_time_delta : 0;

  ScaleAcrossScheduling& part = ScaleAcrossScheduling::of(step);
  ScaleAcrossLocalAccumulator* kept_solution = nullptr;
  for (ScaleAcrossLocalAccumulator* l : part.local_solutions)
    if (l->startTime() == index) {
      kept_solution = l;
      break;
    }
  if (!kept_solution || !kept_solution->accumulator()) {
    dprintfx(D_ALWAYS, "SA: ERROR: MetaOrderAssignStep expected acc at T=%d, but it is NULL\n", static_cast<int>(start));
    return;
  }
  Accumulator* earlier = kept_solution->accumulator();
  // The earlier answer again: createMap gives the same node sets, machines in the same
  // order, from the same solution.
  MetaResourceAllocation* answered = MetaResourceAllocation::createMap(step, earlier);
  // The ordered share is trimmed against the rebuilt answer because the order refers to node sets
  // by the numbering of that answer.
  Accumulator* trimmed = answered ? ordered->trim(step, earlier, answered) : nullptr;
  if (answered) answered->rel_ref(who);
  if (!trimmed) {
    dprintfx(D_ALWAYS, "SA: ERROR: MetaOrderAssignResources(%s): the assigned share cannot be made.\n", sid);
    return;
  }
  virtual_assign_step(step, trimmed);
  // When virtual_assign_step has already made trimmed the start solution, a second reference must
  // not be taken. Otherwise the new solution is referenced before the old one is released.
  if (step->_start_solution != trimmed) {
    trimmed->get_ref("adjust accForJobStart");
    if (step->_start_solution) step->_start_solution->rel_ref("adjust accForJobStart");
    step->_start_solution = trimmed;
  }
  trimmed->rel_ref("trim");
  // Drops the solutions for the other start times too, so a further assignment needs a new
  // ScheduleMaxSubStep order first.
  part.clearLocalSolutions();
  setStartOrdered(step, false);

  if (ordered->_start_time_delta == 0) {
    dprintfx(D_SCALE_ACROSS, "SA: MetaOrderAssignResources(%s) NOW\n", sid);
    return;
  }
  // A future start needs the space made while start times were proposed; an assignment does not
  // make one itself.
  if (vspace < 1) {
    dprintfx(D_ALWAYS, "SA: ERROR: AssignResources received for a future start time but virtual_space = %d\n", vspace);
    return;
  }
  // The space still stands at the last start time tried. After proposals of 60 and 300 it is at
  // T_NOW + 300 and has to go back for an assignment at 60.
  const int k = moveVirtualSpace(vspace, static_cast<long>(start));
  if (k < 0) {
    dprintfx(D_ALWAYS, "SA: MetaOrderAssignResources(%s) ERROR - can not move virtual space V%d to time %d.\n", sid,
             vspace, static_cast<int>(start));
    return;
  }
  vspace = k;
  vs->setRange(k, k);
  dprintfx(D_SCALE_ACROSS, "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V%d time %d\n", sid, k, vs->time(k));
  TopDog* td = new TopDog(step, k, vs->time(k), vs->time(0));
  td->persistent = true;
  td->recordUsage();
  // The range now runs from the top dog's space to the last one before its expected end, so the
  // resources are taken off in each space the step would still be running in. The step's machines
  // stay locked while that happens.
  vs->setRange(k, ResourceUpdatingContainer::lastSpaceBefore(td->expectedEndTime()));
  PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
  PreemptResourcesTracker::decreaseVirtualResourcesBy(step, PreemptResourcesTracker::TERMINATE, false);
  PreemptResourcesTracker::unlockMachinesOf(step);
  top_dog_made = true;
}

void Hard::start_scale_across_step_local(cmStep* step, MetaOrderStartStep* order) {
  static const char* const who = "void Hard::start_scale_across_step_local(cmStep*, MetaOrderStartStep*)";
  dprintfx(D_SCALE_ACROSS, "SA: MetaOrderStartStep(%s) dispatch_time = %d\n", step->id().c_str(),
           static_cast<int>(order->_dispatch_time));
  // The dispatch time and the flag are set together, and before the step joins the starting
  // collection: a scale-across starter counts as not independent until start_ordered is set, so it
  // would be held back if added first.
  vt_lock_write(who, step->_scale_across_lock, LOCK);
  ScaleAcrossStepData& sa = step->getScaleAcross();
  sa.dispatch_time = static_cast<int32_t>(order->_dispatch_time);
  sa.start_ordered = true;
  vt_unlock(who, step->_scale_across_lock, LOCK);
  JobStartPreemptCollection::theInstance().addStartingCMStep(step);
}

// ---- every non-main cluster ----

void Hard::post_schedule_scale_across_step(cmStep* step) {
  // Answers the orders that still arrive for a step whose decision is over. The answers are empty
  // ones, so the main cluster gets a reply without this cluster offering anything.
  static const char* const who = "void Hard::post_schedule_scale_across_step(cmStep*)";
  if (cmModel::themodel && cmModel::themodel->isScaleAcrossMain()) return;
  if (!step->hasScaleAcrossData()) return;
  const char* sid = step->id().c_str();
  ScaleAcrossStepData& sa = step->getScaleAcross();
  ScaleAcrossClusterStates& states = sa.schedulingStates();
  ClusterSync& sync = ClusterSync::instance();
  for (;;) {
    while (Context* m = sa.popMetaData(states)) {
      dprintfx(D_SCALE_ACROSS, "SA: processing %s for %s\n", m->type_name(), sid);
      // Only the two orders that expect a response get one; the others are logged and released.
      MetaData* empty = nullptr;
      if (dynamic_cast<MetaOrderScheduleMaxSubStep*>(m))
        empty = MetaResponseMaxSubStep::createNew();
      else if (dynamic_cast<MetaOrderSchedulingAid*>(m))
        empty = MetaResponseSchedulingAid::createNew();
      else
        dprintfx(D_ALWAYS, "SA: WARNING in %s: Received unhandled order %s for step %s.\n", who, m->type_name(), sid);
      if (empty) {
        empty->get_ref(who);
        empty->_step_id = step->id();
        answerMain(step, dynamic_cast<MetaData*>(m), empty);
        empty->rel_ref(who);
      }
      m->rel_ref(who);
    }
    if (!sync.synchronized() || sync.syncStep() != step->id()) return;
    // As in the step's decision: the orders answered until the step's timer ends.
    if (states.timerRunning()) {
      states.wait();
      if (states.timerRunning()) continue;
    }
    if (sync.dropStepSynchronization(step->id()))
      dprintfx(D_SCALE_ACROSS, "SA: timeout waiting for orders for step %s\n", sid);
  }
}

void Hard::initializeScaleAcrossIdleStepHash() {
  static const char* const who = "void Hard::initializeScaleAcrossIdleStepHash()";
  // The old references are released before the model is tested, so without a model the hash ends
  // up empty rather than stale.
  releaseIdleSteps();
  cmModel* c = cmModel::themodel;
  if (!c) return;
  BTreeManager<cmStep, cmStep>& queue = c->globalwaitpath;
  Semaphore& index_lock = queue;
  BT_Path::path_t path(0, 5);
  // The queue is its own semaphore. It is held for the whole walk, so a step cannot leave the
  // queue between being found and being referenced.
  index_lock.pr();
  for (void* o = queue.bt_path().locate_first(path); o; o = queue.bt_path().locate_next(path)) {
    cmStep* s = static_cast<cmStep*>(o);
    if (!(s->stepVars().flags() & StepVars::SCALE_ACROSS)) continue;
    auto [it, added] = idleSteps().emplace(s->id().c_str(), s);
    // emplace keeps the first step of an id, and only an added step is referenced, which keeps the
    // references equal to the entries that releaseIdleSteps gives back.
    if (added) s->get_ref("initializeScaleAcrossIdleStepHash");
  }
  index_lock.v();
  dprintfx(D_SCALE_ACROSS, "SA: %s: %d idle scale-across step(s).\n", who, static_cast<int>(idleSteps().size()));
}

// ---- what the pass gives the synchronisation ----

cmStep* HardLocalPass::idleScaleAcrossStep(const string& id) {
  // Finds only steps that were idle when the hash was filled. The caller receives a reference of
  // its own and has to release it; an unknown id gives null.
  auto it = idleSteps().find(id.c_str());
  if (it == idleSteps().end()) return nullptr;
  it->second->get_ref("HardLocalPass::idleScaleAcrossStep");
  return it->second;
}

bool HardLocalPass::hasTopDog(cmStep* s) { return s->_top_dog != nullptr; }

bool HardLocalPass::removeTopDogConsumer(cmStep* s) {
  ResourceAllocationList& list = ResourceAllocationList::instance();
  TopDog* found = nullptr;
  // The list also holds consumers that are not top dogs; the cast skips them.
  for (int32_t i = 0; i < list.count() && !found; ++i)
    if (TopDog* td = dynamic_cast<TopDog*>(list[i]); td && td->step == s) found = td;
  if (!found) return false;
  // The collection's lock comes before the step's, the same order as in decideStep, and they are
  // released in reverse. Taking them the other way round could deadlock. No lock is taken when
  // nothing was found.
  JobStartPreemptCollection::lock().p();
  s->stepLock().pr_promote();
  _hard.removeTopDogConsumer(found);
  s->stepLock().v();
  JobStartPreemptCollection::lock().v();
  return true;
}

void HardLocalPass::setPersistentTopDogFudge(cmStep* s, int seconds) {
  s->writeLock("HardLocalPass::setPersistentTopDogFudge", __LINE__);
  // These are the seconds the scheduling aid takes off its consume times.
  s->_wall_clock_adjustment = seconds;
  s->unlock("HardLocalPass::setPersistentTopDogFudge", __LINE__);
}

void HardLocalPass::decideStep(cmStep* s, int& walk, time_t& when, cmReservation* reservation) {
  JobStartPreemptCollection::lock().p();
  s->stepLock().pr_promote();
  // The previous setting is saved and put back, not assumed, because the pass may already be
  // uninterruptible.
  const bool was = _hard.interruptible();
  _hard.setInterruptible(false);
  _hard.do_dispatching_schedule_step(s, walk, when, reservation);
  _hard.do_dispatching_post_schedule_step(s);
  _hard.setInterruptible(was);
  s->stepLock().v();
  JobStartPreemptCollection::lock().v();
}

void HardLocalPass::walkStep(cmStep* s) {
  BTreeManager<cmStep, cmStep> alone(step_prio_compare);
  alone.enqueue(s);
  // A copy is passed, so the member keeps the pass's deadline for the next step walked.
  time_t deadline = _deadline;
  _hard.do_dispatching(alone, deadline, nullptr);
  // The step is taken out before the local queue is destroyed, so it does not stay linked to a
  // queue that is gone.
  alone.dequeue(s);
}
