/*
 * Narrows the release times at which a top-dog step could start across several clusters to one
 * range of indexes. regionsOf cuts the release deltas into regions, and chooseRange hands the last
 * index of every region but the final one, in small groups, to lowestCandidate. That method checks
 * the main cluster, sends at most one round of orders to the other clusters, projects their
 * answers into the step's shared records and tries to place the step. Later groups can reuse what
 * those records hold. Candidates and record slots are indexes into the same release_deltas, so
 * that list must not change during a search.
 */
#include "cm/backfill/ScaleAcrossTopDogSearchSpace.h"

#include <algorithm>

#include "cm/backfill/Hard.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossClusterResources.h"
#include "cm/multicluster/ScaleAcrossScheduling.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"

namespace {

const char* const holder = "ScaleAcrossTopDogSearchSpace";

const char* nameOf(VtMCluster* c) { return c ? c->name().c_str() : ""; }

// Index of delta in the ascending release deltas, or -1.
int indexOf(const std::vector<int>& release, int delta) {
  // The binary search needs release in ascending order. With {0, 60, 200}, 60 gives 1, while 100
  // lands on 200, differs from it and gives -1.
  auto it = std::lower_bound(release.begin(), release.end(), delta);
  return it != release.end() && *it == delta ? static_cast<int>(it - release.begin()) : -1;
}

// A negative index, or one beyond the slots the record has so far, counts as empty rather than as
// an error.
bool slotFilled(const ClusterMetaResourceAllocations* r, int k) {
  return k >= 0 && static_cast<size_t>(k) < r->by_release_index.size() && r->by_release_index[k] != nullptr;
}

// The record's aid answer; an empty one is attached first when it has none.
MetaResponseSchedulingAid* aidOf(ClusterMetaResourceAllocations* r) {
  if (!r->aid_answer) r->setAidAnswer(MetaResponseSchedulingAid::createNew());
  return r->aid_answer;
}

}  // namespace

// Starts in one region meet the same consumptions before the step would end, so within it a later
// start only gains releases. With release {0, 100, 200}, w 50 and consume {120}, a start at 0 ends
// at 50 and one at 100 ends at 150, past 120. The regions are therefore indexes 0..0, closed by
// 120, and 1..2, closed by nothing.
std::vector<ScaleAcrossTopDogSearchSpace::Region> ScaleAcrossTopDogSearchSpace::regionsOf(
    const std::vector<int>& release, const std::vector<int>& consume, int w) {
  std::vector<Region> regions;
  if (release.empty()) return regions;
  int start = 0;
  for (size_t i = 0; i + 1 < release.size(); ++i) {
    // The sums are made in 64 bits so that a long wall clock cannot overflow. The interval is half
    // open: a consumption exactly at lo still closes the region at i, because that start ends just
    // as it begins.
    const int64_t lo = static_cast<int64_t>(w) + release[i], hi = static_cast<int64_t>(w) + release[i + 1];
    for (int c : consume) {
      if (lo <= c && c < hi) {
        regions.push_back({start, static_cast<int>(i), c});
        start = static_cast<int>(i) + 1;
        // One boundary is enough however many consumptions fall between the two ends; the first
        // match in consume order is the one recorded.
        break;
      }
    }
  }
  regions.push_back({start, static_cast<int>(release.size()) - 1, NO_DELTA});
  return regions;
}

ScaleAcrossTopDogSearchSpace::ScaleAcrossTopDogSearchSpace(cmStep* step, const std::vector<VtMCluster*>& clusters,
                                                           Hard* scheduler, int vspace, int32_t tNow)
    : _step(step), _clusters(clusters), _vspace(vspace), _scheduler(scheduler), _t_now(tNow) {
  // Held until the destructor, so the step outlives every use the search makes of it.
  _step->get_ref(holder);
}

ScaleAcrossTopDogSearchSpace::~ScaleAcrossTopDogSearchSpace() {
  delete _best_placement;
  _step->rel_ref(holder);
}

ScaleAcrossClusterResources& ScaleAcrossTopDogSearchSpace::resources() {
  return ScaleAcrossScheduling::of(_step).resources;
}

bool ScaleAcrossTopDogSearchSpace::place(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                         ContextList<MetaResourceAllocation>& output) {
  return MetaScheduler::schedule_step(step, offers, output);
}

