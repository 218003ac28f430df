// cmStep: orders to the step's schedd, the step's outbound transactions, its wall clock
// ends and its machine tests.
#include <climits>
#include <ctime>

#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/VtAdapter.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "net/OutboundTransAction.h"
#include "cm/orders/OutboundStepTransAction.h"
#include "cm/queues/QueueCheck.h"

namespace {

// Reads the model's clock when a model exists and the system clock otherwise, so times stamped
// here agree with the model's own idea of now. The value is narrowed to 32 bits to match the
// step's time fields.
int32_t now_seconds() {
  cmModel* c = cmModel::themodel;
  return static_cast<int32_t>(c ? c->now() : ::time(nullptr));
}

bool running_like(int state) {
  return state == Step::RUNNING || state == Step::PENDING || state == Step::RESUME_PENDING ||
         state == Step::STARTING;
}

}  // namespace

// The reference taken here keeps tx alive until the return code is in hand, even if the schedd
// queue drops its own meanwhile. The release may delete tx, so nothing touches it afterwards. A
// step without a schedd machine logs the transaction code and returns 0, so 0 alone doesn't prove
// that anything was queued.
int cmStep::queueToSchedd(OutboundTransAction* tx) {
  tx->get_ref("int cmStep::queueToSchedd(OutboundTransAction*)");
  int r = 0;
  if (_schedd_machine) {
    r = _schedd_machine->queueSchedd(tx);
  } else {
    dprintfx(D_ALWAYS, "Step %s has no schedd machine; transaction %d not sent.\n", id().c_str(), tx->code());
  }
  tx->rel_ref("int cmStep::queueToSchedd(OutboundTransAction*)");
  return r;
}

// Adds in 64 bits, so two 32-bit values can't overflow, then forces the result into
// 0..UNLIMITED_TIME. Callers also subtract with it by passing a negative duration: start 100 with
// duration -250 gives -150, returned as 0.
int32_t cmStep::clampedEnd(int64_t start, int64_t duration) {
  int64_t end = start + duration;
  if (end > UNLIMITED_TIME) return UNLIMITED_TIME;
  if (end < 0) return 0;
  return static_cast<int32_t>(end);
}

// Both branches take the step off the queues, change its state and only then put it back, so it is
// never queued while its state changes. The model may be absent; the state change and the command
// to the schedd still go ahead. Every mode other than REMOVE is handled as a vacate, and the two
// hold modes also set a flag and stamp its time.
int cmStep::terminate(const string& requester, int mode) {
  cmModel* c = cmModel::themodel;
  if (mode == REMOVE) {
    bool show = Printer::enabled(D_QUEUE_COUNTS);
    if (show) dprintfx(D_QUEUE_COUNTS, "Removing step %s\n\nQueues before remove\n", id().c_str());
    if (c) c->dequeue_step(this);
    if (state() != REMOVE_PENDING) changeState(REMOVE_PENDING);
    if (c) {
      c->enqueue_step(this);
      c->setTapFlag();
    }
    if (show) dprintfx(D_QUEUE_COUNTS, "\nQueues after remove\n\n");
    // Pending transactions are dropped before the terminate command below is created. In the
    // opposite order the purge could discard that command too.
    purgeTransActions();
  } else {
    if (c) c->dequeue_step(this);
    if (state() != VACATE_PENDING) changeState(VACATE_PENDING);
    if (c) c->enqueue_step(this);
    if (mode == VACATE_USER_HOLD) {
      set_flag(USER_HOLD);
      _user_hold_time = now_seconds();
    } else if (mode == VACATE_SYSTEM_HOLD) {
      set_flag(SYSTEM_HOLD);
      _system_hold_time = now_seconds();
    }
  }
  return queueToSchedd(new JobTerminateCommand(this, mode, requester));
}

// Adapter 0 counts as the primary one. On -1 neither output has been written; on 0 the address
// falls back to the machine's name when the machine has no address.
int cmStep::getPrimaryAdapterInfo(VtMachine* machine, string& name, string& address) {
  if (!machine || machine->adapterCount() == 0 || !machine->adapter(0)) return -1;
  name = machine->adapter(0)->adapterName();
  address = machine->address().length() > 0 ? machine->address() : machine->name();
  return 0;
}

