#include "model/ClusterStatus.h"

#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"

namespace {
Context* alloc_cluster_status() { return new ClusterStatus(); }
const SpecificationName names[] = {
    {VT_CLUSTER_STATUS_NAME, "ClusterStatusName"},
    {VT_CLUSTER_STATUS_SCHEDULED_RESOURCES, "ClusterStatusScheduledResources"},
    {VT_CLUSTER_STATUS_FLOATING_RESOURCES, "ClusterStatusFloatingResources"},
};
const int registered =
    (register_type_name(VT_TYPE_CLUSTER_STATUS, "ClusterStatus"),
     register_specification_names(names, sizeof names / sizeof names[0]),
     context_factory().add_context_allocator(VT_TYPE_CLUSTER_STATUS, &alloc_cluster_status), 1);
const VT_Specification fields[] = {VT_CLUSTER_STATUS_NAME, VT_CLUSTER_STATUS_SCHEDULED_RESOURCES};
}  // namespace

ClusterStatus::ClusterStatus() { (void)registered; }

ClusterStatus::~ClusterStatus() = default;

int ClusterStatus::encode(VtStream& s) {
  if (!route_fields(*this, s, fields, sizeof fields / sizeof fields[0], "virtual int ClusterStatus::encode(VtStream&)"))
    return 0;
  int code = VT_CLUSTER_STATUS_FLOATING_RESOURCES;
  return xdr_int(s.xdr(), &code) && floating_resources.route(s);
}

int ClusterStatus::decode(VT_Specification id, VtStream& s) {
  if (id != VT_CLUSTER_STATUS_FLOATING_RESOURCES) return Context::decode(id, s);
  if (!floating_resources.route(s)) return 0;
  if (floating_resources.count() <= MAX_RESOURCES) return 1;
  dprintfx(D_ALWAYS, "%s: a cluster record with %d floating resources refused (at most %d).\n", dprintf_command(),
           floating_resources.count(), MAX_RESOURCES);
  return 0;
}

Element* ClusterStatus::fetch(VT_Specification id) {
  switch (id) {
    case VT_CLUSTER_STATUS_NAME:
      return Element::allocate_string(name);
    case VT_CLUSTER_STATUS_SCHEDULED_RESOURCES:
      return new ElementArray(scheduled_resources);
    default:
      return nullptr;
  }
}

int ClusterStatus::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_CLUSTER_STATUS_NAME:
      return field_string(v, name);
    case VT_CLUSTER_STATUS_SCHEDULED_RESOURCES: {
      const ElementArray* a = dynamic_cast<const ElementArray*>(v);
      if (!a || a->element_type() != VT_TYPE_STRING || a->count() > MAX_RESOURCES) return 0;
      scheduled_resources = a->strings();
      return 1;
    }
    default:
      return unknown_field(*this, id, "virtual int ClusterStatus::do_insert(VT_Specification, Element*)");
  }
}
