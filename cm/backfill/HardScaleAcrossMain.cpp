// The main cluster's side of a scale-across step: at the pass start the idle scale-across
// steps are distributed, awaited and their clusters listed for the dispatch-cycle
// synchronisation; in the pass each such step is synchronised on, offered to start now over
// the local clusters that hold it, else tried as a top dog, and its exchange state is emptied.
#include <climits>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaResourceAllocation.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossDistribution.h"
#include "cm/multicluster/ScaleAcrossScheduling.h"
#include "cm/queues/ClassRec.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"

namespace {

// The same label goes with two different locks, the step's _scale_across_lock and the one of
// ClusterSync, so the label alone does not tell which of them is meant; the lock argument beside
// it does.
const char* const LOCK = "_scale_across_lock";
// Holder name for the references that save_offer takes and drops; both calls must use the same
// name so that they pair up.
const char* const kHolder = "ClusterMetaResourceAllocations";

bool is_scale_across(cmStep* s) { return (s->stepVars().flags() & StepVars::SCALE_ACROSS) != 0; }

// The class allows another top dog: no limit (below 0), or fewer than it.
bool class_allows_top_dog(const ClassRec* cls) { return !cls || cls->max_top_dogs < 0 || cls->top_dogs < cls->max_top_dogs; }

// The first TopDog of the resource allocation list whose step is step, or null.
TopDog* listed_top_dog(cmStep* step) {
  // Entries that are not a TopDog make the cast yield null and are passed over, so the list may
  // hold other kinds of allocation.
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int32_t i = 0; i < list.count(); ++i) {
    TopDog* td = dynamic_cast<TopDog*>(list[i]);
    if (td && td->step == step) return td;
  }
  return nullptr;
}

// Joins the collected reasons and empties the shared list in the same call. A second call straight
// after gives an empty string, and reasons added later start a new list.
string joined_reasons() {
  string all;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) all += SchedulingReasons::reasons[i];
  SchedulingReasons::clear();
  return all;
}

// One cluster's start-now offer kept by its start-time delta, ascending; a later offer for
// the same delta replaces the earlier one.
void save_offer(ClusterMetaResourceAllocations& record, MetaResourceAllocation* a) {
  std::vector<MetaResourceAllocation*>& kept = record.by_start_time;
  // Finds the first kept offer whose delta is not below the new one. With 0 and 60 kept, an offer
  // for 30 stops at 60 and is inserted before it, while an offer for 60 stops there and replaces
  // it.
  auto at = kept.begin();
  while (at != kept.end() && (*at)->_start_time_delta < a->_start_time_delta) ++at;
  // The new offer is referenced before the old one is released, so that storing the same object
  // again cannot drop its last reference.
  a->get_ref(kHolder);
  if (at != kept.end() && (*at)->_start_time_delta == a->_start_time_delta) {
    dprintfx(D_SCALE_ACROSS, "SA: saveMetaResourceAllocation(): replace mra at start_time_delta = %d\n",
             a->_start_time_delta);
    (*at)->rel_ref(kHolder);
    *at = a;
    return;
  }
  kept.insert(at, a);
}

}  // namespace

// Works in separate sweeps over a private list of steps: every job is distributed before the first
// wait, so waiting for one step does not delay the distribution of another. Each step's arrived
// clusters are read only after all the waits are over.
void Hard::initializeScaleAcrossStepsMain() {
  static const char* const who = "void Hard::initializeScaleAcrossStepsMain()";
  cmDispatch* c = cmDispatch::thedispatch;
  ClusterSync::instance().beginPass({});

  std::vector<cmStep*> idle;   // one reference each
  {
    BT_Path::path_t path(0, 5);
    // The semaphore covers only the walk over the index. The reference taken on each step keeps it
    // alive after the release, so the distribution and the waits run without holding up other
    // users of the index.
    Semaphore& index = c->globalwaitpath;
    index.pr();
    for (void* o = c->globalwaitpath.bt_path().locate_first(path); o; o = c->globalwaitpath.bt_path().locate_next(path)) {
      cmStep* s = static_cast<cmStep*>(o);
      if (!is_scale_across(s) || !s->hasScaleAcrossData()) continue;
      s->get_ref(who);
      idle.push_back(s);
    }
    index.v();
  }
  // The configuration stays as it is meanwhile: a reconfiguration waits for "serverpath",
  // which the pass (or the reservation command that prepares the model) holds.
  for (cmStep* s : idle)
    if (cmJob* job = static_cast<cmJob*>(s->job())) ScaleAcrossDistribution::distribute_job(job);
  for (cmStep* s : idle) s->waitForDistribute();
  for (cmStep* s : idle) {
    prepare_scale_across_step_main(s);
    s->rel_ref(who);
  }
}

