/*
 * Carries a machine record between processes as XDR fields, each led by its code, and hands
 * transactions to queues for that machine's daemons. encode writes the simple fields from one
 * table and then the larger parts; decode and do_insert take them in. routeQueryAnswer adds facts
 * for a query, which decodeQueryField accepts only on such an answer. Configured ports and
 * addresses meet in portOf and destinationHost, from which queueFor and refreshDestinations set up
 * connections under _queues_lock. The record owns its adapters and CPU managers, but holds its run
 * policy by reference.
 */
#include "model/VtMachine.h"

#include <atomic>

#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"
#include "model/MachineList.h"
#include "model/MachineVariables.h"
#include "model/AdapterReq.h"
#include "model/Step.h"
#include "model/VtAdapter.h"
#include "model/VtSwitchAdapter.h"
#include "core/VtStream.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"

namespace {

// Ports shared by all machines without one of their own; 0 means not known. The master has one
// from the start, while the schedd and startd queues cannot be had until a port is set. Atomic, so
// they are read and set without a lock.
std::atomic<int> daemon_ports[VtMachine::NUM_DAEMONS] = {{9616}, {0}, {0}};

// Indexed by Daemon, so the order must stay that of the enumeration.
const char* const queue_labels[VtMachine::NUM_DAEMONS] = {"master queue", "schedd queue",
                                                          "startd queue"};

// Inbound drivers count a peer's transactions on its machine record through this hook.
TransActionCounter* machine_counter(Machine* m) {
  // A plain Machine has no counter, so the cast fails and the hook answers null.
  VtMachine* vm = dynamic_cast<VtMachine*>(m);
  return vm ? &vm->transactionCounter() : nullptr;
}
// The comma expression stores the hook while the program's static objects are set up; the constant
// itself is not read.
[[maybe_unused]] const bool counter_hook =
    (TransActionCounter::_machineCounterFcn = &machine_counter, true);

}  // namespace

namespace {
// Names for look-up and messages. This table is wider than fields below: it also names parts with
// a routing of their own, such as the run policy, and the facts of a query answer.
const SpecificationName names[] = {
    {VT_MACHINE_ARCHITECTURE, "MachineArchitecture"},
    {VT_MACHINE_CUSTOM_METRIC, "MachineCustomMetric"},
    {VT_MACHINE_DISK, "MachineDisk"},
    {VT_MACHINE_KEYBOARD_IDLE, "MachineKeyboardIdle"},
    {VT_MACHINE_LOAD_AVERAGE, "MachineLoadAverage"},
    {VT_MACHINE_TMP, "MachineTmp"},
    {VT_MACHINE_MASTER_NODE_EXCLUSIVE, "MachineMasterNodeExclusive"},
    {VT_MACHINE_OPSYS, "MachineOpsys"},
    {VT_MACHINE_STARTD_CONFIGTIME, "MachineStartdConfigTime"},
    {VT_MACHINE_STARTD_RUNNING, "MachineStartdRunning"},
    {VT_MACHINE_STARTD_ENTEREDSTATE, "MachineStartdEnteredState"},
    {VT_MACHINE_STARTD_STATE, "MachineStartdState"},
    {VT_MACHINE_PAGES_PAGED_IN, "MachinePagesPagedIn"},
    {VT_MACHINE_PAGES_PAGED_OUT, "MachinePagesPagedOut"},
    {VT_MACHINE_PAGES_FREED, "MachinePagesFreed"},
    {VT_MACHINE_PAGES_SCANNED, "MachinePagesScanned"},
    {VT_MACHINE_FREE_REAL_MEMORY, "MachineFreeRealMemory"},
    {VT_MACHINE_HIERARCHICAL_LEVEL_DELAY, "MachineHierarchicalLevelDelay"},
    {VT_MACHINE_LARGE_PAGE_FREE, "MachineLargePageFree"},
    {VT_MACHINE_STARTD_MICROSEC_TIME, "MachineStartdMicrosecTime"},
    {VT_MACHINE_SCHEDD_STATE, "MachineScheddState"},
    {VT_MACHINE_RESERVATIONS, "MachineReservations"},
    {VT_MACHINE_RUNPOLICY, "MachineRunpolicy"},
    {VT_MACHINE_RESOURCES, "MachineResources"},
    {VT_MACHINE_FEATURES, "MachineFeatures"},
    {VT_MACHINE_CPUS, "MachineCpus"},
    {VT_MACHINE_SWAP_SPACE, "MachineSwapSpace"},
    {VT_MACHINE_REAL_MEMORY, "MachineRealMemory"},
    {VT_MACHINE_STARTD_RUNS_HERE, "MachineStartdRunsHere"},
    {VT_MACHINE_RUNNING_STEPS, "MachineRunningSteps"},
    {VT_MACHINE_STEP_LIMIT, "MachineStepLimit"},
    {VT_MACHINE_LARGE_PAGE_SIZE, "MachineLargePageSize"},
    {VT_MACHINE_WINDOWS_IN_USE, "MachineWindowsInUse"},
    {VT_MACHINE_SCHEDD_TOTAL_STEPS, "MachineScheddTotalSteps"},
    {VT_MACHINE_SCHEDD_ACTIVE_STEPS, "MachineScheddActiveSteps"},
    {VT_MACHINE_PROVISION_NODE, "MachineProvisionNode"},
    {VT_MACHINE_RUNCLASS_STEPS, "MachineRunclassSteps"},
};
// The fields that route_fields sends one by one. A code added here needs a case in fetch, to be
// written, and one in do_insert, to be read back.
const VT_Specification fields[] = {
    VT_MACHINE_ARCHITECTURE,      VT_MACHINE_CUSTOM_METRIC,     VT_MACHINE_DISK,
    VT_MACHINE_KEYBOARD_IDLE,     VT_MACHINE_LOAD_AVERAGE,      VT_MACHINE_TMP,
    VT_MACHINE_MASTER_NODE_EXCLUSIVE, VT_MACHINE_OPSYS,         VT_MACHINE_STARTD_CONFIGTIME,
    VT_MACHINE_STARTD_RUNNING,    VT_MACHINE_STARTD_ENTEREDSTATE, VT_MACHINE_STARTD_STATE,
    VT_MACHINE_PAGES_PAGED_IN,    VT_MACHINE_PAGES_PAGED_OUT,   VT_MACHINE_PAGES_FREED,
    VT_MACHINE_PAGES_SCANNED,     VT_MACHINE_FREE_REAL_MEMORY,  VT_MACHINE_HIERARCHICAL_LEVEL_DELAY,
    VT_MACHINE_LARGE_PAGE_FREE,   VT_MACHINE_STARTD_MICROSEC_TIME, VT_MACHINE_SCHEDD_STATE,
    VT_MACHINE_FEATURES,          VT_MACHINE_CPUS,              VT_MACHINE_SWAP_SPACE,
    VT_MACHINE_REAL_MEMORY};
// Registers the names during static initialization; the comma expression yields the 1 that is
// stored.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]), 1);

}  // namespace

