/*
 * Takes one modify request from the stream, tests it against the step it names, has the matching
 * work method change that step, then replies and passes the change on. do_command drives the path:
 * it decodes, looks the step up, and under the configuration, queue and step locks runs
 * frame_checks and, if they return code 0, type_work. What was decided under the locks leaves them
 * in a ModifyOutcome, whose code picks the kind of reply and whose forward flag decides whether
 * forward runs. The request record is shared state: the value readers draw on it until forward
 * hands it to an outbound order and clears the pointer. Refusals collect in three lists that
 * send_ack_vector writes out.
 */
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/orders/ModifyJobOutboundTransaction.h"
#include "cm/orders/SendJobMapOutboundTransaction.h"

namespace {

const char* const who_command = "virtual void ModifyJobInboundTransaction::do_command()";
const char* const who_queues = "ModifyCommand::do_command";

const char* sid(cmStep* s) { return s->id().c_str(); }

// Route flag of the job map that carries a change to a scale-across job.
constexpr int JOB_MAP_ROUTE_FLAG = 0x3a000069;

// Types only an administrator may ask for.
bool administrator_type(int32_t type) {
  return type == VtModifyParms::WCLIMIT_ADD_MIN || type == VtModifyParms::PREEMPTABLE ||
         type == VtModifyParms::SYSPRIO || type == VtModifyParms::STARTDATE || type == VtModifyParms::WALL_CLOCK_LIMIT;
}

// The range test relies on the types from KT_SIZE to KT_REQUIREMENTS being numbered without a gap
// for another kind: 8 to 13 match by range, 18 and 19 by name. A type numbered inside the range
// counts as a Ketra type without further change here.
bool ketra_type(int32_t type) {
  return (type >= VtModifyParms::KT_SIZE && type <= VtModifyParms::KT_REQUIREMENTS) ||
         type == VtModifyParms::KT_PARTITION_TYPE || type == VtModifyParms::KT_USER_LIST;
}

// CLUSTER_OPTION is left out on purpose of the flow: frame_checks must let it through for a
// scale-across step, or modify_cluster_option could never set such a step back to "none".
bool scale_across_refused_type(int32_t type) {
  switch (type) {
    case VtModifyParms::CONSUMABLE_CPUS: case VtModifyParms::CONSUMABLE_MEMORY:
    case VtModifyParms::WCLIMIT_ADD_MIN: case VtModifyParms::ACCOUNT_NO: case VtModifyParms::PREEMPTABLE:
    case VtModifyParms::RESOURCES: case VtModifyParms::NODE_RESOURCES: case VtModifyParms::WALL_CLOCK_LIMIT:
      return true;
    default:
      return false;
  }
}

// frame_checks tests these states before it looks at the type, so PREEMPTABLE and SYSPRIO need no
// state test beyond this one.
bool terminating(int state) {
  return state == Step::COMPLETE_PENDING || state == Step::REMOVE_PENDING || state == Step::COMPLETED ||
         state == Step::REMOVED || state == Step::CANCELED || state == Step::TERMINATED;
}

bool data_stage_step(cmStep* step) {
  return (step->stepVars().flags() & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}

// Tests the flag that modify_cluster_option sets and clears. It is distinct from
// SCALE_ACROSS_DISTRIBUTED, which forward tests to choose what is sent.
bool scale_across_step(cmStep* step) { return (step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0; }

// The kinds of the values a type reads, entry by entry.
enum ValueKind { INT, INT64, TEXT };
// The first count entries of the request's value list, which must all be of the one kind.
struct ValueNeed {
  int count;
  ValueKind kind;
};

// Must agree with what each work method reads. A type without a case here is taken to carry one
// text, so a numeric type that is not listed would be refused by check_values before its work
// starts.
ValueNeed value_need(int32_t type) {
  switch (type) {
    case VtModifyParms::CONSUMABLE_MEMORY: return {1, INT64};
    case VtModifyParms::WALL_CLOCK_LIMIT: return {2, INT64};
    case VtModifyParms::CONSUMABLE_CPUS: case VtModifyParms::WCLIMIT_ADD_MIN: case VtModifyParms::PREEMPTABLE:
    case VtModifyParms::SYSPRIO: case VtModifyParms::KT_SIZE: case VtModifyParms::KT_CONNECTION:
    case VtModifyParms::KT_ROTATE: case VtModifyParms::KT_PARTITION_TYPE: case VtModifyParms::STARTDATE:
      return {1, INT};
    default:
      return {1, TEXT};
  }
}

// Completes the "is missing or is not ..." sentence that check_values sends to the requester.
const char* kind_text(ValueKind k) {
  switch (k) {
    case INT: return "an integer";
    case INT64: return "a 64-bit integer";
    default: return "a text";
  }
}

}  // namespace

// The record is still owned here on the early returns, after a refusal, and when a job map was
// sent in its place. Once forward has given it to an order the pointer is null and the delete does
// nothing.
ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
  delete record;
}

// step_found is set before the tests, so a step that exists but is refused can be told from one
// that was not found.
int ModifyJobInboundTransaction::check_step(cmStep* step) {
  step_found = 1;
  if (!check_permission(step)) {
    dprintfx(D_ALWAYS, "User %s cannot change execution factor of step %s\n",
             log_escaped(requester().c_str()).c_str(), sid(step));
    return 0;
  }
  if (completed_or_removed(step->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", sid(step));
    return 0;
  }
  return 1;
}

// Empty because the change itself is made through do_command and type_work.
void ModifyJobInboundTransaction::process_step(cmStep*) {}

// The kind must match exactly: a 64-bit element is refused even when its number would fit an int.
// out is written only on success, so a caller's earlier value survives a failure.
bool ModifyJobInboundTransaction::value_int(int i, int32_t& out) const {
  if (!record || i < 0 || i >= record->values.size()) return false;
  const Element* e = record->values[i];
  if (!e || e->type() != VT_TYPE_INT) return false;
  int v = 0;
  if (!e->to_int(v)) return false;
  out = v;
  return true;
}

bool ModifyJobInboundTransaction::value_int64(int i, int64_t& out) const {
  if (!record || i < 0 || i >= record->values.size()) return false;
  const Element* e = record->values[i];
  if (!e || e->type() != VT_TYPE_INT64) return false;
  int64_t v = 0;
  if (!e->to_int64(v)) return false;
  out = v;
  return true;
}

bool ModifyJobInboundTransaction::value_string(int i, string& out) const {
  if (!record || i < 0 || i >= record->values.size()) return false;
  const Element* e = record->values[i];
  if (!e || e->type() != VT_TYPE_STRING) return false;
  // The cast is valid only because the type tag was tested just above.
  out = static_cast<const ElementString*>(e)->value();
  return true;
}

// Tests presence and kind, not range or meaning, which are left to the type's work. With
// WALL_CLOCK_LIMIT two 64-bit values are needed: if the list holds one, i = 0 passes, i = 1 fails
// the size test, and the refusal names value 1. A work method whose own read fails can return this
// result to report the same refusal.
ModifyOutcome ModifyJobInboundTransaction::check_values() const {
  const ValueNeed need = value_need(command_type);
  for (int i = 0; i < need.count; ++i) {
    int32_t iv;
    int64_t lv;
    string sv;
    const bool ok = need.kind == INT ? value_int(i, iv) : need.kind == INT64 ? value_int64(i, lv) : value_string(i, sv);
    if (ok) continue;
    string message;
    dprintfToBuf(message, D_ALWAYS, "%s: The modify request's value %d for %s is missing or is not %s.\n",
                 dprintf_command(), i, VtModifyParms::type_text(command_type), kind_text(need.kind));
    dprintfx(D_ALWAYS, "%s", message.c_str());
    return ModifyOutcome::refused(BAD_RESOURCES, message);
  }
  return ModifyOutcome::accepted();
}

void ModifyJobInboundTransaction::remove_from_class_queues(cmStep* step) {
  if (cmModel::themodel) cmModel::themodel->remove_from_user_records(step);
}

void ModifyJobInboundTransaction::take_out_of_queues(cmStep* step, bool new_records) {
  cmModel* c = cmModel::themodel;
  if (!c) return;
  // This and the dependency test are taken before the step is dequeued, so they describe where it
  // stood and not what the calls below leave behind.
  const bool queued = (step->queue_flags & cmStep::QUEUED_STEP) != 0;
  // Not Queued on its dependency, and not held back by a queued limit: counted.
  const bool dependent = !queued && step->state() == Step::NOT_QUEUED &&
                         step->flag_is_set(cmStep::DEPENDENCY_PENDING) && !step->flag_is_set(cmStep::MAXQUEUED_FLAGS);
  c->dequeue_step(step);
  remove_from_class_queues(step);
  // For example, a queued step leaves its counts when new_records is true and keeps them when it
  // is false; a step waiting on its dependency leaves them in both cases; a Not Queued step with
  // one of the MAXQUEUED_FLAGS set keeps them in both.
  if (dependent || (queued && new_records)) c->count_out_of_records(step);
}

// The order on the wire is fixed: -1 and an end of record, then the codes, the step identifiers,
// the messages if the peer takes them, and a closing end of record. The first failure stops the
// reply and leaves _status at 0, so nothing is written after a broken part.
void ModifyJobInboundTransaction::send_ack_vector() {
  VtStream& s = inbound_stream();
  s.encode();
  int minus_one = -1;
  _status = s.route(minus_one) ? (s.endofrecord(1) ? 1 : 0) : 0;
  if (!_status) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send ack(-1) to vtmodify command.\n");
    return;
  }
  // The element is given back whether or not it was routed, so the early returns below have
  // nothing to release.
  auto route_array = [&s](Element* e) {
    const int ok = s.route(*e);
    e->deallocate();
    return ok;
  };
  if (!(_status = route_array(new ElementArray(static_cast<const SimpleVector<int>&>(return_codes))))) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of acks to vtmodify command.\n");
    return;
  }
  if (!(_status = route_array(new ElementArray(static_cast<const SimpleVector<string>&>(step_ids))))) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of stepids to vtmodify command.\n");
    return;
  }
  // A peer version of 0 or less counts as this program's own protocol version. A peer at 149 gets
  // two arrays and one at 150 gets three; sending the third to the older peer would put an array
  // where it expects the end of the record.
  const int version = s.peer_version() > 0 ? s.peer_version() : VT_PROTOCOL_VERSION;
  if (version > 149 &&
      !(_status = route_array(new ElementArray(static_cast<const SimpleVector<string>&>(error_messages))))) {
    dprintfx(D_ALWAYS, "ModifyJob: Cannot send vector of error messages to vtmodify command.\n");
    return;
  }
  if (!(_status = s.endofrecord(1) ? 1 : 0)) dprintfx(D_ALWAYS, "ModifyJob: Cannot send end of record\n");
}