// Enters the clusters that have received the step into the shared cycle states as NOT_SENT.
// Clusters in another arrival state are left out, and one already entered for an earlier step is
// simply set to NOT_SENT again.
void Hard::prepare_scale_across_step_main(cmStep* step) {
  static const char* const who = "void Hard::prepare_scale_across_step_main(cmStep*)";
  std::vector<VtMCluster*> arrived;   // one reference each
  ScaleAcrossClusterStates& states = step->getScaleAcross().arrivalStates();
  vt_lock_read(who, step->_scale_across_lock, LOCK);
  for (int i = 0; i < states.count(); ++i) {
    StepCluster* e = states.entry(i);
    if (e->state() != RECEIVED) continue;
    e->cluster()->get_ref(who);
    arrived.push_back(e->cluster());
  }
  vt_unlock(who, step->_scale_across_lock, LOCK);

  ClusterSync& sync = ClusterSync::instance();
  // The step's lock is already released here, so the two locks are never held together in this
  // method. The references in arrived keep the clusters valid in between.
  vt_lock_write(who, sync.lock(), LOCK);
  for (VtMCluster* cl : arrived) sync.cycleStates().state(cl, NOT_SENT);
  vt_unlock(who, sync.lock(), LOCK);
  for (VtMCluster* cl : arrived) cl->rel_ref(who);
}

// Tries a start now first and a top dog second. The list of synchronised clusters is shared by
// both attempts, so if it stays empty neither is made and the step only gets its reasons recorded.
void Hard::schedule_scale_across_step_main(cmStep* step) {
  static const char* const who = "void Hard::schedule_scale_across_step_main(cmStep*)";
  cmDispatch* c = cmDispatch::thedispatch;
  const char* sid = step->id().c_str();
  ScaleAcrossStepData& sa = step->getScaleAcross();
  ScaleAcrossClusterStates& states = sa.schedulingStates();

  // An earlier top dog of the step gives its resources back: the step is planned anew.
  if (step->_top_dog) {
    dprintfx(D_SCALE_ACROSS,
             "SA: schedule_scale_across_step_main(%s) step is TOP_DOG. Since will reschedule it, releasing "
             "resources.\n",
             sid);
    if (TopDog* td = listed_top_dog(step)) {
      removeTopDogConsumer(td);
      disposePreemptedTopDog(td);
    } else {
      dprintfx(D_ALWAYS, "SA: ERROR in %s: expected to find TopDog object for step %s, but it was not found\n", who,
               sid);
    }
  } else {
    step->_wall_clock_adjustment = 0;
  }

  // INT_MAX stands for no limit until globalResource_check lowers it. A nonzero result means the
  // check failed.
  int max_nodes = INT_MAX, max_tasks = INT_MAX;
  bool start_now_allowed = true;
  bool synchronise = true;
  if (globalResource_check(step, max_nodes, max_tasks)) {
    dprintfx(D_SCALE_ACROSS,
             "SA: global resources check did not pass for step %s. The maximum possible nodes = %d, max possible "
             "tasks = %d\n",
             sid, max_nodes, max_tasks);
    start_now_allowed = false;
    // A step that cannot start now is still synchronised if it could become a top dog, since that
    // attempt needs the cluster list too. With max_top_dogs at 3 and 3 counted, nothing is left to
    // try and no cluster is contacted.
    synchronise = countOfTopDogs() < c->max_top_dogs && class_allows_top_dog(step->_class_rec);
  }

  std::vector<VtMCluster*> clusters;
  bool started = false;
  if (synchronise) {
    states.startTimer(ClusterSync::timeoutSeconds());
    ClusterSync& sync = ClusterSync::instance();
    sync.synchronizeWithLocalClusters(step);
    step->getScaleAcrossActiveSynchronizedClusters(sync.cycleStates(), clusters);
    dprintfx(D_SCALE_ACROSS, "SA: Scheduling %s on following local clusters:\n", sid);
    for (VtMCluster* cl : clusters) dprintfx(D_SCALE_ACROSS, "SA:     %s\n", cl->name().c_str());
    if (clusters.empty()) {
      const string text = hard_format("No active clusters available for scale-across step %s\n", sid);
      SchedulingReasons::add(text);
      dprintfx(D_SCALE_ACROSS, "SA: WARNING - %s", text.c_str());
    } else if (start_now_allowed) {
      started = schedule_scale_across_now_main(step, clusters);
    }
  }

  if (!started) {
    SchedulingReasons::add(string("Not enough resources to start now.\n"));
    // Taking the text empties the reasons list, so this message ends with the start-now reasons.
    // The top-dog reasons added below stay in the list and are not part of it.
    const string text = joined_reasons();
    if (step->coscheduled()) {
      setQueryMessage(step, text, false);
    } else {
      // The step lock is raised for the message and lowered again, which presumes that the caller
      // already holds it. For a coscheduled step the message is set without changing the lock.
      step->stepLock().promote();
      setQueryMessage(step, text, false);
      step->stepLock().demote();
    }

    bool solved = false;
    ClassRec* cls = step->_class_rec;
    // Checked here even if the global resources check passed, because the limits above are looked
    // at only when it fails. The global limit goes first, so when both are reached only that one
    // is reported.
    if (countOfTopDogs() >= c->max_top_dogs) {
      const string t =
          hard_format("This step can not become a top-dog. Global MAX_TOP_DOGS limit of %d reached.\n", c->max_top_dogs);
      SchedulingReasons::add(t);
      dprintfx(D_SCALE_ACROSS, "SA: TD %s", t.c_str());
    } else if (!class_allows_top_dog(cls)) {
      // cls is not null in this branch, since class_allows_top_dog accepts a missing class.
      const string t = hard_format(
          "This step can not become a top-dog. MAX_TOP_DOGS limit of %d reached for class \"%s\".\n",
          cls->max_top_dogs, cls->name);
      SchedulingReasons::add(t);
      dprintfx(D_SCALE_ACROSS, "SA: TD %s", t.c_str());
    } else if (!clusters.empty()) {
      solved = schedule_scale_across_top_dog_main(step, clusters);
    }
    // Covers a reached limit, an empty cluster list and a failed top-dog attempt alike.
    if (!solved) {
      dprintfx(D_SCALE_ACROSS, "SA: NO SOLUTION after NOW and TOP-DOG for step %s\n", sid);
      sa.previous_t_now = 0;
    }
  }

  // The step's exchange ends with this pass, whatever came of it.
  states.cancelTimer();
  // No path above returns early, so this cleanup also follows a successful start and a skipped
  // synchronisation, where startTimer was never called.
  states.clearEvent();
  vt_lock_write(who, step->_scale_across_lock, LOCK);
  states.clear();
  vt_unlock(who, step->_scale_across_lock, LOCK);
  ScaleAcrossScheduling::of(step).resources.clearRecords();
  dprintfx(D_SCALE_ACROSS, "SA: Hard::schedule_scale_across_step_main() DONE.\n");
}

