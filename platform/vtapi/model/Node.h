// Node: one node requirement of a step: how many machines (instances) and tasks per machine.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/Context.h"
#include "core/string.h"
#include "model/NodeMachineUsage.h"
#include "model/Task.h"
#include "model/VtResource.h"
#include "util/AttributedList.h"
#include "util/ContextList.h"
#include "core/SimpleVector.h"

class VtMachine;

enum : int32_t { VT_TYPE_NODE = 63 };

// Field codes of Node.
enum : int32_t {
  VT_NODE_INDEX = 42001,
  VT_NODE_MIN_INSTANCES = 42002,
  VT_NODE_MAX_INSTANCES = 42003,
  VT_NODE_INITIATOR_COUNT = 42004,
  VT_NODE_TASKS = 42005,
  VT_NODE_MACHINES = 42006,
  VT_NODE_RESOURCE_REQS = 42007,
  VT_NODE_REQUIREMENTS = 42008,
  VT_NODE_TOTAL_TASKS = 42009,
  VT_NODE_PREFERENCES = 42010,
  VT_NODE_NAME = 42011,
  VT_NODE_NODE_RESOURCE_REQS = 42012,
  VT_NODE_HOSTLIST_INDEX = 42013,
};

class Node : public Context {
 public:
  // Largest instance and task counts a decoded node may carry.
  static constexpr int32_t MAX_INSTANCES = 1 << 20;
  // A decoded host-list index is below this (Step::MAX_HOST_LIST).
  static constexpr int32_t MAX_HOST_LIST_INDEX = 4096;

  Node();
  ~Node() override;

  int sub_type() const override { return VT_TYPE_NODE; }
  const char* type_name() const override { return "Node"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;
  int verify_content() override;
  int route(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  // Member contract of context lists: a node is known by its index in its step.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  int32_t index() const { return _index; }
  void set_index(int32_t i) { _index = i; }
  int32_t minInstances() const { return _min_instances; }
  int32_t maxInstances() const { return _max_instances; }
  void set_instances(int32_t min, int32_t max) {
    _min_instances = min;
    _max_instances = max;
  }
  // Tasks per machine of the node.
  int32_t initiatorCount() const { return _initiator_count; }
  int32_t initiatorCount(int) const { return _initiator_count; }
  void set_initiatorCount(int32_t n) { _initiator_count = n; }

  // The node's tasks.
  ContextList<Task>& tasks() { return _tasks; }
  int taskCount() const { return _tasks.count(); }
  void addTask(Task* t);

  // Machines assigned to the node, each with the node's usage there (instances).
  typedef AttributedList<VtMachine, NodeMachineUsage> machine_list_t;
  machine_list_t& machines() { return _machines; }
  int machineCount() const { return _machines.count(); }
  // Adds a machine with n instances of the node.
  void addMachine(VtMachine* m, int32_t instances);
  // Takes the machine out of the node: 1, or 0 when it is not the node's.
  int removeMachine(VtMachine* m);
  // The node's usage on the machine, or null.
  NodeMachineUsage* usageOn(VtMachine* m) const { return _machines.attribute(m); }

  // Consumable resources each task of the node needs (total = amount per task).
  VtResourceList& resourceReqs() { return _resource_reqs; }
  int resourceReqCount() const { return _resource_reqs.count(); }
  // Consumable resources the node needs on each machine it runs on, whatever its tasks
  // there (a step's node_resources); a name is never in both lists.
  VtResourceList& nodeResourceReqs() { return _node_resource_reqs; }
  int nodeResourceReqCount() const { return _node_resource_reqs.count(); }
  // The node's requirements expression text (empty: any machine).
  const string& requirements() const { return _requirements; }
  void set_requirements(const string& r) {
    _requirements = r;
    _requirements_stamp = new_text_stamp();
  }
  // The node's preferences expression text (empty: none).
  const string& preferences() const { return _preferences; }
  void set_preferences(const string& p) {
    _preferences = p;
    _preferences_stamp = new_text_stamp();
  }
  // Stamps of the two texts: every write of a text gives it a stamp no text of any node
  // has had before (never 0), so an equal stamp means the text has not been written since.
  uint64_t requirementsStamp() const { return _requirements_stamp; }
  uint64_t preferencesStamp() const { return _preferences_stamp; }
  // The node's name (empty unless one is given).
  const string& name() const { return _name; }
  void set_name(const string& n) { _name = n; }
  // The entry of the step's host list the node runs on; -1: the node names no machine.
  int32_t hostListIndex() const { return _hostlist_index; }
  void set_hostListIndex(int32_t i) { _hostlist_index = i; }
  // Tasks of the node over all its machines; 0 when only tasks per machine are given.
  int32_t totalTasks() const { return _total_tasks; }
  void set_totalTasks(int32_t n) { _total_tasks = n; }

  // What resolutions of the node's resource requirements hold (VtClusterResources): each
  // entry an amount held on a resource (one reference), of the cluster's floating
  // resources or of the machine named.
  struct ResolvedAmount {
    VtResource* resource;
    VtMachine* machine;   // null: a floating resource
    uint64_t amount;
  };
  SimpleVector<ResolvedAmount>& resolved() { return _resolved; }

 private:
  static uint64_t new_text_stamp() {
    return _text_stamps.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static std::atomic<uint64_t> _text_stamps;

  uint64_t _requirements_stamp = new_text_stamp();
  uint64_t _preferences_stamp = new_text_stamp();
  int32_t _index = 0;
  int32_t _min_instances = 1;
  int32_t _max_instances = 1;
  int32_t _initiator_count = 1;
  // What the negotiation reads of every step-machine pair sits together at the front.
  SimpleVector<ResolvedAmount> _resolved{0, 2};
  string _requirements;
  VtResourceList _resource_reqs;
  VtResourceList _node_resource_reqs;
  string _preferences;
  int32_t _total_tasks = 0;
  int32_t _hostlist_index = -1;
  ContextList<Task> _tasks{0, 0, true};
  machine_list_t _machines;
  string _name;
};