// Tells whether a name can be asked of a machine: as a machine variable, or as a field that fetch
// knows. MachineTmp is in fields and passes; MachineReservations has a code but is not in fields,
// so only machine_variable could accept it.
bool machine_answers(const char* name) {
  if (machine_variable(name) >= 0) return true;
  // The routed fields are the ones fetch answers.
  VT_Specification code = specification_code(name);
  // A code of 0 stands for an unknown name and must match nothing.
  for (VT_Specification f : fields)
    if (code && f == code) return true;
  return false;
}

namespace {

// Takes a float or an integer value. out is written only on success, so a refused value leaves the
// caller's number alone.
bool field_double(const Element* v, double& out) {
  double x = 0;
  if (!v || (v->type() != VT_TYPE_FLOAT && v->type() != VT_TYPE_INT) || !v->to_float(x)) return false;
  out = x;
  return true;
}
}  // namespace

VtMachine::VtMachine() { (void)registered; }

// Writes each part as its code followed by its body and stops at the first failure. It writes no
// end mark of its own; routeQueryAnswer puts one after the facts it adds.
int VtMachine::encode(VtStream& s) {
  if (!route_fields(*this, s, fields, sizeof fields / sizeof fields[0], "virtual int VtMachine::encode(VtStream&)"))
    return 0;
  int code = VT_MACHINE_RUNPOLICY;
  // A machine without a run policy sends neither code nor body, as a code alone would make the
  // reader expect one.
  if (_runpolicy && (!xdr_int(s.xdr(), &code) || !_runpolicy->route(s))) return 0;
  code = VT_MACHINE_RESOURCES;
  if (!xdr_int(s.xdr(), &code) || !_resources.route(s)) return 0;
  // The count goes before the adapters, because readAdapters checks it before it makes any object.
  if (_adapters.size() > 0) {
    code = VT_MACHINE_ADAPTERS;
    int n = _adapters.size();
    if (!xdr_int(s.xdr(), &code) || !s.route(n)) return 0;
    for (int i = 0; i < n; ++i)
      if (!_adapters[i]->route(s)) return 0;
  }
  // The CPU manager has to precede the other two, since reading it drops the MCM and core managers
  // the receiver holds. Without it the rest of the description, SMT state and rset support type
  // included, is not sent.
  if (!_cpu_desc) return 1;
  code = VT_MACHINE_CPU_MANAGER;
  if (!xdr_int(s.xdr(), &code) || !_cpu_desc->route(s)) return 0;
  code = VT_MACHINE_MCM_MANAGER;
  if (_mcm_desc && (!xdr_int(s.xdr(), &code) || !_mcm_desc->route(s))) return 0;
  code = VT_MACHINE_PCORE_MANAGER;
  if (_pcore_desc && (!xdr_int(s.xdr(), &code) || !_pcore_desc->route(s))) return 0;
  code = VT_MACHINE_SMT_STATE;
  if (!xdr_int(s.xdr(), &code) || !xdr_int(s.xdr(), &_smt_state)) return 0;
  code = VT_MACHINE_RSET_SUPPORT_TYPE;
  return xdr_int(s.xdr(), &code) && xdr_int(s.xdr(), &_rset_support_type);
}

// Chooses what a reader does with a machine it does not know, by the low 24 bits of the route
// flag: filed on a remote start, made by name alone in a query answer, refused otherwise.
UnknownMachines unknown_machines_of(const VtStream& s) {
  if ((s.route_flag() & 0xFFFFFF) == VT_ROUTE_REMOTE_START_CODE) return UNKNOWN_FILED;
  return reads_query_answer(s) ? UNKNOWN_NAME_ONLY : UNKNOWN_REFUSED;
}

// Returns a new record with one reference, which the caller must release, or null when the name is
// not valid.
VtMachine* name_only_machine(const char* name) {
  if (!Machine::validName(name)) return nullptr;
  VtMachine* m = new VtMachine();
  m->set_name(name);
  m->get_ref("name_only_machine");
  return m;
}

// Both sides are cut to the low 24 bits, so whatever the top byte holds does not affect the
// comparison.
bool VtMachine::isQueryAnswer(const VtStream& s) {
  return (s.route_flag() & 0xFFFFFF) == (VT_ROUTE_MACHINE_QUERY & 0xFFFFFF);
}

