// Node: one node requirement of a step: how many machines (instances) and tasks per machine.
#pragma once

#include <cstdint>

#include "core/Context.h"

enum : int32_t { VT_TYPE_NODE = 63 };

// Field codes of Node.
enum : int32_t {
  VT_NODE_INDEX = 42001,
  VT_NODE_MIN_INSTANCES = 42002,
  VT_NODE_MAX_INSTANCES = 42003,
  VT_NODE_INITIATOR_COUNT = 42004,
};

class Node : public Context {
 public:
  // Largest instance and task counts a decoded node may carry.
  static constexpr int32_t MAX_INSTANCES = 1 << 20;

  Node();
  ~Node() override;

  int sub_type() const override { return VT_TYPE_NODE; }
  const char* type_name() const override { return "Node"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;
  int verify_content() override;
  int route(VtStream& s) override;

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
  void set_initiatorCount(int32_t n) { _initiator_count = n; }

 private:
  int32_t _index = 0;
  int32_t _min_instances = 1;
  int32_t _max_instances = 1;
  int32_t _initiator_count = 1;
};
