// ScaleAcrossClusterResources: on the main cluster, the answers of the local clusters for
// one scale-across step, one ClusterMetaResourceAllocations record per cluster, and the
// merged release and consume time deltas of the clusters' scheduling aids.
//   ClusterMetaResourceAllocations  one cluster's answers: to start-now orders by start
//                                   time, and per release delta the answer valid there
#pragma once

#include <cstdint>
#include <vector>

class MetaResourceAllocation;
class MetaResponseSchedulingAid;
class VtMCluster;

struct ClusterMetaResourceAllocations {
  // Takes a reference on the cluster.
  explicit ClusterMetaResourceAllocations(VtMCluster* c);
  ClusterMetaResourceAllocations(const ClusterMetaResourceAllocations&) = delete;
  ClusterMetaResourceAllocations& operator=(const ClusterMetaResourceAllocations&) = delete;
  // Releases the cluster, every allocation and the aid answer.
  ~ClusterMetaResourceAllocations();

  // Releases every allocation held by release index and leaves exactly n empty slots.
  void resetReleaseSlots(int n);
  // Puts a into slot u (grown when needed), releasing what the slot held; a reference on a.
  void setReleaseSlot(int u, MetaResourceAllocation* a);
  // The last scheduling-aid answer (a reference taken; the earlier one released).
  void setAidAnswer(MetaResponseSchedulingAid* aid);

  // Ascending _start_time_delta, at most one per delta; one reference each.
  std::vector<MetaResourceAllocation*> by_start_time;
  // One slot per index of the release deltas; null or one reference.
  std::vector<MetaResourceAllocation*> by_release_index;
  VtMCluster* cluster;
  MetaResponseSchedulingAid* aid_answer = nullptr;
};

class ScaleAcrossClusterResources {
 public:
  ScaleAcrossClusterResources() = default;
  ScaleAcrossClusterResources(const ScaleAcrossClusterResources&) = delete;
  ScaleAcrossClusterResources& operator=(const ScaleAcrossClusterResources&) = delete;
  ~ScaleAcrossClusterResources();

  // The cluster's record (by identity), appended empty when missing.
  ClusterMetaResourceAllocations* do_get(VtMCluster* c);
  // Spreads cluster c's answer a (for its start-time delta t) over every release index u at
  // which it stays valid for a step still needing w seconds: c releases nothing in
  // [t, release[u]] and has no consume delta in [t + w, release[u] + w].
  void projectMetaResourceAllocation(VtMCluster* c, MetaResourceAllocation* a, const std::vector<int>& release,
                                     int w);
  // Frees every record, releasing what they hold.
  void clearRecords();

  const std::vector<ClusterMetaResourceAllocations*>& records() const { return _records; }

  std::vector<int> release_deltas;   // merged, ascending, no duplicates
  std::vector<int> consume_deltas;

 private:
  std::vector<ClusterMetaResourceAllocations*> _records;
};
