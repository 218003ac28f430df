/*
 * Keeps the data of one job step, moves it over a stream and checks it. Encoding writes numbered
 * fields in the order of the tables below, then the nested records; decoding takes one field at a
 * time and ends with a check of the whole step in route. Single values pass through fetch on the
 * way out and do_insert on the way in, while records and bounded name lists are read straight into
 * their members. Two locks are involved: the step lock, skipped for streams that ask for that, and
 * a messages lock around the message text and two scheduling times. The layout checks compare the
 * task geometry, blocking and host list with the nodes, so they need the nodes in place first.
 */
#include "model/Step.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "core/ContextFactory.h"
#include "core/ValueElement.h"
#include "log/Printer.h"
#include "model/FieldRouting.h"
#include "model/Job.h"
#include "model/MachineList.h"
#include "model/RSetReqRoute.h"
#include "model/VtMCluster.h"
#include "sync/Clock.h"
#include "core/VtStream.h"

namespace {

// Pairs field codes with the texts registered for them below. The refusal message in decode prints
// the text beside the number, so a new field code needs an entry here as well as its cases in
// fetch and do_insert.
const SpecificationName names[] = {
    {VT_STEP_ID, "StepId"},
    {VT_STEP_NUMBER, "StepNumber"},
    {VT_STEP_DISPATCH_TIME, "StepDispatchTime"},
    {VT_STEP_STATE, "StepState"},
    {VT_STEP_PREVIOUS_STATE, "StepPreviousState"},
    {VT_STEP_STATE_TIME, "StepStateTime"},
    {VT_STEP_JOB_TYPE, "StepJobType"},
    {VT_STEP_FLAGS, "StepFlags"},
    {VT_STEP_JOB_KEY, "StepJobKey"},
    {VT_STEP_ACCT_KEY, "StepAcctKey"},
    {VT_STEP_EXEC_SIZE, "StepExecSize"},
    {VT_STEP_DEPENDENCY, "StepDependency"},
    {VT_STEP_TASK_GEOMETRY, "StepTaskGeometry"},
    {VT_STEP_VARS, "StepVars"},
    {VT_STEP_NODES, "StepNodes"},
    {VT_STEP_ADAPTER_REQS, "StepAdapterReqs"},
    {VT_STEP_NETWORK_USAGES, "StepNetworkUsages"},
    {VT_STEP_MACHINES, "StepMachines"},
    {VT_STEP_PREEMPTOR_ID, "StepPreemptorId"},
    {VT_STEP_PREEMPTED_WINDOW_STEPS, "StepPreemptedWindowSteps"},
    {VT_STEP_SHARING, "StepSharing"},
    {VT_STEP_MPL_ID, "StepMplId"},
    {VT_STEP_TIME_ADJUST_1, "StepTimeAdjust1"},
    {VT_STEP_TIME_ADJUST_2, "StepTimeAdjust2"},
    {VT_STEP_LAST_PREEMPT_TIME, "StepLastPreemptTime"},
    {VT_STEP_EXIT_CODE, "StepExitCode"},
    {VT_STEP_COMPLETION_DATE, "StepCompletionDate"},
    {VT_STEP_NAME, "StepName"},
    {VT_STEP_RECURRING, "StepRecurring"},
    {VT_STEP_REF_INDICATOR, "StepRefIndicator"},
    {VT_STEP_REF_TIME, "StepRefTime"},
    {VT_STEP_PRIO, "StepPrio"},
    {VT_STEP_USER_SYSPRIO, "StepUserSysprio"},
    {VT_STEP_GROUP_SYSPRIO, "StepGroupSysprio"},
    {VT_STEP_CLASS_SYSPRIO, "StepClassSysprio"},
    {VT_STEP_TRACKER, "StepTracker"},
    {VT_STEP_TRACKER_ARGS, "StepTrackerArgs"},
    {VT_STEP_UMASK, "StepUmask"},
    {VT_STEP_RSET_REQ, "StepRSetReq"},
    {VT_STEP_HOST_LIST, "StepHostList"},
    {VT_STEP_RESERVATION_BINDING, "StepReservationBinding"},
    {VT_STEP_KT_PARTITION_ID, "StepKtPartitionId"},
    {VT_STEP_KT_PARTITION_STATE, "StepKtPartitionState"},
    {VT_STEP_KT_JOB_STATE, "StepKtJobState"},
    {VT_STEP_KT_JOB_ID, "StepKtJobId"},
    {VT_STEP_KT_SIZE, "StepKtSize"},
    {VT_STEP_KT_SHAPE_X, "StepKtShapeX"},
    {VT_STEP_KT_SHAPE_Y, "StepKtShapeY"},
    {VT_STEP_KT_SHAPE_Z, "StepKtShapeZ"},
    {VT_STEP_KT_CONNECTION, "StepKtConnection"},
    {VT_STEP_KT_BP_LIST, "StepKtBPList"},
    {VT_STEP_KT_IONODE_LIST, "StepKtIONodeList"},
    {VT_STEP_KT_ERROR_TEXT, "StepKtErrorText"},
    {VT_STEP_PREEMPT_WAIT_LIST, "StepPreemptWaitList"},
    {VT_STEP_MESSAGES, "StepMessages"},
    {VT_STEP_CONSIDERED_AT, "StepConsideredAt"},
    {VT_STEP_ESTIMATED_START, "StepEstimatedStart"},
    {VT_STEP_TOP_DOG, "StepTopDog"},
    {VT_STEP_Q_SYSPRIO, "StepQSysprio"},
    {VT_STEP_PREVIOUS_Q_SYSPRIO, "StepPreviousQSysprio"},
    {VT_STEP_ELIGIBILITY_TIME, "StepEligibilityTime"},
    {VT_STEP_USER_HOLD_TIME, "StepUserHoldTime"},
    {VT_STEP_HOLD_TYPE, "StepHoldType"},
    {VT_STEP_RESERVATION_ID, "StepReservationId"},
    {VT_STEP_REQUESTED_RES_ID, "StepRequestedResId"},
    {VT_STEP_PREEMPT_HISTORY, "StepPreemptHistory"},
    {VT_STEP_PREEMPTABLE, "StepPreemptable"},
    {VT_STEP_STARTER_RUSAGE, "StepStarterRusage"},
    {VT_STEP_QUEUE_ID, "StepQueueId"},
    {VT_STEP_QUEUE_POSITION, "StepQueuePosition"},
    {VT_STEP_STEP_RUSAGE, "StepStepRusage"},
    {VT_STEP_QUERY_FLAGS, "StepQueryFlags"},
};

// Query-only fields in the order a query answer writes them, after the scalar fields; the
// two rusage records follow them.
const VT_Specification query_fields[] = {
    VT_STEP_MESSAGES,     VT_STEP_CONSIDERED_AT,   VT_STEP_ESTIMATED_START,
    VT_STEP_TOP_DOG,      VT_STEP_Q_SYSPRIO,       VT_STEP_PREVIOUS_Q_SYSPRIO,
    VT_STEP_ELIGIBILITY_TIME, VT_STEP_USER_HOLD_TIME, VT_STEP_HOLD_TYPE,
    VT_STEP_PREEMPT_HISTORY,
    VT_STEP_PREEMPTABLE,  VT_STEP_QUEUE_ID,        VT_STEP_QUEUE_POSITION,
    VT_STEP_PREEMPT_WAIT_LIST, VT_STEP_QUERY_FLAGS};

// Scalar fields in the order they are written; the step variables and the nodes follow.
const VT_Specification scalar_fields[] = {
    VT_STEP_ID,        VT_STEP_NUMBER,     VT_STEP_STATE,         VT_STEP_PREVIOUS_STATE,
    VT_STEP_STATE_TIME, VT_STEP_JOB_TYPE,  VT_STEP_DISPATCH_TIME, VT_STEP_FLAGS,
    VT_STEP_JOB_KEY,   VT_STEP_ACCT_KEY,   VT_STEP_EXEC_SIZE,     VT_STEP_DEPENDENCY,
    VT_STEP_TASK_GEOMETRY, VT_STEP_PREEMPTOR_ID, VT_STEP_PREEMPTED_WINDOW_STEPS, VT_STEP_SHARING,
    VT_STEP_MPL_ID,    VT_STEP_TIME_ADJUST_1, VT_STEP_TIME_ADJUST_2, VT_STEP_LAST_PREEMPT_TIME,
    VT_STEP_EXIT_CODE, VT_STEP_COMPLETION_DATE, VT_STEP_NAME, VT_STEP_RECURRING,
    VT_STEP_REF_INDICATOR, VT_STEP_REF_TIME, VT_STEP_PRIO, VT_STEP_USER_SYSPRIO,
    VT_STEP_GROUP_SYSPRIO, VT_STEP_CLASS_SYSPRIO, VT_STEP_TRACKER, VT_STEP_TRACKER_ARGS,
    VT_STEP_UMASK, VT_STEP_HOST_LIST, VT_STEP_RESERVATION_ID, VT_STEP_REQUESTED_RES_ID,
    VT_STEP_RESERVATION_BINDING, VT_STEP_KT_PARTITION_ID, VT_STEP_KT_PARTITION_STATE,
    VT_STEP_KT_JOB_STATE, VT_STEP_KT_JOB_ID, VT_STEP_KT_SIZE, VT_STEP_KT_SHAPE_X,
    VT_STEP_KT_SHAPE_Y, VT_STEP_KT_SHAPE_Z, VT_STEP_KT_CONNECTION, VT_STEP_KT_BP_LIST,
    VT_STEP_KT_IONODE_LIST, VT_STEP_KT_ERROR_TEXT};

// The position in this table is the state number, so the order must follow the state constants.
// The array is sized by STATE_COUNT: one name too many fails to compile, but one too few leaves a
// null pointer that stateName would hand out.
const char* const state_names[Step::STATE_COUNT] = {
    "IDLE",      "PENDING",        "STARTING",   "RUNNING",         "COMPLETE_PENDING",
    "REJECT_PENDING", "REMOVE_PENDING", "VACATE_PENDING", "COMPLETED", "REJECTED",
    "REMOVED",   "VACATED",        "CANCELED",   "NOT_RUN",         "TERMINATED",
    "UNEXPANDED", "SUBMISSION_ERR", "HOLD",      "DEFERRED",        "NOT_QUEUED",
    "PREEMPTED", "PREEMPT_PENDING", "RESUME_PENDING"};

// Goes through Step::allocate rather than new, so that a replacement allocator set in _allocFcn
// after this function was registered is still used for steps made by the factory.
Context* alloc_step() { return Step::allocate(); }

// The comma expression runs the three registrations while static objects are initialized and
// leaves 1 as the value. The variable exists for that side effect; the constructor mentions it so
// that it counts as used.
const int registered = (register_specification_names(names, sizeof names / sizeof names[0]),
                        register_type_name(VT_TYPE_STEP, "Step"),
                        context_factory().add_context_allocator(VT_TYPE_STEP, &alloc_step), 1);

// Encoding writes the field code ahead of the record; a stream that is not encoding gets the
// record alone, its code having been consumed before. This differs from route_member, which
// handles the code in both directions.
int route_rusage(VtStream& s, int32_t code, VtRusage& r) {
  if (s.encoding()) {
    // A field left out by the selection is a success, not a failure: returning 0 here would make
    // encode give up on the whole step.
    if (s.selection() && !s.fieldEnabled(code)) return 1;
    // xdr_int takes a pointer to a plain int that it may write to, so the code goes through a
    // local copy.
    int c = code;
    if (!xdr_int(s.xdr(), &c)) return 0;
  }
  // Reached only when the code went out in full, so a record never follows a missing code.
  return r.route(s);
}

// A nested record of the step as its code, then what route writes; left out when the
// stream's selection refuses the code.
template <class Route>
int route_member(VtStream& s, int32_t code, Route route) {
  // Returns 1 for a refused code so that the chain of calls in encode goes on to the next record.
  if (s.selection() && !s.fieldEnabled(code)) return 1;
  int c = code;
  // The && keeps the order on the stream, code first and then the record, and skips the record
  // when the code could not be written.
  return xdr_int(s.xdr(), &c) && route();
}

// A string array as route_variable writes it (the element form), read with its count and
// size checked before anything is kept: at most max_count names of at most max_bytes
// together. The list is replaced only by a whole read.
int decode_names(VtStream& s, SimpleVector<string>& into, int max_count, size_t max_bytes) {
  // The header is three integers: the array type, the element type and the count. All three are
  // checked in turn, so an array of another element type is refused before its elements are
  // touched.
  int type = 0, element_type = 0, count = 0;
  if (!xdr_int(s.xdr(), &type) || type != VT_TYPE_ARRAY) return 0;
  if (!xdr_int(s.xdr(), &element_type) || element_type != VT_TYPE_STRING) return 0;
  // The count comes from the stream, so it is bounded before the vector below is sized by it. Zero
  // is valid and gives an empty list; max_count itself is still accepted.
  if (!xdr_int(s.xdr(), &count) || count < 0 || count > max_count) return 0;
  SimpleVector<string> names(count, 5);
  size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    string name;
    if (!s.route(name)) return 0;
    // The limit is on the sum of the lengths, tested after each name is read. With max_bytes 10,
    // names of 6 and 5 bytes fail at the second, where the sum is 11; names of 6 and 4 bytes pass.
    bytes += name.length();
    if (bytes > max_bytes) return 0;
    names.insert(name);
  }
  // Assigned after the last name has been read, so the early returns above leave the caller's list
  // as it was.
  into = names;
  return 1;
}