// Tests release index k by moving the search's own virtual space to that start time and checking
// the step from there to the last space it interferes with. A failed move gives the same false as
// a refusal, so the candidate is just passed over.
bool ScaleAcrossTopDogSearchSpace::checkMainResources(int k) {
  const std::vector<int>& release = resources().release_deltas;
  const int delta = release[static_cast<size_t>(k)];
  const long t = static_cast<long>(_t_now) + delta;
  const int moved = _scheduler->moveVirtualSpace(_vspace, t);
  if (moved < 0) {
    dprintfx(D_ALWAYS,
             "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space %d to time %d\n",
             _vspace, static_cast<int>(t));
    return false;
  }
  // The space may have a new index after the move, and the next call must start from that one.
  _vspace = moved;
  VirtualSpaces* vs = virtual_spaces();
  const int32_t saved_first = vs->first(), saved_last = vs->last();
  // The interference computation runs with the range narrowed to the moved space; only its result
  // widens the range for the check. The caller's range is put back before returning.
  vs->setRange(moved, moved);
  const int last = _scheduler->computeLastInterferingVirtualSpace(_step);
  vs->setRange(moved, last);
  int max_nodes = 2147483647, max_tasks = 2147483647;
  // True means refused, hence the negated return. The two maxima are used only in the log line.
  const bool refused = _scheduler->globalResource_check(_step, max_nodes, max_tasks);
  dprintfx(D_SCALE_ACROSS, "SA: %s global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks = %d\n",
           refused ? "not enough" : "enough", _step->id().c_str(), moved, last, static_cast<int>(t), max_nodes,
           max_tasks);
  vs->setRange(saved_first, saved_last);
  return !refused;
}

// Callers pass all candidates, including those the main cluster refused, so a gap at a refused one
// is also reason enough for a trip.
bool ScaleAcrossTopDogSearchSpace::needToCheckCandidates(const std::vector<int>& candidates) {
  for (int k : candidates)
    for (ClusterMetaResourceAllocations* r : resources().records())
      if (!slotFilled(r, k)) return true;
  return false;
}

// Records the delta for the cluster at the moment of asking, with no more than the delta and the
// cluster's name set. The local reference keeps the allocation alive through the projection.
void ScaleAcrossTopDogSearchSpace::placeholder(VtMCluster* c, int delta) {
  MetaResourceAllocation* a = MetaResourceAllocation::createNew();
  a->get_ref(holder);
  a->_start_time_delta = delta;
  a->_cluster_name = nameOf(c);
  resources().projectMetaResourceAllocation(c, a, resources().release_deltas, _step->expectedWallClockRemaining());
  a->rel_ref(holder);
}

// Fills the order for one cluster. A probe that is -1 or already has its slot filled does not
// waste its place: it is swapped for another release time the cluster has named.
void ScaleAcrossTopDogSearchSpace::computeProposedStartTimeDeltas(const std::vector<int>& probes,
                                                                  MetaOrderScheduleMaxSubStep* order, VtMCluster* c) {
  const std::vector<int>& release = resources().release_deltas;
  ClusterMetaResourceAllocations* record = resources().do_get(c);
  MetaResponseSchedulingAid* aid = aidOf(record);
  Vector<int>& asked = order->_proposed_start_time_deltas;
  for (int e : probes) {
    const bool candidate = e >= 0 && static_cast<size_t>(e) < release.size();
    if (candidate && !slotFilled(record, e)) {
      const int delta = release[static_cast<size_t>(e)];
      dprintfx(D_SCALE_ACROSS, "SA: proposedStartTimeDelta = %5d, will check\n", delta);
      asked[asked.size()] = delta;
      placeholder(c, delta);
      continue;
    }
    dprintfx(D_SCALE_ACROSS, "SA: proposedStartTimeDelta = %5d, will not check. Looking for something else.\n",
             candidate ? release[static_cast<size_t>(e)] : -1);
    for (int i = 0; i < aid->_resource_release_time_deltas.size(); ++i) {
      const int r = aid->_resource_release_time_deltas[i];
      // Only a delta that is also in the release list and has an empty slot qualifies, and the
      // first such one ends the search, so each probe adds at most one delta.
      const int j = indexOf(release, r);
      if (j < 0 || slotFilled(record, j)) continue;
      dprintfx(D_SCALE_ACROSS, "SA: proposedStartTimeDelta = %5d, will check instead.\n", r);
      asked[asked.size()] = r;
      placeholder(c, r);
      break;
    }
  }
}

