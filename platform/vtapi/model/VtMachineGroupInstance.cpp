/*
 * Implements an instance's routed record and its set of member machines. encode hands the field
 * list to route_fields, while fetch and do_insert translate between field codes and the two routed
 * members. The member set has a lock of its own, which the member methods take themselves, so
 * callers need not hold it.
 */
#include "model/VtMachineGroupInstance.h"

#include "core/ContextFactory.h"
#include "model/FieldRouting.h"

namespace {

const SpecificationName names[] = {
    {VT_MGI_MACHINE_GROUP, "MachineGroupInstanceMachineGroup"},
    {VT_MGI_SWAP_SPACE, "MachineGroupInstanceSwapSpace"},
};
const VT_Specification fields[] = {VT_MGI_MACHINE_GROUP, VT_MGI_SWAP_SPACE};

Context* alloc_instance() { return new VtMachineGroupInstance(); }

// The comma expression runs the registrations during static initialization and yields 1; the
// constructor mentions the constant so that it counts as used.
const int registered = (register_specification_names(names, 2),
                        register_type_name(VT_TYPE_MACHINE_GROUP_INSTANCE, "VtMachineGroupInstance"),
                        context_factory().add_context_allocator(VT_TYPE_MACHINE_GROUP_INSTANCE, &alloc_instance),
                        1);

const char* const kMembers = "memberMachinesLock";

}  // namespace

VtMachineGroupInstance::VtMachineGroupInstance() { (void)registered; }

VtMachineGroupInstance::~VtMachineGroupInstance() = default;

int VtMachineGroupInstance::encode(VtStream& s) {
  return route_fields(*this, s, fields, 2, "virtual int VtMachineGroupInstance::encode(VtStream&)");
}

Element* VtMachineGroupInstance::fetch(VT_Specification id) {
  switch (id) {
    case VT_MGI_MACHINE_GROUP: return Element::allocate_string(_machine_group);
    case VT_MGI_SWAP_SPACE: return Element::allocate_int64(_swap_space);
    default: return nullptr;
  }
}

int VtMachineGroupInstance::do_insert(VT_Specification id, Element* v) {
  switch (id) {
    case VT_MGI_MACHINE_GROUP: return field_string(v, _machine_group);
    case VT_MGI_SWAP_SPACE: {
      int64_t kb = 0;
      if (!field_int64(v, kb)) return 0;
      // -1 passes because it means that no swap space is carried; -2 is logged and refused, and
      // the old value stays.
      if (kb < -1) {
        dprintfx(D_ALWAYS, "%s: swap space %lld of a machine group instance refused.\n", dprintf_command(),
                 static_cast<long long>(kb));
        return 0;
      }
      _swap_space = kb;
      return 1;
    }
    default:
      return unknown_field(*this, id, "virtual int VtMachineGroupInstance::do_insert(VT_Specification, Element*)");
  }
}

// The result comes from new with no reference taken here, so the caller has to take charge of it.
VtMachineGroupInstance* VtMachineGroupInstance::copy() const {
  VtMachineGroupInstance* c = new VtMachineGroupInstance();
  c->_machine_group = _machine_group;
  c->_swap_space = _swap_space;
  return c;
}

// Exact equality on both fields: "racks" with 4096 is not similar to "racks" with -1. Name and
// members do not count.
bool VtMachineGroupInstance::similar_machine_group_instance(const VtMachineGroupInstance& o) const {
  return _machine_group == o._machine_group && _swap_space == o._swap_space;
}

// The set holds a name once, so a machine that reports again does not raise size().
void VtMachineGroupInstance::add_machine(const string& machine) {
  VT_WRITE_GUARD(g, _members_lock, kMembers);
  _members.insert(machine.c_str());
}

// Erasing a name that is not a member changes nothing.
void VtMachineGroupInstance::remove_machine(const string& machine) {
  VT_WRITE_GUARD(g, _members_lock, kMembers);
  _members.erase(machine.c_str());
}

bool VtMachineGroupInstance::has_machine(const string& machine) const {
  VT_READ_GUARD(g, _members_lock, kMembers);
  return _members.count(machine.c_str()) != 0;
}

// Returns a copy made under the lock; later arrivals and departures do not show in it.
std::vector<std::string> VtMachineGroupInstance::members() const {
  VT_READ_GUARD(g, _members_lock, kMembers);
  return std::vector<std::string>(_members.begin(), _members.end());
}