// The short answer's part of fields: 12 of the 25 codes. Features, paging counts and startd times
// are among those left out.
const VT_Specification VtMachine::SHORT_FIELDS[] = {
    VT_MACHINE_ARCHITECTURE,  VT_MACHINE_CUSTOM_METRIC, VT_MACHINE_DISK,         VT_MACHINE_KEYBOARD_IDLE,
    VT_MACHINE_LOAD_AVERAGE,  VT_MACHINE_OPSYS,         VT_MACHINE_STARTD_RUNNING, VT_MACHINE_STARTD_STATE,
    VT_MACHINE_SCHEDD_STATE,  VT_MACHINE_CPUS,          VT_MACHINE_SWAP_SPACE,   VT_MACHINE_REAL_MEMORY};
const int VtMachine::SHORT_FIELD_COUNT = sizeof SHORT_FIELDS / sizeof SHORT_FIELDS[0];

// Writes one machine of a query answer: the type, the fields in short or full form, the facts,
// then the end mark. The facts belong to the caller and are not stored in this record.
int VtMachine::routeQueryAnswer(VtStream& s, const QueryFacts& facts, bool short_form) {
  static const char* const who = "int VtMachine::routeQueryAnswer(VtStream&, const QueryFacts&, bool)";
  XDR* x = s.xdr();
  int type = sub_type();
  if (!xdr_int(x, &type)) return 0;
  int code = 0;
  if (short_form) {
    // The short form leaves out the run policy, the adapters and most of the CPU description,
    // keeping only the MCM manager and the rset support type.
    if (!route_fields(*this, s, SHORT_FIELDS, SHORT_FIELD_COUNT, who)) return 0;
    code = VT_MACHINE_RESOURCES;
    if (!xdr_int(x, &code) || !_resources.route(s)) return 0;
    code = VT_MACHINE_MCM_MANAGER;
    if (_mcm_desc && (!xdr_int(x, &code) || !_mcm_desc->route(s))) return 0;
    code = VT_MACHINE_RSET_SUPPORT_TYPE;
    if (!xdr_int(x, &code) || !xdr_int(x, &_rset_support_type)) return 0;
  } else if (!encode(s)) {
    return 0;
  }
  code = VT_MACHINE_STARTD_RUNS_HERE;
  // xdr_int works through a pointer to a variable it may change, so the constant facts are copied
  // first.
  int32_t runs = facts.startd_runs_here, steps = facts.running_steps, limit = facts.step_limit;
  int32_t total = facts.schedd_total_steps, active = facts.schedd_active_steps;
  if (!xdr_int(x, &code) || !xdr_int(x, &runs)) return 0;
  code = VT_MACHINE_RUNNING_STEPS;
  if (!xdr_int(x, &code) || !xdr_int(x, &steps)) return 0;
  code = VT_MACHINE_STEP_LIMIT;
  if (!xdr_int(x, &code) || !xdr_int(x, &limit)) return 0;
  code = VT_MACHINE_SCHEDD_TOTAL_STEPS;
  if (!xdr_int(x, &code) || !xdr_int(x, &total)) return 0;
  code = VT_MACHINE_SCHEDD_ACTIVE_STEPS;
  if (!xdr_int(x, &code) || !xdr_int(x, &active)) return 0;
  code = VT_MACHINE_LARGE_PAGE_SIZE;
  if (!xdr_int(x, &code) || !s.route(_large_page_size)) return 0;
  int n = 0;
  if (!short_form) {
    code = VT_MACHINE_WINDOWS_IN_USE;
    n = _adapters.size();
    if (!xdr_int(x, &code) || !xdr_int(x, &n)) return 0;
    // One number per adapter, in the order encode wrote them, so that counts and adapters match by
    // position. An adapter that is not a switch adapter sends 0 to keep its place.
    for (int i = 0; i < n; ++i) {
      const VtSwitchAdapter* sw = dynamic_cast<const VtSwitchAdapter*>(_adapters[i]);
      int32_t used = sw ? sw->windowIds().usedWindows() : 0;
      if (!xdr_int(x, &used)) return 0;
    }
    code = VT_MACHINE_RUNCLASS_STEPS;
    n = static_cast<int>(facts.class_steps.size());
    if (!xdr_int(x, &code) || !xdr_int(x, &n)) return 0;
    // The reader looks up each class in the run policy it has already read, so encode must have
    // run before this point, and class_steps may name only classes which that policy holds.
    for (const ClassSteps& c : facts.class_steps) {
      string name = c.name;
      int k = c.steps.size();
      if (!s.route(name) || !xdr_int(x, &k)) return 0;
      for (int i = 0; i < k; ++i) {
        string id = c.steps[i];
        if (!s.route(id)) return 0;
      }
    }
    code = VT_MACHINE_PROVISION_NODE;
    int32_t provision = _provision_node;
    if (!xdr_int(x, &code) || !xdr_int(x, &provision)) return 0;
  }
  code = VT_MACHINE_RESERVATIONS;
  n = facts.reservations.size();
  if (!xdr_int(x, &code) || !xdr_int(x, &n)) return 0;
  for (int i = 0; i < n; ++i) {
    string id = facts.reservations[i];
    if (!s.route(id)) return 0;
  }
  // Closes the field list; a reader knows by this code that no further field follows.
  int end = VT_SPEC_END_OF_FIELDS;
  return xdr_int(x, &end);
}