// The preempt wait list: at most MAX_WAIT_LIST names of at most MAX_WAIT_LIST_BYTES.
int decode_wait_list(VtStream& s, SimpleVector<string>& into) {
  return decode_names(s, into, Step::MAX_WAIT_LIST, Step::MAX_WAIT_LIST_BYTES);
}

// A null stream answers false and therefore means that locks are taken; the pointer is tested
// before the flag is read.
bool no_lock_stream(VtStream* s) { return s && s->route_flag() == VT_ROUTE_NO_STEP_LOCKS; }

}  // namespace

// Decides on the sending side whether encode adds the query-only fields. It compares the whole
// route flag, while its counterpart reads_query_answer looks at the low 24 bits.
bool writes_query_answer(const VtStream& s) {
  return s.route_flag() == VT_ROUTE_QUERY_ANSWER || s.route_flag() == VT_ROUTE_QUERY_SCHEDD_ALL;
}

bool reads_query_answer(const VtStream& s) {
  // The top byte of the flag is masked off, so the same low part is recognized whatever the top
  // byte holds: 0x0100001F becomes 0x1F, which is 31, and counts as a query answer.
  const int code = s.route_flag() & 0xFFFFFF;
  return code == 31 || code == 147;
}

// Used by decode to refuse fields that do not belong on an ordinary stream. The test is by number
// range, both ends included, so a new code numbered between VT_STEP_MESSAGES and
// VT_STEP_QUERY_FLAGS becomes query-only without any change here.
bool is_query_only_field(int32_t id) {
  // The two reservation ids are listed in scalar_fields and so travel on ordinary streams too.
  // They must be let out before the range test, whatever their numbers are.
  if (id == VT_STEP_RESERVATION_ID || id == VT_STEP_REQUESTED_RES_ID) return false;
  return id == VT_STEP_PREEMPT_WAIT_LIST || (id >= VT_STEP_MESSAGES && id <= VT_STEP_QUERY_FLAGS) ||
         (id >= 22009 && id <= 22011);
}

