// VtClusterAttribute: an attribute of a cluster that an answer to a command carries: the
// cluster's machines, each with its status, as a machine set that names the machines of
// the process's machine directory.
#pragma once

#include <cstdint>

#include "client/RoutedMachineList.h"
#include "core/Context.h"

enum : int32_t { VT_TYPE_CLUSTER_ATTRIBUTE = 76 };

// Field codes of VtClusterAttribute.
enum : int32_t { VT_CLUSTERATTR_MACHINES = 51001 };

class VtClusterAttribute : public Context {
 public:
  VtClusterAttribute();
  ~VtClusterAttribute() override;

  // The creator a command registers with the context factory for type 76, so that
  // answers carrying cluster attributes can be read.
  static Context* createNew();

  int sub_type() const override { return VT_TYPE_CLUSTER_ATTRIBUTE; }
  const char* type_name() const override { return "VtClusterAttribute"; }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  AttributedMachineSet& machines() { return _machines; }

 private:
  AttributedMachineSet _machines{1};
};
