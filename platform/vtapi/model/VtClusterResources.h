// VtClusterResources: the cluster's floating consumable resources and the resolution of a
// node's resource requirements against them and against one machine's resources.
//
// A requirement (an entry of Node::resourceReqs(): a name and the amount per task; or of
// Node::nodeResourceReqs(): the amount per machine of the node) is served by the floating
// resource of its name, else by the machine's resource of that name. A resolution holds
// the node's need for one machine (its initiator count times the amount per task, and the
// amount per node) on each resource it uses, as the resource's requirement; the hold is
// recorded on the node (Node::resolved) and given back by undoResolveResources, by
// initializeResourceReqState and when the node goes away. useResources consumes.
//
// `when`: 0 now (what is free after what is used and held), 1 what an idle machine could
// serve (the totals). The trailing int arguments are the multiprogramming level and its
// flag: there is one level, so they are not used and the AllMpls forms equal the others.
//
// The negotiation thread alone resolves; the lists take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/string.h"
#include "model/Node.h"
#include "model/VtResource.h"

class VtMachine;

class VtClusterResources {
 public:
  // The cluster's floating resources.
  static VtResourceList& floatingResources() {
    static VtResourceList* list = new VtResourceList();
    return *list;
  }
  // The name is one of the floating resources.
  static bool isFloating(const string& name);
  // Makes the floating resources those configured (name and total, in order). A resource
  // that stays keeps what steps consume of it under its new total; one no longer
  // configured goes, or, while steps still consume it, stays with total 0 (nothing new
  // takes it) until the last of them gives it back.
  static void configure(const std::vector<std::pair<std::string, int64_t>>& configured);
  // Gives back what the consumer (a step id) holds of the floating resources and drops
  // the unconfigured ones that nobody holds any more.
  static void releaseFloating(const string& consumer);

  // Gives back what the node's resolutions hold, so that the next one starts afresh.
  static void initializeResourceReqState(Node* node, int) {
    if (node && node->resolved().size() > 0) giveBackHeld(node);
  }
  // Tasks of the node that fit: without a machine what the floating resources allow for
  // the requirements they serve, with one what the machine's resources allow for the
  // others (a resource the machine lacks allows none); 2147483647 when no requirement
  // limits it.
  static int32_t resolveHowManyResources(Node* node, int when, VtMachine* machine, int mpl, int flag);
  static int32_t resolveHowManyResourcesAllMpls(Node* node, int when, VtMachine* machine);
  // Holds one machine's worth of the node: without a machine every requirement must be
  // served by a floating resource; with one, the floating resources serve theirs and the
  // machine the rest. All or nothing: 0 held, -1 no fit (nothing held).
  static int resolveResources(Node* node, int when, VtMachine* machine, int, int) {
    if (!node) return -1;
    return node->resourceReqCount() == 0 && node->nodeResourceReqCount() == 0 ? 0
                                                                       : holdRequirements(node, when, machine);
  }
  static int resolveResourcesAllMpls(Node* node, int when, VtMachine* machine);
  // Gives back what the node's resolutions hold on the machine's resources, or on the
  // floating ones when machine is null.
  static void undoResolveResources(Node* node, VtMachine* machine);
  // Consumes, for the consumer label (a step id), what instances of the node need on the
  // machine: each requirement on the floating resource of its name, else on the machine's
  // (a resource the machine lacks is skipped). What the node's resolutions hold is given
  // back, as it is consumed now. The int is the virtual space: there is one, not used.
  static void useResources(Node* node, int32_t instances, VtMachine* machine, int, const string& consumer);

 private:
  // initializeResourceReqState of a node that holds something.
  static void giveBackHeld(Node* node);
  // resolveResources of a node with requirements.
  static int holdRequirements(Node* node, int when, VtMachine* machine);
};
