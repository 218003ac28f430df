/*
 * Ties a job step to its job, schedd machine and accounting records, moves it through streams,
 * gives it job keys and counts the resources it holds. initialize works under the step's write
 * lock and sizes the run-machine array that increment_count later fills. increment_count and
 * decrement_count form a pair that raises and lowers counts on machines and records; under the
 * backfill scheduler the raising is left to the scheduler. References taken on the job, the schedd
 * machine and recovery-list entries must be given back on the matching path, some of them in the
 * destructor.
 */
#include "cm/model/cmStep.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>

#include "config/Expression.h"
#include "core/BitArray.h"
#include "core/ValueElement.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/StepContext.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "model/VtClusterResources.h"
#include "model/VtMCluster.h"
#include "sync/Semaphore.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "core/VtStream.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"

namespace {

// Some masks share bits: 0x28000 is 0x8000 plus 0x20000, and 0x400100000 contains 0x100000. The
// last one needs more than 32 bits, hence the 64-bit type.
constexpr uint64_t D_STEP_TRACE = 0x100000;
constexpr uint64_t D_STEP_BUILD = 0x8000;
constexpr uint64_t D_STEP_DESTROY = 0x28000;
constexpr uint64_t D_KEYS = 0x20000;
constexpr uint64_t D_CONS_RELEASE = 0x400100000ULL;

[[noreturn]] void step_fatal(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Text beyond 1023 characters is cut by vsnprintf. The format attribute on the declaration lets
// the compiler check the arguments, and noreturn lets callers go on using a pointer they have just
// tested without another branch.
void step_fatal(const char* file, int line, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  vt_fatal(file, line, msg);
}

// -1 stands for no model or no scheduler, so callers can compare the result without checking
// either pointer first.
int32_t scheduler_kind() {
  cmModel* c = cmModel::themodel;
  return c && c->scheduler ? c->scheduler->kind() : -1;
}

// A 64-bit limit as a 32-bit one: -1 (none) stays, larger values saturate.
int32_t i64toi32(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int32_t>(v);
}


// PREEMPT_PENDING, PREEMPTED and VACATE_PENDING are left out on purpose of this test's users:
// increment_count adds them itself for the backfill scheduler, while its other branch raises task
// and step counts for these four states alone.
bool running_like(int state) {
  return state == Step::RUNNING || state == Step::PENDING || state == Step::RESUME_PENDING ||
         state == Step::STARTING;
}

// Null means either a step without a class or a machine without a record for that class. Callers
// log it and carry on, so the remaining counts still move.
RunClassRec* runclass_of(cmMachine* m, ClassRec* cls) {
  if (!cls) return nullptr;
  return static_cast<RunClassRec*>(m->runclasspath.find(cls->name));
}

}  // namespace

// The id list mirrors machine_steppath and is rebuilt from scratch, so it has to follow each
// removal from the path. The callers below do both under the machine's write lock, which keeps
// readers from seeing the two disagree.
void rebuild_step_list(cmMachine* m) {
  m->clear_step_list();
  for (void* p = m->machine_steppath.first(); p; p = m->machine_steppath.next())
    m->append_step(static_cast<cmStep*>(p)->id());
}

namespace {

// fn(node, machine) for each machine the step's nodes list, with the machine locked for
// writing.
template <class F>
void each_locked_machine(cmStep* s, const char* who, F fn) {
  // A machine listed under two nodes is visited once for each, so fn has to bear repetition. The
  // callers do: a second removal from a step list finds nothing and skips the rebuild. fn runs
  // with the lock already held, and entries that are not a cmMachine are passed over.
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = s->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      m->writeLock(who);
      fn(node, m);
      m->unlock(who);
    }
  }
}

// The step off the step lists of the machines its nodes list (the queues put a pending or
// running step there whether or not its resources were counted).
void leave_machine_lists(cmStep* s, const char* who) {
  each_locked_machine(s, who, [s](Node*, cmMachine* m) {
    if (m->machine_steppath.remove(s)) rebuild_step_list(m);
  });
}

// decrement_count on the scale-across main cluster, where the start counted no machine
// (no tasks, steps, exclusive use, CPUs or windows there) and the backfill tracker took
// mainClusterTasks from the step's records. Each machine the step is listed on lets it go
// and gives back what the step consumed of it; the records get their tasks back, and the
// class its initiators.
void uncount_on_main(cmStep* s, bool backfill, bool already, const char* who) {
  const char* sid = s->id().c_str();
  const string key = s->id();
  ContextList<Node>::cursor_t fc = nullptr;
  Node* first_node = s->nodes().list().next(fc);
  bool first_machine = false;
  each_locked_machine(s, who, [&](Node* node, cmMachine* m) {
    first_machine = first_machine || node == first_node;
    if (m->machine_steppath.remove(s)) rebuild_step_list(m);
    UiList<cmStep>::cursor_t lc = nullptr;
    // Each recovery list holds its own reference on the step, so each successful removal is paired
    // with one rel_ref. The preemption list is looked at just for steps found on the unaccounted
    // list.
    if (m->unaccounted_recovery_steps_list.delete_elem(s, lc)) {
      UiList<cmStep>::cursor_t pc = nullptr;
      if (m->preemption_recovery_steps_list.delete_elem(s, pc)) {
        dprintfx(D_KEYS, "Removing step %s from preemption_recovery_steps_list.\n", sid);
        s->rel_ref();
      }
      dprintfx(D_KEYS, "Removing step %s from unaccounted_recovery_steps_list.\n", sid);
      s->rel_ref();
    }
    m->resources().releaseResources(key);
    m->resources().scrub();
  });
  // A counted step sent with no machine on its first node (it has no main node) has none
  // to let go of; its records are given back all the same.
  if (!first_machine && backfill)
    dprintfx(D_ALWAYS, "%s: step %s has no machine on its first node; no machine of it is released.\n", who, sid);
  // The machines above are let go in every case, but the records move only if the backfill tracker
  // counted the step and no preemption has given its tasks back already. Without this test the
  // totals would be lowered twice.
  if (!backfill || already) return;
  // One figure serves both the four record totals and the class's initiators, so they move
  // together. A step without one of the records skips that total.
  const int32_t tasks = mainClusterTasks(s);
  for (ResourceAmount<int>* r : {s->_user_rec ? &s->_user_rec->cur_total_tasks : nullptr,
                                 s->_group_rec ? &s->_group_rec->cur_total_tasks : nullptr,
                                 s->_user_class_rec ? &s->_user_class_rec->cur_total_tasks : nullptr,
                                 s->_class_rec ? &s->_class_rec->cur_total_tasks : nullptr})
    if (r) r->decreaseReal(tasks);
  dprintfx(D_STEP_TRACE, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n", who,
           s->_class_rec ? s->_class_rec->cur_total_tasks.getReal() : 0,
           s->_user_rec ? s->_user_rec->cur_total_tasks.getReal() : 0,
           s->_user_class_rec ? s->_user_class_rec->cur_total_tasks.getReal() : 0,
           s->_group_rec ? s->_group_rec->cur_total_tasks.getReal() : 0);
  if (s->_class_rec) {
    s->_class_rec->numInitAvail.increaseReal(tasks);
    dprintfx(D_STEP_TRACE, "SA: %s: after decrement, numInitAvail for class=%d\n", who,
             s->_class_rec->numInitAvail.getReal());
  }
}

}  // namespace

