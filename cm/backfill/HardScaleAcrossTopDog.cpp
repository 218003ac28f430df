// The main cluster's scale-across top dogs: the scheduling-aid exchange that tells when the
// local clusters release and take resources, and the search for the earliest start at which
// the local clusters together can hold the step and the main cluster's limits allow it.
#include <algorithm>
#include <ctime>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ScaleAcrossTopDogSearchSpace.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossClusterResources.h"
#include "cm/multicluster/ScaleAcrossScheduling.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/Semaphore.h"

namespace {

// Keeps the first occurrence and the order of arrival, so a delta reported by several clusters
// counts once: east's 60 and 300 with west's 300 give 60, 300.
void addUnique(std::vector<int>& v, int x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

// ctime's text of t (ends in a newline).
std::string dateText(long t) {
  time_t tt = static_cast<time_t>(t);
  char buf[64] = "";
  // The fallback is a bare newline, so texts built around the date still end their line when the
  // time cannot be converted.
  if (!ctime_r(&tt, buf)) return "\n";
  return buf;
}

}  // namespace

// Sends one order to the given clusters, files their answers in the step's resources and merges
// the deltas into release_deltas and consume_deltas. Nothing is returned: an empty release_deltas
// is how the caller learns that there is no start to try. Afterwards each of the clusters has an
// aid_answer, real or empty.
void Hard::get_scale_across_scheduling_aid_main(cmStep* step, std::vector<VtMCluster*>& clusters) {
  static const char* const who = "Hard::get_scale_across_scheduling_aid_main";
  ScaleAcrossStepData& sa = step->getScaleAcross();
  ScaleAcrossClusterResources& res = ScaleAcrossScheduling::of(step).resources;
  const int32_t t_now = static_cast<int32_t>(ClusterSync::instance().tNow());
  const int32_t previous = sa.previous_t_now;
  // A previous T_NOW of 0 means there is none, sent as -1 because 0 would be a real distance. With
  // T_NOW 1060 and a previous 1000 the clusters are told 60.
  const int32_t delta = previous == 0 ? -1 : t_now - previous;
  dprintfx(D_SCALE_ACROSS, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n", t_now, previous, delta,
           static_cast<int>(time(nullptr)));

  MetaOrderSchedulingAid* aid = MetaOrderSchedulingAid::createNew();
  aid->_step_id = step->id();
  aid->_time_delta_to_prior_T_NOW = delta;
  MetaOrderForScheduling* order = MetaOrderForScheduling::createNew();
  // This reference keeps the one order alive while it is sent to cluster after cluster. Its
  // release stands outside the timer check, so it also happens when nothing was sent.
  order->get_ref(who);
  order->_step_id = step->id();
  order->setMetaData(aid);
  dprintfx(D_SCALE_ACROSS, "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
           step->id().c_str());
  for (VtMCluster* c : clusters) dprintfx(D_SCALE_ACROSS, "SA:     %s\n", c->name().c_str());
  // The step's timer bounds every wait of its pass: once it has ended no order is sent, and
  // every cluster counts as having answered nothing.
  if (sa.schedulingStates().timerRunning())
    for (VtMCluster* c : clusters) sendScaleAcrossOrder(step, order, c);
  else
    dprintfx(D_SCALE_ACROSS, "SA: timer of %s has ended, no scheduling aid requested in this pass\n",
             step->id().c_str());
  order->rel_ref(who);

  collectScaleAcrossAnswers(step, [&](Context* m) {
    auto* answer = dynamic_cast<MetaResponseSchedulingAid*>(m);
    // An answer is filed by its sender, so one without a sender, or of another type, is logged and
    // skipped.
    if (!answer || !answer->senderCluster()) {
      dprintfx(D_SCALE_ACROSS, "SA: %s dropped in the scheduling aid of %s\n", m->type_name(), step->id().c_str());
      return;
    }
    res.do_get(answer->senderCluster())->setAidAnswer(answer);
  });

  std::vector<int> release, consume;
  for (VtMCluster* c : clusters) {
    ClusterMetaResourceAllocations* r = res.do_get(c);
    // A silent cluster gets an empty answer, so the merge below and the limit check in the caller
    // need no separate case for it.
    if (!r->aid_answer) r->setAidAnswer(MetaResponseSchedulingAid::createNew());
    MetaResponseSchedulingAid* a = r->aid_answer;
    dprintfx(D_SCALE_ACROSS, "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
             c->name().c_str(), a->_resource_release_time_deltas.size(), a->_resource_consume_time_deltas.size(),
             (a->_flags & META_AID_MAX_TOP_DOGS_REACHED) ? "true" : "false");
    for (int i = 0; i < a->_resource_release_time_deltas.size(); ++i) {
      dprintfx(D_SCALE_ACROSS, "SA:     release time delta = %d\n", a->_resource_release_time_deltas[i]);
      addUnique(release, a->_resource_release_time_deltas[i]);
    }
    for (int i = 0; i < a->_resource_consume_time_deltas.size(); ++i) {
      dprintfx(D_SCALE_ACROSS, "SA:     consume time delta = %d\n", a->_resource_consume_time_deltas[i]);
      addUnique(consume, a->_resource_consume_time_deltas[i]);
    }
  }
  // Regions and the search name a release by its position in this list, so it has to be in
  // ascending order before it is stored.
  std::sort(release.begin(), release.end());
  std::sort(consume.begin(), consume.end());
  dprintfx(D_SCALE_ACROSS, "SA: Aggregate: %d releases, %d consumes\n", static_cast<int>(release.size()),
           static_cast<int>(consume.size()));
  for (int d : release) dprintfx(D_SCALE_ACROSS, "SA:     release time delta = %d\n", d);
  for (int d : consume) dprintfx(D_SCALE_ACROSS, "SA:     consume time delta = %d\n", d);
  // The slots are sized by the merged list, not by the cluster's own releases, which is why this
  // waits until the merge is done. If east reports two releases and west one other, both get three
  // slots.
  for (VtMCluster* c : clusters) res.do_get(c)->resetReleaseSlots(static_cast<int>(release.size()));
  res.release_deltas = release;
  res.consume_deltas = consume;
}

// Returns true only when a top dog was made and its usage recorded. The caller holds the step's
// lock in a mode that can be promoted, since the query message is set under a promotion. The
// virtual space list is changed during the search and its range is put back on the way out.
bool Hard::schedule_scale_across_top_dog_main(cmStep* step, std::vector<VtMCluster*>& clusters) {
  static const char* const who = "Hard::schedule_scale_across_top_dog_main";
  const char* id = step->id().c_str();
  ScaleAcrossStepData& sa = step->getScaleAcross();
  ScaleAcrossClusterResources& res = ScaleAcrossScheduling::of(step).resources;

  // 1. A fresh exchange, then the scheduling aid.
  vt_lock_write(who, step->_scale_across_lock, "_scale_across_lock");
  sa.schedulingStates().clear();
  vt_unlock(who, step->_scale_across_lock, "_scale_across_lock");
  // The start-now attempt files its offers in these same records, so they are emptied before the
  // aid answers come in.
  res.clearRecords();
  get_scale_across_scheduling_aid_main(step, clusters);

  // 2. The clusters at their own top-dog limit.
  size_t limited = 0;
  for (VtMCluster* c : clusters) {
    MetaResponseSchedulingAid* a = res.do_get(c)->aid_answer;
    if (!a || !(a->_flags & META_AID_MAX_TOP_DOGS_REACHED)) continue;
    SchedulingReasons::add(hard_format(
        "This step can not become a top-dog on cluster %s. MAX_TOP_DOGS limit reached on this cluster.\n",
        c->name().c_str()));
    ++limited;
  }
  // Without the check for empty, no clusters at all would compare 0 with 0 and read as all
  // limited. The result only adds a line to the reason; limited clusters stay in the search.
  const bool all_limited = !clusters.empty() && limited == clusters.size();
  auto noResources = [&]() {
    string reason(all_limited ? "MAX_TOP_DOGS limit reached on all local clusters.\n" : "");
    reason += "Not enough resources for this step as top-dog.\n";
    dprintfx(D_SCALE_ACROSS, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, reason.c_str());
    SchedulingReasons::add(reason);
  };

  // 3. No start time to try.
  if (res.release_deltas.empty()) {
    // Leaving here, before a virtual space is added, means there is nothing to undo. It also
    // ensures that release_deltas has entries for the indexing further down.
    noResources();
    return false;
  }

  // 4. The search's own virtual space; the list's indexes are given back at the end.
  VirtualSpaces* vs = virtual_spaces();
  const int32_t saved_first = vs->first(), saved_last = vs->last();
  const int32_t t_now = static_cast<int32_t>(ClusterSync::instance().tNow());
  const long v0 = vs->time(0);
  // One second after V0 is only a provisional place; the space is moved to the real start once the
  // search has found one.
  const int k = addVirtualSpace(v0 + 1);
  if (k < 0) {
    dprintfx(D_ALWAYS, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new virtual space.\n", id);
    return false;
  }
  ScaleAcrossTopDogSearchSpace space(step, clusters, this, k, t_now);

  // 5, 6. The regions, and the one to search.
  const std::vector<ScaleAcrossTopDogSearchSpace::Region> regions = ScaleAcrossTopDogSearchSpace::regionsOf(
      res.release_deltas, res.consume_deltas, step->expectedWallClockRemaining());
  for (size_t i = 0; i < regions.size(); ++i)
    dprintfx(D_SCALE_ACROSS,
             "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d [consume_time_delta = %4d]\n",
             static_cast<int>(i), res.release_deltas[static_cast<size_t>(regions[i].first)],
             res.release_deltas[static_cast<size_t>(regions[i].last)], regions[i].consume);
  // Both are positions in release_deltas, not times, and 0 to -1 is an empty range until
  // chooseRange fills them in. With deltas 60, 300, 900, the range 1 to 2 tries the starts from
  // 300 to 900.
  int first = 0, last = -1;
  space.chooseRange(regions, first, last);

  // 7. The n-ary search over it.
  dprintfx(D_SCALE_ACROSS,
           "SA: Binary search region with first_release_time_delta = %4d, last_release_time_time_delta = %4d\n",
           res.release_deltas[static_cast<size_t>(first)], res.release_deltas[static_cast<size_t>(last)]);
  // Only the sign of the result decides what follows. The start and the placement are read from
  // the search space, which keeps the best it found.
  const int found = n_search(first, last, 4, space);
  dprintfx(D_SCALE_ACROSS, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", first, last, 4, found);

  bool made = false;
  if (found < 0) {
    // 8. No start time admits the step.
    noResources();
    removeVirtualSpace(space.virtualSpace());
  } else {
    // 9. The top dog at the best start.
    dprintfx(D_SCALE_ACROSS, "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n", id);
    // Deltas count from the synchronised T_NOW that the clusters share, not from V0's time: T_NOW
    // 1000 and a best delta of 300 give a start at 1300.
    const long start = static_cast<long>(t_now) + space.bestDelta();
    const int at = space.bestPlacement() ? moveVirtualSpace(space.virtualSpace(), start) : -1;
    // Index 0 is the space of the present, so a top dog needs at least 1. A missing placement
    // arrives here as -1 without any move having been tried.
    if (at < 1) {
      // No top dog without its space: the search's space goes, so the list is as it was.
      dprintfx(D_ALWAYS, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual space V%d to time %d.\n",
               id, space.virtualSpace(), static_cast<int>(start));
      if (at < 0) removeVirtualSpace(space.virtualSpace());
    } else {
      // The range is set twice because computeLastInterferingVirtualSpace is given only the step:
      // the list must already stand at the start space. The second call then extends the range to
      // the last space the step's run touches, before usage is recorded.
      vs->setRange(at, at);
      vs->setRange(at, computeLastInterferingVirtualSpace(step));
      MetaScheduler::assign_and_start_step_main(step, *space.bestPlacement(), space.bestDelta());
      // The object is not freed here. It stays in the model until a later pass replans the step
      // and gives it back first.
      TopDog* td = new TopDog(step, at, vs->time(at), v0);
      td->persistent = true;
      td->recordUsage();
      PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(step, PreemptResourcesTracker::TERMINATE, false);
      PreemptResourcesTracker::unlockMachinesOf(step);
      // Set only on success, this is the base of the next request's delta to the prior T_NOW.
      sa.previous_t_now = t_now;
      // Drops the reasons gathered on the way, including the limit lines of single clusters, which
      // no longer apply to a step that became a top dog.
      SchedulingReasons::clear();
      // Each dateText brings its own newline, so the two dates end up on separate lines without
      // one being added here.
      const std::string text =
          "This step is top-dog.\nConsidered at: " + dateText(v0) + "Will start by: " + dateText(vs->time(at));
      // Promoted just for the message, then demoted so the caller gets the lock back in the mode
      // it held.
      step->stepLock().promote();
      setQueryMessage(step, string(text.c_str()), false);
      step->stepLock().demote();
      made = true;
    }
  }

  // 10. The list's indexes as they were.
  vs->setRange(saved_first, saved_last);
  return made;
}