namespace {
// A count an answer carries, read and checked before anything is made.
int read_count(VtStream& s, int& n, int most, const char* what) {
  if (!xdr_int(s.xdr(), &n)) return 0;
  if (n >= 0 && n <= most) return 1;
  dprintfx(D_ALWAYS, "%s: a machine with %d %s refused (at most %d).\n", dprintf_command(), n, what, most);
  return 0;
}
}  // namespace

// Reads one fact of a query answer into this record. On any other stream these codes are treated
// as unknown fields. Counts of steps and page sizes below zero fail the read, while the step limit
// may be any integer.
int VtMachine::decodeQueryField(VT_Specification id, VtStream& s) {
  if (!isQueryAnswer(s))
    return unknown_field(*this, id, "int VtMachine::decodeQueryField(VT_Specification, VtStream&)");
  XDR* x = s.xdr();
  switch (id) {
    case VT_MACHINE_STARTD_RUNS_HERE:
      return xdr_int(x, &_query_facts.startd_runs_here);
    case VT_MACHINE_RUNNING_STEPS:
      return xdr_int(x, &_query_facts.running_steps) && _query_facts.running_steps >= 0;
    case VT_MACHINE_STEP_LIMIT:
      return xdr_int(x, &_query_facts.step_limit);
    case VT_MACHINE_SCHEDD_TOTAL_STEPS:
      return xdr_int(x, &_query_facts.schedd_total_steps) && _query_facts.schedd_total_steps >= 0;
    case VT_MACHINE_SCHEDD_ACTIVE_STEPS:
      return xdr_int(x, &_query_facts.schedd_active_steps) && _query_facts.schedd_active_steps >= 0;
    case VT_MACHINE_LARGE_PAGE_SIZE:
      return s.route(_large_page_size) && _large_page_size >= 0;
    case VT_MACHINE_PROVISION_NODE:
      return xdr_int(x, &_provision_node);
    case VT_MACHINE_WINDOWS_IN_USE: {
      int n = 0;
      if (!read_count(s, n, MAX_ADAPTERS, "adapter window counts")) return 0;
      // Cleared only once the count is accepted, so a refused count leaves the earlier numbers in
      // place.
      _windows_in_use.clear();
      for (int i = 0; i < n; ++i) {
        int32_t used = 0;
        if (!xdr_int(x, &used) || used < 0) return 0;
        _windows_in_use.insert(used);
      }
      return 1;
    }
    case VT_MACHINE_RUNCLASS_STEPS: {
      int n = 0, total = 0;
      if (!read_count(s, n, MAX_RUNCLASSES, "run classes with steps")) return 0;
      for (int i = 0; i < n; ++i) {
        string name;
        int k = 0;
        // MAX_CLASS_STEPS bounds the steps of all classes together. If the limit were 100 and the
        // first class brought 60, the second could bring at most 40.
        if (!s.route(name) || !read_count(s, k, MAX_CLASS_STEPS - total, "more step ids of run classes")) return 0;
        total += k;
        // Needs the run policy from earlier in the same answer or from before it; with no policy
        // at all, any class is refused.
        VtRunclass* rc = _runpolicy ? _runpolicy->runclass(name) : nullptr;
        if (!rc) {
          dprintfx(D_ALWAYS, "%s: machine %s: steps of the run class \"%s\", which its run policy does not hold, refused.\n",
                   dprintf_command(), this->name().c_str(), log_escaped(name.c_str()).c_str());
          return 0;
        }
        // A later answer replaces the steps of a class instead of adding to them.
        rc->_steps.clear();
        for (int j = 0; j < k; ++j) {
          string id_text;
          if (!s.route(id_text)) return 0;
          rc->_steps.insert(id_text);
        }
      }
      return 1;
    }
    case VT_MACHINE_RESERVATIONS: {
      int n = 0;
      if (!read_count(s, n, MAX_RESERVATIONS, "reservation ids")) return 0;
      _query_facts.reservations.clear();
      for (int i = 0; i < n; ++i) {
        string id_text;
        if (!s.route(id_text)) return 0;
        _query_facts.reservations.insert(id_text);
      }
      return 1;
    }
    default:
      return unknown_field(*this, id, "int VtMachine::decodeQueryField(VT_Specification, VtStream&)");
  }
}

namespace {
// Reads one manager of a description into a new object of the registered class; the
// object replaces the one held (a failed read leaves what was held).
template <class M>
int read_manager(VtStream& s, M*& held) {
  // The new object belongs to this function until it is stored in held, hence the delete on a
  // failed read.
  M* m = M::allocate();
  if (!m->route(s)) {
    delete m;
    return 0;
  }
  delete held;
  held = m;
  return 1;
}
}  // namespace

namespace {
// Deletes the adapters and empties the list, so that no pointer to a deleted one stays behind and
// a second call does nothing.
void deleteAdapters(SimpleVector<VtAdapter*>& list) {
  for (int i = 0; i < list.size(); ++i) delete list[i];
  list.clear();
}

// Appends the adapters it reads to out. After a failure out may hold those read so far, and they
// are the caller's to delete.
int readAdapters(VtStream& s, SimpleVector<VtAdapter*>& out) {
  int n = 0;
  if (!s.route(n)) return 0;
  if (n < 0 || n > VtMachine::MAX_ADAPTERS) {
    dprintfx(D_ALWAYS, "%s: a machine with %d adapters refused (at most %d).\n", dprintf_command(), n,
             VtMachine::MAX_ADAPTERS);
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    // An element of some other type is discarded and fails the whole list, since the later counts
    // go by position.
    VtAdapter* a = dynamic_cast<VtAdapter*>(e);
    if (!a) {
      Context::discard(e);
      return 0;
    }
    out.insert(a);
  }
  return 1;
}
}  // namespace