// No state satisfies both this and isRunningLike, but some satisfy neither, such as COMPLETED or
// REMOVE_PENDING. The negation of one is therefore not a substitute for the other.
bool Step::isIdleLike() const {
  return _state == IDLE || _state == HOLD || _state == DEFERRED || _state == NOT_QUEUED;
}

// Covers more than RUNNING: a step counts from PENDING on, and still counts while it is preempted,
// being preempted, resuming or being vacated.
bool Step::isRunningLike() const {
  return _state == PENDING || _state == STARTING || _state == RUNNING || _state == VACATE_PENDING ||
         _state == PREEMPTED || _state == PREEMPT_PENDING || _state == RESUME_PENDING;
}

// ---- JobStep ----

JobStep::JobStep() = default;

JobStep::~JobStep() = default;

Element* JobStep::key() { return Element::allocate_string(_id); }

// Compares by step id, the same string that key() hands out. A key from which field_string can get
// no string matches no step.
int JobStep::matches(Element* key) {
  string k;
  return field_string(key, k) && k == _id;
}

// ---- Step ----

Step* (*Step::_allocFcn)() = nullptr;

// _allocFcn is a process-wide hook: a program that sets it gets its own kind of step from every
// caller of allocate, including the context factory. Without it a plain Step is made.
Step* Step::allocate() { return _allocFcn ? _allocFcn() : new Step(); }

// Accepts any number, because do_insert stores a received state before its range is checked and
// messages may have to print it. Out-of-range values give "UNKNOWN" instead of reading past the
// table.
const char* Step::stateName(int state) {
  return state >= 0 && state < STATE_COUNT ? state_names[state] : "UNKNOWN";
}

// The last valid index is KT_PARTITION_UNKNOWN, so the names must run without a gap up to that
// constant. "UNKNOWN" is the name of a real state, while "<unknown>" marks a number outside the
// range.
const char* Step::ktPartitionStateName(int32_t state) {
  static const char* const names[] = {"FREE",         "CONFIGURING", "READY", "REBOOTING",
                                      "DEALLOCATING", "ERROR",       "NAV",   "UNKNOWN"};
  return state >= 0 && state <= KT_PARTITION_UNKNOWN ? names[state] : "<unknown>";
}

// Bounded by KT_JOB_ERROR in the same way; a job state added after it needs both a name here and a
// wider test here and in do_insert.
const char* Step::ktJobStateName(int32_t state) {
  static const char* const names[] = {"IDLE", "STARTING", "RUNNING", "TERMINATED", "DYING", "ERROR"};
  return state >= 0 && state <= KT_JOB_ERROR ? names[state] : "<unknown>";
}

// Puts the whole group of fields back together, so that no id, shape or list of an earlier
// partition stays beside cleared ones. The values set here are ones do_insert accepts, including
// -1 for the connection, so a reset step can be sent and read back.
void Step::resetKtData() {
  _kt_partition_id = string();
  _kt_partition_state = KT_PARTITION_FREE;
  _kt_job_id = 0;
  _kt_job_state = KT_JOB_IDLE;
  _kt_size = 0;
  set_ktShape(0, 0, 0);
  _kt_connection = -1;
  _kt_bp_list.clear();
  _kt_ionode_list.clear();
  _kt_error_text = string();
}

Step::Step() {
  (void)registered;
  // The requirement record points back at the step that contains it. The pointer is the address of
  // this very object, so it has to be set for each step constructed.
  _rset_req._step = this;
}

Step::~Step() {
  // A step still listed by its job leaves the list (which clears the job pointer).
  if (_job) _job->removeStep(this);
}

// Returns 1 when the state changed and 0 when the step was already in it. In the second case
// neither the previous state nor the time of change moves, so repeated calls do not wipe out the
// real previous state. The caller must pass a valid state number, since verify_content refuses a
// decoded step with any other.
int Step::changeState(int new_state) {
  if (new_state == _state) return 0;
  // Logged before the members are overwritten, so the line shows three states. A step that went
  // from STARTING to RUNNING and now completes prints STARTING, RUNNING, COMPLETED.
  dprintfx(D_ALWAYS, "VT: Step %s: state change %s(old)->%s(cur)->%s(new)\n", _id.c_str(),
           stateName(_previous_state), stateName(_state), stateName(new_state));
  // The current state has to be saved before the next line replaces it.
  _previous_state = _state;
  _state = new_state;
  _state_change_time = static_cast<int32_t>(Clock::now());
  // The reported state follows the state at once, as it does when do_insert receives a state.
  _reported_state = new_state;
  return 1;
}

// Replaces whatever the caller's string held and returns that same string, so the call can be used
// inside an expression. The nodes appear as a count, not one by one.
string& Step::to_string(string& s) const {
  s = "Step ";
  s += _id;
  s += ": state ";
  s += stateName(_state);
  s += " (previous ";
  s += stateName(_previous_state);
  s += "), job key ";
  s += static_cast<int>(_job_key);
  s += ", dispatch time ";
  s += static_cast<int>(_dispatch_time);
  s += ", ";
  s += static_cast<int>(_nodes.count());
  s += " nodes";
  return s;
}

// Moves the staged priority _new_sysprio into force and keeps the one it replaces. With previous
// 5, current 10 and staged 20, the result is previous 10 and current 20.
void Step::takeNewSysprio() {
  // Without this test a second call would copy the current priority over the previous one, and the
  // 10 of the example would be lost to another 20.
  if (_new_sysprio == _sysprio) return;
  _previous_sysprio = _sysprio;
  _sysprio = _new_sysprio;
}

// Stages a value and puts it into force in one go, without waiting for a separate takeNewSysprio.
bool Step::resetSysprio(int32_t value) {
  // Worked out first, because afterwards both members equal value. It is true as well when only
  // the staged priority differed: staged 30, current 20 and value 20 give true although the
  // priority in force stays 20.
  bool changed = _new_sysprio != value || _sysprio != value;
  _new_sysprio = value;
  takeNewSysprio();
  return changed;
}

void Step::addMachine(VtMachine* m, int32_t status) {
  machine_list_t::cursor_t cur = nullptr;
  // Each entry gets a newly allocated Status of its own, so the status of a machine in this step
  // is separate from that of the same machine in another step.
  _machine_list.insert_last(m, new Status(status), cur);
}

// Builds a key from the clock and a counter, stores it and returns it. At second 1000 the first
// key of the process is 1000 * 4294967296 + 1 = 4294967296001. A further call replaces the step's
// key.
int64_t Step::createAcctKey() {
  // Seconds since the epoch in the high half, a process-wide counter in the low half.
  static std::atomic<uint32_t> counter{0};
  // fetch_add returns the old value, so the counter part starts at 1. The addition is atomic,
  // which gives two threads in the same second different keys; the counter is unsigned and wraps
  // to 0 after its largest value.
  uint32_t n = counter.fetch_add(1) + 1;
  // The time is widened to 64 bits before the shift, and the counter is unsigned, so the | cannot
  // spill sign bits into the high half.
  _acct_key = (static_cast<int64_t>(time(nullptr)) << 32) | n;
  return _acct_key;
}

// Appends a node and numbers it by its position; a null node is ignored.
void Step::addNode(Node* n) {
  if (!n) return;
  // The count before insertion is the position the node is about to take: 0 for the first, 1 for
  // the second. verify_content refuses a received step whose nodes are not numbered this way, so
  // the index has to be set before the count grows.
  n->set_index(_nodes.count());
  ContextList<Node>::cursor_t cur = nullptr;
  _nodes.insert_last(n, cur);
}

// ---- routing ----

