/*
 * Routes a cluster attribute as one field, its code followed by the machine set; decode gets the
 * code already read and leaves other codes to Context.
 */
#include "client/VtClusterAttribute.h"

#include "core/VtStream.h"
#include "model/FieldRouting.h"

namespace {
const SpecificationName names[] = {{VT_CLUSTERATTR_MACHINES, "ClusterAttributeMachines"}};
// The comma expression runs both registrations during static initialization and yields 1; the
// constructor refers to it.
const int registered = (register_specification_names(names, 1),
                        register_type_name(VT_TYPE_CLUSTER_ATTRIBUTE, "VtClusterAttribute"), 1);
}  // namespace

VtClusterAttribute::VtClusterAttribute() { (void)registered; }

VtClusterAttribute::~VtClusterAttribute() = default;

Context* VtClusterAttribute::createNew() { return new VtClusterAttribute(); }

int VtClusterAttribute::encode(VtStream& s) {
  int code = VT_CLUSTERATTR_MACHINES;
  return xdr_int(s.xdr(), &code) && _machines.route(s);
}

int VtClusterAttribute::decode(VT_Specification id, VtStream& s) {
  if (id == VT_CLUSTERATTR_MACHINES) return _machines.route(s);
  return Context::decode(id, s);
}
