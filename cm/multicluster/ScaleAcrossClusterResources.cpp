/*
 * Keeps one record per cluster, with counted references to the cluster, its allocations and its
 * latest aid answer, and spreads an allocation over the release slots it fits.
 * projectMetaResourceAllocation finds or creates the record through do_get, narrows a release
 * window and a consume window from the aid answer, and fills the slots that pass both. The aid
 * answer must therefore be set before projecting, or the windows keep their widest bounds.
 */
#include "cm/multicluster/ScaleAcrossClusterResources.h"

#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaResourceAllocation.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"

namespace {

const char* const holder = "ClusterMetaResourceAllocations";

// The first delta of v (in its order) above bound, or otherwise.
int64_t firstAbove(const Vector<int>& v, int64_t bound, int64_t otherwise) {
  for (int i = 0; i < v.size(); ++i)
    if (v[i] > bound) return v[i];
  return otherwise;
}

// The last delta of v (in its order) at most bound, or 0.
int lastAtMost(const Vector<int>& v, int64_t bound) {
  int found = 0;
  for (int i = 0; i < v.size(); ++i)
    if (v[i] <= bound) found = v[i];
  return found;
}

}  // namespace

ClusterMetaResourceAllocations::ClusterMetaResourceAllocations(VtMCluster* c) : cluster(c) {
  if (cluster != nullptr) cluster->get_ref(holder);
}

ClusterMetaResourceAllocations::~ClusterMetaResourceAllocations() {
  if (cluster != nullptr) cluster->rel_ref(holder);
  for (MetaResourceAllocation* a : by_start_time)
    if (a != nullptr) a->rel_ref(holder);
  by_start_time.clear();
  resetReleaseSlots(0);
  setAidAnswer(nullptr);
}

void ClusterMetaResourceAllocations::resetReleaseSlots(int n) {
  for (MetaResourceAllocation*& a : by_release_index) {
    if (a != nullptr) a->rel_ref(holder);
    a = nullptr;
  }
  by_release_index.assign(n > 0 ? static_cast<size_t>(n) : 0, nullptr);
}

void ClusterMetaResourceAllocations::setReleaseSlot(int u, MetaResourceAllocation* a) {
  if (u < 0) return;
  if (static_cast<size_t>(u) >= by_release_index.size()) by_release_index.resize(u + 1, nullptr);
  // The new reference is taken before the old one is dropped, so putting the same allocation back
  // into its slot can't bring its count to zero in between.
  if (a != nullptr) a->get_ref(holder);
  if (by_release_index[u] != nullptr) by_release_index[u]->rel_ref(holder);
  by_release_index[u] = a;
}

void ClusterMetaResourceAllocations::setAidAnswer(MetaResponseSchedulingAid* aid) {
  if (aid != nullptr) aid->get_ref(holder);
  if (aid_answer != nullptr) aid_answer->rel_ref(holder);
  aid_answer = aid;
}

ScaleAcrossClusterResources::~ScaleAcrossClusterResources() { clearRecords(); }

void ScaleAcrossClusterResources::clearRecords() {
  for (ClusterMetaResourceAllocations* r : _records) delete r;
  _records.clear();
}

ClusterMetaResourceAllocations* ScaleAcrossClusterResources::do_get(VtMCluster* c) {
  for (ClusterMetaResourceAllocations* r : _records)
    if (r->cluster == c) return r;
  // Records are separate heap objects, so pointers handed out earlier survive growth of the vector
  // and stay valid until clearRecords. A null c gets a record of its own.
  _records.push_back(new ClusterMetaResourceAllocations(c));
  return _records.back();
}

void ScaleAcrossClusterResources::projectMetaResourceAllocation(VtMCluster* c, MetaResourceAllocation* a,
                                                                const std::vector<int>& release, int w) {
  ClusterMetaResourceAllocations* record = do_get(c);
  const int t = a->_start_time_delta;
  dprintfx(D_NEGOTIATE, "SA: projecting MetaResourceAllocation at %5d for cluster %s\n", t,
           c != nullptr ? c->name().c_str() : "");
  if (release.empty()) return;
  const int64_t last = release.back();
  const int64_t end = static_cast<int64_t>(t) + w;
  int64_t release_low = 0, release_high = last + 1;
  // With no aid answer and w of 0 or more, these bounds admit each release delta from 0 to last,
  // since r + w < w + last + 1 means r <= last.
  int64_t consume_low = 0, consume_high = static_cast<int64_t>(w) + last + 1;
  if (MetaResponseSchedulingAid* aid = record->aid_answer) {
    consume_high = firstAbove(aid->_resource_consume_time_deltas, end, consume_high);
    consume_low = lastAtMost(aid->_resource_consume_time_deltas, end);
    release_high = firstAbove(aid->_resource_release_time_deltas, t, release_high);
    release_low = lastAtMost(aid->_resource_release_time_deltas, t);
  }
  for (size_t u = 0; u < release.size(); ++u) {
    const int64_t r = release[u];
    // With t = 10, w = 100, release {0, 10, 20, 30}, aid release deltas {10, 30} and consume
    // deltas {50, 115}, the windows are [10, 30) and [50, 115). Then 0 is too low, 10 passes with
    // 110, 20 fails with 120 and 30 hits the excluded end, so only slot 1 gets a.
    if (r < release_low || r >= release_high || r + w < consume_low || r + w >= consume_high) continue;
    dprintfx(D_NEGOTIATE, "SA: projecting MetaResourceAllocation at %5d to %5d\n", t, release[u]);
    record->setReleaseSlot(static_cast<int>(u), a);
  }
}