int Step::route(VtStream& s) {
  int r = Context::route(s);
  // The whole step can be judged only after its last field, since the fields arrive one by one. A
  // step being encoded is not checked. On refusal the fields already read stay in the object, so a
  // caller that gets 0 must not go on using it.
  if (r && s.decoding() && !verify_content()) {
    dprintfx(D_ALWAYS, "%s: Step \"%s\" (state %d, %d nodes) refused.\n", dprintf_command(),
             _id.c_str(), _state, _nodes.count());
    return 0;
  }
  return r;
}

namespace {
// Field 40120: the clusters a scale-across step has arrived at, as the scale-across main
// cluster's central manager names them; a list of clusters no installation comes near.
constexpr VT_Specification kSyncClusters = static_cast<VT_Specification>(40120);
constexpr int kMaxSyncClusters = 1024;
}  // namespace

// Writes the step in a fixed order and stops at the first failure with 0. The id is the first
// entry of scalar_fields, which lets a receiver name the step in messages about later fields.
int Step::encode(VtStream& s) {
  static const char* const who = "virtual int Step::encode(VtStream&)";
  if (!route_selected_fields(*this, s, scalar_fields, sizeof scalar_fields / sizeof scalar_fields[0],
                             VT_STEP_ID, who))
    return 0;
  if (!route_member(s, VT_STEP_RSET_REQ, [&] { return route_rset_req(s, _rset_req); })) return 0;
  // These fields go out for query answers alone, because decode on a stream that is not one
  // refuses the entire step when it meets any of them.
  if (writes_query_answer(s)) {
    if (!route_selected_fields(*this, s, query_fields, sizeof query_fields / sizeof query_fields[0],
                               VT_STEP_ID, who) ||
        !route_rusage(s, VT_STEP_STARTER_RUSAGE, _starter_rusage) ||
        !route_rusage(s, VT_STEP_STEP_RUSAGE, _step_rusage))
      return 0;
  }
  // The nested records, each after its code; a selection lets through only those whose
  // code it names (the step variables restrict their own fields in turn).
  if (!route_member(s, VT_STEP_VARS, [&] { return _vars.route(s); }) ||
      !route_member(s, VT_STEP_NODES, [&] { return _nodes.route(s); }) ||
      !route_member(s, VT_STEP_ADAPTER_REQS, [&] { return _adapter_reqs.route(s); }) ||
      !route_member(s, VT_STEP_NETWORK_USAGES, [&] { return _network_usages.route(s); }))
    return 0;
  if (!route_member(s, VT_STEP_MACHINES, [&] { return route_machine_list(s, _machine_list); })) return 0;
  // With no clusters the field is left off the stream altogether instead of being sent as an empty
  // list, and the step is complete at this point.
  if (_sync_clusters.count() == 0) return 1;
  // The step's copy carries the clusters on, in the form the central manager writes them:
  // records its receiver takes by name.
  ContextList<VtMCluster> named(0, 1, true);
  // Two cursors are needed, one for the list being filled and one for the list being walked; both
  // start at null, which makes next begin with the first entry.
  ContextList<VtMCluster>::cursor_t at = nullptr;
  UiList<VtMCluster>::cursor_t c = nullptr;
  for (VtMCluster* m = _sync_clusters.list().next(c); m != nullptr; m = _sync_clusters.list().next(c))
    named.insert_last(m, at);
  // The lambda refers to the local list, which works because route_member calls it before
  // returning. Going through route_member also lets a selection leave this field out like the
  // others.
  return route_member(s, kSyncClusters, [&] { return named.route(s); });
}

// Called with a field code that has already been read, so the branches read the contents alone.
// Records and bounded lists go straight into their members; the remaining fields take the general
// path of Context::decode.
int Step::decode(VT_Specification id, VtStream& s) {
  // Tested before any of the field's contents are read. Returning 0 refuses the step as a whole
  // rather than skipping the one field.
  if (is_query_only_field(id) && !reads_query_answer(s)) {
    dprintfx(D_ALWAYS, "%s: Step \"%s\": field %s (%d) travels only in job query answers; the step is refused.\n",
             dprintf_command(), _id.c_str(), specification_name(id), id);
    return 0;
  }
  switch (id) {
    case VT_STEP_PREEMPT_WAIT_LIST:
      // The four bounded lists are read through decode_names because it limits the total bytes as
      // well as the number of names; the matching cases in do_insert limit only the number.
      return decode_wait_list(s, _preempt_wait);
    case VT_STEP_HOST_LIST:
      return decode_names(s, _host_list, MAX_HOST_LIST, MAX_HOST_LIST_BYTES);
    case VT_STEP_KT_BP_LIST:
      return decode_names(s, _kt_bp_list, MAX_KT_NAMES, MAX_KT_NAME_BYTES);
    case VT_STEP_KT_IONODE_LIST:
      return decode_names(s, _kt_ionode_list, MAX_KT_NAMES, MAX_KT_NAME_BYTES);
    case VT_STEP_STARTER_RUSAGE:
      return _starter_rusage.route(s);
    case VT_STEP_STEP_RUSAGE:
      return _step_rusage.route(s);
    case VT_STEP_RSET_REQ:
      return route_rset_req(s, _rset_req);
    case VT_STEP_VARS:
      return _vars.route(s);
    case VT_STEP_NODES:
      return _nodes.route(s);
    case VT_STEP_ADAPTER_REQS:
      return _adapter_reqs.route(s);
    case VT_STEP_NETWORK_USAGES:
      return _network_usages.route(s);
    case VT_STEP_MACHINES:
      return route_machine_list(s, _machine_list);
    case kSyncClusters: {
      // The clusters a scale-across step has arrived at, as the main cluster names them.
      if (!_sync_clusters.route(s)) return 0;
      // The list has been read in full by now, and its count is tested afterwards: 1024 clusters
      // pass and 1025 refuse the step.
      if (_sync_clusters.count() > kMaxSyncClusters) {
        dprintfx(D_ALWAYS, "%s: Step \"%s\": %d scale-across clusters, more than %d; the step is refused.\n",
                 dprintf_command(), _id.c_str(), _sync_clusters.count(), kMaxSyncClusters);
        return 0;
      }
      return 1;
    }
    default:
      return Context::decode(id, s);
  }
}

