// Reuse of booted partitions: the summary of the reuse weights a candidate would disturb,
// the order of candidates by it, the weights written onto components, the partitions a
// partition interferes with, and the reusable partitions of the table.
#include <algorithm>

#include "cm/ketra/cmKtPartition.h"
#include "log/Printer.h"

namespace {

void addUnique(std::vector<std::string>& set, const string& id) {
  // The linear search keeps one entry per partition id, so the set's size is the number of
  // distinct partitions, which is what the comparison of candidates counts.
  if (std::find(set.begin(), set.end(), id.c_str()) == set.end()) set.push_back(id.c_str());
}

// |W1| when weight 1 is among the two smallest weights, plus 10000 |W2| when 2 is.
int64_t score(const std::vector<int32_t>& weights, size_t w1, size_t w2) {
  int64_t s = 0;
  // The weights come in ascending and distinct, so with none below 1 the values 1 and 2 can stand
  // only in the first two places. For {1, 2} with three ids of weight 1 and one of weight 2 the
  // sum is 3 + 10000 = 10003.
  const size_t n = std::min<size_t>(2, weights.size());
  for (size_t i = 0; i < n; ++i) {
    if (weights[i] == 1) s += static_cast<int64_t>(w1);
    if (weights[i] == 2) s += 10000 * static_cast<int64_t>(w2);
  }
  return s;
}

}  // namespace

void cmKtPartition::reuse_weight_vector_insert(int weight, const string& partitionId) {
  // Weight 0 means there is no reuse to disturb, so neither the weight nor the partition id leaves
  // a trace in the summary.
  if (weight == 0) return;
  if (weight == 1) addUnique(w1Set, partitionId);
  if (weight == 2) addUnique(w2Set, partitionId);
  // Inserting at the lower bound keeps the vector ascending and free of duplicates, which the
  // comparison from its end relies on. Weight 7 put into {1, 9} gives {1, 7, 9}; a second 7
  // changes nothing.
  auto at = std::lower_bound(reuseWeights.begin(), reuseWeights.end(), weight);
  if (at == reuseWeights.end() || *at != weight) reuseWeights.insert(at, weight);
}

void cmKtPartition::compute_reuse_weight_vector() {
  // The summary is rebuilt from nothing, so a second call after the components' weights changed
  // does not mix old and new values.
  reuseWeights.clear();
  w1Set.clear();
  w2Set.clear();
  for (cmKtBP* bp : BPs) {
    reuse_weight_vector_insert(bp->reuseWeight, bp->currentPartitionId);
    // A small partition holds just some node cards of its BP. Those are counted from its own
    // nodeCards below, and the BP's other cards must not weigh against it.
    if (small) continue;
    if (bp->nodeCardsInOrder.size() == static_cast<size_t>(bp->nodeCardList.count())) {
      for (cmKtNodeCard* nc : bp->nodeCardsInOrder)
        reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
      continue;
    }
    UiList<KtNodeCard>::cursor_t cur = nullptr;   // the list walked in place: no copy per BP
    while (KtNodeCard* k = bp->nodeCardList.list().next(cur)) {
      cmKtNodeCard* nc = static_cast<cmKtNodeCard*>(k);
      reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
    }
  }
  for (cmKtWire* w : wires) reuse_weight_vector_insert(w->reuseWeight, w->currentPartitionId);
  for (cmKtNodeCard* nc : nodeCards) reuse_weight_vector_insert(nc->reuseWeight, nc->currentPartitionId);
}

bool cmKtPartition::reuse_weights_disturb_more(const std::vector<int32_t>& a, size_t w1a, size_t w2a,
                                               const std::vector<int32_t>& b, size_t w1b, size_t w2b) {
  const size_t na = a.size(), nb = b.size();
  // A candidate with an empty vector disturbs nothing, so it loses to no other; two empty ones are
  // equal and give false in both directions.
  if (na == 0 || nb == 0) return na > nb;
  // The largest weights are compared first, then the next ones down. {1, 7, 9} against {2, 9} ties
  // on 9 and is decided by 7 > 2, so the first disturbs more.
  for (size_t k = 1; k <= std::min(na, nb); ++k) {
    const int32_t x = a[na - k], y = b[nb - k];
    if (x != y) return x > y;
  }
  // When the shorter vector matches the end of the longer, the longer disturbs more: {2, 5} is
  // worse than {5}. The score decides only between identical vectors.
  if (na != nb) return na > nb;
  return score(a, w1a, w2a) > score(b, w1b, w2b);
}

