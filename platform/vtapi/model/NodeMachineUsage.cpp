#include "model/NodeMachineUsage.h"

#include "core/ContextFactory.h"
#include "model/CpuUsage.h"
#include "model/FieldRouting.h"
#include "model/VtMachine.h"

namespace {
const SpecificationName names[] = {
    {VT_NMU_INSTANCES, "NodeMachineUsageInstances"},
};
const VT_Specification fields[] = {VT_NMU_INSTANCES};

Context* alloc_usage() { return new NodeMachineUsage(); }

const int registered =
    (register_specification_names(names, sizeof names / sizeof names[0]),
     register_type_name(VT_TYPE_NODE_MACHINE_USAGE, "NodeMachineUsage"),
     context_factory().add_context_allocator(VT_TYPE_NODE_MACHINE_USAGE, &alloc_usage), 1);
}  // namespace

NodeMachineUsage::NodeMachineUsage() { (void)registered; }

NodeMachineUsage::~NodeMachineUsage() { releaseCpuUsages(_cpu_usages, "NodeMachineUsage"); }

void NodeMachineUsage::addCpuUsage(CpuUsage* u) {
  if (!u) return;
  u->get_ref("NodeMachineUsage");
  _cpu_usages.insert(u);
}

int NodeMachineUsage::encode(VtStream& s) {
  return route_fields(*this, s, fields, sizeof fields / sizeof fields[0],
                      "virtual int NodeMachineUsage::encode(VtStream&)");
}

Element* NodeMachineUsage::fetch(VT_Specification id) {
  return id == VT_NMU_INSTANCES ? Element::allocate_int(_machine_count) : nullptr;
}

int NodeMachineUsage::do_insert(VT_Specification id, Element* v) {
  if (id == VT_NMU_INSTANCES) return field_int(v, _machine_count) && _machine_count >= 0;
  return unknown_field(*this, id, "virtual int NodeMachineUsage::do_insert(VT_Specification, Element*)");
}

string& NodeMachineUsage::format(string& out, const VtMachine* machine, const string& indent) const {
  out += indent;
  out += "Machine = ";
  out += machine ? machine->name() : string("");
  out += ", instances = ";
  out += string(static_cast<int>(_machine_count));
  out += "\n";
  return out;
}