// Returns the first adapter in list order that serves the requirement, or null. The machine still
// owns it, so the pointer holds only until the adapters are next merged or taken.
VtAdapter* VtMachine::get_adapter(AdapterReq& req) const {
  for (int i = 0; i < _adapters.size(); ++i)
    if (_adapters[i] && _adapters[i]->servesRequirement(req)) return _adapters[i];
  return nullptr;
}

// Makes the held list match the reported one while keeping known objects alive. With a and b held
// and b and c reported, the old b takes the new values, c is added as it came, and a is deleted.
// The result is in reported order, and reported ends up empty because its objects have been passed
// on.
void VtMachine::mergeAdapters(SimpleVector<VtAdapter*>& reported) {
  SimpleVector<VtAdapter*> merged(0, 2);
  for (int i = 0; i < reported.size(); ++i) {
    VtAdapter* r = reported[i];
    VtAdapter* kept = nullptr;
    // Matches by type and name; adapter managers are never matched, so a reported one replaces the
    // one held.
    for (int j = 0; j < _adapters.size() && !kept; ++j)
      if (_adapters[j] && _adapters[j]->sub_type() == r->sub_type() &&
          _adapters[j]->sub_type() != VT_TYPE_ADAPTER_MANAGER &&
          _adapters[j]->adapterName() == r->adapterName()) {
        // Emptying the slot keeps the adapter from matching a second report of the same name, and
        // from being deleted with the leftovers below.
        kept = _adapters[j];
        _adapters[j] = nullptr;
      }
    if (kept) {
      // The values must move over before the reported object is deleted.
      kept->takeReported(*r);
      delete r;
      merged.insert(kept);
    } else {
      merged.insert(r);
    }
  }
  reported.clear();
  // Only adapters that no report matched are still in the list. It is left empty, ready to be
  // refilled from merged.
  deleteAdapters(_adapters);
  for (int i = 0; i < merged.size(); ++i) _adapters.insert(merged[i]);
}

// Passes ownership to the caller: the pointers are added to out, and the list is cleared without
// deleting them.
void VtMachine::takeAdapters(SimpleVector<VtAdapter*>& out) {
  for (int i = 0; i < _adapters.size(); ++i) out.insert(_adapters[i]);
  _adapters.clear();
}

// Takes ownership of the three managers, any of which may be null. They must not be the ones
// already held, because those are deleted first.
void VtMachine::setCpuDescription(CpuManager* cpus, McmManager* mcms, PCoreManager* cores,
                                  int32_t smt_state, int32_t rset_support_type) {
  delete _cpu_desc;
  delete _mcm_desc;
  delete _pcore_desc;
  _cpu_desc = cpus;
  _mcm_desc = mcms;
  _pcore_desc = cores;
  _smt_state = smt_state;
  _rset_support_type = rset_support_type;
}

// The counterpart of setCpuDescription: the caller now owns the managers, and the null pointers
// here keep the destructor from deleting them. SMT state and rset support type stay.
void VtMachine::takeCpuDescription(CpuManager*& cpus, McmManager*& mcms, PCoreManager*& cores) {
  cpus = _cpu_desc;
  mcms = _mcm_desc;
  cores = _pcore_desc;
  _cpu_desc = nullptr;
  _mcm_desc = nullptr;
  _pcore_desc = nullptr;
}

// Reads the body that belongs to a code already taken from the stream. Parts with their own layout
// are handled here; the remaining codes go on to Context::decode.
int VtMachine::decode(VT_Specification id, VtStream& s) {
  switch (id) {
    case VT_MACHINE_RUNPOLICY: {
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) return 0;
      VtRunpolicy* p = dynamic_cast<VtRunpolicy*>(e);
      if (!p) {
        Context::discard(e);
        return 0;
      }
      // set_runpolicy takes this record's reference to the new policy and releases the old one.
      set_runpolicy(p);
      return 1;
    }
    case VT_MACHINE_RESOURCES:
      return _resources.route(s);
    case VT_MACHINE_ADAPTERS: {
      // Read into a list of its own, so a failure partway leaves the held adapters untouched and
      // only the new ones are deleted.
      SimpleVector<VtAdapter*> reported(0, 2);
      if (!readAdapters(s, reported)) {
        deleteAdapters(reported);
        return 0;
      }
      mergeAdapters(reported);
      return 1;
    }
    case VT_MACHINE_CPU_MANAGER:
      // A new description starts without the MCM and core managers of an earlier one.
      delete _mcm_desc;
      delete _pcore_desc;
      _mcm_desc = nullptr;
      _pcore_desc = nullptr;
      return read_manager(s, _cpu_desc);
    case VT_MACHINE_MCM_MANAGER:
      return read_manager(s, _mcm_desc);
    case VT_MACHINE_PCORE_MANAGER:
      return read_manager(s, _pcore_desc);
    case VT_MACHINE_SMT_STATE:
      return xdr_int(s.xdr(), &_smt_state);
    case VT_MACHINE_RSET_SUPPORT_TYPE:
      return xdr_int(s.xdr(), &_rset_support_type);
    // Grouped here only to be passed on: decodeQueryField checks that the stream really is a query
    // answer.
    case VT_MACHINE_STARTD_RUNS_HERE:
    case VT_MACHINE_RUNNING_STEPS:
    case VT_MACHINE_STEP_LIMIT:
    case VT_MACHINE_SCHEDD_TOTAL_STEPS:
    case VT_MACHINE_SCHEDD_ACTIVE_STEPS:
    case VT_MACHINE_LARGE_PAGE_SIZE:
    case VT_MACHINE_WINDOWS_IN_USE:
    case VT_MACHINE_RUNCLASS_STEPS:
    case VT_MACHINE_PROVISION_NODE:
    case VT_MACHINE_RESERVATIONS:
      return decodeQueryField(id, s);
    default:
      return Context::decode(id, s);
  }
}

