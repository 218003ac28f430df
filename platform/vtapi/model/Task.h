// Task: one task of a node requirement (its index and how many instances of it run).
#pragma once

#include <cstdint>

#include "core/Context.h"

enum : int32_t { VT_TYPE_TASK = 66 };

enum : int32_t {
  VT_TASK_INDEX = 43001,
  VT_TASK_INSTANCES = 43002,
  VT_TASK_TYPE = 43003,
  VT_TASK_DSTG_NODE = 43004,
};

class Task : public Context {
 public:
  Task();
  ~Task() override;

  int sub_type() const override { return VT_TYPE_TASK; }
  const char* type_name() const override { return "Task"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;
  int verify_content() override;
  int route(VtStream& s) override;

  // Member contract of context lists: a task is known by its index in its node.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  int32_t index() const { return _index; }
  void set_index(int32_t i) { _index = i; }
  int32_t instances() const { return _instances; }
  void set_instances(int32_t n) { _instances = n; }
  // Kind of task: MASTER (1) is the parallel master task; 0 any other.
  static constexpr int32_t MASTER = 1;
  int32_t taskType() const { return _type; }
  void set_taskType(int32_t t) { _type = t; }
  // Where a data-staging step runs, on its master task (the job command file's dstg_node):
  // DSTG_NODE_ANY placed as any step, DSTG_NODE_MASTER on the application step's master
  // machine only, DSTG_NODE_ALL on every machine of the application step.
  enum : int32_t { DSTG_NODE_ANY = 0, DSTG_NODE_MASTER = 1, DSTG_NODE_ALL = 2 };
  int32_t dstgNode() const { return _dstg_node; }
  void set_dstgNode(int32_t n) { _dstg_node = n; }

 private:
  int32_t _index = 0;
  int32_t _instances = 1;
  int32_t _type = 0;
  int32_t _dstg_node = DSTG_NODE_ANY;
};