std::atomic<uint32_t> cmStep::GlobalStepCnt{0};

cmStep::cmStep() {}

// The job key goes back first, while the step still has its id and job. removeStep comes before
// rel_ref because the step's own reference keeps the job alive during that call. The pointers are
// cleared afterwards so that nothing later in the teardown can follow them.
cmStep::~cmStep() {
  static const char* label = "virtual cmStep::~cmStep()";
  dprintfx(D_STEP_DESTROY, "Entering cmStep destructor for Step (%p)%s\n", static_cast<void*>(this), id().c_str());
  dispatched(0);
  delete[] _run_machines;
  _run_machines = nullptr;
  _run_machine_slots = 0;
  for (int i = 0; i < step_vector.size(); ++i) delete step_vector[i];
  step_vector.resize(0);
  if (_job) _job->removeStep(this);
  if (_job) _job->rel_ref(label);
  if (_schedd_machine) _schedd_machine->rel_ref(label);
  _job = nullptr;
  _schedd_machine = nullptr;
  delete _scale_across_step_data;
  _scale_across_step_data = nullptr;
  releaseKtPartition();
}

// The fields are cleared before the hook runs, so a nested call finds no partition and cannot
// release it twice. The hook comes before rel_ref, while the step's reference still keeps the
// partition alive. Without a partition the id and the assigned mark are reset all the same.
void cmStep::releaseKtPartition() {
  Context* p = _kt_partition;
  _kt_partition = nullptr;
  _kt_assigned_partition_id = "";
  _kt_partition_assigned = 0;
  if (!p) return;
  if (kt_release_hook) kt_release_hook(this, p);
  p->rel_ref();
}

// Microseconds since the model's start time: 2 seconds and 500 microseconds after it give 2000500.
// Without a model the base is 0 and the stamp counts from the clock's own origin.
double cmStep::stamp_now() {
  timeval now = Clock::time_of_day();
  int32_t base = cmModel::themodel ? cmModel::themodel->start_time : 0;
  return static_cast<double>(now.tv_sec - base) * 1000000.0 + static_cast<double>(now.tv_usec);
}

void cmStep::remove_rejection(RejectedStepMach* r) {
  UiList<RejectedStepMach>::cursor_t cur = nullptr;
  // Repeats until nothing is found, so a machine entered more than once leaves no pointer behind.
  while (_rejected_machines.delete_elem(r, cur) != nullptr) {
  }
}

// ---- set-up ----