// Makes a new element holding the field's value, or null for a code without a case. Parts such as
// the run policy and the adapters give null, as encode writes them directly.
Element* VtMachine::fetch(VT_Specification id) {
  switch (id) {
    case VT_MACHINE_ARCHITECTURE:
      return Element::allocate_string(_architecture);
    case VT_MACHINE_CUSTOM_METRIC:
      return Element::allocate_int(_custom_metric);
    case VT_MACHINE_DISK:
      return Element::allocate_int64(_disk);
    case VT_MACHINE_KEYBOARD_IDLE:
      return Element::allocate_int(_keyboard_idle);
    case VT_MACHINE_LOAD_AVERAGE:
      return Element::allocate_float(_load_average);
    case VT_MACHINE_TMP:
      return Element::allocate_int64(_tmp);
    case VT_MACHINE_MASTER_NODE_EXCLUSIVE:
      return Element::allocate_int(_master_node_exclusive);
    case VT_MACHINE_OPSYS:
      return Element::allocate_string(_opsys);
    case VT_MACHINE_STARTD_CONFIGTIME:
      return Element::allocate_int(_startd_configtime);
    case VT_MACHINE_STARTD_RUNNING:
      return Element::allocate_int(_startd_running);
    case VT_MACHINE_STARTD_ENTEREDSTATE:
      return Element::allocate_int(_startd_enteredstate);
    case VT_MACHINE_STARTD_STATE:
      return Element::allocate_string(_startd_state);
    case VT_MACHINE_PAGES_PAGED_IN:
      return Element::allocate_int64(_pages_paged_in);
    case VT_MACHINE_PAGES_PAGED_OUT:
      return Element::allocate_int64(_pages_paged_out);
    case VT_MACHINE_PAGES_FREED:
      return Element::allocate_int64(_pages_freed);
    case VT_MACHINE_PAGES_SCANNED:
      return Element::allocate_int64(_pages_scanned);
    case VT_MACHINE_FREE_REAL_MEMORY:
      return Element::allocate_int64(_free_real_memory);
    case VT_MACHINE_HIERARCHICAL_LEVEL_DELAY:
      return Element::allocate_float(_hierarchical_level_delay);
    case VT_MACHINE_LARGE_PAGE_FREE:
      return Element::allocate_int64(_large_page_free);
    case VT_MACHINE_STARTD_MICROSEC_TIME:
      return Element::allocate_int(_startd_microsec_time);
    case VT_MACHINE_SCHEDD_STATE:
      return Element::allocate_int(_schedd_state);
    case VT_MACHINE_FEATURES:
      // Features are the one list among these fields, so they travel as an array of strings.
      return new ElementArray(_features);
    case VT_MACHINE_CPUS:
      return Element::allocate_int(_cpus);
    case VT_MACHINE_SWAP_SPACE:
      return Element::allocate_int64(_swap_space);
    case VT_MACHINE_REAL_MEMORY:
      return Element::allocate_int64(_real_memory);
    default:
      return nullptr;
  }
}

// Checks the value's type, then stores it through the setter. In each case the comma expression
// turns a finished set into 1; a value of the wrong type gives 0 and leaves the field unchanged.
int VtMachine::do_insert(VT_Specification id, Element* v) {
  int32_t i = 0;
  int64_t n = 0;
  double d = 0;
  string t;
  switch (id) {
    case VT_MACHINE_ARCHITECTURE:
      return field_string(v, t) && (set_architecture(t), 1);
    case VT_MACHINE_OPSYS:
      return field_string(v, t) && (set_opsys(t), 1);
    case VT_MACHINE_STARTD_STATE:
      return field_string(v, t) && (set_startd_state(t), 1);
    case VT_MACHINE_CUSTOM_METRIC:
      return field_int(v, i) && (set_custom_metric(i), 1);
    case VT_MACHINE_KEYBOARD_IDLE:
      return field_int(v, i) && (set_keyboard_idle(i), 1);
    case VT_MACHINE_MASTER_NODE_EXCLUSIVE:
      return field_int(v, i) && (set_master_node_exclusive(i), 1);
    case VT_MACHINE_STARTD_CONFIGTIME:
      return field_int(v, i) && (set_startd_configtime(i), 1);
    case VT_MACHINE_STARTD_RUNNING:
      return field_int(v, i) && (set_startd_running(i), 1);
    case VT_MACHINE_STARTD_ENTEREDSTATE:
      return field_int(v, i) && (set_startd_enteredstate(i), 1);
    case VT_MACHINE_STARTD_MICROSEC_TIME:
      return field_int(v, i) && (set_startd_microsec_time(i), 1);
    case VT_MACHINE_SCHEDD_STATE:
      return field_int(v, i) && (set_schedd_state(i), 1);
    case VT_MACHINE_DISK:
      return field_int64(v, n) && (set_disk(n), 1);
    case VT_MACHINE_TMP:
      return field_int64(v, n) && (set_tmp(n), 1);
    case VT_MACHINE_PAGES_PAGED_IN:
      return field_int64(v, n) && (set_pages_paged_in(n), 1);
    case VT_MACHINE_PAGES_PAGED_OUT:
      return field_int64(v, n) && (set_pages_paged_out(n), 1);
    case VT_MACHINE_PAGES_FREED:
      return field_int64(v, n) && (set_pages_freed(n), 1);
    case VT_MACHINE_PAGES_SCANNED:
      return field_int64(v, n) && (set_pages_scanned(n), 1);
    case VT_MACHINE_FREE_REAL_MEMORY:
      return field_int64(v, n) && (set_free_real_memory(n), 1);
    case VT_MACHINE_LARGE_PAGE_FREE:
      return field_int64(v, n) && (set_large_page_free(n), 1);
    case VT_MACHINE_CPUS:
      // A processor count below zero is refused here, as are negative swap space and real memory
      // below; 0 is accepted.
      return field_int(v, i) && i >= 0 && (set_cpus(i), 1);
    case VT_MACHINE_SWAP_SPACE:
      return field_int64(v, n) && n >= 0 && (set_swap_space(n), 1);
    case VT_MACHINE_REAL_MEMORY:
      return field_int64(v, n) && n >= 0 && (set_real_memory(n), 1);
    case VT_MACHINE_FEATURES: {
      // The cast gives null for a null value as well as for a single one, so both are refused
      // before the element type is looked at.
      const ElementArray* a = dynamic_cast<const ElementArray*>(v);
      if (!a || a->element_type() != VT_TYPE_STRING) return 0;
      set_features(a->strings());
      return 1;
    }
    case VT_MACHINE_LOAD_AVERAGE:
      return field_double(v, d) && (set_load_average(d), 1);
    case VT_MACHINE_HIERARCHICAL_LEVEL_DELAY:
      return field_double(v, d) && (set_hierarchical_level_delay(d), 1);
    default:
      return unknown_field(*this, id, "virtual int VtMachine::do_insert(VT_Specification, Element*)");
  }
}

