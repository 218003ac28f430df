// ClusterStatus: what the cluster query (18 "QueryClusters") answers of this cluster: its
// name, the consumable resources the scheduler counts (SCHEDULE_BY_RESOURCES, in order)
// and its floating resources with what running steps hold of them. The central manager
// makes one from its configuration and floating resources; the commands read it.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "model/VtResource.h"

enum : int32_t { VT_TYPE_CLUSTER_STATUS = 75 };

enum : int32_t {
  VT_CLUSTER_STATUS_NAME = 55001,
  VT_CLUSTER_STATUS_SCHEDULED_RESOURCES = 55002,
  VT_CLUSTER_STATUS_FLOATING_RESOURCES = 55003,
};

class ClusterStatus : public Context {
 public:
  // Most scheduled-resource names and floating resources a record read may carry.
  static constexpr int32_t MAX_RESOURCES = 4096;

  ClusterStatus();
  ~ClusterStatus() override;

  int sub_type() const override { return VT_TYPE_CLUSTER_STATUS; }
  const char* type_name() const override { return "ClusterStatus"; }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  using Context::fetch;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  string name;
  SimpleVector<string> scheduled_resources{0, 5};
  VtResourceList floating_resources;
};
