// ClusterStatus: what the cluster query (18 "QueryClusters") answers of this cluster: its
// name, the consumable resources the scheduler counts (SCHEDULE_BY_RESOURCES, in order),
// its floating resources with what running steps hold of them, the central manager
// candidates (primary first) and the one that answered, the negotiator interval
// (MAX_CM_CYCLE_DELAY, seconds), the machines of the configuration in file order, the
// scheduler type as text, the MACHPRIO and SYSPRIO expressions as written (empty when not
// set) and the Ketra settings. The central manager makes one from its configuration and
// floating resources; the commands read it.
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
  VT_CLUSTER_STATUS_CENTRAL_MANAGERS = 55004,
  VT_CLUSTER_STATUS_SERVING_CM = 55005,
  VT_CLUSTER_STATUS_NEGOTIATOR_INTERVAL = 55006,
  VT_CLUSTER_STATUS_MACHINES = 55007,
  VT_CLUSTER_STATUS_SCHEDULER_TYPE = 55008,
  VT_CLUSTER_STATUS_MACHPRIO = 55009,
  VT_CLUSTER_STATUS_SYSPRIO = 55010,
  VT_CLUSTER_STATUS_KETRA_ENABLED = 55011,
  VT_CLUSTER_STATUS_KETRA_ACTIVE = 55012,
};

class ClusterStatus : public Context {
 public:
  // Most scheduled-resource names and floating resources a record read may carry.
  static constexpr int32_t MAX_RESOURCES = 4096;
  // Most central managers and machines a record read may carry.
  static constexpr int32_t MAX_NAMES = 65536;

  // The text of a SCHEDULER_TYPE choice: "HOLD_AND_DEFER", "BACKFILL", "API"; "" else.
  static const char* schedulerTypeText(int32_t type);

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
  SimpleVector<string> central_managers{0, 5};
  string serving_cm;
  int32_t negotiator_interval = 0;
  SimpleVector<string> machines{0, 5};
  string scheduler_type;
  string machprio;
  string sysprio;
  int32_t ketra_enabled = 0;
  int32_t ketra_active = 0;
};