// The first adapter whose name matches decides. An empty result can mean a null machine, no
// matching adapter, or a match without a network type; callers can't tell these apart.
string cmStep::EvaluateAdapterPhysnet(VtMachine* machine, const string& name) {
  for (int i = 0; machine && i < machine->adapterCount(); ++i) {
    VtAdapter* a = machine->adapter(i);
    if (a && strcmpx(a->adapterName().c_str(), name.c_str()) == 0) return a->networkType();
  }
  return string("");
}

// Returns 0 both on success and when the step doesn't qualify, and -1 on failure. The master's
// details are worked out first and stored only once its lookup has succeeded; then each machine of
// each node gets its own adapter name and address. A failure in that second part leaves the master
// fields and the machines already visited updated.
int cmStep::quindleAddQelPmdAdapterInfo() {
  static const char* const who = "int cmStep::quindleAddQelPmdAdapterInfo()";
  if (jobType() != 1 || stepVars().checkpoint() == StepVars::CKPT_NO ||
      !(stepVars().flags() & StepVars::QUINDLE_JOB))
    return 0;

  VtMachine* master = nullptr;
  bool looked_up = false;
  Job* j = job();
  // An interactive job uses the submitting host as master; otherwise it is the first machine of
  // the first node. Only the host found by name carries a reference to give back, which looked_up
  // records.
  if (j && j->jobType() == Job::INTERACTIVE) {
    const char* host = j->submitHost().c_str();
    master = dynamic_cast<VtMachine*>(Machine::find_machine(host, 1));
    if (!master) {
      dprintfx(D_ALWAYS, "Cannot find machine %s.\n", host);
      return -1;
    }
    looked_up = true;
  } else {
    ContextList<Node>::cursor_t nc = nullptr;
    Node* first = nodes().list().next(nc);
    if (!first) return -1;
    Node::machine_list_t::cursor_t uc = nullptr;
    auto* entry = first->machines().list().next(uc);
    if (!entry || !entry->object) return -1;
    master = entry->object;
  }

  string name, address;
  int rc = getPrimaryAdapterInfo(master, name, address);
  // Everything needed from the master is copied out before its reference is released, because the
  // machine may be gone after that.
  string master_name = master->name();
  string physnet = rc == 0 ? EvaluateAdapterPhysnet(master, name) : string("");
  if (looked_up) master->rel_ref(who);
  if (rc != 0) return -1;
  _master_machine_name = master_name;
  _primary_adapter_name = name;
  _primary_adapter_address = address;
  // An adapter without a network type is on the configuration's default one.
  _physnet = physnet.length() > 0 ? physnet : string("ethernet");

  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* entry = node->machines().list().next(uc)) {
      NodeMachineUsage* usage = entry->attribute;
      if (!entry->object || !usage) return -1;
      // Cleared before the lookup, so a machine whose adapter can't be determined is left with
      // empty values, not those of an earlier run.
      usage->adapter_name = "";
      usage->adapter_address = "";
      string n, a;
      if (getPrimaryAdapterInfo(entry->object, n, a) != 0) return -1;
      usage->adapter_name = n;
      usage->adapter_address = a;
    }
  }
  return 0;
}

void cmStep::updateOldestVTVersion() {
  Step::machine_list_t::cursor_t cur = nullptr;
  while (auto* entry = machineList().list().next(cur)) {
    VtMachine* machine = entry->object;
    if (!machine) continue;
    int version = machine->getLastKnownVersion();
    // The stored version only ever moves down. Starting from 120 with machines at 130, 110 and
    // 115, it becomes 110 at the second machine and stays there.
    if (_oldest_version > version) {
      dprintfx(D_NEGOTIATE,
               "The Oldest VT version of Step is %d  and the VT verison  on the machine (%s) assigned to Step "
               "is %d.\n",
               _oldest_version, machine->name().c_str(), version);
      _oldest_version = version;
    }
  }
}

void cmStep::turnOnScheduleForNowOnCoscheduleStep() {
  cmJob* job = dynamic_cast<cmJob*>(this->job());
  if (!job) return;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur)) s->_schedule_now = 1;
}

void cmStep::turnOffScheduleForNowOnCoscheduleStep() {
  cmJob* job = dynamic_cast<cmJob*>(this->job());
  if (!job) return;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* s = job->getFirstCoscheduleStep(cur); s; s = job->getNextCoscheduleStep(cur)) s->_schedule_now = 0;
}

int cmStep::AnyStartExprSteps(Accumulator*, int) { return 1; }

// The time is stored before the command is built from this step, so the command can pick up the
// new value.
int cmStep::eligible(int32_t t) {
  _eligible_time = t;
  return queueToSchedd(new JobEligibleCommand(this));
}

