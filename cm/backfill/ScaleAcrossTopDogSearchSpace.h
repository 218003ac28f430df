// ScaleAcrossTopDogSearchSpace: the main cluster's search for the earliest common start of a
// scale-across step as a top dog. A candidate is an index into the merged release deltas R
// of the step's cluster resources; its start is T_NOW + R[index]. A candidate admits when
// the main cluster's global limits let the step start then (checked in the search's own
// virtual space, moved to that time) and the local clusters' answers for that start can be
// placed. The clusters are asked only for the starts that none of their earlier answers
// (projected over every equivalent start) covers; an empty placeholder marks each asked
// start until its answer arrives. Negotiation thread only, inside the pass.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/multicluster/MetaResourceAllocation.h"
#include "util/ContextList.h"
#include "util/NSearch.h"

class Hard;
class MetaOrderScheduleMaxSubStep;
class ScaleAcrossClusterResources;
class VtMCluster;
class cmStep;

class ScaleAcrossTopDogSearchSpace : public nSearchSpace {
 public:
  static constexpr int NO_DELTA = 1000000000;

  // A run of consecutive indexes of R: starting anywhere in it the step meets the same
  // consume times of the clusters. consume is the first consume delta that ends the region
  // (NO_DELTA for the last region).
  struct Region {
    int first;
    int last;
    int consume;
  };
  // R cut into regions for a step still needing w seconds: a new region starts at i+1
  // when some consume delta c has w + R[i] <= c < w + R[i+1]; the first such c (in the
  // order of consume) is the boundary's. Empty for an empty R.
  static std::vector<Region> regionsOf(const std::vector<int>& release, const std::vector<int>& consume, int w);

  // The space holds a reference on the step and copies the cluster list; vspace is the
  // virtual space it moves to each candidate's time; tNow the pass's T_NOW.
  ScaleAcrossTopDogSearchSpace(cmStep* step, const std::vector<VtMCluster*>& clusters, Hard* scheduler, int vspace,
                               int32_t tNow);
  ~ScaleAcrossTopDogSearchSpace() override;
  ScaleAcrossTopDogSearchSpace(const ScaleAcrossTopDogSearchSpace&) = delete;
  ScaleAcrossTopDogSearchSpace& operator=(const ScaleAcrossTopDogSearchSpace&) = delete;

  // Position of the first candidate (ascending indexes of R) that admits a placement, or
  // -1. Candidates that fail the main check are never placed; the clusters are asked (one
  // trip) for what no record holds yet, substitutes in place of the rejected or covered
  // ones. A placement below the best delta becomes the best.
  int lowestCandidate(const std::vector<int>& candidates) override;

  // The main check of candidate k: the search's space moved to T_NOW + R[k] (its new index
  // kept), the global resource check over that space and the spaces the step would run
  // into; the list's current and last interfering indexes as they were afterwards. False
  // when the space cannot be moved there or the check fails.
  bool checkMainResources(int k);
  // A trip is needed unless every record holds an allocation at every candidate's index.
  bool needToCheckCandidates(const std::vector<int>& candidates);
  // Fills the order's proposed deltas for cluster c from the probes (a candidate index, or
  // -1 for a main-rejected one): each probe whose slot in c's record is empty is asked;
  // otherwise the first of c's own release deltas whose slot is empty is asked instead.
  // Each asked delta gets a placeholder in every slot it stands for.
  void computeProposedStartTimeDeltas(const std::vector<int>& probes, MetaOrderScheduleMaxSubStep* order,
                                      VtMCluster* c);
  // The range of R to search: with one region all of R; else the last indexes of the
  // regions but the last, in groups of up to 3 (a group is asked when full or when the next
  // region is the last), the first region whose end admits; else the last region.
  void chooseRange(const std::vector<Region>& regions, int& first, int& last);

  int bestDelta() const { return _best_delta; }
  // The placement for the best delta (owned by the space), or null.
  ContextList<MetaResourceAllocation>* bestPlacement() const { return _best_placement; }
  int virtualSpace() const { return _vspace; }
  cmStep* step() const { return _step; }
  const std::vector<VtMCluster*>& clusters() const { return _clusters; }

 protected:
  // The placement of the step over the offers (MetaScheduler::schedule_step).
  virtual bool place(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                     ContextList<MetaResourceAllocation>& output);

 private:
  ScaleAcrossClusterResources& resources();
  // A placeholder at delta for cluster c, projected over its slots.
  void placeholder(VtMCluster* c, int delta);

  cmStep* _step;
  std::vector<VtMCluster*> _clusters;
  int _best_delta = NO_DELTA;
  ContextList<MetaResourceAllocation>* _best_placement = nullptr;
  int _vspace;
  Hard* _scheduler;
  int32_t _t_now;
};
