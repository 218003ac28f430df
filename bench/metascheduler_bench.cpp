// The placement of one scale-across step over clusters (MetaScheduler::schedule_step) at 2
// to 32 clusters, one offer each of up to 1,000 nodes in up to 64 node sets, for each method:
//   - by nodes: 4 tasks per node, 60% of the nodes that can hold them;
//   - by packing: 60% of all the tasks offered;
//   - by blocking: blocks of 4 tasks, 60% of all the blocks offered;
// each beside a bare loop of the same choice and swaps on plain arrays (the offers' totals,
// capacities and node sets as ints): the greedy choice, the swap scan, and the shares built
// (for blocking, the block sweeps of every trial).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <vector>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaScheduler.h"
#include "model/Node.h"
#include "model/StepVars.h"

namespace {

enum Method { BY_NODES = 0, BY_PACKING = 1, BY_BLOCKING = 2 };
// The shares of the bare loops: per chosen offer its sets (nodes, tasks per node, set id).
using Shares = std::vector<std::vector<std::array<int, 3>>>;
constexpr int TASKS_PER_NODE = 4;
constexpr int FACTOR = 4;

// One offer as plain arrays: per node set its nodes and tasks per node.
struct PlainOffer {
  std::vector<int> nodes, tasks;
  int total = 0;
};

// Cluster k offers a little less than cluster k-1 (so the totals differ), its nodes spread
// over the sets, the sets' tasks per node 1 to 8.
std::vector<PlainOffer> make_offers(int clusters, int nodes, int groups) {
  std::vector<PlainOffer> out(static_cast<size_t>(clusters));
  for (int k = 0; k < clusters; ++k) {
    PlainOffer& o = out[static_cast<size_t>(k)];
    const int n = nodes - (nodes / 100) * (k % 50);
    for (int g = 0; g < groups; ++g) {
      o.nodes.push_back(n / groups + (g < n % groups ? 1 : 0));
      o.tasks.push_back(1 + (g + k) % 8);
      o.total += o.nodes.back() * o.tasks.back();
    }
  }
  return out;
}

int requested(Method m, const std::vector<PlainOffer>& offers) {
  long sum = 0;
  for (const PlainOffer& o : offers)
    for (size_t g = 0; g < o.nodes.size(); ++g) {
      if (m == BY_NODES) sum += o.tasks[g] >= TASKS_PER_NODE ? o.nodes[g] : 0;
      if (m == BY_PACKING) sum += static_cast<long>(o.nodes[g]) * o.tasks[g];
      if (m == BY_BLOCKING) sum += static_cast<long>(o.tasks[g] / FACTOR) * o.nodes[g];
    }
  const int r = static_cast<int>(sum * 6 / 10);
  return m == BY_BLOCKING ? r * FACTOR : r;
}

struct Setup {
  std::unique_ptr<cmModel> model = std::make_unique<cmModel>();
  cmStep* step = nullptr;
  ContextList<MetaResourceAllocation> offers{0, 0, true};
  std::vector<PlainOffer> plain;
  int wanted = 0;