// Wraps the value of a plain field in an element. Codes of nested records, such as the nodes or
// the step variables, have no case here and give a null pointer, as unknown codes do; encode
// writes those records directly.
Element* Step::fetch(VT_Specification id) {
  switch (id) {
    case VT_STEP_ID:
      return Element::allocate_string(_id);
    case VT_STEP_NUMBER:
      return Element::allocate_int(_number);
    case VT_STEP_DISPATCH_TIME:
      return Element::allocate_int(_dispatch_time);
    case VT_STEP_STATE:
      return Element::allocate_int(_state);
    case VT_STEP_PREVIOUS_STATE:
      return Element::allocate_int(_previous_state);
    case VT_STEP_STATE_TIME:
      return Element::allocate_int(_state_change_time);
    case VT_STEP_JOB_TYPE:
      return Element::allocate_int(_job_type);
    case VT_STEP_FLAGS:
      // The flags are unsigned but travel as an int. do_insert casts them back, so all 32 bits
      // survive: 0x80000000 goes out as -2147483648 and returns as 0x80000000.
      return Element::allocate_int(static_cast<int>(_flags));
    case VT_STEP_JOB_KEY:
      return Element::allocate_int(_job_key);
    case VT_STEP_ACCT_KEY:
      return Element::allocate_int64(_acct_key);
    case VT_STEP_EXEC_SIZE:
      return Element::allocate_int64(_exec_size);
    case VT_STEP_DEPENDENCY:
      return Element::allocate_string(_dependency);
    case VT_STEP_TASK_GEOMETRY:
      return Element::allocate_string(_task_geometry);
    case VT_STEP_PREEMPTOR_ID:
      return Element::allocate_string(_preemptor_id);
    case VT_STEP_PREEMPTED_WINDOW_STEPS:
      return new ElementArray(_preempted_window_steps);
    case VT_STEP_SHARING:
      return Element::allocate_int(_sharing);
    case VT_STEP_MPL_ID:
      return Element::allocate_int(_mpl_id);
    case VT_STEP_TIME_ADJUST_1:
      return Element::allocate_int(_time_adjust_1);
    case VT_STEP_TIME_ADJUST_2:
      return Element::allocate_int(_time_adjust_2);
    case VT_STEP_LAST_PREEMPT_TIME:
      return Element::allocate_int(_last_preempt_time);
    case VT_STEP_EXIT_CODE:
      return Element::allocate_int(_exit_code);
    case VT_STEP_COMPLETION_DATE:
      return Element::allocate_int(_completion_date);
    case VT_STEP_NAME:
      return Element::allocate_string(_step_name);
    case VT_STEP_RECURRING:
      return Element::allocate_int(_recurring);
    case VT_STEP_REF_INDICATOR:
      return Element::allocate_int(_ref_indicator);
    case VT_STEP_REF_TIME:
      return Element::allocate_int(_ref_time);
    case VT_STEP_PRIO:
      return Element::allocate_int(_prio);
    case VT_STEP_USER_SYSPRIO:
      return Element::allocate_int(_user_sysprio);
    case VT_STEP_GROUP_SYSPRIO:
      return Element::allocate_int(_group_sysprio);
    case VT_STEP_CLASS_SYSPRIO:
      return Element::allocate_int(_class_sysprio);
    case VT_STEP_TRACKER:
      return Element::allocate_string(_tracker);
    case VT_STEP_TRACKER_ARGS:
      return Element::allocate_string(_tracker_args);
    case VT_STEP_UMASK:
      return Element::allocate_string(_umask);
    case VT_STEP_HOST_LIST:
      return new ElementArray(_host_list);
    case VT_STEP_RESERVATION_BINDING:
      return Element::allocate_int(_reservation_binding_method);
    case VT_STEP_KT_PARTITION_ID:
      return Element::allocate_string(_kt_partition_id);
    case VT_STEP_KT_PARTITION_STATE:
      return Element::allocate_int(_kt_partition_state);
    case VT_STEP_KT_JOB_STATE:
      return Element::allocate_int(_kt_job_state);
    case VT_STEP_KT_JOB_ID:
      return Element::allocate_int(_kt_job_id);
    case VT_STEP_KT_SIZE:
      return Element::allocate_int(_kt_size);
    case VT_STEP_KT_SHAPE_X:
    case VT_STEP_KT_SHAPE_Y:
    case VT_STEP_KT_SHAPE_Z:
      // Relies on the codes for X, Y and Z being consecutive, so that subtracting the code for X
      // gives 0, 1 or 2. do_insert uses the same arithmetic.
      return Element::allocate_int(_kt_shape[id - VT_STEP_KT_SHAPE_X]);
    case VT_STEP_KT_CONNECTION:
      return Element::allocate_int(_kt_connection);
    case VT_STEP_KT_BP_LIST:
      return new ElementArray(_kt_bp_list);
    case VT_STEP_KT_IONODE_LIST:
      return new ElementArray(_kt_ionode_list);
    case VT_STEP_KT_ERROR_TEXT:
      return Element::allocate_string(_kt_error_text);
    case VT_STEP_PREEMPT_WAIT_LIST:
      return new ElementArray(_preempt_wait);
    case VT_STEP_MESSAGES: {
      // The text is copied into this local under the messages lock, and the element is then built
      // from the copy after the lock is released.
      string m;
      return Element::allocate_string(getMessages(m));
    }
    case VT_STEP_CONSIDERED_AT:
      // This time and the estimated start go through their accessors, because they are guarded by
      // the messages lock; the plain members below are read directly.
      return Element::allocate_int(consideredAt());
    case VT_STEP_ESTIMATED_START:
      return Element::allocate_int(estimatedStartTime());
    case VT_STEP_TOP_DOG:
      return Element::allocate_int(_top_dog);
    case VT_STEP_Q_SYSPRIO:
      // Sends the priority in force. A value still staged in _new_sysprio is not visible to the
      // receiver until takeNewSysprio has run.
      return Element::allocate_int(_sysprio);
    case VT_STEP_PREVIOUS_Q_SYSPRIO:
      return Element::allocate_int(_previous_sysprio);
    case VT_STEP_ELIGIBILITY_TIME:
      return Element::allocate_int(_eligibility_time);
    case VT_STEP_USER_HOLD_TIME:
      return Element::allocate_int(_user_hold_seconds);
    case VT_STEP_HOLD_TYPE:
      return Element::allocate_int(_hold_type);
    case VT_STEP_RESERVATION_ID:
      return Element::allocate_string(_reservation_id);
    case VT_STEP_REQUESTED_RES_ID:
      return Element::allocate_string(_requested_res_id);
    case VT_STEP_PREEMPT_HISTORY:
      return Element::allocate_string(_preemption_log);
    case VT_STEP_PREEMPTABLE:
      return Element::allocate_int(_preemptable);
    case VT_STEP_QUEUE_ID:
      return Element::allocate_int(_queue_id);
    case VT_STEP_QUEUE_POSITION:
      return Element::allocate_int(_queue_position);
    case VT_STEP_QUERY_FLAGS:
      return Element::allocate_int(static_cast<int>(_query_flags));
    default:
      return nullptr;
  }
}