// The queues go first, since they were given a pointer to this record's counter and a delivery
// still running may use it.
VtMachine::~VtMachine() {
  // Each queue finishes a running delivery and drops what still waits.
  for (MachineQueue*& q : _queues) {
    delete q;
    q = nullptr;
  }
  delete _local_queue;
  _local_queue = nullptr;
  // Releases the reference to the run policy, which others may still hold, whereas the adapters
  // and managers below are deleted outright.
  set_runpolicy(nullptr);
  setCpuDescription(nullptr, nullptr, nullptr, 0, 3);
  deleteAdapters(_adapters);
}

// The new reference is taken before the old one is released, and the member already points to the
// new policy by then. The same pointer again changes nothing.
void VtMachine::set_runpolicy(VtRunpolicy* p) {
  if (p == _runpolicy) return;
  if (p) p->get_ref("void VtMachine::set_runpolicy(VtRunpolicy*)");
  VtRunpolicy* old = _runpolicy;
  _runpolicy = p;
  if (old) old->rel_ref("void VtMachine::set_runpolicy(VtRunpolicy*)");
}

// Sets the port shared by all machines. Zero or a negative number is stored as 0, not known; a
// daemon outside the range is ignored. Queues that exist keep their destination until
// refreshDestinations is called on their machine.
void VtMachine::setDaemonPort(Daemon d, int port) {
  if (d >= 0 && d < NUM_DAEMONS) daemon_ports[d].store(port > 0 ? port : 0);
}

int VtMachine::daemonPort(Daemon d) {
  return d >= 0 && d < NUM_DAEMONS ? daemon_ports[d].load() : 0;
}

// Gives this machine a port that goes before the shared one; 0 or less takes it away again.
void VtMachine::setOwnDaemonPort(Daemon d, int port) {
  if (d >= 0 && d < NUM_DAEMONS) _own_ports[d].store(port > 0 ? port : 0);
}

// With no own port the master is reached on the shared 9616, unless setDaemonPort changed it; an
// own port of 9700 would win over that. 0 means that no port is known.
int VtMachine::portOf(Daemon d) const {
  if (d < 0 || d >= NUM_DAEMONS) return 0;
  int own = _own_ports[d].load();
  return own > 0 ? own : daemonPort(d);
}

// The configured address goes first; the machine's name serves when there is none.
string VtMachine::destinationHost() const { return address().empty() ? name() : address(); }

// Makes the queue on first use and returns the same one afterwards. Null means a daemon out of
// range or no known port, which enqueueTo turns into a dropped transaction.
MachineQueue* VtMachine::queueFor(Daemon d) {
  if (d < 0 || d >= NUM_DAEMONS) return nullptr;
  // Held through test and creation, so two threads cannot each make a queue for the same daemon.
  MutexGuard g(_queues_lock);
  // No port known now: nothing goes to the one a queue made earlier connects to.
  int port = portOf(d);
  if (port <= 0) return nullptr;
  if (!_queues[d]) {
    string host = destinationHost();
    _queues[d] = new StreamMachineQueue(queue_labels[d], host.c_str(), port, &_counter);
  }
  return _queues[d];
}

// Needs no port or host, so unlike queueFor it has no null answer.
MachineQueue* VtMachine::localQueue() {
  MutexGuard g(_queues_lock);
  if (!_local_queue) _local_queue = new LocalMachineQueue("local queue", &_counter);
  return _local_queue;
}