  Setup(Method m, int clusters, int nodes, int groups) {
    plain = make_offers(clusters, nodes, groups);
    wanted = requested(m, plain);
    step = new cmStep();
    step->get_ref("bench");
    step->set_id("main.1.0");
    step->stepVars().set_blocking(m == BY_NODES ? 0 : m == BY_PACKING ? 1 : FACTOR);
    Node* node = new Node();
    node->set_initiatorCount(m == BY_NODES ? TASKS_PER_NODE : 1);
    node->set_instances(wanted, wanted);
    step->addNode(node);
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
    for (int k = 0; k < clusters; ++k) {
      MetaResourceAllocation* a = MetaResourceAllocation::createNew();
      a->_cluster_name = ("c" + std::to_string(k)).c_str();
      const PlainOffer& p = plain[static_cast<size_t>(k)];
      for (size_t g = 0; g < p.nodes.size(); ++g) {
        TaskNodeAllocation* t = TaskNodeAllocation::createNew();
        t->_node_count = p.nodes[g];
        t->_tasks_per_node = p.tasks[g];
        t->_node_set_id = static_cast<int>(g);
        ContextList<TaskAllocation>::cursor_t tc = nullptr;
        a->_task_allocations.insert_last(t, tc);
      }
      offers.insert_last(a, cur);
    }
  }
  ~Setup() {
    offers.clearList();
    step->rel_ref("bench");
    model.reset();
    cmModel::themodel = nullptr;
  }
};

void args(benchmark::internal::Benchmark* b) {
  for (int clusters : {2, 8, 32}) {
    b->Args({clusters, 1000, 64});
    b->Args({clusters, 100, 8});
  }
  b->ArgNames({"clusters", "nodes", "groups"});
}

template <Method M>
void BM_Placement(benchmark::State& state) {
  Setup s(M, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  for (auto _ : state) {
    SchedulingReasons::clear();
    ContextList<MetaResourceAllocation> output(0, 0, true);
    if (!MetaScheduler::schedule_step(s.step, s.offers, output)) state.SkipWithError("no placement");
    benchmark::DoNotOptimize(output.count());
  }
}

// ---- the bare loops ----

std::vector<int> by_total(const std::vector<PlainOffer>& offers) {
  std::vector<int> order(offers.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return offers[x].total > offers[y].total; });
  return order;
}

// By nodes, one node type (nodes of fewer tasks left over): greedy over capacities, then
// the swap scan, then the shares.
int bare_nodes(const std::vector<PlainOffer>& offers, int wanted) {
  const std::vector<int> order = by_total(offers);
  std::vector<int> cap(order.size(), 0), rest(order.size(), 0);
  for (size_t k = 0; k < order.size(); ++k) {
    const PlainOffer& o = offers[static_cast<size_t>(order[k])];
    for (size_t g = 0; g < o.nodes.size(); ++g) (o.tasks[g] >= TASKS_PER_NODE ? cap[k] : rest[k]) += o.nodes[g];
  }
  int tot = 0, tot2 = 0, last = -1;
  for (size_t k = 0; k < cap.size() && last < 0; ++k) {
    tot2 += rest[k];
    if ((tot += cap[k]) >= wanted) last = static_cast<int>(k);
  }
  std::vector<int> chosen;
  std::vector<char> taken(cap.size(), 0);
  for (int k = 0; k <= last; ++k) chosen.push_back(k), taken[static_cast<size_t>(k)] = 1;
  int leftover = tot2 + tot - wanted;
  for (int p = last; p >= 0; --p)
    for (size_t j = static_cast<size_t>(last) + 1; j < cap.size(); ++j) {
      if (taken[j]) continue;
      const size_t q = static_cast<size_t>(chosen[static_cast<size_t>(p)]);
      const int n = tot - cap[q] + cap[j], n2 = tot2 - rest[q] + rest[j];
      if (n < wanted || n2 + n - wanted > leftover) continue;
      taken[q] = 0;
      taken[j] = 1;
      chosen[static_cast<size_t>(p)] = static_cast<int>(j);
      tot = n;
      tot2 = n2;
      leftover = n2 + n - wanted;
    }
  int used = 0;
  Shares shares(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const PlainOffer& o = offers[static_cast<size_t>(order[static_cast<size_t>(chosen[i])])];
    for (size_t g = 0; g < o.nodes.size(); ++g) {
      if (o.tasks[g] < TASKS_PER_NODE) continue;
      const int k = std::min(o.nodes[g], wanted - used);
      if (k > 0) used += k, shares[i].push_back({k, TASKS_PER_NODE, static_cast<int>(g)});
    }
  }
  return static_cast<int>(shares.size());
}

// By packing: the offers by total, each one's sets by tasks per node, filled in turn.
int bare_packing(const std::vector<PlainOffer>& offers, int wanted) {
  const std::vector<int> order = by_total(offers);
  int assigned = 0;
  Shares shares;
  for (size_t i = 0; i < order.size() && assigned < wanted; ++i) {
    shares.emplace_back();
    const PlainOffer& o = offers[static_cast<size_t>(order[i])];
    std::vector<int> idx(o.nodes.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](int x, int y) { return o.tasks[x] > o.tasks[y]; });
    for (int g : idx) {
      const int want = std::min(o.nodes[g] * o.tasks[g], wanted - assigned);
      if (want <= 0) continue;
      if (want / o.tasks[g] > 0) shares.back().push_back({want / o.tasks[g], o.tasks[g], g});
      if (want % o.tasks[g] > 0) shares.back().push_back({1, want % o.tasks[g], g});
      assigned += want;
    }
  }
  return static_cast<int>(shares.size());
}