// Returns a position in candidates, not a release index: for {2, 5, 7}, with 2 refused by the main
// cluster and 5 placed, the result is 1. It is the lowest start only because the callers list
// candidates in ascending order.
int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>& candidates) {
  static const char* const who = "ScaleAcrossTopDogSearchSpace::lowestCandidate";
  ScaleAcrossClusterResources& res = resources();
  const std::vector<int>& release = res.release_deltas;
  const char* id = _step->id().c_str();

  // 1. The main cluster's own limits at each candidate's start.
  std::vector<int> probes;
  probes.reserve(candidates.size());
  bool any = false;
  for (int k : candidates) {
    const int delta = release[static_cast<size_t>(k)];
    if (checkMainResources(k)) {
      dprintfx(D_SCALE_ACROSS, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n", k, delta);
      probes.push_back(k);
      any = true;
    } else {
      dprintfx(D_SCALE_ACROSS,
               "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass resource check for it\n", k,
               delta);
      // The -1 keeps probes parallel to candidates, which the placement loop relies on when it
      // reads both by the same position.
      probes.push_back(-1);
    }
  }
  if (!any) {
    dprintfx(D_SCALE_ACROSS, "SA: TD solution not found at any time proposed so far due to MAIN resource constraints\n");
    return -1;
  }

  // 2. One trip to the clusters for what no record holds yet.
  if (!needToCheckCandidates(candidates)) {
    dprintfx(D_SCALE_ACROSS, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
  } else if (!_step->getScaleAcross().schedulingStates().timerRunning()) {
    // The step's timer bounds every wait of its pass: once it has ended an order's answer
    // could be awaited for ever, so none is sent and the answers held so far stand.
    dprintfx(D_SCALE_ACROSS, "SA: TD timer of %s has ended, no more orders to LOCALs in this pass\n", id);
  } else {
    for (size_t i = 0; i < _clusters.size(); ++i)
      dprintfx(D_SCALE_ACROSS, "SA: active_cluster[%d] = %s\n", static_cast<int>(i), nameOf(_clusters[i]));
    for (size_t i = 0; i < _clusters.size(); ++i) {
      VtMCluster* c = _clusters[i];
      MetaOrderScheduleMaxSubStep* order = MetaOrderScheduleMaxSubStep::createNew();
      MetaOrderForScheduling* wrapper = MetaOrderForScheduling::createNew();
      wrapper->get_ref(who);
      wrapper->_step_id = _step->id();
      order->_step_id = _step->id();
      wrapper->setMetaData(order);
      computeProposedStartTimeDeltas(probes, order, c);
      if (order->_proposed_start_time_deltas.size() > 0)
        _scheduler->sendScaleAcrossOrder(_step, wrapper, c);
      else
        dprintfx(D_SCALE_ACROSS, "SA: active_cluster[%d] = %s will not be checked this iteration - no start times to check\n",
                 static_cast<int>(i), nameOf(c));
      wrapper->rel_ref(who);
    }
  }
  const int w = _step->expectedWallClockRemaining();
  // Runs even when no order went out in this call, so it does not depend on which branch was taken
  // above.
  _scheduler->collectScaleAcrossAnswers(_step, [&](Context* m) {
    auto* answer = dynamic_cast<MetaResponseMaxSubStep*>(m);
    if (!answer) {
      dprintfx(D_SCALE_ACROSS, "SA: %s dropped in the top-dog search of %s\n", m->type_name(), id);
      return;
    }
    VtMCluster* sender = answer->senderCluster();
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    while (cur != answer->_max_sub_steps.list().tail) {
      MetaResourceAllocation* a = answer->_max_sub_steps.list().next(cur);
      if (!a) continue;
      a->_cluster_name = nameOf(sender);
      res.projectMetaResourceAllocation(sender, a, release, w);
    }
  });

  // 3. The candidates that passed the main check, in order.
  for (size_t pos = 0; pos < candidates.size(); ++pos) {
    if (probes[pos] < 0) continue;
    const int k = candidates[pos];
    const int delta = release[static_cast<size_t>(k)];
    ContextList<MetaResourceAllocation> offers(0, 0, true);
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (ClusterMetaResourceAllocations* r : res.records())
      if (slotFilled(r, k)) offers.insert_last(r->by_release_index[static_cast<size_t>(k)], cur);
    dprintfx(D_SCALE_ACROSS, "SA: START_TIME_DELTA[%d] = %d\n", k, delta);
    auto* output = new ContextList<MetaResourceAllocation>(0, 0, true);
    if (!place(_step, offers, *output)) {
      delete output;
      continue;
    }
    dprintfx(D_SCALE_ACROSS, "SA: TD solution found for step %s at %d\n", id, delta);
    // Only a strictly earlier start replaces the kept placement, which then owns output; otherwise
    // output is deleted. The position is returned either way, because the candidate did prove
    // feasible.
    if (delta < _best_delta) {
      _best_delta = delta;
      delete _best_placement;
      _best_placement = output;
    } else {
      delete output;
    }
    return static_cast<int>(pos);
  }
  dprintfx(D_SCALE_ACROSS, "SA: TD solution not found for step %s\n", id);
  return -1;
}

// The result is an inclusive index range; without regions it is 0..-1, which is empty.
void ScaleAcrossTopDogSearchSpace::chooseRange(const std::vector<Region>& regions, int& first, int& last) {
  const int n = static_cast<int>(regions.size());
  if (n == 0) {
    first = 0;
    last = -1;
    return;
  }
  if (n > 1) {
    std::vector<int> group, of;
    for (int r = 0; r + 1 < n; ++r) {
      group.push_back(regions[r].last);
      of.push_back(r);
      // Up to three regions share one trip, and a shorter group goes out when only the final
      // region is left. With five regions, 0 to 2 are tested together and 3 alone.
      if (group.size() < 3 && r + 1 != n - 1) continue;
      const int p = lowestCandidate(group);
      if (p >= 0) {
        // The position found leads through of back to its region, whose whole range is returned,
        // since an earlier index in it may work too.
        first = regions[of[static_cast<size_t>(p)]].first;
        last = regions[of[static_cast<size_t>(p)]].last;
        return;
      }
      group.clear();
      of.clear();
    }
  }
  // The final region is returned untested when no earlier one has a solution, so a non-empty range
  // does not prove that the step can be placed.
  first = regions[n - 1].first;
  last = static_cast<int>(resources().release_deltas.size()) - 1;
}
