/*
 * Turns a snapshot of the cluster into a routed record and back. Most members travel as generic
 * elements through the fields table, fetch and do_insert. The floating resources are a list with
 * its own wire form, so encode and decode handle them directly under their own code. Name lists
 * are bounded as they are inserted, and the resource list is bounded in decode.
 */
#include "model/ClusterStatus.h"

#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"

namespace {
Context* alloc_cluster_status() { return new ClusterStatus(); }
// Has an entry for the floating resources too, although the fields table below has none; their
// code is still written to the stream.
const SpecificationName names[] = {
    {VT_CLUSTER_STATUS_NAME, "ClusterStatusName"},
    {VT_CLUSTER_STATUS_SCHEDULED_RESOURCES, "ClusterStatusScheduledResources"},
    {VT_CLUSTER_STATUS_FLOATING_RESOURCES, "ClusterStatusFloatingResources"},
    {VT_CLUSTER_STATUS_CENTRAL_MANAGERS, "ClusterStatusCentralManagers"},
    {VT_CLUSTER_STATUS_SERVING_CM, "ClusterStatusServingCM"},
    {VT_CLUSTER_STATUS_NEGOTIATOR_INTERVAL, "ClusterStatusNegotiatorInterval"},
    {VT_CLUSTER_STATUS_MACHINES, "ClusterStatusMachines"},
    {VT_CLUSTER_STATUS_SCHEDULER_TYPE, "ClusterStatusSchedulerType"},
    {VT_CLUSTER_STATUS_MACHPRIO, "ClusterStatusMachprio"},
    {VT_CLUSTER_STATUS_SYSPRIO, "ClusterStatusSysprio"},
    {VT_CLUSTER_STATUS_KETRA_ENABLED, "ClusterStatusKetraEnabled"},
    {VT_CLUSTER_STATUS_KETRA_ACTIVE, "ClusterStatusKetraActive"},
};
// Done once during static initialization; the comma expression ends in 1 so that there is a value
// to store.
const int registered =
    (register_type_name(VT_TYPE_CLUSTER_STATUS, "ClusterStatus"),
     register_specification_names(names, sizeof names / sizeof names[0]),
     context_factory().add_context_allocator(VT_TYPE_CLUSTER_STATUS, &alloc_cluster_status), 1);
// Leaves out VT_CLUSTER_STATUS_FLOATING_RESOURCES, because fetch cannot supply it as an element.
// An id added here needs a case in fetch, and one in do_insert to be stored.
const VT_Specification fields[] = {
    VT_CLUSTER_STATUS_NAME,           VT_CLUSTER_STATUS_SCHEDULED_RESOURCES, VT_CLUSTER_STATUS_CENTRAL_MANAGERS,
    VT_CLUSTER_STATUS_SERVING_CM,     VT_CLUSTER_STATUS_NEGOTIATOR_INTERVAL, VT_CLUSTER_STATUS_MACHINES,
    VT_CLUSTER_STATUS_SCHEDULER_TYPE, VT_CLUSTER_STATUS_MACHPRIO,            VT_CLUSTER_STATUS_SYSPRIO,
    VT_CLUSTER_STATUS_KETRA_ENABLED,  VT_CLUSTER_STATUS_KETRA_ACTIVE};

// A list of names within most.
int field_names(const Element* v, SimpleVector<string>& out, int32_t most) {
  const ElementArray* a = dynamic_cast<const ElementArray*>(v);
  // The cast gives null both for a null element and for one of another class, so either is
  // refused. A count equal to most still passes: with MAX_RESOURCES, 4096 names are taken and 4097
  // are not. The old list stays as it was on refusal.
  if (!a || a->element_type() != VT_TYPE_STRING || a->count() > most) return 0;
  out = a->strings();
  return 1;
}
}  // namespace

// A type of 1 gives "BACKFILL"; 3 or a negative number gives the empty text, never null.
const char* ClusterStatus::schedulerTypeText(int32_t type) {
  switch (type) {
    case 0:
      return "HOLD_AND_DEFER";
    case 1:
      return "BACKFILL";
    case 2:
      return "API";
    default:
      return "";
  }
}

ClusterStatus::ClusterStatus() { (void)registered; }

ClusterStatus::~ClusterStatus() = default;