void cmStep::initialize() {
  cmModel* c = cmModel::themodel;
  writeLock(__PRETTY_FUNCTION__, __LINE__);
  Job* j = job();
  string host = j ? j->scheddHost() : string("");
  Machine* sm = Machine::get_machine(host.c_str());
  _schedd_machine = dynamic_cast<cmMachine*>(sm);
  // get_machine hands back a reference. The destructor releases it through _schedd_machine, so a
  // machine of another type, which is not stored there, has to be released here.
  if (sm && !_schedd_machine) sm->rel_ref("void cmStep::initialize()");

  string owner = j ? j->owner() : string("");
  _user_rec = c->do_get_user(owner.c_str());
  _group_rec = c->do_get_group(stepVars().group().c_str());

  {
    SemaphoreGuard g(__PRETTY_FUNCTION__, c->classpath, "classpath", SemaphoreGuard::Write);
    string cls = stepVars().step_class();
    _class_rec = c->classpath.do_get(const_cast<char*>(cls.c_str()));
  }
  if (_user_rec && _class_rec) _user_class_rec = _user_rec->get_uclass(_class_rec);
  if (_group_rec && _class_rec) _group_class_rec = _group_rec->get_gclass(_class_rec);

  // One run machine slot per node instance; the sum is kept in 64 bits so that a step
  // asking for more slots than can be counted is refused instead of wrapping.
  int64_t slots = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = nodes().list().next(nc)) slots += n->maxInstances();
  delete[] _run_machines;
  _run_machines = nullptr;
  _run_machine_slots = 0;
  // A step with no instances still gets an array of one, so that a null pointer means failure
  // alone. Two nodes of 2147483647 instances add up to 4294967294, which is refused. After a
  // failure the slot count stays 0, and increment_count then records no machines. The trailing
  // parentheses set the entries to null.
  if (slots <= INT_MAX) _run_machines = new (std::nothrow) cmMachine*[slots > 0 ? slots : 1]();
  if (_run_machines) {
    _run_machine_slots = static_cast<int32_t>(slots);
  } else {
    dprintfx(D_ALWAYS, "Insufficient storage for run_mach array of %lld nodes.\n", static_cast<long long>(slots));
  }

  // Old entries are deleted before the vector is refilled with one null per node; otherwise
  // running initialize again would leak them.
  for (int i = 0; i < step_vector.size(); ++i) delete step_vector[i];
  step_vector.resize(0);
  for (int i = 0; i < nodeCount(); ++i) step_vector[i] = nullptr;

  int32_t qdate = j ? j->queueDate() : 0;
  queue_stamp = qdate;
  _queued_state = -1;
  queue_date = qdate;

  build_step_context(this);   // also sets _exec_size and QDate

  // A missing schedd machine ends the process here, so the rest of the set-up can count on having
  // one.
  if (_schedd_machine == nullptr) step_fatal(__FILE__, __LINE__, "get_machine returned NULL for step %s", id().c_str());

  queue_flags |= ACTIVE_IN_JOB;
  state_entered = {0, 0};
  _assigned_time = 0;
  _schedule_cursor = nullptr;
  step_stamp = stamp_now();

  dprintfx(D_LOCKING, " LOCK: Requested lock for jobpath in cmStep::cmStep\n");
  c->jobpath.p();
  dprintfx(D_LOCKING, " LOCK: Acquired lock for jobpath in cmStep::cmStep\n");
  string jid = j ? j->id() : string("");
  // The new reference is taken before the old one is dropped. If both are the same job, its count
  // cannot touch zero in between. The jobpath lock is held from the lookup until the job has been
  // told of the step.
  cmJob* held = c->jobpath.do_get(&jid);
  if (_job) _job->rel_ref("void cmStep::initialize()");   // the step holds one reference
  _job = held;
  _job->job_new();
  dprintfx(D_LOCKING, " LOCK: Released lock for jobpath in cmStep::cmStep\n");
  c->jobpath.v();

  if (_user_rec) _user_rec->total_steps += 1;
  if (_group_rec) _group_rec->total_steps += 1;

  // fetch_add returns the old value, so the first step gets sequence 1, and steps set up in
  // parallel cannot share a number.
  _sequence = GlobalStepCnt.fetch_add(1) + 1;

  // States caught halfway are settled on a stable one: PENDING becomes STARTING, for instance, and
  // COMPLETE_PENDING goes back to RUNNING. changeState is called just when the value differs, so a
  // step already in a settled state triggers no transition.
  int cur = state(), mapped = cur;
  switch (cur) {
    case UNEXPANDED:
      mapped = IDLE;
      break;
    case PENDING:
      mapped = STARTING;
      break;
    case REMOVE_PENDING:
      mapped = REMOVED;
      break;
    case COMPLETE_PENDING:
    case REJECT_PENDING:
      mapped = RUNNING;
      break;
    default:
      break;
  }
  if (mapped != cur) changeState(mapped);

  if (!dependency().empty()) {
    dprintfx(D_STEP_TRACE, "Step %s has dependency\n", id().c_str());
    set_flag(DEPENDENCY_PENDING);
  }

  if (!taskGeometry().empty()) {
    dprintfx(D_STEP_TRACE, "Step %s has task geometry %s\n", id().c_str(), taskGeometry().c_str());
    SimpleVector<int32_t> counts(0, 5);
    nc = nullptr;
    while (Node* n = nodes().list().next(nc)) counts.insert(n->initiatorCount());
    _node_order.resize(0);
    // Orders the nodes by falling initiator count through repeated selection. A node already taken
    // is marked -1, below any real count, and the strict comparison leaves ties in node order:
    // counts 2, 5, 5, 1 give the order 1, 2, 0, 3.
    for (int k = 0; k < counts.size(); ++k) {
      int best = 0;
      for (int i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best]) best = i;
      _node_order.insert(best);
      counts[best] = -1;
    }
    string text("Ordering:\n");
    for (int i = 0; i < _node_order.size(); ++i) {
      text += string(_node_order[i]);
      text += " ";
    }
    text += "\n End ordering.\n";
    dprintfx(D_STEP_TRACE, "%s", text.c_str());
  }

  // The mark is set at set-up and for the backfill scheduler alone; with no scheduler in place yet
  // the step does not get it.
  if (scheduler_kind() == SchedulerBase::BACKFILL) queue_flags |= NEW_TO_BACKFILL;

  // What a modify order left with the job: a fixed SYSPRIO, a step that may not be preempted.
  if (stepVars().flags() & StepVars::SYSPRIO_FIXED) {
    set_flag(SYSPRIO_FIXED);
    set_newSysprio(stepVars().fixed_sysprio());
    takeNewSysprio();
  }
  if (stepVars().flags() & StepVars::NOT_PREEMPTABLE) _preemptable = 0;

  set_newSysprio(calculate_sysprio());
  takeNewSysprio();

  initializeScaleAcrossStepData();
  // Only the backfill scheduler schedules a step over clusters.
  if ((stepVars().flags() & StepVars::SCALE_ACROSS) && scheduler_kind() != SchedulerBase::BACKFILL)
    dprintfx(D_ALWAYS, "Step %s is a scale-across step: scale-across scheduling is not available.\n", id().c_str());

  unlock(__PRETTY_FUNCTION__, __LINE__);
}

// ---- routing ----

int cmStep::route(VtStream& s) {
  // The flag is visible to code that runs inside Step::route, such as verify_content, which has no
  // stream to ask. Saving and restoring it keeps a nested route from changing what the outer one
  // sees, and encoding shows up as 0.
  int saved = _decoding_route_flag;
  _decoding_route_flag = s.decoding() ? s.route_flag() : 0;
  int r = Step::route(s);
  _decoding_route_flag = saved;
  return r;
}

