/*
 * Answers a machine query in one pass: decode the request, fill the router with the selected
 * machines, gather what needs the configuration lock, then route each machine with its query facts
 * and close with the ending integer. The router calls back into this code through two lambdas, one
 * deciding whether a machine travels and one filling its facts. The command type taken from the
 * request steers both the selection and the later test in enableRoute, so it is set before either.
 */
#include "cm/usercmd/QueryMachines.h"

#include <string>
#include <unordered_map>

#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "log/Printer.h"
#include "model/VtMachineGroup.h"
#include "model/VtRunpolicy.h"
#include "sync/Semaphore.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"

namespace {

constexpr uint64_t D_QUERY = 0x20000;            // the query's flow
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;  // the arrival of every user request

const char* name_of(Machine* m) { return m ? m->name().c_str() : ""; }

// Whether a startd runs on the machine: its master's report, else its machine stanza's
// startd_runs_here; -1 when neither says. Takes the machine lock, then (without it) the
// configuration lock.
int32_t runs_startd(VtMachine& vm) {
  static const char* const who = "int32_t runs_startd(VtMachine&)";
  cmMachine* m = dynamic_cast<cmMachine*>(&vm);
  if (m) {
    m->readLock(who);
    // Copied out so that the machine lock is released before the configuration lock is asked for.
    // A negative value means the master has not reported, and the stanza decides.
    int32_t reported = m->startd_runs_here;
    m->unlock(who);
    if (reported >= 0) return reported != 0 ? 1 : 0;
  }
  ConfigReadGuard g(who);
  VtConfig* stanza = VtConfig::find_stanza(vm.name(), VT_MACHINE_STANZA);
  if (!stanza) return -1;
  int32_t on = stanza->get_bool("startd_runs_here") ? 1 : 0;
  stanza->rel_ref(who);
  return on;
}

// Of the steps the machine's schedd queues: how many, and how many are pending,
// remove-pending, starting or running. Takes the step path's read lock.
void count_schedd_steps(cmMachine& m, VtMachine::QueryFacts& f) {
  f.schedd_total_steps = 0;
  f.schedd_active_steps = 0;
  m.schedd_steppath.pr();
  BTreeManager<cmStep, cmStep>::path_t path(0, 5);
  for (void* o = m.schedd_steppath.bt_path().locate_first(path); o; o = m.schedd_steppath.bt_path().locate_next(path)) {
    ++f.schedd_total_steps;
    // Six steps that are idle, pending, running, starting, remove-pending and on hold give a total
    // of 6 and 4 active.
    switch (static_cast<cmStep*>(o)->state()) {
      case Step::PENDING:
      case Step::REMOVE_PENDING:
      case Step::STARTING:
      case Step::RUNNING:
        ++f.schedd_active_steps;
        break;
      default:
        break;
    }
  }
  m.schedd_steppath.v();
}

// Of each run class of the machine's run policy that has steps on the machine (its
// machine_steppath), in the policy's order, the ids of those steps. The caller holds the
// machine's lock.
void class_steps(cmMachine& m, VtMachine::QueryFacts& f) {
  VtRunpolicy* policy = m.runpolicy();
  if (!policy || m.machine_steppath.count() == 0) return;
  std::unordered_map<std::string, SimpleVector<string>> by_class;
  BT_Path::path_t path(0, 5);
  for (void* p = m.machine_steppath.first(path); p; p = m.machine_steppath.next(path)) {
    cmStep* st = static_cast<cmStep*>(p);
    // Steps are grouped by class name in one pass; a step without a class record is left out.
    if (st->_class_rec) by_class[st->_class_rec->name].insert(st->id());
  }
  ContextList<VtRunclass>::cursor_t cur = nullptr;
  while (VtRunclass* rc = policy->_classes.list().next(cur)) {
    // Looked up with find, so a run class without steps adds no entry. Steps whose class the
    // policy does not hold are dropped, as the reader fails a record that names such a class.
    auto it = by_class.find(rc->_name.c_str());
    if (it == by_class.end()) continue;
    VtMachine::ClassSteps c;
    c.name = rc->_name;
    c.steps = it->second;
    f.class_steps.push_back(std::move(c));
  }
}

}  // namespace

void QueryMachines::set_thread_control() { Thread::loseControl(); }

bool QueryMachines::reportable(VtMachine& machine) {
  // Being current is required in both cases: a provisioning node that left the configuration is
  // not reportable, while a configured one is even before its startd reports.
  return cmModel::machineIsCurrent(&machine) &&
         (machine.flag_is_set(cmMachine::REPORTED) || machine.get_provision_node() > 0);
}

