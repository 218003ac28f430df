/*
 * Carries out an external scheduler's order to start a step on machines it names, or to resume a
 * preempted one. do_command decodes and authorizes the request, start does the work under the
 * locks, and the single answer goes out after they are released. Inside start, each machine passes
 * check_mach in turn, then the adapter information, given either as network ids or as devices,
 * becomes a list of network usages for start_step_ext2. The first check that fails sets the result
 * and the later stages are skipped, while the references taken so far are still given back at the
 * end.
 */
#include "cm/usercmd/StartCommand.h"

#include <strings.h>

#include "config/Expression.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "sync/Semaphore.h"

#include "cm/model/RequirementsExpression.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"

namespace {

constexpr uint64_t D_LOCK_TRACE = 0x20;
constexpr uint64_t D_ADAPTER_TRACE = 0x2000000;
const char* const who_command = "virtual void StartCommand::do_command()";
const char* const who_check = "int StartCommand::check_mach(cmStep*, cmMachine*, Vector<cmMachine*>*)";

void lock_machine(cmMachine* m, const char* who) {
  dprintfx(D_LOCK_TRACE, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
  m->writeLock(who);
  dprintfx(D_LOCK_TRACE, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
}

void unlock_machine(cmMachine* m, const char* who) {
  m->unlock(who);
  dprintfx(D_LOCK_TRACE, "%s: Released lock for machine %s.\n", who, m->name().c_str());
}

// The machine's adapter of that name, or null.
VtAdapter* adapter_named(cmMachine* m, const string& name) {
  // Only the machine's direct adapters are looked at, the name must match exactly, and the first
  // match wins.
  for (int i = 0; i < m->adapterCount(); ++i)
    if (VtAdapter* a = m->adapter(i); a && a->adapterName() == name) return a;
  return nullptr;
}

// An adapter requirement as text: "<name>,<protocol>,<IP|US>,<instances>".
string describe(const AdapterReq& r) {
  string s = r._name;
  s += ",";
  s += r._protocol;
  s += r._mode != 0 ? ",US," : ",IP,";
  s += r._instances;
  return s;
}

// Entries of the machine already in the list: the tasks the request has placed there.
int32_t taken_on(cmMachine* m, Vector<cmMachine*>* machines) {
  // For a request naming A, A, B this gives 0 at the first A, 1 at the second and 0 at B, because
  // check_mach appends a machine only once it has passed.
  int32_t n = 0;
  for (int i = 0; i < machines->size(); ++i)
    if ((*machines)[i] == m) ++n;
  return n;
}

// The machines a preempted step ran on, in the order of its last assignment.
void machines_of(cmStep* step, Vector<cmMachine*>& out) {
  // Takes no references; start adds one for each entry. Entries that are not a cmMachine are left
  // out.
  Step::machine_list_t::cursor_t c = nullptr;
  while (auto* a = step->machineList().list().next(c))
    if (cmMachine* m = dynamic_cast<cmMachine*>(a->object)) out.insert(m);
}

// The network usage form: entry i of the network id list with entry i of each list that
// goes with it. 0, or the code of the first entry that cannot be converted.
int convert_network_usages(const StartParms& r, Vector<VtNetworkUsage*>& usages) {
  // The lists must have passed lists_checked, since all are indexed by the position in
  // network_ids. Each usage appended carries one reference that the caller must release, also
  // after an error: if entry 2 is refused, entries 0 and 1 are already in usages.
  static const char* const who = "int StartCommand::convert_network_usages()";
  for (int i = 0; i < r.network_ids.size(); ++i) {
    const char* type = r.network_types[i].c_str();
    const char* protocol = r.protocols[i].c_str();
    const char* subsystem = r.subsystems[i].c_str();
    dprintfx(D_USERCMD_FLOW,
             "NetworkId = %llu, NetworkType = %s, Protocol = %s, Subsystem = %s, WindowPerInstance = %d, "
             "InstancePerTask = %d, exclusive = %d\n",
             static_cast<unsigned long long>(r.network_ids[i]), log_escaped(type).c_str(),
             log_escaped(protocol).c_str(), log_escaped(subsystem).c_str(), r.windows_per_instance[i],
             r.instances_per_task[i], r.exclusive[i]);
    auto* u = new VtNetworkUsage();
    // Held from the start, so that the rel_ref on each refusal below gives back the only reference
    // taken here.
    u->get_ref(who);
    if (strcasecmp(type, "switch") == 0) {
      u->_network_id = static_cast<uint64_t>(r.network_ids[i]);
      u->_network_type = 0;
    } else if (strcasecmp(type, "multilink") == 0) {
      // The id in the request counts for switch entries only; multilink and ethernet entries are
      // bound to any network.
      u->_network_id = VtNetworkUsage::ANY_NETWORK;
      u->_network_type = 2;
    } else if (strcasecmp(type, "ethernet") == 0) {
      u->_network_id = VtNetworkUsage::ANY_NETWORK;
      u->_network_type = 1;
    } else {
      dprintfx(D_ALWAYS, "Network type %s of network usage %d is not switch, multilink or ethernet.\n",
               log_escaped(type).c_str(), i);
      u->rel_ref(who);
      return StartCommand::BAD_NETWORK_TYPE;
    }
    if (strcasecmp(subsystem, "ip") == 0) {
      u->_mode = 0;
    } else if (strcasecmp(subsystem, "us") == 0) {
      u->_mode = 1;
    } else {
      dprintfx(D_ALWAYS, "Subsystem %s of network usage %d is neither ip nor us.\n", log_escaped(subsystem).c_str(),
               i);
      u->rel_ref(who);
      return StartCommand::BAD_SUBSYSTEM;
    }
    u->_protocol = r.protocols[i];
    // Instances and windows keep their low 16 bits only: 65537 becomes 1.
    u->_instances = r.instances_per_task[i] & 0xffff;
    u->_windows = r.windows_per_instance[i] & 0xffff;
    u->_req_index = i;
    u->_exclusive = r.exclusive[i] != 0 ? 1 : 0;
    dprintfx(D_USERCMD_FLOW, "convert No.[%d] VT_NETWORK_USAGE into VtNetworkUsage object:\n%s\n\n", i,
             u->to_string().c_str());
    usages.insert(u);
  }
  return StartCommand::OK;
}

// Every list that goes with the network id list is as long as it (the adapter usage
// form's lists are verifyUsage's).
bool lists_agree(const StartParms& r) {
  // Without network ids the other lists are not compared, because the device form fills protocols
  // and subsystems on its own.
  const int n = r.network_ids.size();
  return n == 0 || (r.network_types.size() == n && r.protocols.size() == n && r.subsystems.size() == n &&
                    r.windows_per_instance.size() == n && r.instances_per_task.size() == n &&
                    r.exclusive.size() == n);
}

int32_t lists_checked(const StartParms& request, const string& step_id) {
  if (!lists_agree(request)) {
    dprintfx(D_ALWAYS,
             "Start command for step %s: the network usage lists differ in length (network ids %d, network "
             "types %d, protocols %d, subsystems %d, windows %d, instances %d, exclusive %d).\n",
             log_escaped(step_id.c_str()).c_str(), request.network_ids.size(), request.network_types.size(),
             request.protocols.size(), request.subsystems.size(), request.windows_per_instance.size(),
             request.instances_per_task.size(), request.exclusive.size());
    return StartCommand::BAD_PROTOCOL_COUNT;
  }
  return StartCommand::OK;
}

}  // namespace

void StartCommand::do_command() {
  dprintfx(D_USERCMD_FLOW, "Got Start command\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ Start\n");
  StartParms request;
  // A request that does not decode ends here without an answer code.
  if (!decode_request(request, "Start")) return;
  dprintfx(D_USERCMD_FLOW, "After route of StartParms\n");
  // The requester is the one the connection proves; the name in the record is only logged.
  if (!initialize_for_usercommand("Start", request.user_name)) {
    dprintfx(D_ALWAYS, "Error found processing Start command\n");
    answer(SECURITY);
    return;
  }
  cmModel* c = cmModel::themodel;
  // The kind of scheduler is checked before the requester's rights, so under the internal
  // scheduler administrators and others alike get INTERNAL_SCHEDULER.
  if (!c || c->external_scheduler != 1) {
    dprintfx(D_ALWAYS, "Internal scheduler on, can't start job.\n");
    answer(INTERNAL_SCHEDULER);
    return;
  }
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "%s not an adminstrator, job start command rejected.\n",
             log_escaped(requester().c_str()).c_str());
    answer(NOT_ADMINISTRATOR);
    return;
  }
  // start has dropped its locks and references by the time it returns, so no lock it took is held
  // while the answer is sent.
  const int32_t result = start(request);
  answer(result);
  if (!_status) dprintfx(D_ALWAYS, "Error sending ack for Start command.\n");
}