// One blocked assignment of the chosen offers on arrays: the sweeps, one block per node
// and sweep; its weight, or -1 without one.
double bare_assign(const std::vector<PlainOffer>& offers, const std::vector<int>& order, const std::vector<int>& chosen,
                   int wanted, Shares* shares = nullptr) {
  struct W {
    int nodes, tasks, cap;
  };
  std::vector<std::vector<W>> work(chosen.size());
  for (size_t i = 0; i < chosen.size(); ++i) {
    const PlainOffer& o = offers[static_cast<size_t>(order[static_cast<size_t>(chosen[i])])];
    for (size_t g = 0; g < o.nodes.size(); ++g) work[i].push_back({o.nodes[g], 0, o.tasks[g]});
  }
  int blocks = wanted / FACTOR;
  bool changed = true;
  while (changed && blocks > 0) {
    changed = false;
    for (auto& sets : work)
      for (size_t k = 0; k < sets.size() && blocks > 0; ++k) {
        if (sets[k].cap - sets[k].tasks < FACTOR) continue;
        const int n = std::min(blocks, sets[k].nodes);
        blocks -= n;
        changed = true;
        if (n < sets[k].nodes) {
          sets[k].nodes -= n;
          sets.push_back({n, sets[k].tasks + FACTOR, sets[k].cap});
        } else {
          sets[k].tasks += FACTOR;
        }
      }
  }
  if (blocks > 0) return -1;
  double weight = 0;
  for (auto& sets : work) {
    if (shares) shares->emplace_back();
    for (const W& w : sets) {
      if (w.tasks <= 0) continue;
      weight += static_cast<double>(w.tasks) * w.tasks / w.nodes;
      if (shares) shares->back().push_back({w.nodes, w.tasks, 0});
    }
  }
  return weight;
}

double bare_blocking(const std::vector<PlainOffer>& offers, int wanted) {
  const std::vector<int> order = by_total(offers);
  int found = 0, last = -1;
  for (size_t k = 0; k < order.size() && last < 0; ++k) {
    const PlainOffer& o = offers[static_cast<size_t>(order[k])];
    for (size_t g = 0; g < o.nodes.size(); ++g) found += (o.tasks[g] / FACTOR) * o.nodes[g];
    if (found >= wanted / FACTOR) last = static_cast<int>(k);
  }
  std::vector<int> chosen;
  std::vector<char> taken(order.size(), 0);
  for (int k = 0; k <= last; ++k) chosen.push_back(k), taken[static_cast<size_t>(k)] = 1;
  double best = bare_assign(offers, order, chosen, wanted);
  for (size_t p = 0; p < chosen.size(); ++p)
    for (size_t j = static_cast<size_t>(last) + 1; j < order.size(); ++j) {
      if (taken[j]) continue;
      const int replaced = chosen[p];
      chosen[p] = static_cast<int>(j);
      const double w = bare_assign(offers, order, chosen, wanted);
      if (w >= 0 && w < best) {
        best = w;
        taken[static_cast<size_t>(replaced)] = 0;
        taken[j] = 1;
      } else {
        chosen[p] = replaced;
      }
    }
  Shares shares;
  bare_assign(offers, order, chosen, wanted, &shares);
  return best + static_cast<double>(shares.size());
}

template <Method M>
void BM_BareLoop(benchmark::State& state) {
  const std::vector<PlainOffer> offers =
      make_offers(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const int wanted = requested(M, offers);
  for (auto _ : state) {
    if (M == BY_NODES) benchmark::DoNotOptimize(bare_nodes(offers, wanted));
    if (M == BY_PACKING) benchmark::DoNotOptimize(bare_packing(offers, wanted));
    if (M == BY_BLOCKING) benchmark::DoNotOptimize(bare_blocking(offers, wanted));
  }
}

BENCHMARK_TEMPLATE(BM_Placement, BY_NODES)->Apply(args);
BENCHMARK_TEMPLATE(BM_BareLoop, BY_NODES)->Apply(args);
BENCHMARK_TEMPLATE(BM_Placement, BY_PACKING)->Apply(args);
BENCHMARK_TEMPLATE(BM_BareLoop, BY_PACKING)->Apply(args);
BENCHMARK_TEMPLATE(BM_Placement, BY_BLOCKING)->Apply(args);
BENCHMARK_TEMPLATE(BM_BareLoop, BY_BLOCKING)->Apply(args);

}  // namespace