void cmStep::enqueued(OutboundTransAction* tx) {
  static const char* const who = "void cmStep::enqueued(OutboundTransAction*)";
  dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", who,
           _active_transactions_lock.shared_count());
  _active_transactions_lock.p();
  dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", who, _active_transactions_lock.shared_count());
  // This reference belongs to the list, and dequeued() or purgeTransActions() gives it back. It is
  // taken before the insertion, under the lock, so no other thread can remove and release the
  // transaction first.
  int n = tx->get_ref();
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", who, static_cast<void*>(tx), n);
  UiList<OutboundTransAction>::cursor_t cur = nullptr;
  _active_transactions.insert_last(tx, cur);
  dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", who,
           _active_transactions_lock.shared_count());
  _active_transactions_lock.v();
}

void cmStep::dequeued(OutboundTransAction* tx) {
  static const char* const who = "void cmStep::dequeued(OutboundTransAction*)";
  dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", who,
           _active_transactions_lock.shared_count());
  _active_transactions_lock.p();
  bool found = false;
  UiList<OutboundTransAction>::cursor_t cur = nullptr;
  while (OutboundTransAction* x = _active_transactions.next(cur)) {
    if (x == tx) {
      _active_transactions.delete_elem(tx);
      found = true;
      break;
    }
  }
  dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", who,
           _active_transactions_lock.shared_count());
  _active_transactions_lock.v();
  // A transaction no longer listed, for instance because a purge already took it out, has had the
  // list's reference released. Releasing again here would drop somebody else's.
  if (!found) return;
  // The count is read before the release, which may delete the transaction.
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", who, static_cast<void*>(tx),
           tx->display_ref() - 1);
  tx->rel_ref();
}

void cmStep::purgeTransActions() {
  static const char* const who = "void cmStep::purgeTransActions()";
  UiList<OutboundTransAction> purged;
  _active_transactions_lock.p();
  if (_active_transactions.count > 0) {
    dprintfx(D_QUEUE_DETAIL, "Step %s purging %d transactions before terminating.\n",
             _job ? _job->id().c_str() : id().c_str(), _active_transactions.count);
  }
  // The list is emptied into a local one under the lock, and purge() runs after the unlock. A
  // purge that calls back into dequeued() therefore doesn't meet a held lock; it finds nothing
  // listed and releases nothing, leaving the one release to the loop below.
  UiList<OutboundTransAction>::cursor_t cur = nullptr;
  while (OutboundTransAction* tx = _active_transactions.delete_first()) purged.insert_last(tx, cur);
  _active_transactions_lock.v();
  while (OutboundTransAction* tx = purged.delete_first()) {
    tx->purge();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", who, static_cast<void*>(tx),
             tx->display_ref() - 1);
    tx->rel_ref();
  }
}

// The count is a snapshot and may have changed by the time the caller uses it.
int cmStep::activeTransactionCount() {
  _active_transactions_lock.p();
  int n = _active_transactions.count;
  _active_transactions_lock.v();
  return n;
}

void cmStep::updateWallClockUsed() {
  if (!running_like(state())) {
    _wall_clock_used = 0;
    return;
  }
  // The wall clock runs up to the step's reference time when it has one, else up to now.
  int64_t to = refIndicator() == 1 ? refTime() : now_seconds();
  int64_t limit = stepVars().wallClockHard();
  if (limit < 0) {
    // No hard limit: the time used is the time since the dispatch.
    _wall_clock_used = clampedEnd(to, -static_cast<int64_t>(dispatchTime()));
    return;
  }
  // For a step waiting to resume, the clock is read at its last preemption, so the time since then
  // isn't charged as used.
  int64_t from = (state() == PREEMPTED || state() == RESUME_PENDING) ? _last_preempt_time : to;
  int64_t remaining = static_cast<int64_t>(_expected_end_time) - from;
  // Used time is the hard limit less what remains until the expected end. With a limit of 3600, an
  // end of 10000 and a reading at 7000, 3000 remain and 600 are used. Past the end the remainder
  // turns negative and the result exceeds the limit: at 10100 it is 3700.
  _wall_clock_used = clampedEnd(limit, -remaining);
}

void cmStep::adj_expected_end_time(int32_t s) { _expected_end_time = clampedEnd(_expected_end_time, s); }

