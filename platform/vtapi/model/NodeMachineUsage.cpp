/*
 * Moves one node's usage of one machine over a stream and keeps the CPU usages by reference. The
 * instances travel as an ordinary routed field through fetch and do_insert. The CPU usages have no
 * element form, so encode writes them by hand after the fields and decode reads them back in
 * exactly the same order; a change to one needs the same change in the other. Any other code goes
 * to Context.
 */
#include "model/NodeMachineUsage.h"

#include "core/ContextFactory.h"
#include "model/CpuUsage.h"
#include "core/VtStream.h"
#include "model/FieldRouting.h"
#include "model/VtMachine.h"

namespace {
const SpecificationName names[] = {
    {VT_NMU_INSTANCES, "NodeMachineUsageInstances"},
    {VT_NMU_CPU_USAGES, "NodeMachineUsageCpuUsages"},
};
// The CPU usages stay out of this list: fetch gives null for their code, and encode writes them
// itself.
const VT_Specification fields[] = {VT_NMU_INSTANCES};

Context* alloc_usage() { return new NodeMachineUsage(); }

// The comma expression runs all three registrations during static initialization and ends in 1
// only to give the constant a value.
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
  if (!route_fields(*this, s, fields, sizeof fields / sizeof fields[0],
                    "virtual int NodeMachineUsage::encode(VtStream&)"))
    return 0;
  // With no usages neither the code nor a count is written, so the reader's decode is not called
  // for them and a new object keeps its empty list.
  if (_cpu_usages.size() == 0) return 1;
  int code = VT_NMU_CPU_USAGES;
  int n = _cpu_usages.size();
  if (!xdr_int(s.xdr(), &code) || !s.route(n)) return 0;
  for (int i = 0; i < n; ++i) {
    CpuUsage* u = _cpu_usages[i];
    int32_t m = u->mcmIds().size();
    if (!u->cpuBArray().route(s) || !s.route(m)) return 0;
    for (int k = 0; k < m; ++k) {
      int32_t id = u->mcmIds()[k];
      if (!s.route(id)) return 0;
    }
  }
  return 1;
}

int NodeMachineUsage::decode(VT_Specification id, VtStream& s) {
  if (id != VT_NMU_CPU_USAGES) return Context::decode(id, s);
  int32_t n = 0;
  if (!s.route(n) || n < 0 || n > MAX_CPU_USAGES) return 0;
  // Usages are gathered apart from the held ones, so a read that fails halfway leaves the object
  // as it was.
  SimpleVector<CpuUsage*> read(0, 2);
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    CpuUsage* u = new CpuUsage();
    // The reference is taken before anything can fail, so that releaseCpuUsages gives back one per
    // usage, the half-read last one included.
    u->get_ref("NodeMachineUsage");
    read.insert(u);
    int32_t m = 0;
    // The order of the tests matters: m is checked only after it was read, and a count outside 0
    // to 1024 clears ok before the id loop starts.
    ok = u->cpuBArray().route(s) && s.route(m) && m >= 0 && m <= MAX_MCM_IDS;
    for (int k = 0; k < m && ok; ++k) {
      int32_t mcm = 0;
      ok = s.route(mcm) != 0;
      if (ok) u->addMcmId(mcm);
    }
  }
  if (!ok) {
    releaseCpuUsages(read, "NodeMachineUsage");
    return 0;
  }
  // A read replaces the usages held.
  releaseCpuUsages(_cpu_usages, "NodeMachineUsage");
  // The references move over with the pointers. Going through addCpuUsage here would take a second
  // one that nobody gives back.
  for (int i = 0; i < read.size(); ++i) _cpu_usages.insert(read[i]);
  return 1;
}

Element* NodeMachineUsage::fetch(VT_Specification id) {
  return id == VT_NMU_INSTANCES ? Element::allocate_int(_machine_count) : nullptr;
}

int NodeMachineUsage::do_insert(VT_Specification id, Element* v) {
  // Zero instances are accepted, a negative count fails the insert.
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