int32_t StartCommand::start(StartParms& request) {
  static const char* const who = who_command;
  const string step_id = request.step;
  dprintfx(D_USERCMD_FLOW, "Received Start Command for step %s\n", log_escaped(step_id.c_str()).c_str());
  cmModel* c = cmModel::themodel;
  dprintfx(D_LOCK_TRACE, "%s: Attempting to acquire read lock for global_steppath\n", who);
  string key = step_id;
  // The path's lock is already released when this returns. What keeps the step is the reference
  // given back at the end of start, and its state may still change until the step's own lock is
  // taken.
  cmStep* step = c->global_steppath.find_r(&key);
  dprintfx(D_LOCK_TRACE, "%s: Acquired, and released read lock for global_steppath\n", who);
  if (!step) {
    dprintfx(D_ALWAYS, "Step %s not found by Start command.\n", log_escaped(step_id.c_str()).c_str());
    return NO_STEP;
  }

  int32_t result = OK;
  // The machines checked, one entry per task, each holding a reference until the end.
  Vector<cmMachine*> checked(0, 5);
  Vector<VtNetworkUsage*> usages(0, 5);
  {
    // The order is the queues, then the step, then one machine at a time; code that takes these
    // locks in another order can deadlock with this.
    SemaphoreGuard queues = c->lockUpdateQueues("StartCommand::do_command");
    step->writeLock(who, __LINE__);
    const int state = step->state();
    const bool preempted = state == Step::PREEMPTED;
    // Read under the step's lock, so the state cannot be outdated. The step must be queued, and
    // either idle (a fresh start) or preempted (a resume).
    if (!(step->queue_flags & cmStep::QUEUED_STEP) || (state != Step::IDLE && !preempted)) {
      dprintfx(D_ALWAYS, "Step %s is not in a valid state to be started.\n", step->id().c_str());
      result = BAD_STATE;
    }

    if (result == OK) {
      Vector<cmMachine*> candidates(0, 5);
      if (preempted) {
        // A preempted step resumes where it ran, whatever the request names.
        machines_of(step, candidates);
        // Gives these entries the same ownership as those from find_machine below, so that one
        // release path serves both cases.
        for (int i = 0; i < candidates.size(); ++i) candidates[i]->get_ref(who);
      } else {
        if (request.machines.size() == 0) {
          dprintfx(D_ALWAYS, "Start command for step %s names no machine.\n", step->id().c_str());
          result = NO_MACHINE;
        }
        for (int i = 0; result == OK && i < request.machines.size(); ++i) {
          // The lookup hands back a reference, which moves into candidates. A machine named for
          // two tasks is entered twice with two references.
          Machine* found = Machine::find_machine(request.machines[i].c_str(), 1);
          cmMachine* m = dynamic_cast<cmMachine*>(found);
          if (!m) {
            // A machine of another type was found but cannot be used; its reference is dropped
            // here because it never reaches candidates.
            if (found) found->rel_ref(who);
            dprintfx(D_ALWAYS, "Cannot find machine %s.\n", log_escaped(request.machines[i].c_str()).c_str());
            result = NO_MACHINE;
            break;
          }
          candidates.insert(m);
        }
      }
      for (int i = 0; result == OK && i < candidates.size(); ++i) {
        cmMachine* m = candidates[i];
        lock_machine(m, who);
        // The loop ends at the first refusal, so checked is always a leading part of candidates.
        // With three candidates and the second refused, checked holds one entry, and the
        // references of entries 1 and 2 are given back below.
        result = check_mach(step, m, &checked);
        unlock_machine(m, who);
      }
      // The checked list holds the candidates that passed, in order, with their
      // references; the others give theirs back.
      for (int i = checked.size(); i < candidates.size(); ++i) candidates[i]->rel_ref(who);
    }

    if (result == OK) {
      // Network ids take precedence: when the request has both forms, its devices are not looked
      // at. A preempted step passes through the same choice.
      if (request.network_ids.size() > 0) {
        result = lists_checked(request, step->id());
        if (result == OK) result = convert_network_usages(request, usages);
        if (result == OK) result = start_step_ext2(step, &checked, usages);
      } else if (request.devices.size() > 0) {
        Vector<string> devices(0, 5), protocols(0, 5), subsystems(0, 5);
        // Assigned through the SimpleVector base, as verifyUsage and choose_network_id take Vector
        // references.
        static_cast<SimpleVector<string>&>(devices) = request.devices;
        static_cast<SimpleVector<string>&>(protocols) = request.protocols;
        static_cast<SimpleVector<string>&>(subsystems) = request.subsystems;
        // Must come before choose_network_id, which indexes devices and subsystems by the length
        // of protocols and relies on the equal lengths verified here.
        result = verifyUsage(step, &checked, devices, protocols, subsystems);
        // Stays 0 when no requirement of the step is bound to a single network.
        uint64_t network_id = 0;
        if (result == OK) result = choose_network_id(step, &checked, devices, protocols, subsystems, network_id);
        if (result == OK) {
          const int before = usages.size();
          cmStep::buildNetworkUsage(step, usages, network_id);
          // One reference for each usage just built, matching the release loop below, which treats
          // both forms alike.
          for (int i = before; i < usages.size(); ++i) usages[i]->get_ref(who);
          result = start_step_ext2(step, &checked, usages);
        }
      } else {
        // Neither form was given, so the step is started with an empty usage list.
        result = start_step_ext2(step, &checked, usages);
      }
    }

    // Reached after failures too, so usages converted before a bad entry are released here.
    for (int i = 0; i < usages.size(); ++i) usages[i]->rel_ref(who);
    usages.clear();
    step->unlock(who, __LINE__);
    // "Update Queues" is released (and traced) at the end of this block.
  }
  for (int i = 0; i < checked.size(); ++i) checked[i]->rel_ref(who);
  // Last use of the step: its lock had to be released before this reference, which may be the one
  // keeping it alive.
  step->rel_ref(who);
  return result;
}