// Stores one received value: 1 when it was accepted, 0 when it was refused. Fields with a
// restricted range are read into a local first, so a value out of range leaves the member
// unchanged.
int Step::do_insert(VT_Specification id, Element* v) {
  int32_t i = 0;
  switch (id) {
    case VT_STEP_ID:
      return field_string(v, _id);
    case VT_STEP_NUMBER:
      return field_int(v, _number);
    case VT_STEP_DISPATCH_TIME:
      return field_int(v, _dispatch_time);
    case VT_STEP_STATE:
      // The range of the state is not tested here; verify_content does that once the step has been
      // read, and for the previous state too.
      if (!field_int(v, _state)) return 0;
      _reported_state = _state;
      return 1;
    case VT_STEP_PREVIOUS_STATE:
      return field_int(v, _previous_state);
    case VT_STEP_STATE_TIME:
      return field_int(v, _state_change_time);
    case VT_STEP_JOB_TYPE:
      return field_int(v, _job_type);
    case VT_STEP_FLAGS:
      if (!field_int(v, i)) return 0;
      _flags = static_cast<uint32_t>(i);
      return 1;
    case VT_STEP_JOB_KEY:
      return field_int(v, _job_key);
    case VT_STEP_ACCT_KEY:
      return field_int64(v, _acct_key);
    case VT_STEP_EXEC_SIZE:
      return field_int64(v, _exec_size);
    case VT_STEP_DEPENDENCY:
      return field_string(v, _dependency);
    case VT_STEP_TASK_GEOMETRY:
      return field_string(v, _task_geometry);
    case VT_STEP_PREEMPTOR_ID:
      return field_string(v, _preemptor_id);
    case VT_STEP_PREEMPTED_WINDOW_STEPS: {
      // dynamic_cast gives null both for a null element and for an element that is not an array,
      // so the one test below covers both.
      const ElementArray* a = dynamic_cast<const ElementArray*>(v);
      if (!a || a->element_type() != VT_TYPE_STRING) return 0;
      _preempted_window_steps = a->strings();
      return 1;
    }
    case VT_STEP_SHARING:
      return field_int(v, _sharing);
    case VT_STEP_MPL_ID:
      return field_int(v, _mpl_id);
    case VT_STEP_TIME_ADJUST_1:
      return field_int(v, _time_adjust_1);
    case VT_STEP_TIME_ADJUST_2:
      return field_int(v, _time_adjust_2);
    case VT_STEP_LAST_PREEMPT_TIME:
      return field_int(v, _last_preempt_time);
    case VT_STEP_EXIT_CODE:
      return field_int(v, _exit_code);
    case VT_STEP_COMPLETION_DATE:
      return field_int(v, _completion_date);
    case VT_STEP_NAME:
      return field_string(v, _step_name);
    case VT_STEP_RECURRING:
      return field_int(v, _recurring);
    case VT_STEP_REF_INDICATOR:
      return field_int(v, _ref_indicator);
    case VT_STEP_REF_TIME:
      return field_int(v, _ref_time);
    case VT_STEP_PRIO:
      return field_int(v, _prio);
    case VT_STEP_USER_SYSPRIO:
      return field_int(v, _user_sysprio);
    case VT_STEP_GROUP_SYSPRIO:
      return field_int(v, _group_sysprio);
    case VT_STEP_CLASS_SYSPRIO:
      return field_int(v, _class_sysprio);
    case VT_STEP_TRACKER:
      return field_string(v, _tracker);
    case VT_STEP_TRACKER_ARGS:
      return field_string(v, _tracker_args);
    case VT_STEP_UMASK:
      return field_string(v, _umask);
    case VT_STEP_HOST_LIST: {
      const ElementArray* a = dynamic_cast<const ElementArray*>(v);
      // The element type is tested before strings() is used, and a list of exactly MAX_HOST_LIST
      // names is still accepted.
      if (!a || a->element_type() != VT_TYPE_STRING || a->strings().size() > MAX_HOST_LIST) return 0;
      _host_list = a->strings();
      return 1;
    }
    case VT_STEP_PREEMPT_WAIT_LIST: {
      const ElementArray* a = dynamic_cast<const ElementArray*>(v);
      if (!a || a->element_type() != VT_TYPE_STRING || a->strings().size() > MAX_WAIT_LIST) return 0;
      _preempt_wait = a->strings();
      return 1;
    }
    case VT_STEP_MESSAGES: {
      string m;
      if (!field_string(v, m)) return 0;
      // Goes through setMessages so that the text is replaced under the messages lock; the string
      // has already been extracted, which keeps the lock short.
      setMessages(m);
      return 1;
    }
    case VT_STEP_CONSIDERED_AT:
    case VT_STEP_ESTIMATED_START:
      // Shared by both times: a negative time is refused, zero is accepted. The setters called
      // below take the messages lock.
      if (!field_int(v, i) || i < 0) return 0;
      if (id == VT_STEP_CONSIDERED_AT)
        consideredAt(i);
      else
        estimatedStartTime(i);
      return 1;
    case VT_STEP_TOP_DOG:
      return field_int(v, _top_dog);
    case VT_STEP_Q_SYSPRIO:
      return field_int(v, _sysprio);
    case VT_STEP_PREVIOUS_Q_SYSPRIO:
      return field_int(v, _previous_sysprio);
    case VT_STEP_ELIGIBILITY_TIME:
      return field_int(v, _eligibility_time);
    case VT_STEP_USER_HOLD_TIME:
      if (!field_int(v, i) || i < 0) return 0;
      _user_hold_seconds = i;
      return 1;
    case VT_STEP_HOLD_TYPE:
      // Any bit outside the three hold kinds refuses the value. Combinations of the three are
      // valid, such as HOLD_USER with HOLD_SYSTEM, and so is 0 for no hold.
      if (!field_int(v, i) || (i & ~(HOLD_USER | HOLD_SYSTEM | HOLD_MOVE))) return 0;
      _hold_type = i;
      return 1;
    case VT_STEP_RESERVATION_ID:
      return field_string(v, _reservation_id);
    case VT_STEP_REQUESTED_RES_ID:
      return field_string(v, _requested_res_id);
    case VT_STEP_RESERVATION_BINDING:
      // The binding must be one of three named values. It is compared with each of them, so the
      // test does not depend on the constants being consecutive.
      if (!field_int(v, i) || (i != BIND_NONE && i != BIND_FIRM && i != BIND_SOFT)) return 0;
      _reservation_binding_method = i;
      return 1;
    case VT_STEP_PREEMPT_HISTORY:
      return field_string(v, _preemption_log);
    case VT_STEP_PREEMPTABLE:
      return field_int(v, _preemptable);
    case VT_STEP_KT_PARTITION_ID: {
      string text;
      // Read into a local so that a text that is too long does not replace the stored id. A length
      // of exactly MAX_KT_PARTITION_ID passes.
      if (!field_string(v, text) || text.length() > MAX_KT_PARTITION_ID) return 0;
      _kt_partition_id = text;
      return 1;
    }
    case VT_STEP_KT_PARTITION_STATE:
      // Keeps the stored state within the range that ktPartitionStateName has names for; the job
      // state below is held to the range of ktJobStateName.
      if (!field_int(v, i) || i < KT_PARTITION_FREE || i > KT_PARTITION_UNKNOWN) return 0;
      _kt_partition_state = i;
      return 1;
    case VT_STEP_KT_JOB_STATE:
      if (!field_int(v, i) || i < KT_JOB_IDLE || i > KT_JOB_ERROR) return 0;
      _kt_job_state = i;
      return 1;
    case VT_STEP_KT_JOB_ID:
      return field_int(v, _kt_job_id);
    case VT_STEP_KT_SIZE:
    case VT_STEP_KT_SHAPE_X:
    case VT_STEP_KT_SHAPE_Y:
    case VT_STEP_KT_SHAPE_Z:
      // One test serves the size and the three shape values: none may be negative, and 0, the
      // value resetKtData sets, is allowed.
      if (!field_int(v, i) || i < 0) return 0;
      if (id == VT_STEP_KT_SIZE)
        _kt_size = i;
      else
        _kt_shape[id - VT_STEP_KT_SHAPE_X] = i;
      return 1;
    case VT_STEP_KT_CONNECTION:
      // The accepted values are not a range: -1, 0, 1 and 3 pass, while 2 is refused.
      if (!field_int(v, i) || (i != -1 && i != 0 && i != 1 && i != 3)) return 0;
      _kt_connection = i;
      return 1;
    case VT_STEP_KT_BP_LIST:
    case VT_STEP_KT_IONODE_LIST: {
      const ElementArray* a = dynamic_cast<const ElementArray*>(v);
      if (!a || a->element_type() != VT_TYPE_STRING || a->strings().size() > MAX_KT_NAMES) return 0;
      (id == VT_STEP_KT_BP_LIST ? _kt_bp_list : _kt_ionode_list) = a->strings();
      return 1;
    }
    case VT_STEP_KT_ERROR_TEXT:
      return field_string(v, _kt_error_text);
    case VT_STEP_QUEUE_ID:
      return field_int(v, _queue_id);
    case VT_STEP_QUEUE_POSITION:
      return field_int(v, _queue_position);
    case VT_STEP_QUERY_FLAGS:
      if (!field_int(v, i)) return 0;
      _query_flags = static_cast<uint32_t>(i);
      return 1;
    default:
      return unknown_field(*this, id, "virtual int Step::do_insert(VT_Specification, Element*)");
  }
}