void cmStep::adj_soft_limit_end_time(int32_t s) { _soft_limit_end_time = clampedEnd(_soft_limit_end_time, s); }

// A preempted or resuming step has left what remained when it was preempted; any other step gets
// its full hard limit, with no deduction for time already run. The adjustment and 5 are added to
// either: a limit of 3600 with no adjustment yields 3605.
int32_t cmStep::expectedWallClockRemaining() {
  int64_t rest;
  if (state() == PREEMPTED || state() == RESUME_PENDING) {
    rest = static_cast<int64_t>(_expected_end_time) - _last_preempt_time;
  } else {
    int64_t limit = stepVars().wallClockHard();
    if (limit < 0) return UNLIMITED_TIME;
    rest = limit;
  }
  return clampedEnd(static_cast<int64_t>(_wall_clock_adjustment) + 5, rest);
}

int32_t cmStep::expectedEndTime(int32_t from) {
  int32_t rest = expectedWallClockRemaining();
  // Unlimited is passed on as it is, not treated as a duration to add.
  if (rest == UNLIMITED_TIME) return UNLIMITED_TIME;
  return clampedEnd(from, rest);
}

bool cmStep::usesMachine(cmMachine* machine) {
  if (!machine) return false;
  UiList<Node>::cursor_t nc = nullptr;
  while (Node* n = nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t mc = nullptr;
    while (Node::machine_list_t::AttributedAssociation* a = n->machines().list().next(mc))
      if (a->object == machine) return true;
  }
  return false;
}

// Unknown names are logged and skipped, so they never count as used. The answer is kept in a
// variable so that the reference from the lookup is released on both outcomes.
bool cmStep::usesMachine(Vector<string>& names) {
  static const char* const who = "bool cmStep::usesMachine(Vector<string>&)";
  for (int i = 0; i < names.size(); ++i) {
    Machine* m = Machine::find_machine(names[i].c_str());
    if (!m) {
      dprintfx(D_ALWAYS, "%s: Machine %s was not found.\n", who, names[i].c_str());
      continue;
    }
    bool used = usesMachine(static_cast<cmMachine*>(m));
    m->rel_ref(who);
    if (used) return true;
  }
  return false;
}

bool cmStep::usesMachine(BTreeManager<cmMachine, cmMachine>& index) {
  BTreeManager<cmMachine, cmMachine>::path_t path(0, 5);
  // The guard covers the whole walk, including the early return, so the index can't change under
  // the path.
  VT_READ_GUARD(g, index, "machine index");
  for (void* o = index.bt_path().locate_first(path); o; o = index.bt_path().locate_next(path))
    if (usesMachine(static_cast<cmMachine*>(o))) return true;
  return false;
}

// Tests each machine of the other step against all of this step's, by object identity. A null
// entry is harmless, since usesMachine() answers false for it.
bool cmStep::sharesMachinesWithStep(cmStep* other) {
  if (!other) return false;
  UiList<Node>::cursor_t nc = nullptr;
  while (Node* n = other->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t mc = nullptr;
    while (Node::machine_list_t::AttributedAssociation* a = n->machines().list().next(mc))
      if (usesMachine(static_cast<cmMachine*>(a->object))) return true;
  }
  return false;
}

bool cmStep::isSchedulable() {
  return (state() == IDLE || state() == PREEMPTED) && _start_waits_for_preemption == 0;
}

void cmStep::transformStep() {
  // Both values must be read before restoreStepToIdle(), which can change them. The vectors stay
  // valid only if the node count is unchanged and no task geometry was lost.
  int old_nodes = nodeCount();
  bool had_geometry = !taskGeometry().empty();
  restoreStepToIdle();
  bool has_geometry = !taskGeometry().empty();
  if (nodeCount() == old_nodes && (has_geometry || !had_geometry)) return;
  dprintfx(D_ALWAYS, "Step %s node count modified when step returned to IDLE, new node count = %d.\n", id().c_str(),
           nodeCount());
  if (old_nodes >= 1) {
    // With a task geometry only the first entry is dropped, otherwise one per former node, bounded
    // by the vector's size: 4 old nodes and a size of 3 clear entries 0 to 2. The slots are
    // nulled, not removed, so the size stays the same.
    int cleared = has_geometry ? 1 : old_nodes;
    for (int i = 0; i < cleared && i < step_vector.size(); ++i) {
      delete step_vector[i];
      step_vector[i] = nullptr;
    }
  }
  _vector_map_time = 0;
  _tasks_placed = 0;
}