int QueryMachines::enableRoute(Element* element) {
  // Compared for equality, not as a bit: QUERY_ALL with QUERY_HOST goes to the router's own
  // answer. Under QUERY_ALL alone, anything that is not a machine, null included, is let through.
  if (command_type == QueryParms::QUERY_ALL) {
    VtMachine* m = dynamic_cast<VtMachine*>(element);
    if (!element || element->sub_type() != VT_TYPE_MACHINE || !m) return 1;
    return reportable(*m) ? 1 : 0;
  }
  return _router.enableRoute(element);
}

void QueryMachines::do_command() {
  static const char* const who = "virtual void QueryMachines::do_command()";
  VtStream& s = inbound_stream();
  dprintfx(D_QUERY, "Got Query machines command\n");
  dprintfx(D_USER_REQUEST, "@@@ QueryMachines\n");
  proveRequester();

  QueryParms request;
  s.decode();
  // route_decode takes the pointer by reference; preset to the local request, it fills that
  // record.
  Element* record = &request;
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms from %s at %s; the connection is closed.\n",
             log_escaped(requester().c_str()).c_str(), name_of(_machine));
    _status = 0;
    return;
  }
  static_cast<SimpleVector<string>&>(host_list) = request.list(QueryParms::HOSTS);
  command_type = request.flags;
  _router.setShortForm((request.options & QueryParms::SHORT_MACHINES) != 0);
  // The flag marks the stream as a machine query's answer and stays on it, so each later exit sets
  // it back to 0.
  s.set_route_flag(VT_ROUTE_MACHINE_QUERY);
  s.encode();

  // Tested before QUERY_HOST, so with both bits set the host list is not walked.
  if (command_type & QueryParms::QUERY_ALL) {
    _router.setRouteAll(true);
    Semaphore& groups = VtMachineGroup::machineGroupSync();
    vt_lock_read(who, groups, "VtMachineGroupSync");
    VtMachineGroup::walk_machine_groups([this](VtMachineGroup* g) { _router.addMachineGroup(g); });
    vt_unlock(who, groups, "VtMachineGroupSync");
  } else if (command_type & QueryParms::QUERY_HOST) {
    for (int i = 0; i < host_list.size(); ++i) {
      Machine* m = Machine::find_machine(host_list[i].c_str(), 1);
      if (!m) continue;
      VtMachine* vm = dynamic_cast<VtMachine*>(m);
      if (vm) {
        vm->readLock(who);
        // Tested and added under the machine's read lock, which reportable needs. For a list of b,
        // silent, nope, stale, a, only b and a are added when silent has not reported and stale is
        // not current.
        if (reportable(*vm)) _router.addHost(vm);
        vm->unlock(who);
      }
      // Outside the test for a VtMachine, so the reference from find_machine is given back for
      // other machines too.
      m->rel_ref(who);
    }
  } else {
    // Not a failure: the router stays empty and the answer is the ending integer alone.
    dprintfx(D_ALWAYS, "Unknown query machines command type\n");
  }

  // What needs the configuration lock is gathered before any machine lock is taken.
  _router.collect();
  std::unordered_map<const VtMachine*, int32_t> runs_here;
  for (int i = 0; i < _router.count(); ++i) runs_here[_router.machine(i)] = runs_startd(*_router.machine(i));
  // Called for a machine while its read lock is held, hence the map filled beforehand. A machine
  // that is not a cmMachine gets no step counts.
  auto facts = [this, &runs_here](VtMachine& vm, VtMachine::QueryFacts& f) {
    f.startd_runs_here = runs_here[&vm];
    if (cmMachine* m = dynamic_cast<cmMachine*>(&vm)) {
      f.running_steps = m->steps_running.getReal();
      f.step_limit = m->zorm_enabled;
      count_schedd_steps(*m, f);
      if (!_router.shortForm()) class_steps(*m, f);
    }
    if (Element* ids = vm.fetch(VT_MACHINE_RESERVATIONS)) {
      if (const ElementArray* a = dynamic_cast<const ElementArray*>(ids)) f.reservations = a->strings();
      // Released whether or not it is an array, and only after its strings have been taken.
      ids->deallocate();
    }
  };
  auto enabled = [this](VtMachine& vm) { return enableRoute(&vm); };
  // On failure no ending integer follows, and the zero status ends the connection.
  if (!_router.route_machines(s, enabled, facts)) {
    dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
    _status = 0;
    s.set_route_flag(0);
    return;
  }
  send_ending_integer();
  s.set_route_flag(0);
}