// Applies the machine stanzas to the machine records. ports selects which daemons' own ports are
// set here; the others are left as they are.
void VtMachine::loadMachineStanzas(const StanzaTrees& trees, unsigned ports, const char* who,
                                   const std::function<void(Machine&)>& each) {
  for (VtConfig* stanza : trees.machine_list()) {
    Machine* m = Machine::get_machine(stanza->name().c_str());
    if (!m) continue;
    // Runs for every machine found, before its address and ports are set, and also for records
    // that are not a VtMachine.
    if (each) each(*m);
    if (VtMachine* vm = dynamic_cast<VtMachine*>(m)) {
      string address = stanza->own_address().c_str();
      // Address, provision flag and pools change under one hold of the machine lock, so others who
      // take it do not see a half-updated mix.
      vm->machineLock().p();
      vm->set_address(address);
      vm->set_provision_node(stanza->get_int("provision_node"));
      vm->set_pool_list(stanza->get_int_list("pool_list"));
      vm->machineLock().v();
      // Only a port written in the machine's own stanza counts. Otherwise 0 is set, which clears
      // an earlier own port and lets portOf fall back to the shared one.
      if (ports & MASTER_PORT)
        vm->setOwnDaemonPort(MASTER, stanza->has_own_value("MASTER_STREAM_PORT")
                                         ? stanza->get_int("MASTER_STREAM_PORT")
                                         : 0);
      if (ports & STARTD_PORT)
        vm->setOwnDaemonPort(STARTD, stanza->get_int("startd_stream_port"));
      // Comes after the address and ports, since it computes the destination from them, and after
      // the machine lock is released, as it takes the queue lock.
      vm->refreshDestinations();
    }
    // Gives back the reference that get_machine handed out, on the same path for both kinds of
    // record.
    m->rel_ref(who);
  }
}

// Points the queues already made at the present host and ports; it makes none. A queue whose port
// is no longer known keeps its old destination, but queueFor stops handing it out.
void VtMachine::refreshDestinations() {
  MutexGuard g(_queues_lock);
  string host = destinationHost();
  for (int d = 0; d < NUM_DAEMONS; ++d) {
    if (!_queues[d]) continue;
    int port = portOf(static_cast<Daemon>(d));
    // The cast holds because queueFor, which fills _queues, puts only StreamMachineQueue objects
    // there.
    if (port > 0) static_cast<StreamMachineQueue*>(_queues[d])->setDestination(host.c_str(), port);
  }
}

// Returns what the queue answers, or 0 for a null transaction or a missing queue.
int VtMachine::enqueueTo(MachineQueue* q, OutboundTransAction* tx) {
  static const char* const who = "int VtMachine::enqueueTo(MachineQueue*, OutboundTransAction*)";
  if (!tx) return 0;
  if (q) return q->enqueue(tx, this);
  dprintfx(D_ALWAYS, "%s: No port is known to reach a daemon of %s; transaction %d dropped.\n",
           dprintf_command(), name().c_str(), tx->code());
  // Refused like a stopped queue refuses: the caller's transaction is released.
  tx->get_ref(who);
  tx->rel_ref(who);
  return 0;
}

int VtMachine::queueStreamMaster(OutboundTransAction* tx) { return enqueueTo(queueFor(MASTER), tx); }

int VtMachine::queueSchedd(OutboundTransAction* tx) { return enqueueTo(queueFor(SCHEDD), tx); }

int VtMachine::queueStartd(OutboundTransAction* tx) { return enqueueTo(queueFor(STARTD), tx); }

// Local work depends on no port, so it cannot be dropped for the lack of one.
int VtMachine::queueLocal(OutboundTransAction* tx) { return enqueueTo(localQueue(), tx); }

// The code right after VT_MACHINE_FIRST_FIELD is bit 0, the next one bit 1. VT_MACHINE_FIRST_FIELD
// itself gives -1 and is ignored, as is a code past the end of the set.
void VtMachine::markChanged(int32_t code) {
  int bit = code - VT_MACHINE_FIRST_FIELD - 1;
  if (bit >= 0 && bit < _changed.size()) _changed.set(bit);
}

// Uses the same numbering as markChanged; a code without a bit counts as unchanged.
int VtMachine::fieldChanged(int32_t code) const {
  int bit = code - VT_MACHINE_FIRST_FIELD - 1;
  return bit >= 0 && bit < _changed.size() ? _changed.test(bit) : 0;
}

// Marks the field only when the value differs, so a repeated report of the same state does not
// count as a change.
void VtMachine::set_startd_state(const string& s) {
  if (_startd_state == s) return;
  _startd_state = s;
  markChanged(VT_MACHINE_STARTD_STATE);
}

// Compares entry by entry in order, so the same features in another order count as a change. The
// size test comes first and keeps the loop within both lists.
void VtMachine::set_features(const SimpleVector<string>& v) {
  bool same = v.size() == _features.size();
  for (int i = 0; same && i < v.size(); ++i) same = v[i] == _features[i];
  if (same) return;
  _features = v;
  markChanged(VT_MACHINE_FEATURES);
}

bool VtMachine::hasFeature(const string& name) const {
  for (int i = 0; i < _features.size(); ++i)
    if (_features[i] == name) return true;
  return false;
}

void VtMachine::set_startd_running(int32_t n) {
  if (_startd_running == n) return;
  _startd_running = n;
  markChanged(VT_MACHINE_STARTD_RUNNING);
}

// The test before the call avoids building the message when D_CONFIG is off; the value returned
// does not depend on it.
HeartbeatStatus_t VtMachine::machineHeartbeatStatusValue() {
  if (Printer::enabled(D_CONFIG))
    dprintfx(D_CONFIG, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__,
             name().c_str(), static_cast<int>(_heartbeat));
  return _heartbeat;
}

// Stores the status even if it is the same, and marks no field as changed, unlike the setters
// above.
void VtMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
  _heartbeat = status;
  if (Printer::enabled(D_CONFIG))
    dprintfx(D_CONFIG, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__,
             name().c_str(), static_cast<int>(status));
}