int cmStep::encode(VtStream& s) {
  static const char* const who = "virtual int cmStep::encode(VtStream&)";
  // On the scale-across main cluster a job query's scale-across step names the clusters it
  // has arrived at (field 40120, which the core step writes from its synchronised clusters);
  // those become the step's synchronised clusters. With none arrived, no field is written
  // and the list stays as it was.
  cmModel* m = cmModel::themodel;
  if (s.route_flag() != VT_ROUTE_QUERY_ANSWER || !m || !m->isScaleAcrossMain() ||
      !(stepVars().flags() & StepVars::SCALE_ACROSS) || !hasScaleAcrossData())
    return Step::encode(s);
  // The receiver takes in its own cluster records by name.
  ContextList<VtMCluster> received(0, 1, true);
  ContextList<VtMCluster>::cursor_t cur = nullptr;
  ScaleAcrossClusterStates& states = getScaleAcross().arrivalStates();
  // The lock covers the copying alone and is dropped before the step is encoded. An entry counts
  // as arrived when its state is RECEIVED and it has a cluster.
  vt_lock_read(who, _scale_across_lock, "_scale_across_lock");
  for (int i = 0; i < states.count(); ++i)
    if (states.entry(i)->state() == RECEIVED && states.entry(i)->cluster())
      received.insert_last(states.entry(i)->cluster(), cur);
  vt_unlock(who, _scale_across_lock, "_scale_across_lock");
  UiList<VtMCluster>::cursor_t rc = nullptr;
  ContextList<VtMCluster>::cursor_t mine = nullptr;
  if (received.count() == 0) {
    // Kept aside while the core step encodes, and put back.
    ContextList<VtMCluster> kept(0, 1, true);
    ContextList<VtMCluster>::cursor_t k = nullptr;
    for (VtMCluster* c = synchronizedClusters().list().next(rc); c != nullptr; c = synchronizedClusters().list().next(rc))
      kept.insert_last(c, k);
    // The list is emptied because the core step writes the field from it; the clusters are put
    // back whatever Step::encode returned, and that result is passed on.
    synchronizedClusters().clearList();
    const int r = Step::encode(s);
    rc = nullptr;
    for (VtMCluster* c = kept.list().next(rc); c != nullptr; c = kept.list().next(rc))
      synchronizedClusters().insert_last(c, mine);
    return r;
  }
  // Here the replacement lasts: after the call the step keeps the arrived clusters as its
  // synchronised ones.
  synchronizedClusters().clearList();
  for (VtMCluster* c = received.list().next(rc); c != nullptr; c = received.list().next(rc))
    synchronizedClusters().insert_last(c, mine);
  return Step::encode(s);
}

// Answers two specifications itself and leaves the rest to Step::fetch. A null from there is
// logged twice, first as not recognised and then as a null result, and is still returned, so
// callers have to expect it.
Element* cmStep::fetch(VT_Specification id) {
  static const char* const who = "virtual Element* cmStep::fetch(VT_Specification)";
  Element* e = nullptr;
  switch (id) {
    case VT_CMSTEP_LAST_DISPATCH_TIME:
      e = Element::allocate_int(_last_dispatch_time);
      break;
    case VT_CMSTEP_PREEMPT_WAIT_LIST:
      e = new ElementArray(_preempt_wait_list);
      break;
    default:
      e = Step::fetch(id);
      if (e == nullptr)
        dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n", dprintf_command(),
                 who, specification_name(id), static_cast<long>(id));
      break;
  }
  if (e == nullptr)
    dprintfx(0x20082, 31, 4, "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
             dprintf_command(), who, specification_name(id), static_cast<long>(id));
  return e;
}

// The result is 1 in every case; what Step::insert returns is not passed on.
int cmStep::insert(VT_Specification id, Element* value) {
  switch (id) {
    case VT_CMSTEP_SCALE_ACROSS_1:
    case VT_CMSTEP_SCALE_ACROSS_2: {
      if (!_scale_across_step_data) _scale_across_step_data = new ScaleAcrossStepData(this);
      int v = 0;
      // The two specifications fill slots 0 and 1. A value that is missing or does not convert to
      // an integer leaves its slot alone. The element is discarded here because this branch does
      // not hand it to Step::insert.
      if (value && value->to_int(v)) _scale_across_step_data->decoded[id == VT_CMSTEP_SCALE_ACROSS_1 ? 0 : 1] = v;
      Context::discard(value);
      return 1;
    }
    case VT_CMSTEP_LAST_DISPATCH_TIME: {
      int v = 0;
      // A decoded 0 does not overwrite a known time, so a sender that never dispatched the step
      // cannot wipe out the last dispatch.
      if (value && value->to_int(v) && v != 0) _last_dispatch_time = v;
      Step::insert(id, value);
      return 1;
    }
    default:
      Step::insert(id, value);
      return 1;
  }
}

int cmStep::verify_content() {
  int r = Step::verify_content();
  // Depends on route having noted the stream's flag. When the Schedd sends all its jobs, the state
  // just decoded is by definition the one it knows, so it is taken as already reported.
  if (_decoding_route_flag == VT_ROUTE_SEND_ALL_JOBS) {
    set_reportedState(state());
    dprintfx(D_ALWAYS, "VT: Step %s: %s from Schedd\n", id().c_str(), stateName(state()));
  }
  return r;
}

// Appends to out without clearing it. Nodes are numbered from 0 in list order, and the details of
// each machine go one tab deeper; machines without usage data are left out.
void cmStep::format(string& out, const string& indent) {
  string deeper = indent;
  deeper += "\t";
  int k = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = nodes().list().next(nc)) {
    auto line = [&](const char* label, int v) {
      out += indent;
      out += label;
      out += string(v);
      out += "\n";
    };
    out += indent;
    out += ">>>>>>>>>> Node(";
    out += string(k++);
    out += ") <<<<<<<<<<\n";
    line("\tmaxInstances   = ", n->maxInstances());
    line("\tinitiatorCount = ", n->initiatorCount());
    line("\tmachineCount = ", n->machineCount());
    line("\ttaskCount = ", n->taskCount());
    line("\tresourceReqCount = ", n->resourceReqCount());
    Node::machine_list_t::cursor_t mc = nullptr;
    while (auto* a = n->machines().list().next(mc))
      if (a->attribute) a->attribute->format(out, a->object, deeper);
  }
}