int StartCommand::choose_network_id(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices,
                                    Vector<string>& protocols, Vector<string>& subsystems, uint64_t& network_id) {
  network_id = 0;
  cmMachine* first = machines->size() > 0 ? (*machines)[0] : nullptr;
  // Adapter entries per task. With 6 protocols and 3 machines k is 2, so entries 0 and 1 belong to
  // the first task, and only these are searched. With no machines k is 0, which also avoids
  // dividing by zero.
  const int k = machines->size() > 0 ? protocols.size() / machines->size() : 0;
  adapter_cursor = 0;
  UiList<AdapterReq>::cursor_t cur = nullptr;
  for (AdapterReq* r = step->adapterReqs().list().next(cur); r; r = step->adapterReqs().list().next(cur)) {
    ++adapter_cursor;
    dprintfx(D_USERCMD_FLOW, "processing adapter request [%s] and pick up network id from input adapter usages.\n",
             log_escaped(describe(*r).c_str()).c_str());
    const char* name = r->_name.c_str();
    // The length test asks for at least four characters: "ib01" counts as single, "ib0" does not.
    // Case is ignored in both comparisons.
    const bool single = strcasecmp(name, "sn_single") == 0 || (strlen(name) > 3 && strncasecmp(name, "ib", 2) == 0);
    // One network id serves the whole step: once a requirement has produced it, the later ones are
    // only counted and traced.
    if (!single || network_id != 0) continue;
    for (int i = 0; i < k && first; ++i) {
      dprintfx(D_ADAPTER_TRACE | D_USERCMD_FLOW, "Device = %s, Protocol = %s, Subsystem = %s\n",
               log_escaped(devices[i].c_str()).c_str(), log_escaped(protocols[i].c_str()).c_str(),
               log_escaped(subsystems[i].c_str()).c_str());
      // Without a break in this loop, a later entry with the same protocol overwrites the id found
      // by an earlier one.
      if (strcasecmp(r->_protocol.c_str(), protocols[i].c_str()) != 0) continue;
      VtAdapter* a = adapter_named(first, devices[i]);
      // The subtype is tested first because the static_cast does no check of its own.
      if (a && a->sub_type() == VT_TYPE_SWITCH_ADAPTER) {
        network_id = static_cast<VtSwitchAdapter*>(a)->networkId();
        dprintfx(D_ADAPTER_TRACE | D_USERCMD_FLOW, "The network id of adapter %s on machine %s is %llu.\n",
                 log_escaped(devices[i].c_str()).c_str(), first->name().c_str(),
                 static_cast<unsigned long long>(network_id));
      }
    }
    // Only a single-network requirement gets this far. It fails when no entry matches its
    // protocol, when the named adapter is missing or not a switch adapter, or when the id read is
    // 0.
    if (network_id == 0) {
      dprintfx(D_ADAPTER_TRACE | D_USERCMD_FLOW,
               "Invalid input adapter usage! Could not find valid network id for sn_single job on machine %s.\n",
               first ? first->name().c_str() : "");
      return NO_NETWORK_ID;
    }
  }
  // Also reached when no requirement is single; network_id is then still 0.
  return OK;
}