// Judges a fully read step: it needs an id, a number of 0 or more, both states within the table of
// names, and at most MAX_NODES nodes. Passing the state test is what lets later code index by
// state.
int Step::verify_content() {
  if (_id.empty() || _number < 0) return 0;
  if (_state < 0 || _state >= STATE_COUNT) return 0;
  if (_previous_state < 0 || _previous_state >= STATE_COUNT) return 0;
  if (_nodes.count() > MAX_NODES) return 0;
  // Nodes are known by their position.
  ContextList<Node>::cursor_t cur = nullptr;
  // Counts along with the walk, and the comparison below advances it. Nodes numbered 0, 1, 2 pass;
  // nodes numbered 0, 2 fail at the second, where 2 meets an expected 1. This catches repeated and
  // reordered nodes as well as gaps.
  int index = 0;
  while (Node* n = _nodes.list().next(cur)) {
    if (n->index() != index++) return 0;
  }
  return 1;
}

// ---- locks ----

void Step::trace_lock(LockTrace what, const char* who, int line) {
  // Read once at the moment of the call, so the number printed is a snapshot; other threads may
  // change it before the line is written. The lines for a lock just obtained leave out the step
  // id.
  const int value = _step_lock.shared_count();
  switch (what) {
    case TRACE_WRITE:
      dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who, line,
               _id.c_str(), value);
      break;
    case TRACE_GOT_WRITE:
      dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", who, value);
      break;
    case TRACE_READ:
      dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", who, line,
               _id.c_str(), value);
      break;
    case TRACE_GOT_READ:
      dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", who, value);
      break;
    case TRACE_RELEASE:
      dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", who, line, _id.c_str(),
               value);
      break;
  }
}

// Takes the step's write lock unless the stream is marked VT_ROUTE_NO_STEP_LOCKS. contextUnLock
// makes the same decision from its own argument, so both calls need the same stream with an
// unchanged route flag; otherwise a lock would stay held or be released without having been taken.
void Step::contextLock(VtStream* s) {
  if (!no_lock_stream(s)) writeLock(__PRETTY_FUNCTION__, __LINE__);
}

// The shared counterpart of contextLock, with the same skip. It too is released by contextUnLock,
// which does not need to know which kind was taken.
void Step::contextReadLock(VtStream* s) {
  if (!no_lock_stream(s)) readLock(__PRETTY_FUNCTION__, __LINE__);
}

void Step::contextUnLock(VtStream* s) {
  if (!no_lock_stream(s)) unlock(__PRETTY_FUNCTION__, __LINE__);
}

// ---- messages ----

void Step::messagesReadLock(const char* who) {
  // The enabled test comes first so that the lock's count is not read when lock tracing is off.
  // The second message after the lock shows how long a thread waited when the two lines are
  // compared.
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Getting read lock of messages lock, value = %d\n", who,
             _messages_lock.shared_count());
  _messages_lock.pr();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Got messages lock for read, value = %d\n", who,
             _messages_lock.shared_count());
}

// Needed by every change to the message text, the estimated start or the considered time; readers
// of the three use messagesReadLock. Each method that takes it here releases it before returning.
void Step::messagesWriteLock(const char* who) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Attempting to get messages lock, value = %d\n", who,
             _messages_lock.shared_count());
  _messages_lock.p();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Got messages lock, value = %d\n", who,
             _messages_lock.shared_count());
}

// Releases the messages lock whether it was taken for reading or for writing. The trace line comes
// before the release, so its value still includes the caller's hold.
void Step::messagesUnlock(const char* who) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Releasing messages lock, value = %d\n", who,
             _messages_lock.shared_count());
  _messages_lock.v();
}

// Copies the text into the caller's string while holding the lock. The reference returned is to
// that string and not to the member, so it can be used after the lock is gone.
string& Step::getMessages(string& out) {
  messagesReadLock(__PRETTY_FUNCTION__);
  out = _messages;
  messagesUnlock(__PRETTY_FUNCTION__);
  return out;
}

void Step::setMessages(const string& text) {
  messagesWriteLock(__PRETTY_FUNCTION__);
  _messages = text;
  messagesUnlock(__PRETTY_FUNCTION__);
}

void Step::clearMessages() {
  messagesWriteLock(__PRETTY_FUNCTION__);
  _messages.clear();
  messagesUnlock(__PRETTY_FUNCTION__);
}

// Appends under a single write lock. Reading with getMessages and writing back with setMessages
// would lose text that another thread added in between.
void Step::messages(const string& more) {
  messagesWriteLock(__PRETTY_FUNCTION__);
  _messages += more;
  messagesUnlock(__PRETTY_FUNCTION__);
}

int32_t Step::estimatedStartTime() {
  messagesReadLock(__PRETTY_FUNCTION__);
  // Copied to a local while the lock is held, so the value returned is the one read under it.
  int32_t t = _estimated_start;
  messagesUnlock(__PRETTY_FUNCTION__);
  return t;
}

void Step::estimatedStartTime(int32_t t) {
  messagesWriteLock(__PRETTY_FUNCTION__);
  _estimated_start = t;
  messagesUnlock(__PRETTY_FUNCTION__);
}

int32_t Step::consideredAt() {
  messagesReadLock(__PRETTY_FUNCTION__);
  int32_t t = _considered_at;
  messagesUnlock(__PRETTY_FUNCTION__);
  return t;
}

void Step::consideredAt(int32_t t) {
  messagesWriteLock(__PRETTY_FUNCTION__);
  _considered_at = t;
  messagesUnlock(__PRETTY_FUNCTION__);
}

// ---- references ----

int Step::get_ref(const char* label) {
  // Any reference marks the step as taken up, and rel_ref does not clear the mark, so it stays set
  // after the count has dropped again.
  _taken_up = true;
  int n = Context::get_ref(label);
  if (Printer::enabled(D_REFCOUNT))
    dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", _id.c_str(), n,
             label ? label : "NULL");
  return n;
}

int Step::rel_ref(const char* label) {
  // Without tracing there is no need for the copy of the id below, so the release is passed
  // straight on.
  if (!Printer::enabled(D_REFCOUNT)) return Context::rel_ref(label);
  string id = _id;   // the step may be gone after the release
  int n = Context::rel_ref(label);
  // Uses locals alone: after the release above no member of the step may be touched.
  dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id.c_str(), n,
           label ? label : "NULL");
  return n;
}

void Step::restoreStepToIdle() { set_reference(0, 0); }

// A task geometry "{(0,1) (2)}": groups of task numbers in parentheses, the numbers
// separated by commas, the groups by blanks (or commas), all in braces. The form alone;
// false with why.
bool Step::parseTaskGeometry(const std::string& v, std::vector<std::vector<int32_t>>& groups, std::string& why) {
  // Cleared at the start and again on failure, so the caller gets either all groups or none. For
  // "{(0,1) (2)}" the result is two groups, 0 and 1 in the first and 2 in the second.
  groups.clear();
  const std::string bad = "\"" + v + "\" is not a task geometry {(t,t,...) (t,...) ...}";
  auto fail = [&](const std::string& w) {
    why = w;
    groups.clear();
    return false;
  };
  size_t i = 0;
  // Steps over blanks and tabs at the places between tokens; line breaks are not skipped and so
  // fail the form.
  auto skip = [&] { while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i; };
  skip();
  if (i >= v.size() || v[i] != '{') return fail(bad);
  ++i;
  for (;;) {
    skip();
    // A comma counts as a separator only once a group has been read, so "{,(0)}" is refused while
    // "{(0),(1)}" passes.
    if (i < v.size() && v[i] == ',' && !groups.empty()) {
      ++i;
      skip();
    }
    if (i < v.size() && v[i] == '}') break;
    if (i >= v.size() || v[i] != '(') return fail(bad);
    ++i;
    // Tested before the new group is added: the group numbered MAX_NODES + 1 is the one that
    // fails, and its tasks are never read.
    if (groups.size() >= static_cast<size_t>(MAX_NODES))
      return fail("the task geometry has more than " + std::to_string(MAX_NODES) + " groups");
    groups.emplace_back();
    for (;;) {
      skip();
      size_t b = i;
      while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) ++i;
      // No digit at all is an error, which refuses "()" and "(1,)". At most 8 digits are allowed,
      // so the largest number strtol sees is 99999999, which fits a 32-bit long.
      if (i == b || i - b > 8) return fail(bad);
      const long t = strtol(v.substr(b, i - b).c_str(), nullptr, 10);
      // Bounds each number by itself; whether the numbers together form a complete set is left to
      // checkTaskGeometry.
      if (t >= Node::MAX_INSTANCES) return fail(bad);
      groups.back().push_back(static_cast<int32_t>(t));
      skip();
      if (i < v.size() && v[i] == ',') {
        ++i;
        continue;
      }
      if (i < v.size() && v[i] == ')') {
        ++i;
        break;
      }
      return fail(bad);
    }
  }
  ++i;
  skip();
  // Text after the closing brace is refused here, and so is "{}", which gets through the loop
  // without any group.
  if (i != v.size() || groups.empty()) return fail(bad);
  return true;
}