int ClusterStatus::encode(VtStream& s) {
  // The table fields go first; if one fails, the resource list is not started.
  if (!route_fields(*this, s, fields, sizeof fields / sizeof fields[0], "virtual int ClusterStatus::encode(VtStream&)"))
    return 0;
  // The code is written by hand ahead of the list, because decode selects its branch by that id.
  int code = VT_CLUSTER_STATUS_FLOATING_RESOURCES;
  return xdr_int(s.xdr(), &code) && floating_resources.route(s);
}

int ClusterStatus::decode(VT_Specification id, VtStream& s) {
  // Every other id takes the base class's path; only the resource list is read straight from the
  // stream.
  if (id != VT_CLUSTER_STATUS_FLOATING_RESOURCES) return Context::decode(id, s);
  if (!floating_resources.route(s)) return 0;
  // The count is known once the list has been routed. A list over the limit fails the decode,
  // though floating_resources already holds what was read.
  if (floating_resources.count() <= MAX_RESOURCES) return 1;
  dprintfx(D_ALWAYS, "%s: a cluster record with %d floating resources refused (at most %d).\n", dprintf_command(),
           floating_resources.count(), MAX_RESOURCES);
  return 0;
}

// Gives a new element for each call. The floating resources have no case and so answer null, like
// an unknown id.
Element* ClusterStatus::fetch(VT_Specification id) {
  switch (id) {
    case VT_CLUSTER_STATUS_NAME:
      return Element::allocate_string(name);
    case VT_CLUSTER_STATUS_SCHEDULED_RESOURCES:
      return new ElementArray(scheduled_resources);
    case VT_CLUSTER_STATUS_CENTRAL_MANAGERS:
      return new ElementArray(central_managers);
    case VT_CLUSTER_STATUS_SERVING_CM:
      return Element::allocate_string(serving_cm);
    case VT_CLUSTER_STATUS_NEGOTIATOR_INTERVAL:
      return Element::allocate_int(negotiator_interval);
    case VT_CLUSTER_STATUS_MACHINES:
      return new ElementArray(machines);
    case VT_CLUSTER_STATUS_SCHEDULER_TYPE:
      return Element::allocate_string(scheduler_type);
    case VT_CLUSTER_STATUS_MACHPRIO:
      return Element::allocate_string(machprio);
    case VT_CLUSTER_STATUS_SYSPRIO:
      return Element::allocate_string(sysprio);
    case VT_CLUSTER_STATUS_KETRA_ENABLED:
      return Element::allocate_int(ketra_enabled);
    case VT_CLUSTER_STATUS_KETRA_ACTIVE:
      return Element::allocate_int(ketra_active);
    default:
      return nullptr;
  }
}

// The lists have different limits: resource names stop at MAX_RESOURCES, central managers and
// machines at MAX_NAMES. The floating resources are not accepted here, since decode reads them.
int ClusterStatus::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_CLUSTER_STATUS_NAME:
      return field_string(v, name);
    case VT_CLUSTER_STATUS_SCHEDULED_RESOURCES:
      return field_names(v, scheduled_resources, MAX_RESOURCES);
    case VT_CLUSTER_STATUS_CENTRAL_MANAGERS:
      return field_names(v, central_managers, MAX_NAMES);
    case VT_CLUSTER_STATUS_SERVING_CM:
      return field_string(v, serving_cm);
    case VT_CLUSTER_STATUS_NEGOTIATOR_INTERVAL:
      return field_int(v, negotiator_interval);
    case VT_CLUSTER_STATUS_MACHINES:
      return field_names(v, machines, MAX_NAMES);
    case VT_CLUSTER_STATUS_SCHEDULER_TYPE:
      return field_string(v, scheduler_type);
    case VT_CLUSTER_STATUS_MACHPRIO:
      return field_string(v, machprio);
    case VT_CLUSTER_STATUS_SYSPRIO:
      return field_string(v, sysprio);
    case VT_CLUSTER_STATUS_KETRA_ENABLED:
      return field_int(v, ketra_enabled);
    case VT_CLUSTER_STATUS_KETRA_ACTIVE:
      return field_int(v, ketra_active);
    default:
      return unknown_field(*this, id, "virtual int ClusterStatus::do_insert(VT_Specification, Element*)");
  }
}