int StartCommand::check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* machines) {
  const char* mname = machine->name().c_str();
  if (!machine->flag_is_set(cmMachine::ON_SERVERPATH)) {
    dprintfx(D_ALWAYS, "Machine %s not available.\n", mname);
    return NO_MACHINE;
  }
  ClassRec* cls = step->_class_rec;
  const char* cname = cls ? cls->name : "";
  // A step without a class leaves rc null and is refused as NO_INITIATOR, like a class the machine
  // does not run.
  RunClassRec* rc = cls ? static_cast<RunClassRec*>(machine->runclasspath.find(cls->name)) : nullptr;
  if (!rc) {
    dprintfx(D_ALWAYS, "Run class %s not found on machine %s.\n", cname, mname);
    return NO_INITIATOR;
  }
  // A machine named again for another task: the tasks this request placed there already
  // hold initiators and starters.
  const int32_t taken = taken_on(machine, machines);
  // Widened to 64 bits before adding, so the sum cannot overflow. With max_count 2 and 1 task
  // running, the first naming gives 1 and passes; the second gives 1 + 1 = 2 and is refused.
  const int64_t in_use = static_cast<int64_t>(rc->tasks_running.getReal()) + taken;
  if (in_use >= rc->max_count) {
    dprintfx(D_ALWAYS, "count %d max_count %d.\n", static_cast<int>(in_use), rc->max_count);
    dprintfx(D_ALWAYS, "Initiator for class %s not available on machine %s.\n", cname, mname);
    return NO_INITIATOR;
  }
  dprintfx(D_USERCMD_FLOW, "machine:%s class: %s starter_inuse=%d\n", mname, cname, static_cast<int>(in_use));

  // The machine must meet the requirements of every node that has some, not just of the node its
  // task belongs to.
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    if (node->requirements().empty()) continue;
    string text;
    // Composed before it is parsed, so text that is not one closed expression never reaches scan.
    if (!RequirementsExpression::compose(node->requirements(), text)) {
      dprintfx(D_ALWAYS, "Requirements of step %s are refused: they are not one closed expression.\n",
               step->id().c_str());
      dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", mname);
      return REQUIREMENTS;
    }
    Expression* e = scan(text.c_str());
    int value = 0;
    // A failed parse, an evaluation error and a value of 0 all count as not met.
    const bool met = e && evaluate_bool(e, &value, machine, step, step->job()) >= 0 && value;
    if (e) free_expr(e);
    if (!met) {
      dprintfx(D_ALWAYS, "Requirements not met on machine %s.\n", mname);
      return REQUIREMENTS;
    }
  }

  // Data staging tasks are counted apart from the others because each kind has its own limit on
  // the machine.
  int64_t starters = 0;
  int64_t dstg_starters = 0;
  {
    cmModel* c = cmModel::themodel;
    // Held for the whole walk over the run classes and released at the end of this block, before
    // the limits are compared.
    SemaphoreGuard g(who_check, c->classpath, "classpath", SemaphoreGuard::Write);
    for (void* p = machine->runclasspath.first(); p; p = machine->runclasspath.next()) {
      RunClassRec* r = static_cast<RunClassRec*>(p);
      if (r->class_rec && r->class_rec->is_data_stage)
        dstg_starters += r->tasks_running.getReal();
      else
        starters += r->tasks_running.getReal();
    }
  }
  if (step->isDataStaging()) {
    dstg_starters += taken;
    // The limit must exceed the count, leaving room for one more task. If the limit is 4 with 3
    // running and 1 already placed by this request, 3 + 1 = 4 and the machine is busy. The other
    // branch works the same way.
    if (machine->max_dstg_starters <= dstg_starters) {
      dprintfx(D_ALWAYS, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n", mname,
               static_cast<int>(dstg_starters), machine->max_dstg_starters);
      return NO_MACHINE;
    }
  } else {
    starters += taken;
    if (machine->max_starters <= starters) {
      dprintfx(D_ALWAYS, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", mname,
               static_cast<int>(starters), machine->max_starters);
      return NO_MACHINE;
    }
  }
  // Appended only after all checks, so the next call counts this task through taken_on. No
  // reference is added: the one held by the caller's candidate entry now belongs to this entry.
  machines->insert(machine);
  return OK;
}