// The geometry's tasks are 0 .. n-1, each once: false with why naming the first task
// repeated or missing.
bool Step::checkTaskGeometry(const std::vector<std::vector<int32_t>>& groups, std::string& why) {
  // The number of entries n fixes the numbers allowed, 0 to n-1. "{(0,1) (1)}" has 3 entries and
  // fails because task 1 comes twice; "{(0,1) (3)}" fails because 3 is outside 0 to 2, and task 2
  // is named as missing.
  size_t total = 0;
  for (const auto& g : groups) total += g.size();
  // Also bounds the table allocated next and the search for a missing number below.
  if (total > static_cast<size_t>(Node::MAX_INSTANCES)) {
    why = "the task geometry has more than " + std::to_string(Node::MAX_INSTANCES) + " tasks";
    return false;
  }
  std::vector<char> seen(total, 0);
  for (const auto& g : groups)
    for (int32_t t : g) {
      // Must come before the table is indexed with t. The cast turns a negative number into a very
      // large one, so that case lands here as well.
      if (static_cast<size_t>(t) >= total) {
        // Some number below it is then missing.
        for (size_t k = 0; k < total; ++k) {
          // One of the total entries lies outside the range, so the rest can cover at most total -
          // 1 numbers and the search is bound to find one that is absent. It runs upward and so
          // reports the lowest.
          bool there = false;
          for (const auto& h : groups)
            there = there || std::find(h.begin(), h.end(), static_cast<int32_t>(k)) != h.end();
          if (!there) {
            why = "task " + std::to_string(k) + " is missing from the task geometry (its " +
                  std::to_string(total) + " tasks are numbered 0 to " + std::to_string(total - 1) + ")";
            return false;
          }
        }
      }
      // The increment returns the old count: 0 at the first sight of a task and 1 at the second,
      // which ends the check.
      if (seen[static_cast<size_t>(t)]++) {
        why = "task " + std::to_string(t) + " is in the task geometry twice";
        return false;
      }
    }
  // No search for gaps is needed on success: n entries, all within 0 to n-1 and none repeated,
  // must cover every number.
  return true;
}

// Checks the step against its nodes without changing it and stops at the first rule broken, whose
// reason goes into why. On success why is left as it was. The order is blocking, then task
// geometry, then host list.
bool Step::checkLayout(std::string& why) {
  const int32_t blocking = _vars.blocking();
  if (blocking < StepVars::BLOCKING_NONE) {
    why = "blocking: the blocking factor " + std::to_string(blocking) + " is below 1";
    return false;
  }
  // Any blocking other than BLOCKING_NONE requires exactly one node, so a step with no nodes is
  // refused too.
  if (blocking != StepVars::BLOCKING_NONE && _nodes.count() != 1) {
    why = "blocking: a step placed by blocking has one node, not " + std::to_string(_nodes.count());
    return false;
  }
  if (!_task_geometry.empty()) {
    std::vector<std::vector<int32_t>> groups;
    std::string what;
    // The || matters: checkTaskGeometry runs only on groups that parsed. Both put their reason
    // into the same local, which gets its prefix below.
    if (!parseTaskGeometry(_task_geometry.c_str(), groups, what) || !checkTaskGeometry(groups, what)) {
      why = "task_geometry: " + what;
      return false;
    }
    // Groups and nodes are paired by position in the loop below, so their numbers must agree
    // first.
    if (groups.size() != static_cast<size_t>(_nodes.count())) {
      why = "task_geometry: " + std::to_string(groups.size()) + " groups for " +
            std::to_string(_nodes.count()) + " nodes";
      return false;
    }
    ContextList<Node>::cursor_t cur = nullptr;
    for (const auto& g : groups) {
      Node* n = _nodes.list().next(cur);
      // The size of a group must equal the initiator count of its node. "{(0,1) (2)}" therefore
      // needs a first node with 2 and a second with 1. The null test keeps the message building
      // from using a node that is not there.
      if (!n || n->initiatorCount() != static_cast<int32_t>(g.size())) {
        why = "task_geometry: node " + std::to_string(n ? n->index() : -1) + " runs " +
              std::to_string(n ? n->initiatorCount() : 0) + " tasks a machine, its group has " +
              std::to_string(g.size());
        return false;
      }
    }
  }
  int named = 0;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = _nodes.list().next(cur)) {
    // A negative index means that the node names no machine; such nodes are left out of the count
    // used after the loop.
    if (n->hostListIndex() < 0) continue;
    ++named;
    // With an empty host list the size is 0, so any index of 0 or more fails here: nodes may name
    // machines only when there is a list.
    if (n->hostListIndex() >= _host_list.size()) {
      why = "host_list: node " + std::to_string(n->index()) + " names entry " +
            std::to_string(n->hostListIndex()) + " of a host list of " + std::to_string(_host_list.size()) +
            " machines";
      return false;
    }
  }
  // It is all or nothing: once there is a host list, every node must name an entry. With 3 nodes
  // of which 2 do, the message says that 1 of the 3 names none. Two nodes may name the same entry.
  if (_host_list.size() > 0 && named != _nodes.count()) {
    why = "host_list: " + std::to_string(_nodes.count() - named) + " of the " + std::to_string(_nodes.count()) +
          " nodes name no machine of the host list";
    return false;
  }
  return true;
}

// Counts opening parentheses without parsing. For a text that parseTaskGeometry accepts this
// equals the number of groups, since each group opens exactly one: 2 for "{(0,1) (2)}", and 0 for
// an empty text.
int32_t Step::taskGeometryCount() const {
  int32_t groups = 0;
  for (const char* p = _task_geometry.c_str(); *p; ++p)
    if (*p == '(') ++groups;
  return groups;
}

// Searches the nodes in order for a task of type MASTER and returns the first one. If there is
// none, the first task met stands in for it; the result is null when no node has a task, so
// callers must test it.
Task* Step::masterTask() {
  Task* first = nullptr;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = _nodes.list().next(nc)) {
    // A fresh cursor for each node, so that the walk starts at the first task of that node's own
    // list.
    ContextList<Task>::cursor_t tc = nullptr;
    while (Task* t = n->tasks().list().next(tc)) {
      if (t->taskType() == Task::MASTER) return t;
      if (!first) first = t;
    }
  }
  return first;
}

// Passes this step's exit code on to its job when the step variables carry DSTG_IN or DSTG_OUT. It
// does nothing for other steps or for a step without a job. The exit code must already be stored
// in the step.
void Step::setExitCodeForDstgSteps() {
  uint32_t f = stepVars().flags();
  if (!_job || !(f & (StepVars::DSTG_IN | StepVars::DSTG_OUT))) return;
  // The first argument tells the job which of the two kinds the code belongs to; a step with both
  // flags set is reported as DSTG_IN.
  _job->set_dstgExitCode((f & StepVars::DSTG_IN) != 0, _exit_code);
}
