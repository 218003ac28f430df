/*
 * Matches a node's requirements with floating resources first and the machine's own second, and
 * keeps the books on both. Counting (resolveHowManyResources) changes nothing; holding raises each
 * resource's requirement and records the amount in Node::resolved; undoing or charging reads that
 * record to give the holds back. Charging then consumes under a step's label, and releaseFloating
 * returns the floating part. Pools dropped from the configuration while in use are remembered by
 * name until their last holder ends.
 */
#include "model/VtClusterResources.h"

#include <limits>

#include "log/Printer.h"
#include "model/VtMachine.h"

namespace {

constexpr int32_t NO_LIMIT = std::numeric_limits<int32_t>::max();
const char* const HOLDER = "Node::resolved";

// Multiplies, but stays at the 64-bit maximum instead of wrapping: a wrapped product could be
// small and seem to fit.
uint64_t times(uint64_t a, uint64_t n) {
  if (a != 0 && n > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * n;
}

// The resource that serves the requirement: a floating one of its name, else the
// machine's (null machine: none).
VtResource* server(const VtResource& req, VtMachine* machine, bool& floating) {
  VtResource* r = VtClusterResources::floatingResources().find(req.name());
  floating = r != nullptr;
  if (r || !machine) return r;
  return machine->resources().find(req.name());
}

// The walk of a node's task amounts, then its node amounts.
VtResource* next_req(VtResourceList& tasks, VtResourceList& nodes, VtResourceList::cursor_t& cur, bool& node_level) {
  if (!node_level) {
    if (VtResource* r = tasks.getNextResource(cur)) return r;
    // The task list is used up: the flag turns before the first node amount is returned, because
    // the caller reads it to decide whether to multiply by the tasks.
    node_level = true;
    return nodes.getFirstResource(cur);
  }
  return nodes.getNextResource(cur);
}

}  // namespace

bool VtClusterResources::isFloating(const string& name) { return floatingResources().find(name) != nullptr; }

namespace {

// Floating resources no longer configured that steps still hold: dropped when the last
// of them gives its amount back.
std::vector<std::string>& retired() {
  // Allocated once and not deleted, so it stays usable during static destruction.
  static std::vector<std::string>* names = new std::vector<std::string>();
  return *names;
}

bool is_retired(const string& name) {
  for (const std::string& n : retired())
    if (n == name.c_str()) return true;
  return false;
}

}  // namespace

void VtClusterResources::configure(const std::vector<std::pair<std::string, int64_t>>& configured) {
  VtResourceList& list = floatingResources();
  // The list is rebuilt on each configuration. A pool that is configured again thus loses its mark
  // and survives its holder's end; one still missing is marked again below.
  retired().clear();
  auto is_configured = [&](const string& name) {
    for (const auto& item : configured)
      if (item.first == name.c_str()) return true;
    return false;
  };
  for (const auto& [name, total] : configured) {
    // A negative total counts as 0.
    const uint64_t t = total > 0 ? static_cast<uint64_t>(total) : 0;
    if (VtResource* r = list.find(string(name.c_str())))
      r->set_total(t);
    else
      list.add(new VtResource(string(name.c_str()), t));
  }
  // Removal waits until the walk is over, so that the cursor does not stand on a removed entry.
  std::vector<VtResource*> gone;
  VtResourceList::cursor_t cur = nullptr;
  while (VtResource* r = list.list().next(cur)) {
    if (is_configured(r->name())) continue;
    if (r->used() > 0) {
      dprintfx(D_ALWAYS,
               "Floating resource %s is no longer configured; it goes when the steps holding %llu of it end.\n",
               r->name().c_str(), static_cast<unsigned long long>(r->used()));
      r->set_total(0);
      retired().push_back(r->name().c_str());
    } else {
      gone.push_back(r);
    }
  }
  for (VtResource* r : gone) list.remove(r);
}

void VtClusterResources::releaseFloating(const string& consumer) {
  VtResourceList& list = floatingResources();
  list.releaseResources(consumer);
  list.scrub();
  if (retired().empty()) return;
  std::vector<VtResource*> gone;
  VtResourceList::cursor_t cur = nullptr;
  // Both conditions matter: a configured pool with nothing used must stay, and a retired one must
  // wait for its other holders.
  while (VtResource* r = list.list().next(cur))
    if (r->used() == 0 && is_retired(r->name())) gone.push_back(r);
  for (VtResource* r : gone) {
    for (size_t i = 0; i < retired().size(); ++i)
      if (retired()[i] == r->name().c_str()) {
        retired().erase(retired().begin() + static_cast<long>(i));
        break;
      }
    list.remove(r);
  }
}

void VtClusterResources::giveBackHeld(Node* node) {
  SimpleVector<Node::ResolvedAmount>& held = node->resolved();
  for (int i = 0; i < held.size(); ++i) {
    // The amount goes back before the reference, which may be the last thing keeping a resource
    // alive that has left its list.
    held[i].resource->decreaseRequirement(held[i].amount);
    held[i].resource->rel_ref(HOLDER);
  }
  held.resize(0);   // the array stays for the node's next resolution
}

int32_t VtClusterResources::resolveHowManyResources(Node* node, int when, VtMachine* machine, int, int) {
  if (!node) return 0;
  int32_t fit = NO_LIMIT;
  VtResourceList::cursor_t cur;
  for (VtResource* req = node->resourceReqs().getFirstResource(cur); req;
       req = node->resourceReqs().getNextResource(cur)) {
    const uint64_t per_task = req->total();
    if (per_task == 0) continue;
    bool floating;
    VtResource* r = server(*req, machine, floating);
    // With a machine the floating requirements are skipped, without one the others, so the caller
    // needs both answers to know the real limit.
    if (machine ? floating : !floating) continue;   // the other side's requirement
    // With 1000 in total, 200 used and 300 per task, 800 / 300 gives 2 tasks now; an idle machine
    // gives 1000 / 300 = 3.
    uint64_t n = r ? r->resolvable(when) / per_task : 0;
    // Compared in 64 bits first, so the narrowing cast cannot overflow.
    if (n < static_cast<uint64_t>(fit)) fit = static_cast<int32_t>(n);
  }
  // A per-node amount allows every task or none.
  for (VtResource* req = node->nodeResourceReqs().getFirstResource(cur); req && fit > 0;
       req = node->nodeResourceReqs().getNextResource(cur)) {
    if (req->total() == 0) continue;
    bool floating;
    VtResource* r = server(*req, machine, floating);
    if (machine ? floating : !floating) continue;
    if (!r || r->resolvable(when) < req->total()) fit = 0;
  }
  return fit;
}

int32_t VtClusterResources::resolveHowManyResourcesAllMpls(Node* node, int when, VtMachine* machine) {
  return resolveHowManyResources(node, when, machine, 0, 0);
}

int VtClusterResources::holdRequirements(Node* node, int when, VtMachine* machine) {
  VtResourceList& reqs = node->resourceReqs();
  // A node without an initiator count is resolved as one task.
  const uint64_t tasks = static_cast<uint64_t>(node->initiatorCount() > 0 ? node->initiatorCount() : 1);
  // First every requirement is tested, each resource against the sum of what this
  // resolution would hold on it; only then is anything held. The amounts are gathered
  // behind what the node holds already and dropped again when they do not fit.
  SimpleVector<Node::ResolvedAmount>& held = node->resolved();
  // Entries below base belong to earlier resolutions and must survive a failure of this one.
  const int base = held.size();
  auto no_fit = [&] {
    if (held.size() > base) held.resize(base);
    return -1;
  };
  VtResourceList& per_node = node->nodeResourceReqs();
  VtResourceList::cursor_t cur;
  VtResource* req = reqs.getFirstResource(cur);
  bool node_level = false;
  if (!req) {
    req = per_node.getFirstResource(cur);
    node_level = true;
  }
  for (; req; req = next_req(reqs, per_node, cur, node_level)) {
    // A task amount for each task, a node amount once.
    uint64_t need = node_level ? req->total() : times(req->total(), tasks);
    if (need == 0) continue;
    bool floating;
    VtResource* r = server(*req, machine, floating);
    if (!r) return no_fit();
    int at = -1;
    // Requirements on the same resource share one entry. Amounts of 3 and 6 each fit a pool of 8,
    // but their sum of 9 does not. The search starts at base so that earlier holds are not added
    // to this sum.
    for (int i = base; i < held.size(); ++i)
      if (held[i].resource == r) at = i;
    // A floating hold is recorded with a null machine, which is how undoResolveResources tells it
    // from a machine's hold.
    if (at < 0) at = held.insert(Node::ResolvedAmount{r, floating ? nullptr : machine, 0});
    held[at].amount = VtResource::add_clamped(held[at].amount, need);
    if (held[at].amount > r->resolvable(when)) return no_fit();
  }
  for (int i = base; i < held.size(); ++i) {
    held[i].resource->increaseRequirement(held[i].amount);
    // One reference for each entry, matched by one rel_ref when the entry is given back.
    held[i].resource->get_ref(HOLDER);
  }
  return 0;
}

int VtClusterResources::resolveResourcesAllMpls(Node* node, int when, VtMachine* machine) {
  return resolveResources(node, when, machine, 0, 0);
}

void VtClusterResources::undoResolveResources(Node* node, VtMachine* machine) {
  if (!node) return;
  SimpleVector<Node::ResolvedAmount>& held = node->resolved();
  int kept = 0;
  for (int i = 0; i < held.size(); ++i) {
    // Entries of other machines move down over the freed ones, keeping their order, and the tail
    // is cut off after the loop.
    if (held[i].machine != machine) {
      if (kept != i) held[kept] = held[i];
      ++kept;
      continue;
    }
    held[i].resource->decreaseRequirement(held[i].amount);
    held[i].resource->rel_ref(HOLDER);
  }
  if (kept < held.size()) held.resize(kept);
}

void VtClusterResources::useResources(Node* node, int32_t instances, VtMachine* machine, int,
                                      const string& consumer) {
  if (!node || instances <= 0) return;
  const uint64_t tasks =
      times(static_cast<uint64_t>(node->initiatorCount() > 0 ? node->initiatorCount() : 1), instances);
  // The holds go back before anything is consumed; otherwise the same need would count as both
  // held and used.
  initializeResourceReqState(node, 0);
  VtResourceList::cursor_t cur;
  for (VtResource* req = node->resourceReqs().getFirstResource(cur); req;
       req = node->resourceReqs().getNextResource(cur)) {
    // Two initiators, 3 instances and 100 per task consume 600.
    uint64_t amount = times(req->total(), tasks);
    if (amount == 0) continue;
    bool floating;
    if (VtResource* r = server(*req, machine, floating)) r->consume(amount, consumer);
  }
  for (VtResource* req = node->nodeResourceReqs().getFirstResource(cur); req;
       req = node->nodeResourceReqs().getNextResource(cur)) {
    // A node amount ignores the initiator count: 30 for 2 instances consumes 60.
    uint64_t amount = times(req->total(), static_cast<uint64_t>(instances));
    if (amount == 0) continue;
    bool floating;
    if (VtResource* r = server(*req, machine, floating)) r->consume(amount, consumer);
  }
}