// Sends one order to all clusters, gathers their answers into one record per cluster, and lets
// MetaScheduler choose a placement from the offers for now. False means nothing was started, and
// the caller goes on to the top-dog attempt; the records stay until the caller clears them.
bool Hard::schedule_scale_across_now_main(cmStep* step, std::vector<VtMCluster*>& clusters) {
  static const char* const who = "bool Hard::schedule_scale_across_now_main(cmStep*, std::vector<VtMCluster*>&)";
  const char* sid = step->id().c_str();
  ScaleAcrossStepData& sa = step->getScaleAcross();
  ScaleAcrossClusterResources& resources = ScaleAcrossScheduling::of(step).resources;
  vt_lock_write(who, step->_scale_across_lock, LOCK);
  // States and records are emptied before the first order goes out. Done later, this could wipe
  // out answers to the new orders; left out, offers of an earlier exchange could mix with them.
  sa.schedulingStates().clear();
  vt_unlock(who, step->_scale_across_lock, LOCK);
  resources.clearRecords();

  // One order for every cluster: the most of the step each can run now.
  MetaOrderScheduleMaxSubStep* inner = MetaOrderScheduleMaxSubStep::createNew();
  inner->get_ref(who);
  inner->_step_id = step->id();
  // Zero is the only delta asked for, meaning a start without delay.
  inner->_proposed_start_time_deltas.insert(0);
  MetaOrderForScheduling* order = MetaOrderForScheduling::createNew();
  order->get_ref(who);
  order->_step_id = step->id();
  order->setMetaData(inner);
  // The local reference is given up only after the order has been handed the object.
  inner->rel_ref(who);
  for (VtMCluster* cl : clusters) sendScaleAcrossOrder(step, order, cl);
  order->rel_ref(who);

  collectScaleAcrossAnswers(step, [&](Context* m) {
    dprintfx(D_SCALE_ACROSS, "SA: save %s for later processing\n", m->type_name());
    // Messages of another type, and answers without a sender cluster, are logged but add no offer.
    auto* answer = dynamic_cast<MetaResponseMaxSubStep*>(m);
    if (!answer) return;
    VtMCluster* from = answer->senderCluster();
    if (!from) return;
    ClusterMetaResourceAllocations* record = resources.do_get(from);
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (MetaResourceAllocation* a = answer->_max_sub_steps.list().next(cur); a;
         a = answer->_max_sub_steps.list().next(cur)) {
      // The offers of all clusters are merged into one list below, so each must carry the name of
      // the cluster it came from.
      a->_cluster_name = from->name();
      save_offer(*record, a);
    }
  });

  ContextList<MetaResourceAllocation> offers(0, 0, true);
  ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
  // A record holds at most one offer per delta, so each adds at most one entry here. Records with
  // deltas 0 and 60 in one and 30 in another give a single offer.
  for (ClusterMetaResourceAllocations* record : resources.records())
    for (MetaResourceAllocation* a : record->by_start_time)
      if (a->_start_time_delta == 0) offers.insert_last(a, cur);
  ContextList<MetaResourceAllocation> placement(0, 0, true);
  // Reads the offers and fills placement, which is then what gets assigned and started.
  if (!MetaScheduler::schedule_step(step, offers, placement)) {
    dprintfx(D_SCALE_ACROSS, "SA: NO SOLUTION IN V0 :-(\n");
    return false;
  }
  dprintfx(D_SCALE_ACROSS, "SA: Solution found for step %s\n", sid);
  MetaScheduler::assign_and_start_step_main(step, placement, 0);
  return true;
}