void cmStep::removeMachines() {
  ContextList<Node>::cursor_t nc = nullptr;
  // Takes the head again and again instead of walking with a cursor, since each removal changes
  // the list being walked. The loop relies on removeMachine lowering machineCount.
  while (Node* n = nodes().list().next(nc)) {
    while (n->machineCount() > 0) n->removeMachine(n->machines().list().head->element->object);
  }
}

bool cmStep::isInteractive() const {
  const Job* j = job();
  return j != nullptr && j->jobType() == Job::INTERACTIVE;
}

// The result tells whether an answer exists, not what it is: a dependency that evaluates to false
// still returns true here, with the truth value in *value. When none is pending the function
// returns true without writing *value. Text that does not parse, or an evaluation below 0, returns
// false.
bool cmStep::dependencyCanBeEvaluated(int* value) {
  if (!flag_is_set(DEPENDENCY_PENDING)) return true;
  if (dependency().empty()) return false;
  string text("DEPENDENCY = (");
  text += dependency();
  text += ")";
  ExprPtr expr(scan(text.c_str()));
  dprintfx(D_KEYS, "Step %s has dependency %s \n", id().c_str(), dependency().c_str());
  if (!expr) return false;
  int local = 0;
  int rc = evaluate_bool(expr.get(), value ? value : &local, _job, this);
  return rc >= 0;
}

// ---- job key ----

int32_t cmStep::rawJobKey() const {
  int32_t k = jobKey();
  // -1 is tested before the shift; shifted, it would come out as 65535 and look like a real key.
  // The shift is unsigned so that a stored 0x80010000, negative as an int32_t, reads back as
  // 0x8001 without copies of the sign bit.
  if (k == -1) return -1;
  if (stepVars().flags() & StepVars::SCALE_ACROSS) return static_cast<int32_t>(static_cast<uint32_t>(k) >> 16);
  return k;
}