// The code and identifier lists grow together, but the message list grows only for a refusal that
// has a text. A plain NOT_OWNER refusal therefore sends one code, one identifier and an empty
// message array.
void ModifyJobInboundTransaction::refuse(const ModifyOutcome& outcome, const string& step_id) {
  return_codes.insert(outcome.code);
  step_ids.insert(outcome.ident.length() > 0 ? outcome.ident : step_id);
  if (outcome.message.length() > 0) error_messages.insert(outcome.message);
  send_ack_vector();
}

// The first failing test decides the code the requester sees, so moving a test changes the
// answers. Nothing on the step is altered here, which lets do_command drop a refused request
// without undoing anything.
ModifyOutcome ModifyJobInboundTransaction::frame_checks(cmStep* step) {
  const int32_t type = command_type;
  const char* type_name = VtModifyParms::type_text(type);
  const char* user = requester().c_str();
  const bool dstg = data_stage_step(step);
  // This test and the next are a pair: RESOURCES is refused for a data stage step, DSTG_RESOURCES
  // for any other step.
  if (dstg && type == VtModifyParms::RESOURCES) {
    string m;
    dprintfToBuf(m, D_ALWAYS, 38, 45, "%1$s: 2512-213 Cannot modify the %2$s keyword for data stage step %3$s.\n",
                 dprintf_command(), "resources", sid(step));
    return ModifyOutcome::refused(BAD_RESOURCES, m);
  }
  if (!dstg && type == VtModifyParms::DSTG_RESOURCES) {
    string m;
    dprintfToBuf(m, D_ALWAYS, 38, 46, "%1$s: 2513-214 Cannot modify the \"dstg_resources\" keyword for step %2$s.\n",
                 dprintf_command(), sid(step));
    return ModifyOutcome::refused(BAD_RESOURCES, m);
  }
  if (scale_across_step(step) && step->topDog()) {
    dprintfx(D_ALWAYS, "Can not modify scale-across top dog %s.\n", sid(step));
    return ModifyOutcome::refused(SCALE_ACROSS_TOP_DOG);
  }
  // Only one of the two tests runs. For an administrator type, owning the step is not enough; for
  // the others check_permission alone decides.
  if (administrator_type(type) ? !requesterIsAdministrator() : !check_permission(step)) {
    if (administrator_type(type))
      dprintfx(D_USERCMD_FLOW, "User %s is not a VT administrator.\n", log_escaped(user).c_str());
    else
      dprintfx(D_USERCMD_FLOW, "User %s is not the step owner.\n", log_escaped(user).c_str());
    dprintfx(D_ALWAYS, "User %s cannot change %s of step %s\n", log_escaped(user).c_str(), type_name, sid(step));
    return ModifyOutcome::refused(administrator_type(type) ? NOT_ADMINISTRATOR : NOT_OWNER);
  }
  dprintfx(D_USERCMD_FLOW, "%s: Passed permission check.\n", who_command);
  const int state = step->state();
  // Comes ahead of the tests by type so that a step on its way out gives TERMINATING and not
  // NOT_IDLE or NOT_RUNNING_OR_IDLE.
  if (terminating(state)) {
    dprintfx(D_USERCMD_FLOW, "Step %s is in a terminating state.\n", sid(step));
    return ModifyOutcome::refused(TERMINATING);
  }
  // Three rules by type. For a Running step, SYSPRIO passes here, WALL_CLOCK_LIMIT passes as
  // running-like, and JOB_CLASS falls to the last branch and gives NOT_IDLE. For a step on Hold
  // all three pass.
  if (type == VtModifyParms::PREEMPTABLE || type == VtModifyParms::SYSPRIO) {
    // any state but a terminating one
  } else if (type == VtModifyParms::WCLIMIT_ADD_MIN || type == VtModifyParms::WALL_CLOCK_LIMIT) {
    if (running_like(state)) {
      dprintfx(D_USERCMD_FLOW, "Step %s is in a running-like state.\n", sid(step));
    } else if (idle_like(state)) {
      dprintfx(D_USERCMD_FLOW, "Step %s is in a idle-like state.\n", sid(step));
    } else {
      dprintfx(D_USERCMD_FLOW, "Step %s is in a neither running-like nor idle-like state.\n", sid(step));
      return ModifyOutcome::refused(NOT_RUNNING_OR_IDLE);
    }
  } else if (!idle_like(state)) {
    dprintfx(D_USERCMD_FLOW, "Step %s is not in an idle-like state.\n", sid(step));
    return ModifyOutcome::refused(NOT_IDLE);
  }
  // Reached only once the state has been accepted: ACCOUNT_NO on a running scale-across step is
  // answered with NOT_IDLE, on an idle one with SCALE_ACROSS_ATTRIBUTE.
  if (scale_across_step(step) && scale_across_refused_type(type)) {
    dprintfx(D_ALWAYS, "This attribute can not be modified for scale across step %s\n", sid(step));
    return ModifyOutcome::refused(SCALE_ACROSS_ATTRIBUTE);
  }
  if (ketra_type(type) && step->jobType() != KETRA_JOB) {
    dprintfx(D_ALWAYS, "Ketra job attributes can not be modified for non ketra step %s\n", sid(step));
    return ModifyOutcome::refused(NOT_KETRA);
  }
  dprintfx(D_USERCMD_FLOW, "%s: Passed step state check.\n", who_command);
  // A named partition (-27 for KT_CONNECTION, KT_ROTATE and KT_REQUIREMENTS) is the first
  // test of the Ketra work, beside the partition variables it reads.
  return check_values();
}