bool cmKtPartition::compare_reuse_weight_vector(const cmKtPartition* other) const {
  return reuse_weights_disturb_more(reuseWeights, w1Set.size(), w2Set.size(), other->reuseWeights,
                                    other->w1Set.size(), other->w2Set.size());
}

string cmKtPartition::reuse_weights_string(const std::vector<int32_t>& weights, size_t w1, size_t w2) {
  std::string s = "{";
  for (size_t i = 0; i < weights.size(); ++i) s += (i ? ", " : "") + std::to_string(weights[i]);
  s += "},|W2|=" + std::to_string(w2) + ",|W1|=" + std::to_string(w1);
  return string(s.c_str());
}

string cmKtPartition::reuse_weight_vector_string() const {
  return reuse_weights_string(reuseWeights, w1Set.size(), w2Set.size());
}

void cmKtPartition::update_reuse_weights() {
  // The BP of a small partition is shared with its other node cards, so its own weight stays
  // untouched here.
  if (small) {
    for (cmKtNodeCard* nc : nodeCards) nc->reuseWeight = reuseWeight;
    return;
  }
  for (cmKtBP* bp : BPs) bp->reuseWeight = reuseWeight;
  for (cmKtWire* w : wires) w->reuseWeight = reuseWeight;
}

void cmKtPartition::get_interfering_partitions(std::vector<string>& ids) const {
  // Returns true also for an id already listed, so the log names each component that interferes
  // while the list holds the partition once. The list is appended to, not cleared.
  auto add = [&](int32_t weight, const string& id) {
    if (weight <= 0 || id.length() == 0) return false;
    for (const string& s : ids)
      if (s == id) return true;
    ids.push_back(id);
    return true;
  };
  for (cmKtBP* bp : BPs) {
    if (add(bp->reuseWeight, bp->currentPartitionId))
      dprintfx(D_CONFIG, "KT: add interfering part %s for BP %s\n", bp->currentPartitionId.c_str(), bp->id().c_str());
    if (small) continue;
    for (cmKtNodeCard* nc : bp->nodeCards())
      if (add(nc->reuseWeight, nc->currentPartitionId))
        dprintfx(D_CONFIG, "KT: add interfering part %s for NC %s of BP %s\n", nc->currentPartitionId.c_str(),
                 nc->id().c_str(), bp->id().c_str());
  }
  for (cmKtWire* w : wires)
    if (add(w->reuseWeight, w->currentPartitionId))
      dprintfx(D_CONFIG, "KT: add interfering part %s for Wire %s\n", w->currentPartitionId.c_str(), w->id().c_str());
  for (cmKtNodeCard* nc : nodeCards)
    if (add(nc->reuseWeight, nc->currentPartitionId))
      dprintfx(D_CONFIG, "KT: add interfering part %s for NC %s\n", nc->currentPartitionId.c_str(), nc->id().c_str());
  for (size_t i = 0; i < ids.size(); ++i)
    dprintfx(D_CONFIG, "KT: interfering_partition[%d]=%s\n", static_cast<int>(i), ids[i].c_str());
}

void cmKtPartitionManager::getReusablePartitions(std::vector<cmKtPartition*>& out) {
  for (auto& node : _table)
    if (node.value->isReusable()) out.push_back(node.value);
  // TORUS ones before all others: exchange a non-TORUS one from the front with a TORUS
  // one from the back until the scans meet.
  auto torus = [](const cmKtPartition* p) { return p->connection == KT_TORUS; };
  // Without this return the last index, size() - 1, would wrap around on an empty list.
  if (out.empty()) return;
  size_t i = 0, j = out.size() - 1;
  // The exchange covers entries the caller had already put in the list, and does not keep the
  // order within a group: MESH m1, TORUS t1, MESH m2, TORUS t2 becomes t2, t1, m2, m1.
  while (true) {
    while (i < j && torus(out[i])) ++i;
    while (j > i && !torus(out[j])) --j;
    if (i >= j) break;
    std::swap(out[i], out[j]);
  }
}

void cmKtPartitionManager::setReusablePartitionTopDogInterference(const std::vector<string>& topDogInterfering) {
  // Marks from an earlier call are dropped first, so exactly the partitions named now carry one;
  // ids without a table entry are passed over.
  for (auto& node : _table) node.value->topDogInterference = false;
  for (const string& id : topDogInterfering)
    if (cmKtPartition* p = findPartition(id)) p->topDogInterference = true;
}