// Scale-across steps store the key in the upper half: 0x12 becomes 0x120000, and rawJobKey turns
// it back before the model sees it. -1 means no key, whether the step asked for none, there is no
// model or the model had none to give.
int32_t cmStep::createJobKey() {
  static const char* const who = "int cmStep::createJobKey()";
  if (stepVars().flags() & StepVars::NO_JOB_KEY) return -1;
  cmModel* c = cmModel::themodel;
  if (!c) return -1;
  int32_t k = c->createJobKey();
  if (k < 0) return -1;
  dprintfx(D_KEYS, "%s: Job Key %x is obtained for step %s.\n", who, k, id().c_str());
  bool scale = (stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
  int32_t stored = scale ? static_cast<int32_t>(static_cast<uint32_t>(k) << 16) : k;
  set_jobKey(stored);
  dprintfx(D_KEYS, "%s: %sJob Key %x assigned to step %s.\n", who, scale && stored ? "Adjusted " : "", stored,
           id().c_str());
  // An accounting key is made once; a step dispatched again gets a new job key but keeps this one.
  if (acctKey() == 0) {
    createAcctKey();
    dprintfx(D_KEYS, "Accounting Key %llu assigned to step %s.\n", static_cast<unsigned long long>(acctKey()),
             id().c_str());
  }
  return stored;
}

// For a step that arrives with a key already set: the model is told that the key is taken, so that
// it is not handed to another step. The unshifted form is recorded, matching what returnJobKey
// gives back.
void cmStep::recordJobKey() {
  static const char* const who = "void cmStep::recordJobKey()";
  if (jobKey() == -1 || (stepVars().flags() & StepVars::NO_JOB_KEY)) return;
  bool scale = (stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
  dprintfx(D_KEYS, "%s: %sJob Key %x was previously assigned to step %s.\n", who, scale && jobKey() ? "Adjusted " : "",
           jobKey(), id().c_str());
  dprintfx(D_KEYS, "%s: Job Key %x is recorded as in-use for step %s.\n", who, rawJobKey(), id().c_str());
  if (cmModel::themodel) cmModel::themodel->recordJobKey(this, rawJobKey());
}

void cmStep::returnJobKey() {
  static const char* const who = "void cmStep::returnJobKey()";
  if (jobKey() == -1) return;
  bool scale = (stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
  dprintfx(D_KEYS, "%s: %sJob Key %x is removed from step %s.\n", who, scale && jobKey() ? "Adjusted " : "", jobKey(),
           id().c_str());
  dprintfx(D_KEYS, "%s: Job Key %x is returned for re-use.\n", who, rawJobKey());
  if (cmModel::themodel) cmModel::themodel->returnJobKey(this, rawJobKey());
  // Cleared last, because the log lines and rawJobKey above still read it. From here on a second
  // call returns at once, so a key is not given back twice.
  set_jobKey(-1);
}

// A key still held goes back first, so a second dispatch cannot lose track of it. A time of 0
// undoes the dispatch: the key is returned and the dispatch time cleared, but _last_dispatch_time
// keeps the earlier value. The destructor relies on that form.
void cmStep::dispatched(int32_t t) {
  if (jobKey() != -1) returnJobKey();
  set_dispatchTime(t);
  if (t != 0) {
    _last_dispatch_time = t;
    createJobKey();
  }
}

// ---- counts ----

int32_t cmStep::tasksOnMachine(Node* node, NodeMachineUsage* usage) {
  if (!node || !usage) return 0;
  // Initiators per instance times instances on the machine: 4 initiators on a usage count of 2
  // make 8 tasks. The product is formed in 64 bits and capped, so the raising and the lowering
  // side work with the same figure.
  int64_t n = static_cast<int64_t>(node->initiatorCount(0)) * usage->machineCount();
  return n > INT_MAX ? INT_MAX : static_cast<int32_t>(n);
}

bool cmStep::usesMachineExclusively() const { return _sharing == 3 || _sharing == 4; }

bool cmStep::isDataStaging() const {
  return (stepVars().flags() & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}

// Expects the step's machines to be assigned already. It first lists them, then counts what the
// step holds, by the scheduler for backfill or machine by machine otherwise, and last rebuilds the
// end times from the dispatch time and the limits. decrement_count undoes the middle part.
void cmStep::increment_count() {
  static const char* const who = "void cmStep::increment_count()";
  const char* sid = id().c_str();
  dprintfx(D_ALWAYS, "BF PR: increment_count(%s)\n", sid);

  _machines_assigned = 0;
  machine_list_t::cursor_t mc = nullptr;
  while (auto* a = machineList().list().next(mc)) {
    // Machines past the array's end are counted but not stored, and the count is cut back to the
    // slots after the loop. With no array the slots are 0, so the count ends at 0 and
    // _first_machine at null.
    if (_run_machines && _machines_assigned < _run_machine_slots)
      _run_machines[_machines_assigned] = static_cast<cmMachine*>(a->object);
    ++_machines_assigned;
  }
  if (_machines_assigned > _run_machine_slots) _machines_assigned = _run_machine_slots;
  _first_machine = _run_machines && _machines_assigned > 0 ? _run_machines[0] : nullptr;

  if (scheduler_kind() == SchedulerBase::BACKFILL) {
    if (jobType() == 4) _virtually_assigned = 1;
    // The backfill scheduler counts what a step holds through its resource tracker, as a
    // started step (ASSIGN_STEP): its machines, CPUs, windows, consumable resources, its
    // records' tasks and the user-in-class record's running step. The queues count the
    // running step of the user, group and class records and the schedd's scheduled step
    // for a pending or running step (they count it after this call); for a step taken in
    // preempted they do not, so it is counted here. A Preempted step then gives back what
    // its suspension freed, as its preemption did.
    const int st = state();
    const bool preempted = st == PREEMPT_PENDING || st == PREEMPTED;
    const bool holds = running_like(st) || st == VACATE_PENDING || preempted;
    SchedulerBase* scheduler = cmModel::themodel ? cmModel::themodel->scheduler : nullptr;
    // countRunningStep is reached only for a state that holds resources and with a scheduler
    // present. If it refuses, none of the extra counts for preempted steps are raised either, so
    // the totals stay consistent.
    if (!holds || !scheduler || !scheduler->countRunningStep(this)) {
      dprintfx(D_ALWAYS, "Step %s: backfill resource accounting is not available; counts are left unchanged.\n", sid);
    } else if (preempted) {
      if (_schedd_machine) _schedd_machine->steps_scheduled.increaseReal(1);
      for (ResourceAmount<int>* r : {_user_rec ? &_user_rec->steps_running : nullptr,
                                     _group_rec ? &_group_rec->steps_running : nullptr,
                                     _class_rec ? &_class_rec->steps_running : nullptr})
        if (r) r->increaseReal(1);
      if (st == PREEMPTED) preempt_used_resources();
    }
  } else {
    dprintfx(D_ALWAYS, "BF PR: node_count = %d\n", nodeCount());
    int st = state();
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* node = nodes().list().next(nc)) {
      Node::machine_list_t::cursor_t uc = nullptr;
      while (auto* a = node->machines().list().next(uc)) {
        cmMachine* m = dynamic_cast<cmMachine*>(a->object);
        if (!m) continue;
        m->writeLock(who);
        dprintfx(D_ALWAYS, "BF PR: increment_count(%s) machine=%s\n", sid, m->name().c_str());
        RunClassRec* rc = runclass_of(m, _class_rec);
        if (!rc)
          dprintfx(D_ALWAYS, "Server run class record not found for class %s on machine %s, for step %s\n",
                   _class_rec ? _class_rec->name : "", m->name().c_str(), sid);
        int32_t tasks = tasksOnMachine(node, a->attribute);
        // Steps in other states raise no task, step or exclusive-use counts. The consumable
        // resources further down are still taken for them, since those lines stand outside this
        // test.
        if (running_like(st)) {
          bool excl = usesMachineExclusively();
          if (excl) m->exclusive_use.setReal(1);
          dprintfx(D_STEP_TRACE, "Increment_count:step %s initiator count is %d, on machine %s, exclusive use is %d\n",
                   sid, node->initiatorCount(0), m->name().c_str(), excl ? 1 : 0);
          if (_group_rec) _group_rec->cur_total_tasks.increaseReal(tasks);
          if (_class_rec) _class_rec->cur_total_tasks.increaseReal(tasks);
          if (_user_rec) _user_rec->cur_total_tasks.increaseReal(tasks);
          dprintfx(D_STEP_TRACE, "%s: after increment, cur_total_tasks for class=%d user=%d group=%d\n", who,
                   _class_rec ? _class_rec->cur_total_tasks.getReal() : 0,
                   _user_rec ? _user_rec->cur_total_tasks.getReal() : 0,
                   _group_rec ? _group_rec->cur_total_tasks.getReal() : 0);
          if (rc) rc->tasks_running.increaseReal(tasks);
          if (isDataStaging())
            m->dstg_tasks_run.increaseReal(tasks);
          else
            m->tasks_running.increaseReal(tasks);
          m->steps_running.increaseReal(1);
        }
        // Consumable resources: what the node's tasks on the machine need, taken for the step.
        if (a->attribute) VtClusterResources::useResources(node, a->attribute->machineCount(), m, 0, id());
        if (!m->flag_is_set(cmMachine::STEPS_RECOVERED)) {
          dprintfx(D_KEYS, "Adding step %s to unaccounted_recovery_steps_list.\n", sid);
          // Until the machine has reported its running steps, the step waits on this list with a
          // reference of its own, and neither CPUs nor windows are taken. decrement_count tells
          // the two cases apart by the same list: a step found there just leaves it, while another
          // gives back CPUs and windows.
          get_ref();
          UiList<cmStep>::cursor_t lc = nullptr;
          m->unaccounted_recovery_steps_list.insert_last(this, lc);
        } else {
          dprintfx(D_ALWAYS, "startd already updated, decreasing resources.\n");
          m->markCpuUsages(a->attribute, true);
          // A preempted step that does not keep its windows gave them up when it was suspended, so
          // taking them here would count windows it no longer holds.
          if (!(st == PREEMPTED && !keepsPreemptedWindows())) {
            dprintfx(D_STEP_TRACE, "Increment_count:step %s uses adapters, adapterReqCount is %d  \n", sid,
                     adapterReqCount());
            useNetwork(m, tasks);
            // Its windows are held now, so that decrement_count gives them back.
            if (networkUsages().count() > 0) _preempted_windows = 1;
          }
        }
        dprintfx(D_CONS, "CONS %s: Resources decreased on machine %s for step %s\n", who, m->name().c_str(), sid);
        m->unlock(who);
      }
    }
  }

  dprintfx(D_STEP_TRACE, "step %s reconstructed dispatch time is %d\n", sid, dispatchTime());
  // Added up in 64 bits, so a dispatch time near the 32-bit limit does not wrap when the
  // adjustments are added.
  int64_t start = static_cast<int64_t>(dispatchTime()) + _time_adjust_1 + _time_adjust_2;
  int32_t hard = i64toi32(stepVars().wallClockHard());
  dprintfx(D_STEP_TRACE, "Step %s hard limit is %d\n", sid, hard);
  // A limit of -1 means none, and the end-time fields then keep their earlier values. The soft
  // limit below follows the same rule.
  if (hard != -1) {
    int32_t end = clampedEnd(start, hard);
    _expected_end_time = _start_end_time = end;
    dprintfx(D_STEP_TRACE, "step %s reconstructed end time is %d\n", sid, end);
  }
  int32_t soft = i64toi32(stepVars().wallClockSoft());
  dprintfx(D_STEP_TRACE, "Step %s soft limit is %d\n", sid, soft);
  if (soft != -1) {
    int32_t end = clampedEnd(start, soft);
    _soft_limit_end_time = end;
    dprintfx(D_STEP_TRACE, "step %s reconstructed soft limit is %d\n", sid, end);
    // A step whose soft limit ran out before its times were rebuilt is marked at once; an end
    // equal to the current second counts as passed.
    if (end <= static_cast<int64_t>(time(nullptr))) _soft_limit_exceeded = 1;
  }
  // Called after the end times are set, so the scheduler files the step by the rebuilt values.
  if (cmModel::themodel && cmModel::themodel->scheduler) cmModel::themodel->scheduler->manage_wallclockqueue(this);
}

void cmStep::decrement_count() {
  static const char* const who = "void cmStep::decrement_count()";
  const char* sid = id().c_str();
  bool backfill = scheduler_kind() == SchedulerBase::BACKFILL;
  // What a preemption gave back (preempt_used_resources, whatever the scheduler) is not
  // given back again.
  bool already = _preempt_released || (backfill && previousState() == PREEMPTED);

  if (backfill) {
    // Go by the use here and not the name: a set flag marks a step whose real resources are
    // counted, and a clear one a step with nothing to give back. Clearing it below makes a
    // repeated call take this early return, so the counts drop once. Even then the step leaves its
    // machines' lists.
    if (!(queue_flags & RESOURCES_RELEASED)) {
      dprintfx(D_STEP_BUILD, "%s: Step %s does not consume real resources. No action taken.\n", who, sid);
      leave_machine_lists(this, who);
      return;
    }
    dprintfx(D_STEP_BUILD, "%s: Step %s consumes real resources. Proceeding to decrement counts.\n", who, sid);
    queue_flags &= ~RESOURCES_RELEASED;
  }

  // The scale-across main cluster counts a step on its records alone.
  const bool main_cluster = cmModel::themodel && cmModel::themodel->isScaleAcrossMain();
  // On the main cluster this call stands in for the whole machine loop, whose condition then
  // yields null at once. The steps after the loop still run for both kinds of cluster.
  if (main_cluster) uncount_on_main(this, backfill, already, who);
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = main_cluster ? nullptr : nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      m->writeLock(who);
      string key = id();
      if (m->machine_steppath.remove(this)) rebuild_step_list(m);
      int32_t tasks = tasksOnMachine(node, a->attribute);
      // Task and step counts are skipped for a preempted step whose suspension already lowered
      // them, but the step still leaves the machine's lists and gives up its consumable resources
      // in this pass.
      if (!already) {
        RunClassRec* rc = runclass_of(m, _class_rec);
        if (rc) {
          rc->tasks_running.decreaseReal(tasks);
        } else {
          dprintfx(D_ALWAYS, "Server run class record not found for class %s on machine %s, for step %s\n",
                   _class_rec ? _class_rec->name : "", m->name().c_str(), sid);
        }
        if (isDataStaging())
          m->dstg_tasks_run.decreaseReal(tasks);
        else
          m->tasks_running.decreaseReal(tasks);
        m->steps_running.decreaseReal(1);
        dprintfx(D_STEP_TRACE,
                 "%s: after decrement on machine %s, runclass_rec->count=%d tasks_running=%d steps_running=%d\n", who,
                 m->name().c_str(), rc ? rc->tasks_running.getReal() : 0, m->tasks_running.getReal(),
                 m->steps_running.getReal());
      }
      // A reservation in force that holds the machine keeps its exclusive use.
      if (usesMachineExclusively() && !already) m->exclusive_use.setReal(m->reserved_by.length() > 0 ? 1 : 0);
      dprintfx(D_STEP_TRACE, "%s: machine %s: exclusive use is %d\n", who, m->name().c_str(), m->exclusive_use.getReal());
      UiList<cmStep>::cursor_t lc = nullptr;
      // Being on this list means that CPUs and windows were not yet taken on this machine, so it
      // is enough to drop the list references. In the other branch they were taken and have to be
      // released.
      if (m->unaccounted_recovery_steps_list.delete_elem(this, lc)) {
        UiList<cmStep>::cursor_t pc = nullptr;
        if (m->preemption_recovery_steps_list.delete_elem(this, pc)) {
          dprintfx(D_KEYS, "Removing step %s from preemption_recovery_steps_list.\n", sid);
          rel_ref();
        }
        dprintfx(D_KEYS, "Removing step %s from unaccounted_recovery_steps_list.\n", sid);
        rel_ref();
      } else {
        m->markCpuUsages(a->attribute, false);
        releaseNetwork(m, tasks, false);
      }
      if (backfill && !already) {
        if (_group_rec) _group_rec->cur_total_tasks.decreaseReal(tasks);
        if (_class_rec) _class_rec->cur_total_tasks.decreaseReal(tasks);
        if (_user_rec) _user_rec->cur_total_tasks.decreaseReal(tasks);
        if (_user_class_rec) _user_class_rec->cur_total_tasks.decreaseReal(tasks);
        dprintfx(D_STEP_TRACE, "%s: after decrement, cur_total_tasks for class=%d user=%d class-user=%d group=%d\n", who,
                 _class_rec ? _class_rec->cur_total_tasks.getReal() : 0,
                 _user_rec ? _user_rec->cur_total_tasks.getReal() : 0,
                 _user_class_rec ? _user_class_rec->cur_total_tasks.getReal() : 0,
                 _group_rec ? _group_rec->cur_total_tasks.getReal() : 0);
      }
      // Releases under the step's id, the same key that increment_count passed to useResources;
      // scrub follows while the machine is still locked.
      m->resources().releaseResources(key);
      dprintfx(D_CONS_RELEASE, "CONS %s: called releaseResources for step %s (STATE: %s) mpl: %d\n", who, sid,
               stateName(state()), _mpl_id);
      m->resources().scrub();
      m->unlock(who);
    }
  }

  // The cluster's floating resources the step consumed.
  VtClusterResources::releaseFloating(id());

  // Runs before the two window fields are reset, so the preempted steps change hands while this
  // step's own standing is still as it was.
  if (_windows_releasable) handOverPreemptedSteps();
  _preempting_windows = 0;
  _windows_releasable = 1;

  if (backfill && !already && _user_class_rec) _user_class_rec->steps_running.decreaseReal(1);

  // The entries are set to null but the array and its size stay, ready for the next
  // increment_count. Both bounds are tested because the array may be missing.
  for (int32_t i = 0; _run_machines && i < _machines_assigned && i < _run_machine_slots; ++i) _run_machines[i] = nullptr;
  _preempt_released = 0;
  _preempted_windows = 0;

  if (jobType() == 4) {
    // The partition goes before resetKtData, so that the release hook still finds the step's kt
    // data in place.
    releaseKtPartition();
    dprintfx(D_STEP_TRACE, "cmStep::decrement_count: step %s in %s: ktStepSize=%d is to be reset to 0\n", sid,
             stateName(state()), ktSize());
    resetKtData();
    _virtually_assigned = 0;
  }

  // Emptied after the machine loop, whose releaseNetwork calls come first.
  networkUsages().clearList();
  dprintfx(D_STEP_TRACE, "cmStep::decrement_count: step %s clear network usage.\n", sid);
}

// Shortens a chain of preemptions when its middle step lets go. Say A preempted B and B preempted
// C: B leaves A's list, C is noted as preempted by A, and C's id moves to A's list. If B is not on
// a preemptor's list, C's preemptor id is cleared instead.
void cmStep::handOverPreemptedSteps() {
  cmModel* c = cmModel::themodel;
  if (!c) return;
  cmStep* preemptor = nullptr;
  string noted;
  bool listed = false;
  if (!_preemptor_id.empty()) {
    string pid = _preemptor_id;
    // find returns a reference, given back by the rel_ref at the end; the steps looked up in the
    // loop below are released one by one in the same way.
    preemptor = c->global_steppath.find(&pid);
    if (preemptor) {
      int at = preemptor->_preempted_window_steps.locate(id(), 0);
      if (at >= 0) {
        // Remembered through noted and listed, because the list entry is gone after this and the
        // later steps have to know whether there is an heir.
        preemptor->_preempted_window_steps.fast_remove(at);
        noted = preemptor->id();
        listed = true;
      }
    }
  }
  for (int i = 0; i < _preempted_window_steps.size(); ++i) {
    string sid = _preempted_window_steps[i];
    if (cmStep* s = c->global_steppath.find(&sid)) {
      s->_preemptor_id = noted;
      s->rel_ref();
    }
  }
  if (listed && _preempted_window_steps.size() > 0) {
    preemptor->_preempted_window_steps.insert(_preempted_window_steps);
    _preempted_window_steps.clear();
  }
  if (preemptor) {
    // Checked after the move: the preemptor stops counting as preempting for windows just when
    // neither its own steps nor the inherited ones are left.
    if (preemptor->_preempted_window_steps.size() == 0) preemptor->_preempting_windows = 0;
    preemptor->rel_ref();
  }
}

// Orphaned steps are printed by id alone, steps in the global path in full. The callbacks capture
// nothing and get the file through the void pointer, so the file has to stay open until both scans
// are done.
void print_cmStep(FILE* f) {
  cmModel* c = cmModel::themodel;
  if (!c || !f) return;
  c->orphanpath.scan(
      [](cmStep* s, void* file, void*) { fprintf(static_cast<FILE*>(file), "orphanpath: %s\n", s->id().c_str()); }, f,
      nullptr);
  fprintf(f, "\n\n");
  BT_Path::path_t path(0, 5);
  c->global_steppath.scan(
      path,
      [](cmStep* s, void* file, void*) {
        string text;
        s->to_string(text);
        fprintf(static_cast<FILE*>(file), "%s\n", text.c_str());
      },
      f, nullptr);
}

// Specialised for both kinds of tree that hold steps, the one with cmStep as second argument and
// the one with string, so a dump shows the step's id in the same form.
template <>
void BTreeManager<cmStep, cmStep>::print_element(cmStep* step) {
  dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", step->id().c_str());
}

template <>
void BTreeManager<cmStep, string>::print_element(cmStep* step) {
  dprintfx(D_ALWAYS, "\t\t\tFound step %s\n", step->id().c_str());
}