bool ModifyJobInboundTransaction::idle_like(int state) {
  return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOT_QUEUED;
}

bool ModifyJobInboundTransaction::running_like(int state) {
  return state == Step::PENDING || state == Step::STARTING || state == Step::RUNNING || state == Step::PREEMPTED ||
         state == Step::PREEMPT_PENDING || state == Step::RESUME_PENDING;
}

// Call only after frame_checks has returned code 0 and while the locks are held. The default takes
// every type not listed, so a new type needs its own case or it is handled as a Ketra change.
ModifyOutcome ModifyJobInboundTransaction::type_work(cmStep* step) {
  switch (command_type) {
    case VtModifyParms::WCLIMIT_ADD_MIN: case VtModifyParms::WALL_CLOCK_LIMIT: return modify_wall_clock(step);
    case VtModifyParms::JOB_CLASS: return modify_class(step);
    case VtModifyParms::ACCOUNT_NO: return modify_account(step);
    case VtModifyParms::PREEMPTABLE: return modify_preemptable(step);
    case VtModifyParms::SYSPRIO: return modify_sysprio(step);
    case VtModifyParms::STARTDATE: return modify_startdate(step);
    case VtModifyParms::CONSUMABLE_CPUS: case VtModifyParms::CONSUMABLE_MEMORY: return modify_consumable(step);
    case VtModifyParms::RESOURCES: case VtModifyParms::NODE_RESOURCES: case VtModifyParms::DSTG_RESOURCES:
      return modify_resource_statement(step);
    case VtModifyParms::CLUSTER_OPTION: return modify_cluster_option(step);
    default: return modify_ketra(step);
  }
}

void ModifyJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "Got Modify command\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ ModifyJob\n");
  record = new VtModifyParms;
  if (!decode_request(*record, "Modify")) return;   // the destructor deletes the record
  if (!initialize_for_usercommand("Modify", record->user_name)) {
    dprintfx(D_ALWAYS, "Error found processing Modify command\n");
    return;
  }
  // An empty type list becomes 0, which has no type text and so ends at the unknown type return
  // below.
  command_type = record->types.size() > 0 ? record->types[0] : 0;
  if (!VtModifyParms::type_text(command_type)) {
    dprintfx(D_ALWAYS, "Unknown modify command type\n");
    return;
  }
  if (!copy_names(step_list, record->steps)) return;
  const string step_id = step_list.size() > 0 ? step_list[0] : string("");
  dprintfx(D_ALWAYS, "User %s requested to modify step %s\n", log_escaped(requester().c_str()).c_str(),
           log_escaped(step_id.c_str()).c_str());
  cmModel* c = cmModel::themodel;
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who_command);
  // A missing model or an empty step list gives a null step, just as an unknown name does, and all
  // three are answered with NO_STEP. Past that test c is known to be non-null, which the code
  // below relies on.
  cmStep* step = c && step_list.size() > 0 ? c->global_steppath.find_r(&step_list[0]) : nullptr;
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who_command);
  if (!step) {
    dprintfx(D_ALWAYS, "Step %s does not exist\n", log_escaped(step_id.c_str()).c_str());
    refuse(ModifyOutcome::refused(NO_STEP), step_id);
    return;
  }
  dprintfx(D_USERCMD_FLOW | D_MODIFY_DETAIL, "User %s requested to modify %s of step %s\n",
           log_escaped(requester().c_str()).c_str(), VtModifyParms::type_text(command_type), sid(step));

  ModifyOutcome outcome;
  cmJob* job = nullptr;
  {
    // The configuration (class stanzas, the cluster's settings) stays as it is while the
    // step changes; its lock is the outermost.
    ConfigReadGuard config(who_command);
    // The queue lock is taken before the step's lock, and other code that needs both must keep
    // this order or the two can deadlock.
    SemaphoreGuard queues = c->lockUpdateQueues(who_queues);
    step->writeLock(who_command, __LINE__);
    outcome = frame_checks(step);
    // Skipped after a failed check, so a refused request never reaches code that changes the step.
    if (outcome.code == 0) outcome = type_work(step);
    // Success is answered before the change is forwarded: the 0 means it was accepted here, not
    // that the schedd has it.
    if (outcome.code == 0) answer(0);
    queues.release();
    // The job pointer is read and its reference taken while the step is still locked, because
    // forward uses the job after the unlock. job stays null when nothing is to be forwarded or the
    // step has no job.
    if (outcome.forward && (job = step->_job) != nullptr) job->get_ref(who_command);
    step->unlock(who_command, __LINE__);
  }
  // A refusal is answered with the acknowledgement vector; it goes on to the schedd only
  // where its type says so (the modify hold of a resource change).
  if (outcome.code != 0) refuse(outcome, step_id);
  if (outcome.forward) forward(step, job);
  if (job) job->rel_ref(who_command);
  // The reference that came with the look-up is dropped last, since forward still works on the
  // step.
  step->rel_ref(who_command);
  if (c->negotiator_tap.load()) {
    dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
    c->tapNegotiatorThread();
  }
}

void ModifyJobInboundTransaction::refuse_for_role() {
  record = new VtModifyParms;
  if (!decode_request(*record, "Refused")) return;
  string step_id = record->steps.size() > 0 ? record->steps[0] : string("");
  // The name comes straight from the request and is not looked up, so one longer than MAX_NAME is
  // answered with an empty identifier instead of being echoed.
  if (step_id.length() > CmdParms::MAX_NAME) step_id = string("");
  refuse(ModifyOutcome::refused(NOT_OWNER), step_id);
}

// Sends either the job's map or the request record, never both. The caller has already replied, so
// a failure here is only logged.
void ModifyJobInboundTransaction::forward(cmStep* step, cmJob* job) {
  bool job_map = false;
  string cluster_name;
  if (step->stepVars().flags() & SCALE_ACROSS_DISTRIBUTED) {
    ConfigReadGuard g(who_command);
    VtCluster* cluster = VtConfig::this_cluster;
    if (cluster && cluster->scale_across()) {
      if (VtMCluster* mc = cluster->getMCluster()) {
        const int32_t f = mc->flags();
        // A cluster with CLUSTER_SCALE_ACROSS alone gives true; one that also has
        // CLUSTER_SCALE_ACROSS_MAIN gives false, and the request record is sent.
        job_map = (f & CLUSTER_SCALE_ACROSS) && !(f & CLUSTER_SCALE_ACROSS_MAIN);
        // Kept in a local string because the reference on mc is dropped next and the name is used
        // after the configuration lock has gone.
        cluster_name = mc->name();
        mc->rel_ref(who_command);
      }
    }
  }
  // Without a job or a schedd machine the map cannot be addressed, and control falls through to
  // sending the request record.
  if (job_map && job && step->_schedd_machine) {
    datum* map = job->prepareMap(JOB_MAP_ROUTE_FLAG);
    if (!map) {
      dprintfx(D_ALWAYS, "The change of step %s cannot be sent: its job map cannot be made.\n", sid(step));
      return;
    }
    // The record is not handed over on this path, so it stays with this transaction until the
    // destructor.
    step->queueToSchedd(new SendJobMapOutboundTransaction(step->_schedd_machine, map, nullptr, cluster_name, job->id()));
    return;
  }
  VtModifyParms* order = record;
  record = nullptr;   // the order owns it now
  const char* type_name = VtModifyParms::type_text(command_type);
  // Read before the order is queued, because the order is not to be touched after that. Element 0
  // exists, since do_command turns away a request with an empty type list.
  const uint32_t type_word = static_cast<uint32_t>(order->types[0]);
  if (step->queueToSchedd(new ModifyJobOutboundTransaction(order)))
    dprintfx(D_USERCMD_FLOW, "ModifyJob: the %s change of step %s (type word 0x%x) is queued to its schedd.\n",
             type_name, sid(step), type_word);
  else
    dprintfx(D_ALWAYS, "ModifyJob: the %s change of step %s (type word 0x%x) could not be queued to its schedd.\n",
             type_name, sid(step), type_word);
}
